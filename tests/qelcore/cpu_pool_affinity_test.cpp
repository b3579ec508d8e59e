// The CPU-bound pool sizes itself from the CPUs the process may run on, not
// from the machine's core count. Its own executable: the pool is made once per
// process, on first use, and this test narrows the affinity before that.
#include <qelcore/Threads.h>

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace qelcore::threads;

// Keeps the first inCount CPUs of the allowed set; returns how many are kept.
int NarrowAffinity(int inCount) {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return 0;
  cpu_set_t kept;
  CPU_ZERO(&kept);
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < inCount; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &kept);
      ++taken;
    }
  return sched_setaffinity(0, sizeof(kept), &kept) == 0 ? taken : 0;
}

TEST(CPUPool, HasOneWorkerPerAllowedCPU) {
  const int allowed = NarrowAffinity(3);
  ASSERT_GT(allowed, 0);
  const int expected = std::max(2, allowed);  // never fewer than two workers

  // Tasks that stay a while: as many run at once as there are workers.
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  AsyncThreadedExecutorPtr sub = CreateSubExecutor(CreateCPUBoundExecutor(), -1);
  for (int i = 0; i < 6 * expected; ++i)
    sub->Post([&] {
      const int now = running.fetch_add(1) + 1;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      running.fetch_sub(1);
    });
  sub->Wait();
  EXPECT_EQ(most.load(), expected);
}

}  // namespace
