// Cost of the core layer's executors and locks against what a program would
// write with the standard library alone: many small tasks posted and waited
// for, against a plain pool (one mutex, one condition variable, a queue, the
// same number of workers); the one-task-per-node pattern with completions,
// against the same tasks in the plain pool; lock round trips against
// std::recursive_mutex and std::shared_mutex.
#include <qelcore/Threads.h>

#include <benchmark/benchmark.h>

#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace {

using namespace qelcore::threads;

// The plain pool of the baselines: what one would write in a few lines.
class PlainPool {
 public:
  explicit PlainPool(unsigned inWorkers) {
    for (unsigned i = 0; i < inWorkers; ++i) mWorkers.emplace_back([this] { Loop(); });
  }
  ~PlainPool() {
    {
      std::lock_guard<std::mutex> hold(mMutex);
      mStop = true;
    }
    mAvailable.notify_all();
    for (auto& worker : mWorkers) worker.join();
  }
  void Post(std::function<void()> inTask) {
    {
      std::lock_guard<std::mutex> hold(mMutex);
      ++mPending;
      mQueue.push_back(std::move(inTask));
    }
    mAvailable.notify_one();
  }
  void Wait() {
    std::unique_lock<std::mutex> hold(mMutex);
    mIdle.wait(hold, [this] { return mPending == 0; });
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> hold(mMutex);
    for (;;) {
      mAvailable.wait(hold, [this] { return mStop || !mQueue.empty(); });
      if (mQueue.empty()) return;
      std::function<void()> task = std::move(mQueue.front());
      mQueue.pop_front();
      hold.unlock();
      task();
      task = nullptr;
      hold.lock();
      if (--mPending == 0) mIdle.notify_all();
    }
  }
  std::mutex mMutex;
  std::condition_variable mAvailable;
  std::condition_variable mIdle;
  std::deque<std::function<void()>> mQueue;
  long mPending = 0;
  bool mStop = false;
  std::vector<std::thread> mWorkers;
};

// As many workers as the core layer's CPU pool: the CPUs this process may use.
unsigned AllowedCPUs() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(2, CPU_COUNT(&set));
  return std::max(2u, std::thread::hardware_concurrency());
}

PlainPool& ThePlainPool() {
  static PlainPool* sPool = new PlainPool(AllowedCPUs());  // lives to the end, like the core layer's pools
  return *sPool;
}

void BM_PostWait(benchmark::State& state) {
  const int tasks = static_cast<int>(state.range(0));
  const AsyncThreadedExecutorPtr pool = CreateCPUBoundExecutor();
  std::atomic<long> sum{0};
  for (auto _ : state) {
    auto sub = CreateSubExecutor(pool, -1);
    for (int i = 0; i < tasks; ++i) sub->Post([&sum, i] { sum.fetch_add(i, std::memory_order_relaxed); }, 0);
    sub->Wait();
  }
  benchmark::DoNotOptimize(sum.load());
  state.SetItemsProcessed(state.iterations() * tasks);
}

void BM_PostWait_Baseline(benchmark::State& state) {
  const int tasks = static_cast<int>(state.range(0));
  PlainPool& pool = ThePlainPool();
  std::atomic<long> sum{0};
  for (auto _ : state) {
    for (int i = 0; i < tasks; ++i) pool.Post([&sum, i] { sum.fetch_add(i, std::memory_order_relaxed); });
    pool.Wait();
  }
  benchmark::DoNotOptimize(sum.load());
  state.SetItemsProcessed(state.iterations() * tasks);
}

BENCHMARK(BM_PostWait)->Arg(1)->Arg(100)->Arg(10000)->UseRealTime();
BENCHMARK(BM_PostWait_Baseline)->Arg(1)->Arg(100)->Arg(10000)->UseRealTime();

// A tree of fan-out 4: every node posts its children to a child executor and
// registers its completion, as tree finalisation used to.
void ScheduleNode(const AsyncThreadedExecutorPtr& inExecutor, int inDepth, std::atomic<long>& ioDone) {
  if (inDepth > 0) {
    auto child = inExecutor->CreateChildExecutor(-1);
    for (int i = 0; i < 4; ++i)
      child->Post([child, inDepth, &ioDone] { ScheduleNode(child, inDepth - 1, ioDone); }, 0);
  }
  inExecutor->AddCompletion([&ioDone] { ioDone.fetch_add(1, std::memory_order_relaxed); });
}

long TreeNodes(int inDepth) {
  long nodes = 0;
  for (long level = 1, i = 0; i <= inDepth; ++i, level *= 4) nodes += level;
  return nodes;
}

void BM_TreeOfCompletions(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  std::atomic<long> done{0};
  for (auto _ : state) {
    auto sub = CreateSubExecutor(CreateCPUBoundExecutor(), -1);
    auto top = sub->CreateChildExecutor(-1);
    ScheduleNode(top, depth, done);
    top.reset();
    sub->Wait();
  }
  state.SetItemsProcessed(state.iterations() * TreeNodes(depth));
}

// The same number of tasks, each posting its four children, in the plain pool.
void PlainNode(PlainPool& inPool, int inDepth, std::atomic<long>& ioDone) {
  if (inDepth > 0)
    for (int i = 0; i < 4; ++i) inPool.Post([&inPool, inDepth, &ioDone] { PlainNode(inPool, inDepth - 1, ioDone); });
  ioDone.fetch_add(1, std::memory_order_relaxed);
}

void BM_TreeOfCompletions_Baseline(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  PlainPool& pool = ThePlainPool();
  std::atomic<long> done{0};
  for (auto _ : state) {
    pool.Post([&pool, depth, &done] { PlainNode(pool, depth, done); });
    pool.Wait();
  }
  state.SetItemsProcessed(state.iterations() * TreeNodes(depth));
}

BENCHMARK(BM_TreeOfCompletions)->Arg(2)->Arg(5)->UseRealTime();
BENCHMARK(BM_TreeOfCompletions_Baseline)->Arg(2)->Arg(5)->UseRealTime();

void BM_RecursiveMutexLockUnlock(benchmark::State& state) {
  static RecursiveMutex mutex("bench");
  for (auto _ : state) {
    mutex.Lock("bench", 60000);
    mutex.Unlock();
  }
}

void BM_RecursiveMutexLockUnlock_Baseline(benchmark::State& state) {
  static std::recursive_mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    mutex.unlock();
  }
}

// Taken again while held, as the git layer's nested calls do.
void BM_RecursiveMutexNested(benchmark::State& state) {
  static RecursiveMutex mutex("bench");
  for (auto _ : state) {
    mutex.Lock("bench", 60000);
    mutex.Lock("bench", 60000);
    mutex.Unlock();
    mutex.Unlock();
  }
}

void BM_RecursiveMutexNested_Baseline(benchmark::State& state) {
  static std::recursive_mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    mutex.lock();
    mutex.unlock();
    mutex.unlock();
  }
}

BENCHMARK(BM_RecursiveMutexLockUnlock)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_RecursiveMutexLockUnlock_Baseline)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_RecursiveMutexNested);
BENCHMARK(BM_RecursiveMutexNested_Baseline);

void BM_MultiTenantShared(benchmark::State& state) {
  static MultiTenantRecursiveMutex mutex("bench");
  for (auto _ : state) {
    mutex.LockShared();
    mutex.UnlockShared();
  }
}

void BM_MultiTenantShared_Baseline(benchmark::State& state) {
  static std::shared_mutex mutex;
  for (auto _ : state) {
    mutex.lock_shared();
    mutex.unlock_shared();
  }
}

void BM_MultiTenantExclusive(benchmark::State& state) {
  static MultiTenantRecursiveMutex mutex("bench");
  for (auto _ : state) {
    mutex.LockExclusive();
    mutex.UnlockExclusive();
  }
}

void BM_MultiTenantExclusive_Baseline(benchmark::State& state) {
  static std::shared_mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    mutex.unlock();
  }
}

BENCHMARK(BM_MultiTenantShared)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_MultiTenantShared_Baseline)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_MultiTenantExclusive)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_MultiTenantExclusive_Baseline)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
