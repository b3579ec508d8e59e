// Cost of the core layer's compression (objects just over 512 bytes and
// 64 KiB buffers) against raw zstd doing the same: one frame at the default
// level with a checksum, from a context kept for reuse, into a buffer of
// zstd's bound; decompression of that frame into a buffer of its size.
#include <qelcore/Compression.h>
#include <qelcore/Memory.h>

#include "bench/BenchSupport.h"

#include <benchmark/benchmark.h>

#include <zstd.h>

#include <random>
#include <string>
#include <vector>

using namespace qelcore;
using qelcore::allocator::RecycledMemory;
using qelcore::utility::CompressedStream;

namespace {

// A project's text (zstd 2-3x), not a pattern zstd takes almost for free.
std::string Sample(std::size_t inSize) { return qelbench::Payload(inSize, 42); }

// Compresses inBytes in a single push through the library's stream. The push takes a 32-bit
// length, so inputs must stay below 4 GiB.
ConstRecycledMemoryPtr CompressAll(const std::string& inBytes) {
  CompressedStream stream(utility::kCompressionFlavourZstd, 0, inBytes.size());
  stream.PushBytes(inBytes.data(), static_cast<std::uint32_t>(inBytes.size()));
  return stream.GetCompressedData();
}

// Creates the context on the first call and hands out the same one from then on, so its setup is
// not paid per frame. A context serves one thread at a time, so rows using it must stay
// single-threaded.
ZSTD_CCtx* RawCompressor() {
  static ZSTD_CCtx* sCtx = [] {
    ZSTD_CCtx* ctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, ZSTD_CLEVEL_DEFAULT);
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_checksumFlag, 1);
    return ctx;
  }();
  return sCtx;
}

// Returns the frame's length but leaves outFrame at the size of the bound; a caller that needs the
// exact frame has to trim it.
std::size_t RawCompress(const std::string& inBytes, std::vector<char>& outFrame) {
  ZSTD_CCtx* ctx = RawCompressor();
  // Resets the session only, which keeps the level and checksum set in RawCompressor. The pledged
  // size applies to one frame, so it is set again after each reset.
  ZSTD_CCtx_reset(ctx, ZSTD_reset_session_only);
  ZSTD_CCtx_setPledgedSrcSize(ctx, inBytes.size());
  outFrame.resize(ZSTD_compressBound(inBytes.size()));
  ZSTD_outBuffer output{outFrame.data(), outFrame.size(), 0};
  ZSTD_inBuffer input{inBytes.data(), inBytes.size(), 0};
  // Zero means that the frame is finished and fully flushed into output.
  while (ZSTD_compressStream2(ctx, &output, &input, ZSTD_e_end) != 0) {
  }
  return output.pos;
}

// Each iteration also pays for obtaining and releasing the result's memory. The ratio comes from
// the last frame, which stands for all since the input never changes: 65536 bytes in a frame of
// 32768 would give 2.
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

void BM_Compress_Baseline(benchmark::State& state) {
  const std::string bytes = Sample(static_cast<std::size_t>(state.range(0)));
  // Lives outside the loop, so after the first iteration the resize in RawCompress finds the size
  // already right and allocates nothing.
  std::vector<char> frame;
  std::size_t compressed = 0;
  for (auto _ : state) {
    compressed = RawCompress(bytes, frame);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["ratio"] = static_cast<double>(bytes.size()) / static_cast<double>(compressed);
}

void BM_Decompress(benchmark::State& state) {
  const std::string bytes = Sample(static_cast<std::size_t>(state.range(0)));
  const ConstRecycledMemoryPtr frame = CompressAll(bytes);
  // The frame and the destination are made once before the loop, which leaves only decompression
  // in the timing.
  const RecycledMemoryPtr destination = RecycledMemory::Create(bytes.size());
  for (auto _ : state) {
    if (!utility::DecompressRecycledMemoryIntoPreallocatedBuffer(frame, utility::kCompressionFlavourZstd, destination))
      state.SkipWithError("decompression failed");
    benchmark::DoNotOptimize(destination->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_Decompress_Baseline(benchmark::State& state) {
  const std::string bytes = Sample(static_cast<std::size_t>(state.range(0)));
  std::vector<char> frame;
  // Trims the buffer from the bound to the frame's real length, because ZSTD_decompressDCtx
  // expects the exact compressed size and would fail on trailing bytes.
  frame.resize(RawCompress(bytes, frame));
  std::vector<char> destination(bytes.size());
  ZSTD_DCtx* ctx = ZSTD_createDCtx();
  for (auto _ : state) {
    const std::size_t got = ZSTD_decompressDCtx(ctx, destination.data(), destination.size(), frame.data(), frame.size());
    // zstd reports errors as very large size_t values, so this one comparison catches both a
    // failure and a wrong length.
    if (got != bytes.size()) state.SkipWithError("decompression failed");
    benchmark::DoNotOptimize(destination.data());
  }
  ZSTD_freeDCtx(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

}  // namespace

// Each row and its baseline take the same two sizes, read as state.range(0); change them together
// or the pairs no longer compare.
BENCHMARK(BM_Compress)->Arg(513)->Arg(64 * 1024);
BENCHMARK(BM_Compress_Baseline)->Arg(513)->Arg(64 * 1024);
BENCHMARK(BM_Decompress)->Arg(513)->Arg(64 * 1024);
BENCHMARK(BM_Decompress_Baseline)->Arg(513)->Arg(64 * 1024);

BENCHMARK_MAIN();
