// Temporary plain-heap implementation; replaced by the size-class recycler.
#include <qelcore/Memory.h>

#include <cstdlib>
#include <cstring>
#include <malloc.h>

namespace qelcore::allocator {

void* MemoryRecycler::Allocate(std::size_t inSize, std::size_t* outCapacity) noexcept {
  void* p = std::malloc(inSize ? inSize : 1);
  if (outCapacity) *outCapacity = p ? malloc_usable_size(p) : 0;
  return p;
}
void MemoryRecycler::Recycle(void* inBlock) noexcept { std::free(inBlock); }
std::size_t MemoryRecycler::UsableSize(const void* inBlock) noexcept {
  return inBlock ? malloc_usable_size(const_cast<void*>(inBlock)) : 0;
}

}  // namespace qelcore::allocator
