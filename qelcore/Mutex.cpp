// Recursive locks of the core layer.
//
// Invariants:
//  - RecursiveMutex::Lock returns only with the lock held. Past its limit it
//    writes one warning record (domain "qelcore", level 5), with no lock of
//    its own held, and then waits on without limit: a caller never has to
//    handle "not locked".
//  - MultiTenantRecursiveMutex keeps, under its one internal mutex, the
//    exclusive owner with its depth and each thread's count of shared holds.
//    A thread that already holds the lock in any way never waits to take it
//    again (in the same or the shared way); waiting exclusive lockers keep new
//    shared lockers out, so a stream of readers cannot starve a writer.
//  - Taking exclusive while holding only shared waits for the other holders;
//    two threads doing that at once wait for each other, as with any
//    read-to-write upgrade, so callers do not.
#include <qelcore/Diagnostics.h>
#include <qelcore/Threads.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace qelcore::threads {

// ---------------------------------------------------------------- RecursiveMutex

// Owner and depth under a plain mutex rather than a timed native mutex: the
// same behaviour, and thread checkers understand every path of it.
struct RecursiveMutex::Impl {
  std::mutex mutex;
  std::condition_variable released;
  std::thread::id owner;  // default id: nobody
  std::uint64_t depth = 0;
  std::string name;
};

RecursiveMutex::RecursiveMutex(const char* inName) : mImpl(new Impl) {
  if (inName) mImpl->name = inName;
}

RecursiveMutex::~RecursiveMutex() { delete mImpl; }

void RecursiveMutex::Lock(const char* inSite, std::uint32_t inLimitMs) {
  const auto self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(mImpl->mutex);
  if (mImpl->owner == self) {
    ++mImpl->depth;
    return;
  }
  const auto free = [this] { return mImpl->owner == std::thread::id(); };
  if (!mImpl->released.wait_for(lock, std::chrono::milliseconds(inLimitMs), free)) {
    lock.unlock();
    debug::Report("qelcore", 5, __FILE__, __LINE__, __PRETTY_FUNCTION__, "RecursiveMutex: lock wait exceeded its limit",
                  {{"name", mImpl->name}, {"site", inSite ? inSite : ""}, {"limitMs", inLimitMs}});
    lock.lock();
    mImpl->released.wait(lock, free);
  }
  mImpl->owner = self;
  mImpl->depth = 1;
}

bool RecursiveMutex::TryLock() {
  const auto self = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(mImpl->mutex);
  if (mImpl->owner == self) {
    ++mImpl->depth;
    return true;
  }
  if (mImpl->owner != std::thread::id()) return false;
  mImpl->owner = self;
  mImpl->depth = 1;
  return true;
}

void RecursiveMutex::Unlock() {
  std::unique_lock<std::mutex> lock(mImpl->mutex);
  if (mImpl->owner != std::this_thread::get_id()) {
    lock.unlock();
    QEL_ASSERT_MSG(false, "RecursiveMutex::Unlock by a thread that does not hold it");
    return;
  }
  if (--mImpl->depth == 0) {
    mImpl->owner = std::thread::id();
    lock.unlock();
    mImpl->released.notify_one();
  }
}

// ---------------------------------------------------------------- MultiTenantRecursiveMutex

struct MultiTenantRecursiveMutex::Impl {
  std::mutex mutex;
  std::condition_variable changed;
  std::thread::id exclusiveOwner;  // default id: nobody
  int exclusiveDepth = 0;
  int waitingExclusive = 0;
  std::unordered_map<std::thread::id, int> sharedHolds;  // per thread, only while > 0
  std::string name;

  bool SharedByOthers(std::thread::id inSelf) const {
    return sharedHolds.size() > (sharedHolds.count(inSelf) ? 1u : 0u);
  }
};

MultiTenantRecursiveMutex::MultiTenantRecursiveMutex(const char* inName) : mImpl(new Impl) {
  if (inName) mImpl->name = inName;
}

MultiTenantRecursiveMutex::~MultiTenantRecursiveMutex() { delete mImpl; }

void MultiTenantRecursiveMutex::LockShared() {
  const auto self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(mImpl->mutex);
  auto it = mImpl->sharedHolds.find(self);
  if (it != mImpl->sharedHolds.end()) {
    ++it->second;
    return;
  }
  if (mImpl->exclusiveOwner != self) {
    mImpl->changed.wait(lock, [&] {
      return mImpl->exclusiveOwner == std::thread::id() && mImpl->waitingExclusive == 0;
    });
  }
  mImpl->sharedHolds.emplace(self, 1);
}

void MultiTenantRecursiveMutex::UnlockShared() {
  const auto self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(mImpl->mutex);
  auto it = mImpl->sharedHolds.find(self);
  if (it == mImpl->sharedHolds.end()) {
    lock.unlock();
    QEL_ASSERT_MSG(false, "UnlockShared without a shared hold");
    return;
  }
  if (--it->second == 0) {
    mImpl->sharedHolds.erase(it);
    lock.unlock();
    mImpl->changed.notify_all();
  }
}

void MultiTenantRecursiveMutex::LockExclusive() {
  const auto self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(mImpl->mutex);
  if (mImpl->exclusiveOwner == self) {
    ++mImpl->exclusiveDepth;
    return;
  }
  ++mImpl->waitingExclusive;
  mImpl->changed.wait(lock, [&] {
    return mImpl->exclusiveOwner == std::thread::id() && !mImpl->SharedByOthers(self);
  });
  --mImpl->waitingExclusive;
  mImpl->exclusiveOwner = self;
  mImpl->exclusiveDepth = 1;
}

void MultiTenantRecursiveMutex::UnlockExclusive() {
  const auto self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(mImpl->mutex);
  if (mImpl->exclusiveOwner != self) {
    lock.unlock();
    QEL_ASSERT_MSG(false, "UnlockExclusive by a thread that does not hold the lock exclusively");
    return;
  }
  if (--mImpl->exclusiveDepth == 0) {
    mImpl->exclusiveOwner = std::thread::id();
    lock.unlock();
    mImpl->changed.notify_all();
  }
}

}  // namespace qelcore::threads
