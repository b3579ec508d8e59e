// The recycling allocator through the shared library against malloc and free
// of the C library: one allocate/free pair at sizes the stores use (64 B
// nodes, 513 B objects just past the compression threshold, 4 KiB pages,
// 64 KiB buffers), from one thread and from eight at once; and a
// RecycledMemory buffer against a shared_ptr to a malloc'd block.
#include <qelcore/Memory.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

namespace {

using qelcore::allocator::MemoryRecycler;
using qelcore::allocator::RecycledMemory;
using qelcore::RecycledMemoryPtr;

void BM_AllocateFree(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    void* block = MemoryRecycler::Allocate(size);
    benchmark::DoNotOptimize(block);
    MemoryRecycler::Recycle(block);
  }
}

void BM_AllocateFree_Baseline(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    void* block = std::malloc(size);
    benchmark::DoNotOptimize(block);
    std::free(block);
  }
}

// Several blocks alive at once, freed in another order than taken.
void BM_AllocateFreeBatch(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  void* blocks[64];
  for (auto _ : state) {
    for (void*& block : blocks) block = MemoryRecycler::Allocate(size);
    benchmark::DoNotOptimize(blocks);
    for (int i = 0; i < 64; i += 2) MemoryRecycler::Recycle(blocks[i]);
    for (int i = 1; i < 64; i += 2) MemoryRecycler::Recycle(blocks[i]);
  }
  state.SetItemsProcessed(state.iterations() * 64);
}

void BM_AllocateFreeBatch_Baseline(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  void* blocks[64];
  for (auto _ : state) {
    for (void*& block : blocks) block = std::malloc(size);
    benchmark::DoNotOptimize(blocks);
    for (int i = 0; i < 64; i += 2) std::free(blocks[i]);
    for (int i = 1; i < 64; i += 2) std::free(blocks[i]);
  }
  state.SetItemsProcessed(state.iterations() * 64);
}

void BM_RecycledMemoryCreate(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    RecycledMemoryPtr buffer = RecycledMemory::Create(size);
    benchmark::DoNotOptimize(buffer->data());
  }
}

void BM_RecycledMemoryCreate_Baseline(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    std::shared_ptr<char> buffer(static_cast<char*>(std::malloc(size)), std::free);
    benchmark::DoNotOptimize(buffer.get());
  }
}

#define SIZES Arg(64)->Arg(513)->Arg(4096)->Arg(64 * 1024)
BENCHMARK(BM_AllocateFree)->SIZES->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_AllocateFree_Baseline)->SIZES->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_AllocateFreeBatch)->Arg(64)->Arg(513)->Arg(64 * 1024)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_AllocateFreeBatch_Baseline)->Arg(64)->Arg(513)->Arg(64 * 1024)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_RecycledMemoryCreate)->Arg(513)->Arg(64 * 1024);
BENCHMARK(BM_RecycledMemoryCreate_Baseline)->Arg(513)->Arg(64 * 1024);

}  // namespace

BENCHMARK_MAIN();
