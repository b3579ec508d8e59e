// Cost of the core layer's compression (objects just over 512 bytes and
// 64 KiB buffers) and of the recycling allocator's allocate/recycle pair.
#include <qelcore/Compression.h>
#include <qelcore/Memory.h>

#include <benchmark/benchmark.h>

#include <random>
#include <string>

using namespace qelcore;
using qelcore::allocator::MemoryRecycler;
using qelcore::allocator::RecycledMemory;
using qelcore::utility::CompressedStream;

namespace {

// Text-like bytes that compress about as source files and trees do.
std::string Sample(std::size_t inSize) {
  static const char* kWords[] = {"tree ", "blob ", "parent ", "author ", "100644 ", "040000 ", "\n", "main.cpp "};
  std::mt19937 rng(42);
  std::string out;
  while (out.size() < inSize) {
    out += kWords[rng() % 8];
    if (rng() % 3 == 0) out.push_back(static_cast<char>('a' + rng() % 26));
  }
  out.resize(inSize);
  return out;
}

ConstRecycledMemoryPtr CompressAll(const std::string& inBytes) {
  CompressedStream stream(utility::kCompressionFlavourZstd, 0);
  stream.PushBytes(inBytes.data(), static_cast<std::uint32_t>(inBytes.size()));
  return stream.GetCompressedData();
}

void BM_Compress(benchmark::State& state) {
  const std::string bytes = Sample(static_cast<std::size_t>(state.range(0)));
  std::size_t compressed = 0;
  for (auto _ : state) {
    ConstRecycledMemoryPtr frame = CompressAll(bytes);
    compressed = frame->size();
    benchmark::DoNotOptimize(frame->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["ratio"] = static_cast<double>(bytes.size()) / static_cast<double>(compressed);
}

void BM_Decompress(benchmark::State& state) {
  const std::string bytes = Sample(static_cast<std::size_t>(state.range(0)));
  const ConstRecycledMemoryPtr frame = CompressAll(bytes);
  const RecycledMemoryPtr destination = RecycledMemory::Create(bytes.size());
  for (auto _ : state) {
    if (!utility::DecompressRecycledMemoryIntoPreallocatedBuffer(frame, utility::kCompressionFlavourZstd, destination))
      state.SkipWithError("decompression failed");
    benchmark::DoNotOptimize(destination->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_AllocateRecycle(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    void* block = MemoryRecycler::Allocate(size);
    benchmark::DoNotOptimize(block);
    MemoryRecycler::Recycle(block);
  }
}

void BM_RecycledMemoryCreate(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    RecycledMemoryPtr buffer = RecycledMemory::Create(size);
    benchmark::DoNotOptimize(buffer->data());
  }
}

}  // namespace

BENCHMARK(BM_Compress)->Arg(513)->Arg(64 * 1024);
BENCHMARK(BM_Decompress)->Arg(513)->Arg(64 * 1024);
BENCHMARK(BM_AllocateRecycle)->Arg(64)->Arg(513)->Arg(64 * 1024)->Threads(1)->Threads(8);
BENCHMARK(BM_RecycledMemoryCreate)->Arg(513)->Arg(64 * 1024);

BENCHMARK_MAIN();
