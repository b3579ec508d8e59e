// RecursiveMutex (limit, warning, recursion) and MultiTenantRecursiveMutex
// (overlapping shared holds, exclusive holds, recursion per thread).
#include <qelcore/TestSink.h>
#include <qelcore/Threads.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace qelcore::threads;
using namespace std::chrono_literals;

bool TryLockFromOtherThread(RecursiveMutex& inMutex) {
  return std::async(std::launch::async, [&] {
           const bool got = inMutex.TryLock();
           if (got) inMutex.Unlock();
           return got;
         }).get();
}

TEST(RecursiveMutex, TimedOutLockWarnsAndStillHoldsTheLock) {
  qelcore::testing::CaptureSink sink;
  RecursiveMutex mutex("index");
  std::latch held(1);
  std::promise<void> release;
  std::thread holder([&] {
    mutex.Lock("holder", 60000);
    held.count_down();
    release.get_future().wait();
    mutex.Unlock();
  });
  held.wait();

  std::atomic<bool> waiterHasLock{false};
  std::promise<void> waiterRelease;
  std::thread waiter([&] {
    mutex.Lock("waiter site", 20);
    waiterHasLock = true;
    waiterRelease.get_future().wait();
    mutex.Unlock();
  });
  // The warning comes while the holder still has the lock.
  while (sink.LogsWithMessage("RecursiveMutex: lock wait exceeded its limit").empty()) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(waiterHasLock.load());
  release.set_value();
  holder.join();
  while (!waiterHasLock.load()) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(TryLockFromOtherThread(mutex));  // the waiter really holds it
  waiterRelease.set_value();
  waiter.join();
  EXPECT_TRUE(TryLockFromOtherThread(mutex));

  const auto warnings = sink.LogsWithMessage("RecursiveMutex: lock wait exceeded its limit");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].domain, "qelcore");
  EXPECT_EQ(warnings[0].level, 5);
  EXPECT_EQ(warnings[0].Names(), (std::vector<std::string>{"name", "site", "limitMs"}));
  EXPECT_EQ(warnings[0].Text("name"), "index");
  EXPECT_EQ(warnings[0].Text("site"), "waiter site");
  EXPECT_EQ(warnings[0].UInt("limitMs"), 20u);
  EXPECT_EQ(sink.Traces().size(), 1u);
}

TEST(RecursiveMutex, RecursiveAndQuietWithinItsLimit) {
  qelcore::testing::CaptureSink sink;
  RecursiveMutex unnamed(nullptr);
  unnamed.Lock("outer", 60000);
  unnamed.Lock("inner", 0);  // this thread holds it: no wait, no warning
  EXPECT_TRUE(unnamed.TryLock());
  unnamed.Unlock();
  unnamed.Unlock();
  EXPECT_FALSE(TryLockFromOtherThread(unnamed));
  unnamed.Unlock();
  EXPECT_TRUE(TryLockFromOtherThread(unnamed));
  EXPECT_TRUE(sink.Events().empty());
}

TEST(RecursiveMutex, ExcludesUnderContention) {
  RecursiveMutex mutex("counter");
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        mutex.Lock("add", 60000);
        mutex.Lock("add again", 60000);
        ++counter;
        mutex.Unlock();
        mutex.Unlock();
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, 8 * 5000);
}

TEST(MultiTenantRecursiveMutex, SharedHoldsOverlap) {
  MultiTenantRecursiveMutex mutex("objects");
  MultiTenantRecursiveMutex::ReadWrapper read(mutex);
  // Both readers are inside at the same time, or the latch never opens.
  std::latch bothInside(2);
  auto reader = [&] {
    std::lock_guard<MultiTenantRecursiveMutex::ReadWrapper> lock(read);
    mutex.LockShared();  // again, recursively
    bothInside.arrive_and_wait();
    mutex.UnlockShared();
  };
  auto a = std::async(std::launch::async, reader);
  auto b = std::async(std::launch::async, reader);
  ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(10s), std::future_status::ready);
}

TEST(MultiTenantRecursiveMutex, ExclusiveExcludesAndIsRecursive) {
  MultiTenantRecursiveMutex mutex("objects");
  MultiTenantRecursiveMutex::WriteWrapper write(mutex);
  std::atomic<int> entered{0};
  std::future<void> shared, exclusive;  // outlive the scoped hold below
  {
    MultiTenantRecursiveMutex::ScopedWriteLockWrapper scoped(write);
    mutex.LockExclusive();  // again
    mutex.LockShared();     // shared under one's own exclusive hold
    shared = std::async(std::launch::async, [&] {
      mutex.LockShared();
      ++entered;
      mutex.UnlockShared();
    });
    exclusive = std::async(std::launch::async, [&] {
      mutex.LockExclusive();
      ++entered;
      mutex.UnlockExclusive();
    });
    EXPECT_EQ(shared.wait_for(30ms), std::future_status::timeout);
    mutex.UnlockShared();
    mutex.UnlockExclusive();
    EXPECT_EQ(exclusive.wait_for(30ms), std::future_status::timeout);  // the scoped hold remains
    EXPECT_EQ(entered.load(), 0);
  }
  // Scope exit released the last hold: both others got in.
  while (entered.load() != 2) std::this_thread::sleep_for(1ms);

  // An exclusive locker waits for a shared holder.
  mutex.LockShared();
  auto writer = std::async(std::launch::async, [&] {
    mutex.LockExclusive();
    mutex.UnlockExclusive();
  });
  EXPECT_EQ(writer.wait_for(30ms), std::future_status::timeout);
  mutex.UnlockShared();
  EXPECT_EQ(writer.wait_for(10s), std::future_status::ready);
}

TEST(MultiTenantRecursiveMutex, ReadersSeeNoHalfWrittenState) {
  MultiTenantRecursiveMutex mutex;
  long a = 0, b = 0;  // equal whenever nobody holds the lock exclusively
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3000; ++i) {
        if (t % 3 == 0) {
          mutex.LockExclusive();
          ++a;
          std::this_thread::yield();
          ++b;
          mutex.UnlockExclusive();
        } else {
          mutex.LockShared();
          if (a != b) torn = true;
          mutex.UnlockShared();
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_FALSE(torn.load());
  EXPECT_EQ(a, 2 * 3000);
  EXPECT_EQ(b, a);
}


// A waiting exclusive locker keeps new shared lockers out, yet a thread that
// already holds the lock shared takes it again at once; a shared holder that
// asks for exclusive gets it when the other holders have gone.
TEST(MultiTenantRecursiveMutex, WaitingWriterKeepsNewReadersOutButNotHolders) {
  MultiTenantRecursiveMutex mutex("objects");
  mutex.LockShared();
  auto writer = std::async(std::launch::async, [&] {
    mutex.LockExclusive();
    mutex.UnlockExclusive();
  });
  EXPECT_EQ(writer.wait_for(30ms), std::future_status::timeout);
  auto newReader = std::async(std::launch::async, [&] {
    mutex.LockShared();
    mutex.UnlockShared();
  });
  EXPECT_EQ(newReader.wait_for(30ms), std::future_status::timeout);
  mutex.LockShared();  // a holder: no wait behind the writer
  mutex.UnlockShared();
  mutex.UnlockShared();
  EXPECT_EQ(writer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(newReader.wait_for(10s), std::future_status::ready);

  // Upgrade: shared, then exclusive once the other reader leaves.
  std::promise<void> leave;
  std::latch readerIn(1);
  auto reader = std::async(std::launch::async, [&] {
    mutex.LockShared();
    readerIn.count_down();
    leave.get_future().wait();
    mutex.UnlockShared();
  });
  readerIn.wait();
  mutex.LockShared();
  auto upgrader = std::async(std::launch::async, [&] {
    MultiTenantRecursiveMutex::ReadWrapper read(mutex);
    std::lock_guard<MultiTenantRecursiveMutex::ReadWrapper> hold(read);
    mutex.LockExclusive();
    mutex.UnlockExclusive();
  });
  EXPECT_EQ(upgrader.wait_for(30ms), std::future_status::timeout);  // two other holders
  mutex.UnlockShared();
  EXPECT_EQ(upgrader.wait_for(30ms), std::future_status::timeout);  // one other holder
  leave.set_value();
  EXPECT_EQ(upgrader.wait_for(10s), std::future_status::ready);
  reader.get();
}

// One thread holding many locks shared at once (more than it keeps at hand)
// counts each one's holds apart, recursion included.
TEST(MultiTenantRecursiveMutex, ManyLocksHeldSharedByOneThread) {
  constexpr int kLocks = 20;
  std::vector<std::unique_ptr<MultiTenantRecursiveMutex>> locks;
  for (int i = 0; i < kLocks; ++i) locks.push_back(std::make_unique<MultiTenantRecursiveMutex>());
  for (auto& lock : locks) {
    lock->LockShared();
    lock->LockShared();
  }
  for (auto& lock : locks) lock->UnlockShared();
  // Each is still held once: another thread's exclusive hold must wait.
  for (int i = 0; i < kLocks; ++i) {
    auto writer = std::async(std::launch::async, [&] {
      locks[i]->LockExclusive();
      locks[i]->UnlockExclusive();
    });
    EXPECT_EQ(writer.wait_for(5ms), std::future_status::timeout) << i;
    locks[i]->UnlockShared();
    EXPECT_EQ(writer.wait_for(10s), std::future_status::ready) << i;
  }
}

}  // namespace
