// The custom libgit2 allocator: small requests go to the core layer's raw
// allocator, large ones (4096 bytes and more) to its recycling allocator.
//
// Invariants:
//  - sLargeAllocations maps the data address handed to libgit2 to the one
//    RecycledMemory that owns those bytes; an entry exists from the GitMalloc
//    that made the block until the GitFree of its address. A recorded size is
//    the size asked for, never the recycler's capacity.
//  - The table and its mutex are made on first use and never destroyed:
//    libgit2 frees memory from thread-local destructors and from the host's
//    static destructors at exit, after a static table would be gone.
//  - Lock order: sLargeAllocationMutex is always taken last. The hooks run
//    inside libgit2 calls made under the start-up mutex and take no other
//    lock; the mutex is never held while a hook calls another hook.
//  - Hooks are C callbacks: nothing escapes them as an exception.
#include "src/GitWrap/Allocator.h"

#include "common/Diagnostics.h"
#include "src/GitWrap/GitWrapState.h"

#include <qelstorage/Git.h>

#include <qelcore/Memory.h>

#include <git2.h>
#include <git2/sys/alloc.h>

#include <cstring>
#include <map>
#include <mutex>

namespace qelstorage::git {

namespace detail {
namespace {

using qelcore::allocator::RecycledMemory;
using qelcore::allocator::RecycledMemoryPtr;
namespace raw = qelcore::allocator::details;

using LargeAllocationMap =
    std::map<const void*, RecycledMemoryPtr, std::less<const void*>,
             qelcore::allocator::STLAllocator<std::pair<const void* const, RecycledMemoryPtr>>>;

std::mutex& LargeAllocationMutex() {
  static std::mutex* sLargeAllocationMutex = new std::mutex;
  return *sLargeAllocationMutex;
}

LargeAllocationMap& LargeAllocations() {
  static LargeAllocationMap* sLargeAllocations = new LargeAllocationMap;
  return *sLargeAllocations;
}

// The recorded block at inBlock, or empty; a reference of the caller's own.
RecycledMemoryPtr FindLargeAllocation(const void* inBlock) {
  std::lock_guard<std::mutex> lock(LargeAllocationMutex());
  LargeAllocationMap& table = LargeAllocations();
  auto it = table.find(inBlock);
  return it == table.end() ? RecycledMemoryPtr() : it->second;
}

// inCount * inSize into outBytes; false, with libgit2's out-of-memory error, on overflow.
bool ArrayBytes(std::size_t inCount, std::size_t inSize, std::size_t& outBytes) {
  if (__builtin_mul_overflow(inCount, inSize, &outBytes)) {
    git_error_set_oom();
    return false;
  }
  return true;
}

// Room for inLength characters and the terminator; null on failure.
char* AllocateText(std::size_t inLength, const char* inFile, int inLine) {
  if (inLength == static_cast<std::size_t>(-1)) {
    git_error_set_oom();
    return nullptr;
  }
  return static_cast<char*>(GitMalloc(inLength + 1, inFile, inLine));
}

// A new string of inLength characters of inText (which holds at least that
// many before any NUL), terminated.
char* CopyText(const char* inText, std::size_t inLength, const char* inFile, int inLine) {
  char* copy = AllocateText(inLength, inFile, inLine);
  if (!copy) return nullptr;
  std::memcpy(copy, inText, inLength);
  copy[inLength] = '\0';
  return copy;
}

}  // namespace

void* GitMalloc(std::size_t inSize, const char*, int) {
  if (inSize < kLargeAllocationThreshold) return raw::malloc(inSize);
  try {
    // Made before the mutex is taken: the recycler may be slow, the table must not wait for it.
    RecycledMemoryPtr block = RecycledMemory::Create(inSize);
    if (block && block->data()) {
      void* data = block->data();
      std::lock_guard<std::mutex> lock(LargeAllocationMutex());
      LargeAllocations().emplace(data, std::move(block));
      return data;
    }
  } catch (...) {
  }
  git_error_set_oom();
  return nullptr;
}

void* GitCalloc(std::size_t inCount, std::size_t inSize, const char* inFile, int inLine) {
  std::size_t bytes = 0;
  if (!ArrayBytes(inCount, inSize, bytes)) return nullptr;
  void* block = GitMalloc(bytes, inFile, inLine);
  // Recycled blocks carry their last user's bytes, large ones included.
  if (block) std::memset(block, 0, bytes);
  return block;
}

char* GitStrdup(const char* inText, const char* inFile, int inLine) {
  return CopyText(inText, std::strlen(inText), inFile, inLine);
}

char* GitStrndup(const char* inText, std::size_t inMaxLength, const char* inFile, int inLine) {
  return CopyText(inText, strnlen(inText, inMaxLength), inFile, inLine);
}

char* GitSubstrdup(const char* inText, std::size_t inLength, const char* inFile, int inLine) {
  char* copy = AllocateText(inLength, inFile, inLine);
  if (!copy) return nullptr;
  // Stops at a NUL rather than reading past the caller's text.
  std::size_t length = strnlen(inText, inLength);
  std::memcpy(copy, inText, length);
  std::memset(copy + length, 0, inLength - length + 1);
  return copy;
}

void* GitRealloc(void* inBlock, std::size_t inSize, const char* inFile, int inLine) {
  if (inSize == 0) {
    GitFree(inBlock);
    return nullptr;
  }
  // Held until return, so a concurrent GitFree of inBlock (a libgit2 bug, but
  // not ours to crash on) cannot recycle the bytes under the copy below.
  RecycledMemoryPtr large = FindLargeAllocation(inBlock);
  std::size_t oldSize = large ? large->size() : raw::memsize(inBlock);
  // Blocks never shrink and never move to a smaller class.
  if (oldSize >= inSize) return inBlock;

  void* grown = GitMalloc(inSize, inFile, inLine);
  if (!grown) {
    git_error_set_oom();
    return nullptr;  // inBlock stays the caller's, unchanged
  }
  if (inBlock && oldSize) std::memcpy(grown, inBlock, oldSize);
  GitFree(inBlock);
  return grown;
}

void* GitReallocArray(void* inBlock, std::size_t inCount, std::size_t inSize, const char* inFile, int inLine) {
  std::size_t bytes = 0;
  if (!ArrayBytes(inCount, inSize, bytes)) return nullptr;
  return GitRealloc(inBlock, bytes, inFile, inLine);
}

void* GitMallocArray(std::size_t inCount, std::size_t inSize, const char* inFile, int inLine) {
  std::size_t bytes = 0;
  if (!ArrayBytes(inCount, inSize, bytes)) return nullptr;
  return GitMalloc(bytes, inFile, inLine);
}

void GitFree(void* inBlock) {
  if (!inBlock) return;
  {
    std::lock_guard<std::mutex> lock(LargeAllocationMutex());
    LargeAllocationMap& table = LargeAllocations();
    auto it = table.find(inBlock);
    if (it != table.end()) {
      // Drops the table's reference under the mutex: the bytes go back to the
      // recycler now unless a GitRealloc still holds the block.
      table.erase(it);
      return;
    }
  }
  raw::free(inBlock);
}

std::size_t LargeAllocationCount() {
  std::lock_guard<std::mutex> lock(LargeAllocationMutex());
  return LargeAllocations().size();
}

std::size_t LargeAllocationSize(const void* inBlock) {
  RecycledMemoryPtr block = FindLargeAllocation(inBlock);
  return block ? block->size() : 0;
}

}  // namespace detail

bool EnableCustomAllocator() {
  std::lock_guard<std::mutex> lock(detail::StartupMutex());
  if (detail::sStartupCount == 0 && !detail::sAllocatorEnabled) {
    // libgit2 copies the members; the structure need only live through the call.
    git_allocator allocator = {detail::GitMalloc,   detail::GitCalloc,       detail::GitStrdup,
                               detail::GitStrndup,  detail::GitSubstrdup,    detail::GitRealloc,
                               detail::GitReallocArray, detail::GitMallocArray, detail::GitFree};
    detail::sAllocatorEnabled = git_libgit2_opts(GIT_OPT_SET_ALLOCATOR, &allocator) == 0;
  } else if (!detail::sAllocatorEnabled) {
    QS_RECORD(4, "git::EnableCustomAllocator must be called before git::Startup",
              {"startupCount", detail::sStartupCount}, {"expression", "!sAllocatorEnabled"});
  }
  return detail::sAllocatorEnabled;
}

}  // namespace qelstorage::git
