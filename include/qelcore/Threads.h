// Executors and locks of the core layer.
//
// Invariants:
//  - Two process-wide thread pools: CPU-bound (one worker per CPU the process
//    may run on, at least two) and IO-bound (more workers, for blocking
//    calls). Executors made on them are views that count their own work; they
//    own no threads.
//  - Post never blocks and never runs the task on the caller's thread.
//  - A child executor's work counts as work of its parent: the parent's Wait
//    and completions cover it.
//  - Wait called on a worker thread of the pool does not deadlock: the waiting
//    worker runs queued tasks of the pool until the awaited work is done.
//  - RecursiveMutex::Lock returns only with the lock held; past its limit it
//    writes one warning record and keeps waiting.
#pragma once

#include <qelcore/Export.h>

#include <cstdint>
#include <functional>
#include <memory>

namespace qelcore::threads {

using Task = std::function<void()>;

class AsyncThreadedExecutor;
using AsyncThreadedExecutorPtr = std::shared_ptr<AsyncThreadedExecutor>;
using AsyncThreadedSubExecutorPtr = AsyncThreadedExecutorPtr;

class QELCORE_API AsyncThreadedExecutor {
 public:
  virtual ~AsyncThreadedExecutor();
  // The task runs once on a worker thread, possibly beside other tasks.
  // inPriority is accepted for the interface; tasks of one executor start in
  // the order posted. A task posted after Stop never runs.
  virtual void Post(Task inTask, int inPriority = 0) = 0;
  // Returns when every task posted to this executor and all work of its
  // children, completion tasks included, has run (or been dropped by Stop).
  virtual void Wait() = 0;
  // A child whose work counts as this executor's work. -1: no limit of its own.
  virtual AsyncThreadedExecutorPtr CreateChildExecutor(int inMaxConcurrency = -1) = 0;
  // Runs inTask once, after every task posted to this executor and all work
  // of its children have finished; at once (on a worker) when all of that
  // finished before, or there never was any.
  virtual void AddCompletion(Task inTask) = 0;
  // Tasks not yet started are dropped, later posts are ignored; running
  // tasks finish. Completions still run.
  virtual void Stop() = 0;
  virtual bool IsStopped() const = 0;
};

// The process-wide executors; every call returns the same one.
QELCORE_API AsyncThreadedExecutorPtr CreateCPUBoundExecutor();
QELCORE_API AsyncThreadedExecutorPtr CreateIOBoundExecutor();
// An executor whose tasks run on inParent's threads and whose Wait covers only
// its own work (and its children's). inMaxConcurrency -1: no limit.
QELCORE_API AsyncThreadedSubExecutorPtr CreateSubExecutor(const AsyncThreadedExecutorPtr& inParent,
                                                          int inMaxConcurrency = -1);

// A small, stable number for the calling thread (also in log records).
QELCORE_API std::uint64_t GetCurrentThreadID();

class QELCORE_API RecursiveMutex {
 public:
  explicit RecursiveMutex(const char* inName = nullptr);
  ~RecursiveMutex();
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  // Takes the lock (again, when this thread holds it). When inLimitMs passes
  // first, writes a level-5 warning naming the mutex and inSite, then keeps
  // waiting: it never returns without the lock.
  void Lock(const char* inSite, std::uint32_t inLimitMs);
  bool TryLock();
  // One Unlock per Lock.
  void Unlock();

 private:
  struct Impl;
  Impl* mImpl;
};

// Shared and exclusive holds, both recursive per thread: a thread that holds
// the lock exclusively may take it again either way; shared holds of several
// threads overlap; an exclusive hold waits for all other holders.
class QELCORE_API MultiTenantRecursiveMutex {
 public:
  explicit MultiTenantRecursiveMutex(const char* inName = nullptr);
  ~MultiTenantRecursiveMutex();
  MultiTenantRecursiveMutex(const MultiTenantRecursiveMutex&) = delete;
  MultiTenantRecursiveMutex& operator=(const MultiTenantRecursiveMutex&) = delete;

  void LockShared();
  void UnlockShared();
  void LockExclusive();
  void UnlockExclusive();

  // Lockable views (lock/unlock) for the two kinds of hold.
  class ReadWrapper {
   public:
    explicit ReadWrapper(MultiTenantRecursiveMutex& inMutex) noexcept : mMutex(inMutex) {}
    void lock() { mMutex.LockShared(); }
    void unlock() { mMutex.UnlockShared(); }

   private:
    MultiTenantRecursiveMutex& mMutex;
  };
  class WriteWrapper {
   public:
    explicit WriteWrapper(MultiTenantRecursiveMutex& inMutex) noexcept : mMutex(inMutex) {}
    void lock() { mMutex.LockExclusive(); }
    void unlock() { mMutex.UnlockExclusive(); }

   private:
    MultiTenantRecursiveMutex& mMutex;
  };
  // Holds a WriteWrapper locked from construction to scope exit.
  class ScopedWriteLockWrapper {
   public:
    explicit ScopedWriteLockWrapper(WriteWrapper& inWrapper) : mWrapper(inWrapper) { mWrapper.lock(); }
    ~ScopedWriteLockWrapper() { mWrapper.unlock(); }
    ScopedWriteLockWrapper(const ScopedWriteLockWrapper&) = delete;
    ScopedWriteLockWrapper& operator=(const ScopedWriteLockWrapper&) = delete;

   private:
    WriteWrapper& mWrapper;
  };

 private:
  struct Impl;
  Impl* mImpl;
};

}  // namespace qelcore::threads
