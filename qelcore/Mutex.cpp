// Recursive locks of the core layer.
//
// Invariants:
//  - RecursiveMutex::Lock returns only with the lock held. Past its limit it
//    writes one warning record (domain "qelcore", level 5), with no lock of
//    its own held, and then waits on without limit: a caller never has to
//    handle "not locked".
//  - RecursiveMutex: the owner is an atomic that only the owning thread sets
//    to itself, so a thread reading its own id there holds the lock; the depth
//    is touched by the owner alone. Under them a plain timed mutex, taken once
//    per outermost Lock.
//  - MultiTenantRecursiveMutex: one atomic word holds the number of threads
//    with a shared hold, the exclusive bit, a bit for waiting exclusive
//    lockers (which keeps new shared lockers out, so a stream of readers
//    cannot starve a writer) and a bit for sleepers. Uncontended holds and
//    releases change that word alone. Each thread counts its own shared holds
//    (thread-local slots, a map under the internal mutex past them), and the
//    exclusive owner with its depth is kept as for RecursiveMutex.
//  - Whoever must wait does so under the internal mutex, after setting the
//    sleeper bit and before looking at the word again; whoever releases and
//    sees that bit takes the internal mutex before notifying. So no wake-up
//    is lost.
//  - A thread that already holds the lock in any way never waits to take it
//    again (in the same or the shared way). Taking exclusive while holding
//    only shared waits for the other holders; two threads doing that at once
//    wait for each other, as with any read-to-write upgrade, so callers do not.
#include <qelcore/Diagnostics.h>
#include <qelcore/Threads.h>

#include "ThreadLocalModel.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace qelcore::threads {

namespace {

// The calling thread's identity for the owner fields: the address of a
// thread-local, unique among live threads and had without a call.
thread_local char tThreadTag QELCORE_TLS_INITIAL_EXEC;
using ThreadTag = const char*;
inline ThreadTag ThisThread() { return &tThreadTag; }

}  // namespace

// ---------------------------------------------------------------- RecursiveMutex

struct RecursiveMutex::Impl {
  std::timed_mutex mutex;
  std::atomic<ThreadTag> owner{nullptr};  // null: nobody
  std::uint64_t depth = 0;               // the owner's alone
  std::string name;
};

RecursiveMutex::RecursiveMutex(const char* inName) : mImpl(new Impl) {
  if (inName) mImpl->name = inName;
}

RecursiveMutex::~RecursiveMutex() { delete mImpl; }

void RecursiveMutex::Lock(const char* inSite, std::uint32_t inLimitMs) {
  Impl& impl = *mImpl;
  const ThreadTag self = ThisThread();
  if (impl.owner.load(std::memory_order_relaxed) == self) {
    ++impl.depth;
    return;
  }
  // The system clock's deadline makes this pthread_mutex_timedlock, which
  // thread checkers know; the steady clock's form is a call they do not.
  if (!impl.mutex.try_lock() &&
      !impl.mutex.try_lock_until(std::chrono::system_clock::now() + std::chrono::milliseconds(inLimitMs))) {
    debug::Report("qelcore", 5, __FILE__, __LINE__, __PRETTY_FUNCTION__, "RecursiveMutex: lock wait exceeded its limit",
                  {{"name", impl.name}, {"site", inSite ? inSite : ""}, {"limitMs", inLimitMs}});
    impl.mutex.lock();
  }
  impl.owner.store(self, std::memory_order_relaxed);
  impl.depth = 1;
}

bool RecursiveMutex::TryLock() {
  Impl& impl = *mImpl;
  const ThreadTag self = ThisThread();
  if (impl.owner.load(std::memory_order_relaxed) == self) {
    ++impl.depth;
    return true;
  }
  if (!impl.mutex.try_lock()) return false;
  impl.owner.store(self, std::memory_order_relaxed);
  impl.depth = 1;
  return true;
}

void RecursiveMutex::Unlock() {
  Impl& impl = *mImpl;
  if (impl.owner.load(std::memory_order_relaxed) != ThisThread()) {
    QEL_ASSERT_MSG(false, "RecursiveMutex::Unlock by a thread that does not hold it");
    return;
  }
  if (--impl.depth == 0) {
    impl.owner.store(nullptr, std::memory_order_relaxed);
    impl.mutex.unlock();
  }
}

// ---------------------------------------------------------------- MultiTenantRecursiveMutex

namespace {

constexpr std::uint64_t kExclusive = std::uint64_t(1) << 63;
constexpr std::uint64_t kExclusiveWaiting = std::uint64_t(1) << 62;
constexpr std::uint64_t kSleepers = std::uint64_t(1) << 61;
constexpr std::uint64_t kSharedMask = 0xFFFFFFFFu;
constexpr int kSpins = 100;

inline void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// This thread's shared holds of the locks it holds shared, by lock.
struct SharedHold {
  const void* lock;
  std::uint64_t count;
};
constexpr int kHoldSlots = 8;
thread_local SharedHold tHolds[kHoldSlots] QELCORE_TLS_INITIAL_EXEC;

SharedHold* FindSlot(const void* inLock) {
  for (SharedHold& hold : tHolds)
    if (hold.lock == inLock) return &hold;
  return nullptr;
}

}  // namespace

struct MultiTenantRecursiveMutex::Impl {
  std::atomic<std::uint64_t> state{0};
  std::atomic<ThreadTag> exclusiveOwner{nullptr};  // null: nobody
  std::uint64_t exclusiveDepth = 0;               // the owner's alone
  std::string name;

  std::mutex mutex;  // guards what follows; sleepers wait under it
  std::condition_variable changed;
  int sleepers = 0;
  int waitingExclusive = 0;
  std::unordered_map<ThreadTag, std::uint64_t> overflowHolds;  // threads with all slots taken
  std::atomic<int> overflowCount{0};

  // This thread's count of shared holds, 0 when it has none.
  std::uint64_t SharedHolds() {
    if (SharedHold* slot = FindSlot(this)) return slot->count;
    if (overflowCount.load(std::memory_order_acquire) == 0) return 0;
    std::lock_guard<std::mutex> hold(mutex);
    auto it = overflowHolds.find(ThisThread());
    return it == overflowHolds.end() ? 0 : it->second;
  }
  // Counts one more shared hold of this thread; true when it is its first.
  bool AddSharedHold() {
    if (SharedHold* slot = FindSlot(this)) return ++slot->count, false;
    if (overflowCount.load(std::memory_order_acquire) != 0) {
      std::lock_guard<std::mutex> hold(mutex);
      auto it = overflowHolds.find(ThisThread());
      if (it != overflowHolds.end()) return ++it->second, false;
    }
    return true;
  }
  // Records the first shared hold of this thread.
  void RecordFirstHold() {
    if (SharedHold* slot = FindSlot(nullptr)) {
      *slot = SharedHold{this, 1};
      return;
    }
    std::lock_guard<std::mutex> hold(mutex);
    overflowHolds[ThisThread()] = 1;
    overflowCount.fetch_add(1, std::memory_order_release);
  }
  // Drops one shared hold of this thread: 1 when it was the last, 0 when
  // holds remain, -1 when it had none.
  int DropSharedHold() {
    if (SharedHold* slot = FindSlot(this)) {
      if (--slot->count) return 0;
      *slot = SharedHold{nullptr, 0};
      return 1;
    }
    if (overflowCount.load(std::memory_order_acquire) == 0) return -1;
    std::lock_guard<std::mutex> hold(mutex);
    auto it = overflowHolds.find(ThisThread());
    if (it == overflowHolds.end()) return -1;
    if (--it->second) return 0;
    overflowHolds.erase(it);
    overflowCount.fetch_sub(1, std::memory_order_release);
    return 1;
  }

  // Waits until inTake succeeds on the word: a short spin first, since most
  // holds last a few instructions, then asleep under the internal mutex.
  template <class Take>
  void Wait(bool inExclusive, Take&& inTake) {
    for (int spin = 0; spin < kSpins; ++spin) {
      Pause();
      if (inTake()) return;
    }
    std::unique_lock<std::mutex> hold(mutex);
    ++sleepers;
    std::uint64_t flags = kSleepers;
    if (inExclusive && waitingExclusive++ == 0) flags |= kExclusiveWaiting;
    state.fetch_or(flags, std::memory_order_relaxed);
    while (!inTake()) changed.wait(hold);
    std::uint64_t clear = 0;
    if (inExclusive && --waitingExclusive == 0) clear |= kExclusiveWaiting;
    if (--sleepers == 0) clear |= kSleepers;
    if (clear) state.fetch_and(~clear, std::memory_order_relaxed);
  }
  void WakeSleepers() {
    { std::lock_guard<std::mutex> hold(mutex); }
    changed.notify_all();
  }
};

MultiTenantRecursiveMutex::MultiTenantRecursiveMutex(const char* inName) : mImpl(new Impl) {
  if (inName) mImpl->name = inName;
}

MultiTenantRecursiveMutex::~MultiTenantRecursiveMutex() { delete mImpl; }

void MultiTenantRecursiveMutex::LockShared() {
  Impl& impl = *mImpl;
  if (!impl.AddSharedHold()) return;  // held shared already
  if (impl.exclusiveOwner.load(std::memory_order_relaxed) == ThisThread()) {
    impl.state.fetch_add(1, std::memory_order_relaxed);
  } else {
    const auto take = [&impl] {
      std::uint64_t s = impl.state.load(std::memory_order_relaxed);
      while (!(s & (kExclusive | kExclusiveWaiting)))
        if (impl.state.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed))
          return true;
      return false;
    };
    if (!take()) impl.Wait(false, take);
  }
  impl.RecordFirstHold();
}

void MultiTenantRecursiveMutex::UnlockShared() {
  Impl& impl = *mImpl;
  const int dropped = impl.DropSharedHold();
  if (dropped < 0) {
    QEL_ASSERT_MSG(false, "UnlockShared without a shared hold");
    return;
  }
  if (dropped == 0) return;
  const std::uint64_t before = impl.state.fetch_sub(1, std::memory_order_release);
  // Only an exclusive locker waits for shared holders to go, for all of them
  // or all but itself.
  if ((before & kSleepers) && (before & kSharedMask) <= 2) impl.WakeSleepers();
}

void MultiTenantRecursiveMutex::LockExclusive() {
  Impl& impl = *mImpl;
  const ThreadTag self = ThisThread();
  if (impl.exclusiveOwner.load(std::memory_order_relaxed) == self) {
    ++impl.exclusiveDepth;
    return;
  }
  // Shared holders other than this thread must go; its own hold stays.
  const std::uint64_t own = impl.SharedHolds() ? 1 : 0;
  std::uint64_t expected = own;
  if (!impl.state.compare_exchange_strong(expected, own | kExclusive, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
    impl.Wait(true, [&impl, own] {
      std::uint64_t s = impl.state.load(std::memory_order_relaxed);
      while (!(s & kExclusive) && (s & kSharedMask) == own)
        if (impl.state.compare_exchange_weak(s, s | kExclusive, std::memory_order_acquire, std::memory_order_relaxed))
          return true;
      return false;
    });
  }
  impl.exclusiveOwner.store(self, std::memory_order_relaxed);
  impl.exclusiveDepth = 1;
}

void MultiTenantRecursiveMutex::UnlockExclusive() {
  Impl& impl = *mImpl;
  if (impl.exclusiveOwner.load(std::memory_order_relaxed) != ThisThread()) {
    QEL_ASSERT_MSG(false, "UnlockExclusive by a thread that does not hold the lock exclusively");
    return;
  }
  if (--impl.exclusiveDepth) return;
  impl.exclusiveOwner.store(nullptr, std::memory_order_relaxed);
  const std::uint64_t before = impl.state.fetch_and(~kExclusive, std::memory_order_release);
  if (before & kSleepers) impl.WakeSleepers();
}

}  // namespace qelcore::threads
