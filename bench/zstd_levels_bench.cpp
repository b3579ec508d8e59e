// Which zstd level the stores should write at: write speed and stored size
// at levels -5, -1, 1, 3 (zstd's default, the level written today) and 6, on
// a project's data, one frame per object as the stores write them.
//
// The data: text objects like a project's files, sizes log-uniform from
// 64 B to 200 KiB (many small ones, a few large), every one different
// (bench/BenchSupport.h; zstd 2-3x at its default level); about 24 MiB in
// all (6 MiB in a quick run).
//  - BM_Level/<level>: through the core layer's CompressedStream, as the
//    stores compress (a context kept per thread, checksummed frames);
//    MB_per_s of input, stored_per_input (the file's size over the data's),
//    and read_MB_per_s (decompressing the same frames, what a cold read pays).
//  - BM_Level_Baseline/<level>: raw zstd doing the same from one context.
// No target: the table at the end is what the choice is made from.
#include <qelcore/Compression.h>
#include <qelcore/Memory.h>

#include "bench/BenchSupport.h"

#include <benchmark/benchmark.h>

#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using qelcore::utility::CompressedStream;

const int kLevels[] = {-5, -1, 1, 3, 6};

// The objects, made once.
const std::vector<std::string>& Objects() {
  static const std::vector<std::string> sObjects = [] {
    std::vector<std::string> objects;
    qelbench::Random random(31);
    const std::size_t total = (qelbench::Quick() ? std::size_t(6) : std::size_t(24)) << 20;
    std::size_t made = 0;
    for (std::uint64_t seed = 0; made < total; ++seed) {
      const double unit = static_cast<double>(random.Next() >> 11) / 9007199254740992.0;
      const auto size = static_cast<std::size_t>(64.0 * std::exp(unit * std::log(200.0 * 1024 / 64)));
      objects.push_back(qelbench::Payload(size, 9000 + seed));
      made += size;
    }
    return objects;
  }();
  return sObjects;
}

std::size_t InputBytes() {
  std::size_t bytes = 0;
  for (const std::string& object : Objects()) bytes += object.size();
  return bytes;
}

// Decompresses every frame, three times over; the seconds of the fastest
// pass (the first also warms the buffers).
template <class Decompress>
double ReadAll(const std::vector<std::string>& inFrames, Decompress inDecompress) {
  double best = 1e30;
  for (int pass = 0; pass < 3; ++pass) {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < inFrames.size(); ++i) inDecompress(inFrames[i], Objects()[i].size());
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

struct Figures {
  double writeMBs = 0, readMBs = 0, stored = 0;
};
std::map<std::string, Figures> gFigures;

void Finish(benchmark::State& state, const std::string& inName, std::size_t inStored, double inReadSeconds) {
  const double input = static_cast<double>(InputBytes());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input));
  state.counters["MB_per_s"] = benchmark::Counter(input * 1e-6 * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
  state.counters["stored_per_input"] = static_cast<double>(inStored) / input;
  state.counters["read_MB_per_s"] = input * 1e-6 / inReadSeconds;
  Figures& figures = gFigures[inName];
  figures.stored = static_cast<double>(inStored) / input;
  figures.readMBs = input * 1e-6 / inReadSeconds;
}

void Level(benchmark::State& state, int inLevel) {
  const std::vector<std::string>& objects = Objects();
  std::vector<std::string> frames(objects.size());
  // The first pass (untimed) sizes the frames' buffers and warms the context.
  for (bool warm = true; auto _ : state) {
    if (warm) {
      state.PauseTiming();
      for (std::size_t i = 0; i < objects.size(); ++i)
        frames[i].assign(objects[i].size(), '\0');
      warm = false;
      state.ResumeTiming();
    }
    for (std::size_t i = 0; i < objects.size(); ++i) {
      CompressedStream stream(qelcore::utility::kCompressionFlavourZstd, inLevel, objects[i].size());
      stream.PushBytes(objects[i].data(), static_cast<std::uint32_t>(objects[i].size()));
      const auto frame = stream.GetCompressedData();
      if (!frame) {
        state.SkipWithError("compression failed");
        return;
      }
      frames[i].assign(static_cast<const char*>(frame->data()), frame->size());
    }
  }
  std::size_t stored = 0;
  for (const std::string& frame : frames) stored += frame.size();
  std::vector<char> buffer;
  const double seconds = ReadAll(frames, [&](const std::string& inFrame, std::size_t inSize) {
    buffer.resize(inSize);
    if (!qelcore::utility::DecompressIntoPreallocatedBuffer(inFrame.data(), inFrame.size(),
                                                            qelcore::utility::kCompressionFlavourZstd, buffer.data(),
                                                            inSize))
      state.SkipWithError("decompression failed");
  });
  Finish(state, "BM_Level/" + std::to_string(inLevel), stored, seconds);
}

void LevelBaseline(benchmark::State& state, int inLevel) {
  const std::vector<std::string>& objects = Objects();
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, inLevel);
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_checksumFlag, 1);
  std::vector<std::string> frames(objects.size());
  std::vector<char> out;
  for (std::size_t i = 0; i < objects.size(); ++i) frames[i].assign(objects[i].size(), '\0');
  for (auto _ : state) {
    for (std::size_t i = 0; i < objects.size(); ++i) {
      out.resize(ZSTD_compressBound(objects[i].size()));
      ZSTD_CCtx_reset(ctx, ZSTD_reset_session_only);
      const std::size_t n = ZSTD_compress2(ctx, out.data(), out.size(), objects[i].data(), objects[i].size());
      if (ZSTD_isError(n)) {
        state.SkipWithError("compression failed");
        break;
      }
      frames[i].assign(out.data(), n);
    }
  }
  ZSTD_freeCCtx(ctx);
  std::size_t stored = 0;
  for (const std::string& frame : frames) stored += frame.size();
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  std::vector<char> buffer;
  const double seconds = ReadAll(frames, [&](const std::string& inFrame, std::size_t inSize) {
    buffer.resize(inSize);
    if (ZSTD_decompressDCtx(dctx, buffer.data(), inSize, inFrame.data(), inFrame.size()) != inSize)
      state.SkipWithError("decompression failed");
  });
  ZSTD_freeDCtx(dctx);
  Finish(state, "BM_Level_Baseline/" + std::to_string(inLevel), stored, seconds);
}

// Keeps the console output and the write speed of each row's last run.
class LevelReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& inRuns) override {
    ConsoleReporter::ReportRuns(inRuns);
    for (const Run& run : inRuns) {
      // The median of repetitions, or the only run.
      if (run.error_occurred || (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")) continue;
      std::string name = run.run_name.str();
      if (const std::size_t cut = name.find("/min_time"); cut != std::string::npos) name.resize(cut);
      const auto rate = run.counters.find("MB_per_s");
      if (rate != run.counters.end()) gFigures[name].writeMBs = rate->second.value;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qelbench::AddPayloadContext();
  benchmark::AddCustomContext("objects", std::to_string(Objects().size()) + " objects, " +
                                             std::to_string(InputBytes() >> 10) + " KiB");
  for (const int level : kLevels) {
    benchmark::RegisterBenchmark(("BM_Level/" + std::to_string(level)).c_str(), Level, level)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.5);
    benchmark::RegisterBenchmark(("BM_Level_Baseline/" + std::to_string(level)).c_str(), LevelBaseline, level)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.5);
  }
  LevelReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nzstd levels on %zu objects, %zu KiB of project text (the stores write level 3 today):\n",
              Objects().size(), InputBytes() >> 10);
  std::printf("  %-6s %14s %14s %16s\n", "level", "write MB/s", "read MB/s", "stored / input");
  for (const int level : kLevels) {
    const Figures& f = gFigures["BM_Level/" + std::to_string(level)];
    std::printf("  %-6d %14.0f %14.0f %16.3f\n", level, f.writeMBs, f.readMBs, f.stored);
  }
  benchmark::Shutdown();
  return 0;
}
