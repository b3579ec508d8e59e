// Executors: counting across child executors, completions, waits from workers,
// stop, concurrency limits and failing tasks. The racy cases run in loops.
#include <qelcore/TestSink.h>
#include <qelcore/Threads.h>

#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace qelcore::threads;
using namespace std::chrono_literals;

// The CPU pool's size: one worker per CPU this process may run on, at least two.
int CPUWorkers() {
  cpu_set_t allowed;
  const int cpus = sched_getaffinity(0, sizeof(allowed), &allowed) == 0
                       ? CPU_COUNT(&allowed)
                       : static_cast<int>(std::thread::hardware_concurrency());
  return std::max(2, cpus);
}

// Keeps inCount workers of the CPU pool busy until Release (or destruction).
class BusyWorkers {
 public:
  explicit BusyWorkers(int inCount) : mExecutor(CreateSubExecutor(CreateCPUBoundExecutor(), -1)) {
    std::latch started(inCount);
    std::shared_future<void> released = mRelease.get_future().share();
    for (int i = 0; i < inCount; ++i)
      mExecutor->Post([&started, released] {
        started.count_down();
        released.wait();
      });
    started.wait();
  }
  ~BusyWorkers() { Release(); }
  void Release() {
    if (mReleased) return;
    mReleased = true;
    mRelease.set_value();
    mExecutor->Wait();
  }

 private:
  AsyncThreadedExecutorPtr mExecutor;
  std::promise<void> mRelease;
  bool mReleased = false;
};

// A directory tree as tree finalisation walks it: each node's completion must
// come after every completion below it.
struct Node {
  std::vector<std::shared_ptr<Node>> children;
  std::atomic<int> completions{0};
  std::atomic<bool> childrenWereDone{false};
};

std::shared_ptr<Node> MakeTree(int inDepth, int inFanout) {
  auto node = std::make_shared<Node>();
  if (inDepth > 0)
    for (int i = 0; i < inFanout; ++i) node->children.push_back(MakeTree(inDepth - 1, inFanout));
  return node;
}

bool AllDone(const Node& inNode) {
  if (inNode.completions.load() != 1 || !inNode.childrenWereDone.load()) return false;
  for (const auto& c : inNode.children)
    if (!AllDone(*c)) return false;
  return true;
}

// One task per directory on a child executor, the node's completion on the
// executor its own step was given.
void Schedule(const AsyncThreadedExecutorPtr& inExecutor, const std::shared_ptr<Node>& inNode) {
  if (!inNode->children.empty()) {
    auto child = inExecutor->CreateChildExecutor(-1);
    for (const auto& c : inNode->children) child->Post([child, &c] { Schedule(child, c); }, 0);
  }
  Node* node = inNode.get();
  inExecutor->AddCompletion([node] {
    bool done = true;
    for (const auto& c : node->children) done = done && c->completions.load() == 1 && c->childrenWereDone.load();
    node->childrenWereDone = done;
    node->completions.fetch_add(1);
  });
}

TEST(Executor, ProcessExecutorsAreSingletons) {
  EXPECT_EQ(CreateCPUBoundExecutor(), CreateCPUBoundExecutor());
  EXPECT_EQ(CreateIOBoundExecutor(), CreateIOBoundExecutor());
  EXPECT_NE(CreateCPUBoundExecutor(), CreateIOBoundExecutor());
}

TEST(Executor, CompletionsFollowAllWorkOfNestedChildren) {
  for (int round = 0; round < 300; ++round) {
    auto root = MakeTree(3, 3);
    auto sub = CreateSubExecutor(CreateCPUBoundExecutor(), -1);
    auto top = sub->CreateChildExecutor(-1);
    Schedule(top, root);
    top.reset();
    sub->Wait();
    ASSERT_TRUE(AllDone(*root)) << "round " << round;
  }
}

TEST(Executor, CompletionOnIdleOrFinishedExecutorRunsAndWaitCoversIt) {
  for (int round = 0; round < 200; ++round) {
    auto sub = CreateSubExecutor(CreateIOBoundExecutor(), -1);
    std::atomic<int> ran{0};
    sub->AddCompletion([&] { ran += 1; });  // never had work
    sub->Wait();
    ASSERT_EQ(ran.load(), 1);

    sub->Post([&] { ran += 10; });
    sub->Wait();
    sub->AddCompletion([&] { ran += 100; });  // all work finished before
    sub->Wait();
    ASSERT_EQ(ran.load(), 111);

    // A completion on a child counts as the parent's work; so does one
    // registered by a completion.
    auto child = sub->CreateChildExecutor();
    child->Post([&] { std::this_thread::sleep_for(50us); ran += 1000; });
    child->AddCompletion([&, child] {
      ASSERT_EQ(ran.load() % 10000, 1111);
      child->AddCompletion([&] { ran += 10000; });
    });
    sub->Wait();
    ASSERT_EQ(ran.load(), 11111);
  }
}

TEST(Executor, WaitsOfTwoSubExecutorsAreIndependent) {
  for (int round = 0; round < 50; ++round) {
    auto cpu = CreateCPUBoundExecutor();
    auto slow = CreateSubExecutor(cpu, -1);
    auto fast = CreateSubExecutor(cpu, -1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> slowDone{false};
    slow->Post([released, &slowDone] {
      released.wait();
      slowDone = true;
    });
    std::atomic<int> fastRan{0};
    for (int i = 0; i < 20; ++i) fast->Post([&] { ++fastRan; });
    fast->Wait();  // must not wait for the blocked task of the other one
    EXPECT_EQ(fastRan.load(), 20);
    EXPECT_FALSE(slowDone.load());
    release.set_value();
    slow->Wait();
    EXPECT_TRUE(slowDone.load());
  }
}

// Each level waits, on a worker, for a task of the next level: deeper than
// the pool has workers, so only waits that help can finish.
int NestedWait(const AsyncThreadedExecutorPtr& inPool, int inLevel) {
  if (inLevel == 0) return 0;
  auto sub = CreateSubExecutor(inPool, -1);
  int below = -1;
  sub->Post([&] { below = NestedWait(inPool, inLevel - 1); });
  sub->Wait();
  return below + 1;
}

TEST(Executor, WaitOnWorkerThreadHelpsInsteadOfDeadlocking) {
  const int depth = 2 * CPUWorkers() + 3;
  for (int round = 0; round < 20; ++round) {
    auto sub = CreateSubExecutor(CreateCPUBoundExecutor(), -1);
    std::atomic<int> total{0};
    // Several chains at once, so every worker ends up waiting somewhere.
    for (int chain = 0; chain < 4; ++chain)
      sub->Post([&] { total += NestedWait(CreateCPUBoundExecutor(), depth); });
    sub->Wait();
    ASSERT_EQ(total.load(), 4 * depth);
  }
}

// A waiting worker runs only the work it waits for: a foreign job on top of
// its stack could re-enter a lock the waiter holds.
TEST(Executor, WaitingWorkerRunsOnlyTheAwaitedWork) {
  static thread_local bool tWaiting = false;
  auto cpu = CreateCPUBoundExecutor();
  for (int round = 0; round < 10; ++round) {
    BusyWorkers blockers(CPUWorkers() - 1);  // one worker left free

    auto outer = CreateSubExecutor(cpu, -1);
    auto foreign = CreateSubExecutor(cpu, -1);
    std::atomic<bool> foreignInsideWait{false}, awaitedRan{false};
    outer->Post([&] {
      foreign->Post([&] { foreignInsideWait = tWaiting; });
      auto awaited = CreateSubExecutor(cpu, -1);
      awaited->Post([&] { awaitedRan = true; });
      tWaiting = true;
      awaited->Wait();
      tWaiting = false;
    });
    outer->Wait();
    EXPECT_TRUE(awaitedRan.load());
    blockers.Release();
    foreign->Wait();
    EXPECT_FALSE(foreignInsideWait.load());
  }
}

TEST(Executor, PostNeverRunsInlineEvenFromAWorker) {
  static thread_local bool tInsidePoster = false;
  auto sub = CreateSubExecutor(CreateCPUBoundExecutor(), -1);
  const auto caller = std::this_thread::get_id();
  std::atomic<int> inline_{0}, onCaller{0};
  for (int i = 0; i < 100; ++i) {
    sub->Post([&] {
      if (std::this_thread::get_id() == caller) ++onCaller;
      tInsidePoster = true;
      sub->Post([&] {
        if (tInsidePoster) ++inline_;
      });
      tInsidePoster = false;
    });
  }
  sub->Wait();
  EXPECT_EQ(inline_.load(), 0);
  EXPECT_EQ(onCaller.load(), 0);
}

TEST(Executor, StopDropsTasksNotStartedAndKeepsCompletions) {
  for (int round = 0; round < 100; ++round) {
    // Held back by the concurrency limit.
    auto limited = CreateSubExecutor(CreateCPUBoundExecutor(), 1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> ran{0}, completions{0};
    std::latch started(1);
    limited->Post([&, released] {
      started.count_down();
      released.wait();
      ++ran;
    });
    for (int i = 0; i < 50; ++i) limited->Post([&] { ++ran; });
    auto child = limited->CreateChildExecutor(1);
    limited->AddCompletion([&] { ++completions; });
    EXPECT_FALSE(limited->IsStopped());
    started.wait();
    limited->Stop();
    EXPECT_TRUE(limited->IsStopped());
    EXPECT_TRUE(child->IsStopped());
    limited->Post([&] { ++ran; });  // ignored
    child->Post([&] { ++ran; });    // ignored as well
    release.set_value();
    limited->Wait();
    EXPECT_EQ(ran.load(), 1);  // the running task finished, nothing else started
    EXPECT_EQ(completions.load(), 1);
    limited->AddCompletion([&] { ++completions; });
    limited->Wait();
    EXPECT_EQ(completions.load(), 2);
  }
}

TEST(Executor, StopDropsTasksQueuedInThePool) {
  auto cpu = CreateCPUBoundExecutor();
  for (int round = 0; round < 20; ++round) {
    // Every worker busy, so the victim's tasks sit in the pool's queue.
    BusyWorkers blockers(CPUWorkers());
    auto victim = CreateSubExecutor(cpu, -1);
    auto victimChild = victim->CreateChildExecutor();
    std::atomic<int> ran{0};
    for (int i = 0; i < 30; ++i) victim->Post([&] { ++ran; });
    for (int i = 0; i < 30; ++i) victimChild->Post([&] { ++ran; });
    victim->Stop();
    victim->Wait();  // nothing left to run: returns although every worker is busy
    blockers.Release();
    EXPECT_EQ(ran.load(), 0);
  }
}

TEST(Executor, ConcurrencyLimitHolds) {
  for (int round = 0; round < 50; ++round) {
    auto sub = CreateSubExecutor(CreateIOBoundExecutor(), -1);
    auto limited = sub->CreateChildExecutor(2);
    std::atomic<int> now{0}, peak{0}, ran{0};
    for (int i = 0; i < 40; ++i)
      limited->Post([&] {
        const int n = ++now;
        int p = peak.load();
        while (n > p && !peak.compare_exchange_weak(p, n)) {
        }
        std::this_thread::sleep_for(20us);
        --now;
        ++ran;
      });
    sub->Wait();  // the parent's wait covers the child's work
    ASSERT_EQ(ran.load(), 40);
    ASSERT_LE(peak.load(), 2);
  }
}

TEST(Executor, FailingTaskIsReportedAndWorkersSurvive) {
  qelcore::testing::CaptureSink sink;
  auto sub = CreateSubExecutor(CreateCPUBoundExecutor(), -1);
  const int many = 3 * CPUWorkers();
  std::atomic<int> after{0};
  for (int i = 0; i < many; ++i) sub->Post([] { throw std::runtime_error("task failed"); });
  sub->Post([] { throw 42; });
  sub->Wait();
  for (int i = 0; i < many; ++i) sub->Post([&] { ++after; });
  sub->Wait();
  EXPECT_EQ(after.load(), many);
  const auto asserts = sink.Assertions();
  ASSERT_EQ(asserts.size(), static_cast<std::size_t>(many + 1));
  int failed = 0;
  for (const auto& a : asserts) failed += a.message == "task failed";
  EXPECT_EQ(failed, many);
}

TEST(Executor, WaitForOwnExecutorFromItsTaskIsReportedNotHung) {
  qelcore::testing::CaptureSink sink;
  auto sub = CreateSubExecutor(CreateCPUBoundExecutor(), -1);
  auto child = sub->CreateChildExecutor();
  std::atomic<int> returned{0};
  child->Post([&] {
    sub->Wait();  // the parent counts this very task
    ++returned;
  });
  sub->Wait();
  EXPECT_EQ(returned.load(), 1);
  EXPECT_EQ(sink.Assertions().size(), 1u);
}

TEST(Threads, CurrentThreadIDIsSmallStableAndDistinct) {
  const auto mine = GetCurrentThreadID();
  EXPECT_EQ(mine, GetCurrentThreadID());
  EXPECT_GT(mine, 0u);
  std::mutex m;
  std::set<std::uint64_t> ids{mine};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      const auto id = GetCurrentThreadID();
      EXPECT_EQ(id, GetCurrentThreadID());
      std::lock_guard<std::mutex> lock(m);
      ids.insert(id);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ids.size(), 9u);
  EXPECT_LT(*ids.rbegin(), 10000u);
}

}  // namespace
