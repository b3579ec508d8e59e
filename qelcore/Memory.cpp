// The recycling allocator and the byte buffers built on it.
//
// Invariants:
//  - Every block carries a 16-byte header just before the address handed out:
//    its usable size and its size class. The header keeps the address 16-byte
//    aligned, as malloc's is.
//  - Requests up to kMaxClassSize bytes are rounded up to one of a fixed set
//    of size classes (16-byte steps up to 128, then four steps per power of
//    two). A freed block goes onto its class's free list, guarded by that
//    class's own mutex, and is handed out again before the system allocator
//    is asked. Each list keeps at most about kCachedBytesPerClass bytes; what
//    is beyond goes back to the system. Larger requests go straight to malloc.
//  - In front of the shared lists, each thread caches blocks of the classes
//    up to 64 KiB without any lock; blocks move between the two in
//    batches, and a thread's cache is handed to the shared lists at its end.
//    A block may be freed by another thread than the one that took it.
//  - The pools are never destroyed: blocks may be freed by static destructors
//    of other libraries after ours have run.
//  - A free block's first bytes hold the free-list link; its header stays.
//  - SmallBlockAllocator keeps headerless blocks per 16-byte step up to
//    kSmallBlockMax bytes, carved from slabs that live for the process; the
//    caller names the size again when it frees.
#include <qelcore/Memory.h>

#include <qelcore/Diagnostics.h>

#include "ThreadLocalModel.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace qelcore::allocator {

namespace {

constexpr std::size_t kHeaderSize = 16;
constexpr std::size_t kMaxClassSize = std::size_t(1) << 20;
constexpr std::size_t kSmallClassCount = 8;  // 16, 32, ..., 128
constexpr int kFirstStepLog = 7;            // steps of a quarter power of two above 128
constexpr std::size_t kClassCount = kSmallClassCount + (20 - kFirstStepLog) * 4;
constexpr std::uint32_t kLargeClass = 0xFFFFFFFFu;
constexpr std::size_t kCachedBytesPerClass = std::size_t(4) << 20;
constexpr std::size_t kMinCachedBlocks = 4;

struct alignas(16) BlockHeader {
  std::uint64_t usable;
  std::uint32_t sizeClass;
  std::uint32_t reserved;
};
static_assert(sizeof(BlockHeader) == kHeaderSize);

BlockHeader* HeaderOf(const void* inBlock) {
  return reinterpret_cast<BlockHeader*>(const_cast<char*>(static_cast<const char*>(inBlock)) - kHeaderSize);
}
void* BlockOf(BlockHeader* inHeader) { return reinterpret_cast<char*>(inHeader) + kHeaderSize; }

int FloorLog2(std::size_t inValue) { return static_cast<int>(sizeof(std::size_t) * CHAR_BIT - 1) - __builtin_clzl(inValue); }

// Class of a request of 1..kMaxClassSize bytes.
std::size_t ClassIndex(std::size_t inSize) {
  if (inSize <= 128) return inSize == 0 ? 0 : (inSize + 15) / 16 - 1;
  const int log = FloorLog2(inSize - 1);  // 2^log < inSize <= 2^(log+1)
  const std::size_t base = std::size_t(1) << log;
  const std::size_t step = base / 4;
  const std::size_t sub = (inSize - base + step - 1) >> (log - 2);  // 1..4; a shift, not a division
  return kSmallClassCount + static_cast<std::size_t>(log - kFirstStepLog) * 4 + (sub - 1);
}

constexpr std::size_t ClassSize(std::size_t inIndex) {
  if (inIndex < kSmallClassCount) return (inIndex + 1) * 16;
  const std::size_t j = inIndex - kSmallClassCount;
  const std::size_t base = std::size_t(1) << (kFirstStepLog + j / 4);
  return base + (j % 4 + 1) * (base / 4);
}

std::size_t RoundUp16(std::size_t inSize) { return (inSize + 15) & ~std::size_t(15); }

struct FreeBlock {
  FreeBlock* next;
};

struct alignas(64) ClassPool {
  std::mutex mutex;
  FreeBlock* head = nullptr;
  std::size_t count = 0;
  std::size_t limit = 0;
};

class Pools {
 public:
  Pools() {
    for (std::size_t i = 0; i < kClassCount; ++i)
      mPools[i].limit = std::max(kMinCachedBlocks, kCachedBytesPerClass / ClassSize(i));
  }
  ClassPool& operator[](std::size_t inIndex) { return mPools[inIndex]; }

 private:
  std::array<ClassPool, kClassCount> mPools;
};

Pools& ThePools() {
  alignas(Pools) static unsigned char sStorage[sizeof(Pools)];
  static Pools* sPools = new (sStorage) Pools();  // never destroyed, see the top of the file
  return *sPools;
}

void* AllocateFromSystem(std::size_t inUsable, std::uint32_t inClass) {
  void* raw = std::malloc(inUsable + kHeaderSize);
  if (!raw) return nullptr;
  BlockHeader* header = static_cast<BlockHeader*>(raw);
  header->usable = inUsable;
  header->sizeClass = inClass;
  header->reserved = 0;
  return BlockOf(header);
}

void FreeToSystem(void* inBlock) { std::free(HeaderOf(inBlock)); }

// The usable size that a request of inSize bytes receives; 0 when it is too large.
std::size_t UsableFor(std::size_t inSize) {
  if (inSize <= kMaxClassSize) return ClassSize(ClassIndex(inSize));
  if (inSize > std::size_t(-1) - 2 * kHeaderSize) return 0;
  return RoundUp16(inSize);
}

// Puts a chain of blocks onto the shared list of inClass; what the list
// has no room for goes back to the system.
void PushShared(std::size_t inClass, FreeBlock* inChain) {
  ClassPool& pool = ThePools()[inClass];
  FreeBlock* overflow = nullptr;
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    while (inChain) {
      FreeBlock* next = inChain->next;
      if (pool.count < pool.limit) {
        inChain->next = pool.head;
        pool.head = inChain;
        ++pool.count;
      } else {
        inChain->next = overflow;
        overflow = inChain;
      }
      inChain = next;
    }
  }
  while (overflow) {
    FreeBlock* next = overflow->next;
    FreeToSystem(overflow);
    overflow = next;
  }
}

// Takes up to inMax blocks of inClass from the shared list as a chain.
FreeBlock* PopShared(std::size_t inClass, std::size_t inMax, std::size_t& outCount) {
  ClassPool& pool = ThePools()[inClass];
  std::lock_guard<std::mutex> lock(pool.mutex);
  FreeBlock* chain = nullptr;
  outCount = 0;
  while (pool.head && outCount < inMax) {
    FreeBlock* block = pool.head;
    pool.head = block->next;
    --pool.count;
    block->next = chain;
    chain = block;
    ++outCount;
  }
  return chain;
}

// Each thread keeps free blocks of the classes up to 64 KiB, so that the
// common allocate/free pairs take no lock at all. Blocks move between a
// thread's cache and the shared lists in batches; a thread's cache goes to the
// shared lists when the thread ends.
//
// The hot path finds the cache through a pointer in an initial-exec
// thread-local: one load off the thread pointer (a library's ordinary
// thread-locals cost a __tls_get_addr call each, and one with a destructor a
// guard check too). A library with such a variable keeps all its
// thread-locals in the static TLS block, of which a process loading it with
// dlopen has only a few hundred bytes to spare; so the cache itself lives on
// the heap, owned by a small thread-local whose destructor flushes it.
constexpr std::size_t kThreadCachedClasses = 8 + (16 - kFirstStepLog) * 4;  // up to 64 KiB
constexpr std::size_t kThreadCacheBytesPerClass = 65536;
constexpr std::size_t kThreadCacheMaxBlocks = 256;

// Blocks a thread keeps of each class, worked out once: the free path has no
// room for a division.
constexpr std::array<std::uint32_t, kThreadCachedClasses> kThreadCacheLimits = [] {
  std::array<std::uint32_t, kThreadCachedClasses> limits{};
  for (std::size_t i = 0; i < kThreadCachedClasses; ++i)
    limits[i] = static_cast<std::uint32_t>(
        std::max<std::size_t>(2, std::min(kThreadCacheMaxBlocks, kThreadCacheBytesPerClass / ClassSize(i))));
  return limits;
}();
std::size_t ThreadCacheLimit(std::size_t inClass) { return kThreadCacheLimits[inClass]; }

struct ThreadCache {
  struct List {
    FreeBlock* head = nullptr;
    std::uint32_t count = 0;
  };
  List lists[kThreadCachedClasses];
  ~ThreadCache();
};
thread_local ThreadCache* tCache QELCORE_TLS_INITIAL_EXEC = nullptr;  // set on first use
thread_local bool tCacheGone QELCORE_TLS_INITIAL_EXEC = false;

// Hands this thread's cached blocks to the shared lists when the thread ends;
// blocks freed after that (by later thread-local destructors) go there directly.
ThreadCache::~ThreadCache() {
  for (std::size_t i = 0; i < kThreadCachedClasses; ++i) {
    if (lists[i].head) PushShared(i, lists[i].head);
    lists[i] = List();
  }
}

struct ThreadCacheOwner {
  ThreadCache* cache = nullptr;
  ~ThreadCacheOwner() {
    tCache = nullptr;
    tCacheGone = true;
    if (cache) {
      cache->~ThreadCache();
      std::free(cache);
    }
  }
};

// The cache, or null once this thread's cache has been flushed (or could not
// be had: then every block goes through the shared lists).
ThreadCache* TheThreadCache() {
  if (__builtin_expect(tCache != nullptr, 1)) return tCache;
  if (tCacheGone) return nullptr;
  thread_local ThreadCacheOwner tOwner;  // made here, once per thread
  if (!tOwner.cache) {
    void* memory = std::malloc(sizeof(ThreadCache));
    if (!memory) return nullptr;
    tOwner.cache = new (memory) ThreadCache();
  }
  tCache = tOwner.cache;
  return tCache;
}

}  // namespace

void* MemoryRecycler::Allocate(std::size_t inSize, std::size_t* outCapacity) noexcept {
  void* block = nullptr;
  if (inSize <= kMaxClassSize) {
    const std::size_t index = ClassIndex(inSize);
    ThreadCache* cache = index < kThreadCachedClasses ? TheThreadCache() : nullptr;
    if (cache) {
      ThreadCache::List& list = cache->lists[index];
      if (!list.head) {
        std::size_t count = 0;
        list.head = PopShared(index, ThreadCacheLimit(index) / 2, count);
        list.count = static_cast<std::uint32_t>(count);
      }
      if (FreeBlock* head = list.head) {
        list.head = head->next;
        --list.count;
        block = head;
      }
    } else {
      std::size_t count = 0;
      block = PopShared(index, 1, count);
    }
    if (!block) block = AllocateFromSystem(ClassSize(index), static_cast<std::uint32_t>(index));
  } else if (const std::size_t usable = UsableFor(inSize)) {
    block = AllocateFromSystem(usable, kLargeClass);
  }
  if (outCapacity) *outCapacity = block ? HeaderOf(block)->usable : 0;
  return block;
}

void MemoryRecycler::Recycle(void* inBlock) noexcept {
  if (!inBlock) return;
  const std::uint32_t index = HeaderOf(inBlock)->sizeClass;
  if (index == kLargeClass) return FreeToSystem(inBlock);
  FreeBlock* freed = static_cast<FreeBlock*>(inBlock);
  ThreadCache* cache = index < kThreadCachedClasses ? TheThreadCache() : nullptr;
  if (!cache) {
    freed->next = nullptr;
    return PushShared(index, freed);
  }
  ThreadCache::List& list = cache->lists[index];
  const std::size_t limit = ThreadCacheLimit(index);
  if (list.count >= limit) {
    // Hand the older half to the shared list in one go.
    FreeBlock* keep = list.head;
    for (std::size_t i = 1; i < limit / 2; ++i) keep = keep->next;
    FreeBlock* rest = keep->next;
    keep->next = nullptr;
    PushShared(index, rest);
    list.count = static_cast<std::uint32_t>(limit / 2);
  }
  freed->next = list.head;
  list.head = freed;
  ++list.count;
}

std::size_t MemoryRecycler::UsableSize(const void* inBlock) noexcept {
  return inBlock ? static_cast<std::size_t>(HeaderOf(inBlock)->usable) : 0;
}

// ---------------------------------------------------------------- RecycledMemory

struct RecycledMemory::Private {
  // Puts the object and its reference count in one block of the recycler.
  template <class T>
  struct InPlaceAllocator {
    using value_type = T;
    InPlaceAllocator() noexcept = default;
    template <class U>
    InPlaceAllocator(const InPlaceAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return STLAllocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept { STLAllocator<T>().deallocate(p, n); }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <class U>
    void destroy(U* p) noexcept {
      p->~U();
    }
    template <class U>
    bool operator==(const InPlaceAllocator<U>&) const noexcept { return true; }
    template <class U>
    bool operator!=(const InPlaceAllocator<U>&) const noexcept { return false; }
  };

  static std::shared_ptr<RecycledMemory> Make(void* inData, std::size_t inSize, std::size_t inCapacity, bool inOwned,
                                              std::shared_ptr<const void> inParent) {
    try {
      return std::allocate_shared<RecycledMemory>(InPlaceAllocator<RecycledMemory>(), inData, inSize, inCapacity,
                                                  inOwned, std::move(inParent));
    } catch (...) {
      if (inOwned) MemoryRecycler::Recycle(inData);
      throw;
    }
  }
};

RecycledMemory::RecycledMemory(void* inData, std::size_t inSize, std::size_t inCapacity, bool inOwned,
                               std::shared_ptr<const void> inOwner) noexcept
    : mData(inData), mSize(inSize), mCapacity(inCapacity), mOwned(inOwned), mOwner(std::move(inOwner)) {}

RecycledMemory::~RecycledMemory() {
  if (mOwned) MemoryRecycler::Recycle(mData);
}

RecycledMemoryPtr RecycledMemory::Create(std::size_t inSize) {
  std::size_t capacity = 0;
  void* data = inSize ? MemoryRecycler::Allocate(inSize, &capacity) : nullptr;
  return Private::Make(data, inSize, capacity, data != nullptr, nullptr);
}

RecycledMemoryPtr RecycledMemory::CreateCopy(const void* inData, std::size_t inSize) {
  RecycledMemoryPtr result = Create(inSize);
  if (result->mData) {
    if (inData)
      std::memcpy(result->mData, inData, inSize);
    else
      std::memset(result->mData, 0, inSize);
  }
  return result;
}

ConstRecycledMemoryPtr RecycledMemory::CreateBorrowed(const void* inData, std::size_t inSize) {
  return Private::Make(const_cast<void*>(inData), inSize, inData ? inSize : 0, false, nullptr);
}

ConstRecycledMemoryPtr RecycledMemory::CreateWithNullData(std::size_t inSize) {
  return Private::Make(nullptr, inSize, 0, false, nullptr);
}

ConstRecycledMemoryPtr RecycledMemory::MakeSubRangeOfRecycledMemory(const ConstRecycledMemoryPtr& inBuffer,
                                                                    std::size_t inOffset, std::size_t inSize) {
  // A buffer without data shows zero bytes, so any range of it is empty. A
  // range that is cut is a caller's mistake (it asked for bytes it does not
  // have): reported, and then served as far as the buffer goes.
  const std::size_t available = inBuffer && inBuffer->data() ? inBuffer->size() : 0;
  if (inOffset >= available) {
    QEL_ASSERT_MSG(inOffset < available || inSize == 0, "sub-range starts beyond the end of its buffer");
    return Private::Make(nullptr, 0, 0, false, nullptr);
  }
  QEL_ASSERT_MSG(inSize <= available - inOffset, "sub-range runs past the end of its buffer");
  const std::size_t size = std::min(inSize, available - inOffset);
  void* data = static_cast<char*>(const_cast<void*>(inBuffer->data())) + inOffset;
  return Private::Make(data, size, size, false, inBuffer);
}

bool RecycledMemory::SetSize(std::size_t inSize) noexcept {
  if (inSize > mCapacity) return false;
  mSize = inSize;
  return true;
}

ConstRecycledMemoryPtr MakeSubRangeOfRecycledMemory(const ConstRecycledMemoryPtr& inBuffer, std::size_t inOffset,
                                                    std::size_t inSize) {
  return RecycledMemory::MakeSubRangeOfRecycledMemory(inBuffer, inOffset, inSize);
}

RecycledMemoryPtr MakeBorrowedRecycledMemory(std::shared_ptr<const void> inOwner, void* inData, std::size_t inSize) {
  return RecycledMemory::Private::Make(inData, inSize, inData ? inSize : 0, false, std::move(inOwner));
}

ConstRecycledMemoryPtr MakeBorrowedRecycledMemory(std::shared_ptr<const void> inOwner, const void* inData,
                                                  std::size_t inSize) {
  return RecycledMemory::Private::Make(const_cast<void*>(inData), inSize, inData ? inSize : 0, false,
                                       std::move(inOwner));
}

// ---------------------------------------------------------------- SmallBlockAllocator

namespace {

constexpr std::size_t kSmallBlockMax = 512;
constexpr std::size_t kSmallBlockClasses = kSmallBlockMax / 16;
constexpr std::size_t kSlabBytes = 16384;

struct alignas(64) SmallPool {
  std::mutex mutex;
  FreeBlock* head = nullptr;
};

std::array<SmallPool, kSmallBlockClasses>& SmallPools() {
  alignas(std::array<SmallPool, kSmallBlockClasses>) static unsigned char sStorage[sizeof(
      std::array<SmallPool, kSmallBlockClasses>)];
  static auto* sPools = new (sStorage) std::array<SmallPool, kSmallBlockClasses>();  // never destroyed
  return *sPools;
}

std::size_t SmallClass(std::size_t inSize) { return inSize == 0 ? 0 : (inSize + 15) / 16 - 1; }

}  // namespace

void* SmallBlockAllocator::Allocate(std::size_t inSize) noexcept {
  if (inSize > kSmallBlockMax) return MemoryRecycler::Allocate(inSize);
  const std::size_t index = SmallClass(inSize);
  const std::size_t blockSize = (index + 1) * 16;
  SmallPool& pool = SmallPools()[index];
  std::lock_guard<std::mutex> lock(pool.mutex);
  if (!pool.head) {
    // Slabs stay for the life of the process; their blocks circulate in the pool.
    char* slab = static_cast<char*>(std::malloc(kSlabBytes));
    if (!slab) return nullptr;
    for (std::size_t offset = 0; offset + blockSize <= kSlabBytes; offset += blockSize) {
      FreeBlock* block = reinterpret_cast<FreeBlock*>(slab + offset);
      block->next = pool.head;
      pool.head = block;
    }
  }
  FreeBlock* block = pool.head;
  pool.head = block->next;
  return block;
}

void SmallBlockAllocator::Free(void* inBlock, std::size_t inSize) noexcept {
  if (!inBlock) return;
  if (inSize > kSmallBlockMax) return MemoryRecycler::Recycle(inBlock);
  SmallPool& pool = SmallPools()[SmallClass(inSize)];
  std::lock_guard<std::mutex> lock(pool.mutex);
  FreeBlock* block = static_cast<FreeBlock*>(inBlock);
  block->next = pool.head;
  pool.head = block;
}

// ---------------------------------------------------------------- raw functions

namespace details {

void* malloc(std::size_t inSize) noexcept { return MemoryRecycler::Allocate(inSize); }

void* calloc(std::size_t inCount, std::size_t inSize) noexcept {
  std::size_t bytes = 0;
  if (__builtin_mul_overflow(inCount, inSize, &bytes)) return nullptr;
  void* block = MemoryRecycler::Allocate(bytes);
  if (block) std::memset(block, 0, bytes);
  return block;
}

void* realloc(void* inBlock, std::size_t inSize) noexcept {
  if (!inBlock) return MemoryRecycler::Allocate(inSize);
  const std::size_t usable = MemoryRecycler::UsableSize(inBlock);
  // Stay in place while the block fits and is not mostly wasted.
  if (inSize <= usable && inSize >= usable / 2) return inBlock;
  void* moved = MemoryRecycler::Allocate(inSize);
  if (!moved) return inSize <= usable ? inBlock : nullptr;
  std::memcpy(moved, inBlock, std::min(usable, inSize));
  MemoryRecycler::Recycle(inBlock);
  return moved;
}

void free(void* inBlock) noexcept { MemoryRecycler::Recycle(inBlock); }

std::size_t memsize(const void* inBlock) noexcept { return MemoryRecycler::UsableSize(inBlock); }

void* malloc_int(int inSize) noexcept {
  return inSize <= 0 ? nullptr : MemoryRecycler::Allocate(static_cast<std::size_t>(inSize));
}

void* realloc_int(void* inBlock, int inSize) noexcept {
  if (inSize <= 0) {
    MemoryRecycler::Recycle(inBlock);
    return nullptr;
  }
  return realloc(inBlock, static_cast<std::size_t>(inSize));
}

int memsize_int(void* inBlock) noexcept {
  return static_cast<int>(std::min<std::size_t>(MemoryRecycler::UsableSize(inBlock), INT_MAX));
}

int memsize_roundup_int(int inSize) noexcept {
  if (inSize <= 0) return 0;  // SQLite takes 0 as "this allocation fails", as malloc_int does
  const std::size_t usable = UsableFor(static_cast<std::size_t>(inSize));
  return usable > static_cast<std::size_t>(INT_MAX) ? 0 : static_cast<int>(usable);
}

}  // namespace details

}  // namespace qelcore::allocator
