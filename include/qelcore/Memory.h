// Memory of the core layer: the recycling allocator, its STL adapter, shared
// byte buffers and the raw allocation functions that serve as libgit2's and
// SQLite's allocators.
//
// Invariants:
//  - Every block from MemoryRecycler::Allocate / details::malloc* knows its own
//    usable size (details::memsize), and goes back through Recycle / details::free.
//  - Freed blocks are kept per size class and handed out again: a workload of
//    similar sizes stops calling the system allocator.
//  - All functions here are thread-safe.
#pragma once

#include <qelcore/Export.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace qelcore::allocator {

class QELCORE_API MemoryRecycler {
 public:
  // At least inSize bytes (0 allowed); *outCapacity, when given, receives the
  // usable size. Null only when the system is out of memory.
  static void* Allocate(std::size_t inSize, std::size_t* outCapacity = nullptr) noexcept;
  // Takes a block of Allocate back; null is ignored.
  static void Recycle(void* inBlock) noexcept;
  // Usable size of a block of Allocate; 0 for null.
  static std::size_t UsableSize(const void* inBlock) noexcept;
};

// Standard allocator over MemoryRecycler; stateless, all instances equal.
template <class T>
class STLAllocator {
 public:
  using value_type = T;
  STLAllocator() noexcept = default;
  template <class U>
  STLAllocator(const STLAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    void* p = MemoryRecycler::Allocate(n * sizeof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) noexcept { MemoryRecycler::Recycle(p); }
  template <class U>
  bool operator==(const STLAllocator<U>&) const noexcept { return true; }
  template <class U>
  bool operator!=(const STLAllocator<U>&) const noexcept { return false; }
};

class RecycledMemory;
using RecycledMemoryPtr = std::shared_ptr<RecycledMemory>;
using ConstRecycledMemoryPtr = std::shared_ptr<const RecycledMemory>;

// A byte buffer of an exact size. Owned buffers return their bytes to the
// recycler when the last reference goes; borrowed ones and sub-ranges never
// free the bytes they show.
class QELCORE_API RecycledMemory {
 public:
  // inSize bytes, uninitialised. data() is null when the bytes could not be
  // had (and for size 0); size() is inSize in either case.
  static RecycledMemoryPtr Create(std::size_t inSize);
  // A copy of inSize bytes from inData (null inData with size 0 allowed).
  static RecycledMemoryPtr CreateCopy(const void* inData, std::size_t inSize);
  // Refers to caller-owned bytes, which must outlive the buffer; never freed.
  static ConstRecycledMemoryPtr CreateBorrowed(const void* inData, std::size_t inSize);
  // A buffer whose data address is null but whose size is inSize (consumers
  // treat it as zero bytes); for callers and tests of that case.
  static ConstRecycledMemoryPtr CreateWithNullData(std::size_t inSize);
  // inSize bytes of inBuffer from inOffset on, clipped to its end, without a
  // copy; keeps inBuffer alive. An offset past the end gives size 0.
  static ConstRecycledMemoryPtr MakeSubRangeOfRecycledMemory(const ConstRecycledMemoryPtr& inBuffer,
                                                             std::size_t inOffset, std::size_t inSize);

  ~RecycledMemory();
  RecycledMemory(const RecycledMemory&) = delete;
  RecycledMemory& operator=(const RecycledMemory&) = delete;

  void* data() noexcept { return mData; }
  const void* data() const noexcept { return mData; }
  std::size_t size() const noexcept { return mSize; }
  // Bytes that may be used from data() on (>= size() for owned buffers; the
  // size given for borrowed ones, which have no room of their own).
  std::size_t capacity() const noexcept { return mCapacity; }
  // True when the buffer frees no bytes of its own (borrowed views, sub-ranges,
  // buffers without data).
  bool IsBorrowed() const noexcept { return !mOwned; }
  // Shrinks or grows the visible size within capacity(); false beyond it.
  bool SetSize(std::size_t inSize) noexcept;

  struct Private;  // construction goes through the factories above

 private:
  friend struct Private;
  RecycledMemory(void* inData, std::size_t inSize, std::size_t inCapacity, bool inOwned,
                 std::shared_ptr<const void> inOwner) noexcept;
  void* mData;
  std::size_t mSize;
  std::size_t mCapacity;
  bool mOwned;
  std::shared_ptr<const void> mOwner;  // keeps borrowed bytes alive: a sub-range's buffer, a view's owner
};

// A view of inSize bytes at inData that neither copies nor frees them. inOwner
// (may be empty) is kept alive as long as the view, so bytes that belong to it
// stay valid; without an owner the caller keeps the bytes alive. The writable
// form lets a consumer fill caller-held memory in place (a decompression
// target); the read-only form shows bytes as a source.
QELCORE_API RecycledMemoryPtr MakeBorrowedRecycledMemory(std::shared_ptr<const void> inOwner, void* inData,
                                                         std::size_t inSize);
QELCORE_API ConstRecycledMemoryPtr MakeBorrowedRecycledMemory(std::shared_ptr<const void> inOwner,
                                                              const void* inData, std::size_t inSize);

// Free-function form of RecycledMemory::MakeSubRangeOfRecycledMemory.
QELCORE_API ConstRecycledMemoryPtr MakeSubRangeOfRecycledMemory(const ConstRecycledMemoryPtr& inBuffer,
                                                                std::size_t inOffset, std::size_t inSize);

// Fixed-size small objects (connections, nodes), pooled per size.
class QELCORE_API SmallBlockAllocator {
 public:
  static void* Allocate(std::size_t inSize) noexcept;
  static void Free(void* inBlock, std::size_t inSize) noexcept;
};

// Raw allocation functions with the shapes libgit2 and SQLite expect.
namespace details {
QELCORE_API void* malloc(std::size_t inSize) noexcept;
QELCORE_API void* calloc(std::size_t inCount, std::size_t inSize) noexcept;
QELCORE_API void* realloc(void* inBlock, std::size_t inSize) noexcept;  // keeps contents
QELCORE_API void free(void* inBlock) noexcept;                          // null ignored
QELCORE_API std::size_t memsize(const void* inBlock) noexcept;          // usable size, 0 for null

// SQLite's memory methods (sqlite3_mem_methods): xMalloc, xRealloc, xSize, xRoundup.
QELCORE_API void* malloc_int(int inSize) noexcept;                  // null for inSize <= 0
QELCORE_API void* realloc_int(void* inBlock, int inSize) noexcept;
QELCORE_API int memsize_int(void* inBlock) noexcept;                // what xSize must give: the usable size
QELCORE_API int memsize_roundup_int(int inSize) noexcept;           // the size malloc_int(inSize) really gives
}  // namespace details

}  // namespace qelcore::allocator

namespace qelcore {
using allocator::ConstRecycledMemoryPtr;
using allocator::RecycledMemoryPtr;
}  // namespace qelcore
