// Zipping and extracting a folder with ZipFile, against the zip and unzip
// tools on the same folder: many small files, and a few large ones. Zipping
// with a progress function runs beside zipping without one at 250, 1000 and
// 2000 small files, which shows how the commits it makes grow with the count.
//
// The folders are made once per process below the temporary folder and
// removed at exit. Each iteration writes a fresh archive (or a fresh output
// folder); removing the previous one is not timed. The tools run as a
// subprocess inside the timed loop, so their start-up is part of their time.
#include <qelstorage/ZipFile.h>

#include "bench/BenchSupport.h"

#include <qelcore/Strings.h>

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

namespace {

namespace fs = boost::filesystem;

struct Shape {
  const char* name;
  int files;
  std::size_t fileSize;
  bool toolArchive = true;  // the zip tool's archive of it, for the extraction rows
};
const Shape kSmall{"small", 2000, 2048};       // 2000 files of about 2 KiB in 20 folders
const Shape kLarge{"large", 4, 8u << 20};      // 4 files of 8 MiB
const Shape kSmall250{"small250", 250, 2048, false};
const Shape kSmall1000{"small1000", 1000, 2048, false};

std::string Quote(const std::string& inText) {
  std::string out = "'";
  for (char c : inText) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Text-like bytes that compress about as well as source code does.
std::string Content(std::size_t inSize, std::uint32_t inSeed) {
  static const char* const kWords[] = {"storage ", "archive ", "entry ", "folder ", "bytes ", "commit ",
                                       "index\n",  "name ",    "value ", "offset ", "0x1f ",  "{ } ;\n"};
  std::string out;
  out.reserve(inSize + 16);
  std::uint32_t state = inSeed * 2654435761u + 7;
  while (out.size() < inSize) {
    state = state * 1664525u + 1013904223u;
    out += kWords[(state >> 16) % 12];
    if ((state & 0xff) == 0) out += static_cast<char>(state >> 24);  // a little noise
  }
  out.resize(inSize);
  return out;
}

class Fixture {
 public:
  Fixture() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/qelzip-bench-XXXXXX";
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    mRoot = templ;
    for (const Shape* shape : {&kSmall, &kLarge, &kSmall250, &kSmall1000}) {
      const std::string folder = Folder(*shape);
      for (int i = 0; i < shape->files; ++i) {
        const std::string dir = folder + "/d" + std::to_string(i % 20);
        fs::create_directories(dir);
        std::ofstream(dir + "/f" + std::to_string(i) + ".txt", std::ios::binary)
            << Content(shape->fileSize + static_cast<std::size_t>(i % 7) * 97, static_cast<std::uint32_t>(i));
      }
      // Reference archives for the extraction benchmarks, made by the tool.
      if (shape->toolArchive)
        Run("cd " + Quote(folder) + " && zip -r -9 -q " + Quote(Archive(*shape, "ref")) + " .");
    }
  }
  ~Fixture() {
    boost::system::error_code error;
    fs::remove_all(mRoot, error);
  }

  std::string Folder(const Shape& inShape) const { return mRoot + "/" + inShape.name; }
  std::string Archive(const Shape& inShape, const char* inKind) const {
    return mRoot + "/" + inShape.name + "-" + inKind + ".zip";
  }
  std::string Output(const Shape& inShape) const { return mRoot + "/" + inShape.name + "-out"; }
  static std::uint64_t Bytes(const Shape& inShape) {
    return static_cast<std::uint64_t>(inShape.files) * inShape.fileSize;
  }
  static void Run(const std::string& inCommand) {
    if (std::system(inCommand.c_str()) != 0) throw std::runtime_error("failed: " + inCommand);
  }

 private:
  std::string mRoot;
};

Fixture& TheFixture() {
  static Fixture fixture;
  return fixture;
}

qelcore::UTF16String U16(const std::string& inPath) { return qelcore::string::UTF8to16(inPath); }

void Remove(const std::string& inPath) {
  boost::system::error_code error;
  fs::remove_all(inPath, error);
}

void Finish(benchmark::State& state, const Shape& inShape, const std::string& inArchive) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Fixture::Bytes(inShape)));
  state.counters["archive_bytes"] = static_cast<double>(fs::file_size(inArchive));
}

void BM_Zip(benchmark::State& state, const Shape* inShape) {
  Fixture& fixture = TheFixture();
  const std::string archive = fixture.Archive(*inShape, "ours");
  const qelcore::filesupport::Dir folder(U16(fixture.Folder(*inShape)));
  for (auto _ : state) {
    state.PauseTiming();
    Remove(archive);
    state.ResumeTiming();
    qelstorage::ZipFile zip(qelcore::filesupport::File(U16(archive)), "");
    if (!zip.Zip(folder, std::function<bool(double, void*)>(), nullptr)) state.SkipWithError("Zip failed");
  }
  Finish(state, *inShape, archive);
}

// The same as BM_Zip with a progress function that counts its calls (each
// file's, and the first).
void BM_Zip_Progress(benchmark::State& state, const Shape* inShape) {
  Fixture& fixture = TheFixture();
  const std::string archive = fixture.Archive(*inShape, "progress");
  const qelcore::filesupport::Dir folder(U16(fixture.Folder(*inShape)));
  int calls = 0;
  const std::function<bool(double, void*)> progress = [](double, void* inCalls) {
    ++*static_cast<int*>(inCalls);
    return false;
  };
  for (auto _ : state) {
    state.PauseTiming();
    Remove(archive);
    calls = 0;
    state.ResumeTiming();
    qelstorage::ZipFile zip(qelcore::filesupport::File(U16(archive)), "");
    if (!zip.Zip(folder, progress, &calls)) state.SkipWithError("Zip failed");
    if (calls != inShape->files + 1) state.SkipWithError("not one progress call per file and the first");
  }
  Finish(state, *inShape, archive);
}

void BM_Zip_Baseline(benchmark::State& state, const Shape* inShape) {
  Fixture& fixture = TheFixture();
  const std::string archive = fixture.Archive(*inShape, "tool");
  const std::string command = "cd " + Quote(fixture.Folder(*inShape)) + " && zip -r -9 -q " + Quote(archive) + " .";
  for (auto _ : state) {
    state.PauseTiming();
    Remove(archive);
    state.ResumeTiming();
    Fixture::Run(command);
  }
  Finish(state, *inShape, archive);
}

void BM_Unzip(benchmark::State& state, const Shape* inShape) {
  Fixture& fixture = TheFixture();
  const std::string archive = fixture.Archive(*inShape, "ref");
  const qelcore::filesupport::Dir out(U16(fixture.Output(*inShape)));
  for (auto _ : state) {
    state.PauseTiming();
    Remove(fixture.Output(*inShape));
    state.ResumeTiming();
    qelstorage::ZipFile zip(qelcore::filesupport::File(U16(archive)), "");
    if (!zip.UnZip(out, false)) state.SkipWithError("UnZip failed");
  }
  Finish(state, *inShape, archive);
}

void BM_Unzip_Baseline(benchmark::State& state, const Shape* inShape) {
  Fixture& fixture = TheFixture();
  const std::string archive = fixture.Archive(*inShape, "ref");
  const std::string command = "unzip -q " + Quote(archive) + " -d " + Quote(fixture.Output(*inShape));
  for (auto _ : state) {
    state.PauseTiming();
    Remove(fixture.Output(*inShape));
    state.ResumeTiming();
    Fixture::Run(command);
  }
  Finish(state, *inShape, archive);
}

BENCHMARK_CAPTURE(BM_Zip, small250, &kSmall250)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Zip_Progress, small250, &kSmall250)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Zip, small1000, &kSmall1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Zip_Progress, small1000, &kSmall1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Zip, small, &kSmall)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Zip_Progress, small, &kSmall)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Zip_Baseline, small, &kSmall)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Unzip, small, &kSmall)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Unzip_Baseline, small, &kSmall)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Zip, large, &kLarge)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Zip_Baseline, large, &kLarge)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Unzip, large, &kLarge)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Unzip_Baseline, large, &kLarge)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // A progress function costs a constant factor, whatever the count.
  for (const char* shape : {"small250", "small1000", "small"})
    qelbench::StateTarget(std::string("Zip with progress / without, ") + shape, std::string("BM_Zip_Progress/") + shape,
                          std::string("BM_Zip/") + shape, "<=", 3.0);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
