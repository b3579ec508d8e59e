// The nine allocation hooks that EnableCustomAllocator hands to libgit2, and
// a view of their table of large blocks for tests.
//
// Invariants:
//  - A request of kLargeAllocationThreshold bytes or more is served by a
//    RecycledMemory of exactly that size and recorded under its data address
//    until GitFree receives that address; smaller ones go to the core layer's
//    raw allocator and are not recorded.
//  - Every block from any hook goes back only through GitFree (directly or
//    through GitRealloc).
//  - The table's mutex is always the last lock taken; the hooks take no other.
#pragma once

#include <cstddef>

namespace qelstorage::git::detail {

inline constexpr std::size_t kLargeAllocationThreshold = 4096;

void* GitMalloc(std::size_t inSize, const char* inFile, int inLine);
void* GitCalloc(std::size_t inCount, std::size_t inSize, const char* inFile, int inLine);
char* GitStrdup(const char* inText, const char* inFile, int inLine);
char* GitStrndup(const char* inText, std::size_t inMaxLength, const char* inFile, int inLine);
char* GitSubstrdup(const char* inText, std::size_t inLength, const char* inFile, int inLine);
void* GitRealloc(void* inBlock, std::size_t inSize, const char* inFile, int inLine);
void* GitReallocArray(void* inBlock, std::size_t inCount, std::size_t inSize, const char* inFile, int inLine);
void* GitMallocArray(std::size_t inCount, std::size_t inSize, const char* inFile, int inLine);
void GitFree(void* inBlock);

// Large blocks recorded now.
std::size_t LargeAllocationCount();
// The size asked for when inBlock was made; 0 when inBlock is not a recorded large block.
std::size_t LargeAllocationSize(const void* inBlock);

}  // namespace qelstorage::git::detail
