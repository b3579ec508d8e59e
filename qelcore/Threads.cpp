// Executors of the core layer: two process-wide thread pools and the counting
// views (sub-executors, child executors) that tasks are posted through.
//
// Invariants:
//  - All state of a pool and of every executor on it (queue, counts, held
//    tasks, completions, stop flags) is guarded by the pool's one mutex. Tasks
//    are never run or destroyed while it is held, since they may post, wait or
//    release executors in turn. An executor may be released under it: its
//    last reference goes only once nothing is held back or registered under it.
//  - work of an executor = its tasks posted and not yet finished or dropped +
//    its completions fired and not yet finished + the work of its children.
//    Every change is applied to the executor and all its ancestors in one
//    step; a sub-executor (and a pool's own executor) is the top of its chain.
//  - When work reaches 0, the registered completions fire: they are queued as
//    jobs and counted as work before the ancestors see the change, so a
//    parent never looks idle while a child's completion is still to run.
//  - A job holds its executor, an executor holds its parent: an executor lives
//    while anything can still be run or counted under it.
//  - Stop drops the tasks held back or queued for the executor and its
//    descendants; completions are never dropped.
//  - A worker that waits runs the queued jobs of the awaited executor and its
//    descendants until that executor is done, and no other jobs. Such a job
//    runs on top of the waiter's stack, so a wait for an executor whose job is
//    already on the calling thread's stack could never end: it is reported as
//    an assertion and returns at once.
//  - Pools are made on first use, sized from the CPUs the process may use at
//    that moment, and never destroyed; their workers are detached and never
//    joined, so process exit does not wait for them.
#include <qelcore/Diagnostics.h>
#include <qelcore/Threads.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace qelcore::threads {

AsyncThreadedExecutor::~AsyncThreadedExecutor() = default;

std::uint64_t GetCurrentThreadID() {
  static std::atomic<std::uint64_t> sNext{1};
  static thread_local const std::uint64_t tID = sNext.fetch_add(1, std::memory_order_relaxed);
  return tID;
}

namespace {

class Executor;
using ExecutorRef = std::shared_ptr<Executor>;

struct Job {
  ExecutorRef executor;
  Task task;
  bool completion = false;
};

// Executors whose jobs are running on this thread, innermost last (more than
// one when a waiting worker runs jobs).
thread_local std::vector<const Executor*> tRunning;

class Pool {
 public:
  explicit Pool(unsigned inWorkers) {
    for (unsigned i = 0; i < inWorkers; ++i) std::thread([this] { WorkerLoop(); }).detach();
  }

  std::mutex mutex;
  std::condition_variable workAvailable;  // idle workers
  std::condition_variable helperWake;     // waiting workers: new job, or some work done
  std::condition_variable workDone;       // waiters that are not workers
  std::deque<Job> queue;
  int helpingWaiters = 0;

  // Called with the lock held.
  void Enqueue(Job inJob) {
    queue.push_back(std::move(inJob));
    workAvailable.notify_one();
    if (helpingWaiters) helperWake.notify_all();
  }

  // Called with the lock held, after some executor's work reached 0.
  void NotifyIdle() {
    workDone.notify_all();
    if (helpingWaiters) helperWake.notify_all();
  }

  // Runs one job; takes and gives back the lock around it.
  void RunJob(std::unique_lock<std::mutex>& ioLock, Job inJob);

 private:
  void WorkerLoop();
};

class Executor final : public AsyncThreadedExecutor, public std::enable_shared_from_this<Executor> {
 public:
  Executor(Pool& inPool, ExecutorRef inParent, int inMaxConcurrency)
      : mPool(inPool), mParent(std::move(inParent)), mMaxConcurrency(inMaxConcurrency) {}

  void Post(Task inTask, int inPriority) override;
  void Wait() override;
  AsyncThreadedExecutorPtr CreateChildExecutor(int inMaxConcurrency) override {
    return std::make_shared<Executor>(mPool, shared_from_this(), inMaxConcurrency);
  }
  void AddCompletion(Task inTask) override;
  void Stop() override;
  bool IsStopped() const override {
    std::lock_guard<std::mutex> lock(mPool.mutex);
    return StoppedLocked();
  }

  Pool& GetPool() const { return mPool; }

  // ----- everything below with the pool's lock held

  bool StoppedLocked() const {
    for (const Executor* e = this; e; e = e->mParent.get())
      if (e->mStopped) return true;
    return false;
  }
  // True when inOther is this executor or one of its ancestors.
  bool DescendsFrom(const Executor* inOther) const {
    for (const Executor* e = this; e; e = e->mParent.get())
      if (e == inOther) return true;
    return false;
  }

  // A finished job (or a dropped task) gives back its unit of work; plain
  // tasks also free their slot of the concurrency limit. Tasks to be destroyed
  // outside the lock go to ioGarbage.
  void FinishLocked(bool inCompletion, std::vector<Task>& ioGarbage) {
    if (!inCompletion) {
      --mDispatched;
      if (!mHeld.empty()) {
        if (StoppedLocked()) {
          DropHeldLocked(ioGarbage);
        } else {
          Task next = std::move(mHeld.front());
          mHeld.pop_front();
          ++mDispatched;
          mPool.Enqueue(Job{shared_from_this(), std::move(next), false});
        }
      }
    }
    ChangeWorkLocked(-1);
  }

 private:
  void ChangeWorkLocked(std::int64_t inDelta);
  void DropHeldLocked(std::vector<Task>& ioGarbage) {
    while (!mHeld.empty()) {
      ioGarbage.push_back(std::move(mHeld.front()));
      mHeld.pop_front();
      ChangeWorkLocked(-1);
    }
  }

  Pool& mPool;
  const ExecutorRef mParent;  // null for a sub-executor and a pool's own executor
  const int mMaxConcurrency;  // <= 0: no limit of its own
  std::int64_t mWork = 0;
  int mDispatched = 0;        // plain tasks queued in the pool or running
  std::deque<Task> mHeld;     // plain tasks over the concurrency limit
  std::vector<Task> mCompletions;
  bool mStopped = false;
};

void Executor::ChangeWorkLocked(std::int64_t inDelta) {
  bool becameIdle = false;
  for (Executor* e = this; e && inDelta != 0; e = e->mParent.get()) {
    e->mWork += inDelta;
    if (e->mWork != 0) continue;
    if (e->mCompletions.empty()) {
      becameIdle = true;
      continue;
    }
    // Fire: the completions become work of e before e's ancestors are told.
    const auto fired = static_cast<std::int64_t>(e->mCompletions.size());
    e->mWork = fired;
    inDelta += fired;
    for (auto& task : e->mCompletions) mPool.Enqueue(Job{e->shared_from_this(), std::move(task), true});
    e->mCompletions.clear();
  }
  if (becameIdle) mPool.NotifyIdle();
}

void Executor::Post(Task inTask, int /*inPriority*/) {
  if (!inTask) return;
  std::unique_lock<std::mutex> lock(mPool.mutex);
  if (StoppedLocked()) {
    lock.unlock();  // the task is destroyed outside the lock
    return;
  }
  ChangeWorkLocked(+1);
  if (mMaxConcurrency > 0 && mDispatched >= mMaxConcurrency) {
    mHeld.push_back(std::move(inTask));
    return;
  }
  ++mDispatched;
  mPool.Enqueue(Job{shared_from_this(), std::move(inTask), false});
}

void Executor::AddCompletion(Task inTask) {
  if (!inTask) return;
  std::lock_guard<std::mutex> lock(mPool.mutex);
  if (mWork != 0) {
    mCompletions.push_back(std::move(inTask));
    return;
  }
  ChangeWorkLocked(+1);
  mPool.Enqueue(Job{shared_from_this(), std::move(inTask), true});
}

void Executor::Stop() {
  std::vector<Task> garbage;
  std::vector<Job> dropped;  // released below, with the lock free
  std::lock_guard<std::mutex> lock(mPool.mutex);
  mStopped = true;
  DropHeldLocked(garbage);
  // Queued plain tasks of this executor and its descendants never start.
  // Held tasks of descendants go when their running task finishes.
  auto& queue = mPool.queue;
  auto keep = std::stable_partition(queue.begin(), queue.end(), [this](const Job& j) {
    return j.completion || !j.executor->DescendsFrom(this);
  });
  std::move(keep, queue.end(), std::back_inserter(dropped));
  queue.erase(keep, queue.end());
  for (auto& job : dropped) job.executor->FinishLocked(false, garbage);
}

void Executor::Wait() {
  for (const Executor* running : tRunning) {
    if (running->DescendsFrom(this)) {
      QEL_ASSERT_MSG(false, "Wait for an executor whose own task is running on this thread would never return");
      return;
    }
  }
  std::unique_lock<std::mutex> lock(mPool.mutex);
  if (tRunning.empty()) {
    mPool.workDone.wait(lock, [this] { return mWork == 0; });
    return;
  }
  // A worker (of any pool) helps instead of blocking its thread, with the
  // awaited work only: a foreign job could block, or re-enter a recursive
  // lock that the waiter holds, on top of the waiter's stack.
  auto& queue = mPool.queue;
  while (mWork != 0) {
    const auto mine =
        std::find_if(queue.begin(), queue.end(), [this](const Job& j) { return j.executor->DescendsFrom(this); });
    if (mine != queue.end()) {
      Job job = std::move(*mine);
      queue.erase(mine);
      mPool.RunJob(lock, std::move(job));
      continue;
    }
    ++mPool.helpingWaiters;
    mPool.helperWake.wait(lock);
    --mPool.helpingWaiters;
  }
}

void Pool::RunJob(std::unique_lock<std::mutex>& ioLock, Job inJob) {
  const bool skip = !inJob.completion && inJob.executor->StoppedLocked();
  ioLock.unlock();
  if (!skip) {
    tRunning.push_back(inJob.executor.get());
    try {
      inJob.task();
    } catch (const std::exception& e) {
      debug::ReportAssertion(__FILE__, __LINE__, __PRETTY_FUNCTION__, "task threw an exception", e.what());
    } catch (...) {
      debug::ReportAssertion(__FILE__, __LINE__, __PRETTY_FUNCTION__, "task threw an exception",
                             "an exception of unknown type");
    }
    tRunning.pop_back();
  }
  inJob.task = nullptr;  // what the task holds goes before its work is counted done
  std::vector<Task> garbage;
  ioLock.lock();
  inJob.executor->FinishLocked(inJob.completion, garbage);
  // Releasing an executor here is safe: the last reference to one goes only
  // when nothing is held back or registered under it, so no task dies with it.
  inJob.executor.reset();
  if (!garbage.empty()) {
    ioLock.unlock();
    garbage.clear();
    ioLock.lock();
  }
}

void Pool::WorkerLoop() {
  tRunning.reserve(8);
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    workAvailable.wait(lock, [this] { return !queue.empty(); });
    Job job = std::move(queue.front());
    queue.pop_front();
    RunJob(lock, std::move(job));
  }
}

// The CPUs this process may run on: its affinity mask where the system has
// one (a container or taskset limits it), else every core of the machine.
unsigned Cores() {
#if defined(__linux__)
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) return std::max(1, CPU_COUNT(&allowed));
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

// Never fewer than two CPU workers: with one, a single long task would hold up
// every other sub-executor's work until it ends.
unsigned CPUWorkers() { return std::max(2u, Cores()); }

// Each made on first use; leaked on purpose: never destroyed, no join at exit.
AsyncThreadedExecutorPtr& CPUExecutor() {
  static auto* executor = new AsyncThreadedExecutorPtr(std::make_shared<Executor>(*new Pool(CPUWorkers()), nullptr, -1));
  return *executor;
}
AsyncThreadedExecutorPtr& IOExecutor() {
  static auto* executor =
      new AsyncThreadedExecutorPtr(std::make_shared<Executor>(*new Pool(std::max(8u, 2 * Cores())), nullptr, -1));
  return *executor;
}

}  // namespace

AsyncThreadedExecutorPtr CreateCPUBoundExecutor() { return CPUExecutor(); }
AsyncThreadedExecutorPtr CreateIOBoundExecutor() { return IOExecutor(); }

AsyncThreadedSubExecutorPtr CreateSubExecutor(const AsyncThreadedExecutorPtr& inParent, int inMaxConcurrency) {
  auto* parent = dynamic_cast<Executor*>(inParent.get());
  Pool& pool = parent ? parent->GetPool() : static_cast<Executor&>(*CPUExecutor()).GetPool();
  return std::make_shared<Executor>(pool, nullptr, inMaxConcurrency);
}

}  // namespace qelcore::threads
