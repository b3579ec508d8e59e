// Cost of the core layer's executors and locks: many small tasks posted to a
// sub-executor and waited for, the one-task-per-directory pattern with
// completions, and uncontended lock round trips.
#include <qelcore/Threads.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <vector>

namespace {

using namespace qelcore::threads;

void PostAndWait(benchmark::State& state, const AsyncThreadedExecutorPtr& inPool) {
  const int tasks = static_cast<int>(state.range(0));
  std::atomic<long> sum{0};
  for (auto _ : state) {
    auto sub = CreateSubExecutor(inPool, -1);
    for (int i = 0; i < tasks; ++i) sub->Post([&sum, i] { sum.fetch_add(i, std::memory_order_relaxed); }, 0);
    sub->Wait();
  }
  benchmark::DoNotOptimize(sum.load());
  state.SetItemsProcessed(state.iterations() * tasks);
}

void BM_SubExecutorPostWaitCPU(benchmark::State& state) { PostAndWait(state, CreateCPUBoundExecutor()); }
void BM_SubExecutorPostWaitIO(benchmark::State& state) { PostAndWait(state, CreateIOBoundExecutor()); }
BENCHMARK(BM_SubExecutorPostWaitCPU)->Arg(1)->Arg(100)->Arg(10000)->UseRealTime();
BENCHMARK(BM_SubExecutorPostWaitIO)->Arg(100)->Arg(10000)->UseRealTime();

// A tree of fanout 4: every node posts its children to a child executor and
// registers its completion, as tree finalisation does.
void ScheduleNode(const AsyncThreadedExecutorPtr& inExecutor, int inDepth, std::atomic<long>& ioDone) {
  if (inDepth > 0) {
    auto child = inExecutor->CreateChildExecutor(-1);
    for (int i = 0; i < 4; ++i)
      child->Post([child, inDepth, &ioDone] { ScheduleNode(child, inDepth - 1, ioDone); }, 0);
  }
  inExecutor->AddCompletion([&ioDone] { ioDone.fetch_add(1, std::memory_order_relaxed); });
}

void BM_TreeOfCompletions(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  long nodes = 0;
  for (long level = 1, i = 0; i <= depth; ++i, level *= 4) nodes += level;
  std::atomic<long> done{0};
  for (auto _ : state) {
    auto sub = CreateSubExecutor(CreateCPUBoundExecutor(), -1);
    auto top = sub->CreateChildExecutor(-1);
    ScheduleNode(top, depth, done);
    top.reset();
    sub->Wait();
  }
  state.SetItemsProcessed(state.iterations() * nodes);
}
BENCHMARK(BM_TreeOfCompletions)->Arg(2)->Arg(5)->UseRealTime();

void BM_RecursiveMutexLockUnlock(benchmark::State& state) {
  static RecursiveMutex mutex("bench");
  for (auto _ : state) {
    mutex.Lock("bench", 60000);
    mutex.Unlock();
  }
}
BENCHMARK(BM_RecursiveMutexLockUnlock)->Threads(1)->Threads(4);

void BM_MultiTenantSharedLockUnlock(benchmark::State& state) {
  static MultiTenantRecursiveMutex mutex("bench");
  for (auto _ : state) {
    mutex.LockShared();
    mutex.UnlockShared();
  }
}
BENCHMARK(BM_MultiTenantSharedLockUnlock)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
