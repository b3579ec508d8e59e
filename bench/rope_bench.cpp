// The rope store against the same work done with its dependencies alone, at
// 100 B, 4 KiB and 1 MiB:
//  - WriteBlob into a rope repository (index, cache, one block with one write
//    and one flush) beside libgit2's hash of the bytes, zstd for objects over
//    512 bytes and one fwrite and fflush of the same bytes;
//  - GetBlob of an object written in this process (from the object-data
//    cache) and of one read from the file by a second, read-only opener,
//    beside a pread of the stored bytes, their zstd decompression and the
//    hash libgit2 checks on every read;
//  - opening a rope file of 20000 small objects (the scan) beside reading the
//    file front to back in 128 KiB pieces.
#include <qelstorage/Git.h>
#include <qelstorage/RopeBackends.h>

#include "bench/BenchSupport.h"

#include <benchmark/benchmark.h>

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace qelstorage::git;
namespace rope = qelstorage::git::RopeBackends;
using namespace qelbench;

std::string gFolder;
RepoPtr gRepo;
rope::BinderP gBinder;
std::uint64_t gCounter = 0;

void BM_RopeWriteBlob(benchmark::State& state) {
  Payloads texts(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    const std::string& bytes = texts.Next(++gCounter);
    git_oid id = WriteBlob(gRepo, bytes.data(), bytes.size());
    benchmark::DoNotOptimize(id);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_RopeWriteBlob_Baseline(benchmark::State& state) {
  Payloads texts(static_cast<std::size_t>(state.range(0)));
  const std::string path = gFolder + "/baseline.bin";
  std::FILE* file = std::fopen(path.c_str(), "ab");
  std::vector<char> compressed(ZSTD_compressBound(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    const std::string& bytes = texts.Next(++gCounter);
    git_oid id;
    git_odb_hash(&id, bytes.data(), bytes.size(), GIT_OBJECT_BLOB);
    const char* stored = bytes.data();
    std::size_t storedSize = bytes.size();
    if (bytes.size() > 512) {
      storedSize = ZSTD_compress(compressed.data(), compressed.size(), bytes.data(), bytes.size(), 3);
      stored = compressed.data();
    }
    std::fwrite(stored, 1, storedSize, file);
    std::fflush(file);
    benchmark::DoNotOptimize(id);
  }
  std::fclose(file);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// A new blob of inSize bytes in gRepo.
ODBHash StoredBlob(std::size_t inSize) {
  std::string bytes = Payload(inSize);
  Stamp(bytes, ++gCounter);
  return qelbench::StoredBlob(gRepo, bytes);
}

void BM_RopeGetBlobFromCache(benchmark::State& state) {
  const ODBHash id = StoredBlob(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    BlobPtr blob = GetBlob(gRepo, id);
    benchmark::DoNotOptimize(blob->Buffer());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_RopeGetBlobFromFile(benchmark::State& state) {
  const ODBHash id = StoredBlob(static_cast<std::size_t>(state.range(0)));
  // A second opener reads the file: its index holds no bytes.
  RepoPtr reader = OpenRepository(DirOf(gFolder + "/repo.git"));
  rope::BinderP binder = rope::ConstructBinderAndSetBackends(reader, qelcore::filesupport::Access::kReadOnly);
  for (auto _ : state) {
    BlobPtr blob = GetBlob(reader, id);
    benchmark::DoNotOptimize(blob->Buffer());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_RopeGetBlobFromFile_Baseline(benchmark::State& state) {
  const std::string bytes = Payload(static_cast<std::size_t>(state.range(0)));
  const std::string path = gFolder + "/baseline-read.bin";
  std::string stored = bytes;
  if (bytes.size() > 512) {
    stored.resize(ZSTD_compressBound(bytes.size()));
    stored.resize(ZSTD_compress(stored.data(), stored.size(), bytes.data(), bytes.size(), 3));
  }
  std::FILE* file = std::fopen(path.c_str(), "wb");
  std::fwrite(stored.data(), 1, stored.size(), file);
  std::fclose(file);
  const int fd = ::open(path.c_str(), O_RDONLY);
  std::vector<char> in(stored.size()), out(bytes.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(::pread(fd, in.data(), in.size(), 0));
    if (bytes.size() > 512) benchmark::DoNotOptimize(ZSTD_decompress(out.data(), out.size(), in.data(), in.size()));
    else std::memcpy(out.data(), in.data(), in.size());
    // libgit2 checks the id of every object it reads; so does the row above.
    git_oid id;
    git_odb_hash(&id, out.data(), out.size(), GIT_OBJECT_BLOB);
    benchmark::DoNotOptimize(id);
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// A rope repository of inCount small blobs, made once.
std::string ScanFixture(int inCount) {
  const std::string dir = gFolder + "/scan.git";
  if (boost::filesystem::exists(dir)) return dir;
  rope::BinderP binder;
  RepoPtr repo;
  rope::OpenRepository(DirOf(dir), qelcore::filesupport::File(), binder, repo);
  Payloads texts(100);
  for (int i = 0; i < inCount; ++i) {
    const std::string& bytes = texts.Next(static_cast<std::uint64_t>(i));
    WriteBlob(repo, bytes.data(), bytes.size());
  }
  return dir;
}

constexpr int kScanObjects = 20000;

void BM_RopeOpen(benchmark::State& state) {
  const std::string dir = ScanFixture(kScanObjects);
  for (auto _ : state) {
    RepoPtr repo = OpenRepository(DirOf(dir));
    rope::BinderP binder = rope::ConstructBinderAndSetBackends(repo, qelcore::filesupport::Access::kReadOnly);
    benchmark::DoNotOptimize(binder->mNextBlockOffset);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kScanObjects);
}

void BM_RopeOpen_Baseline(benchmark::State& state) {
  const std::string path = ScanFixture(kScanObjects) + "/projectdata.rope";
  std::vector<char> buffer(131072);
  for (auto _ : state) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    std::size_t total = 0;
    for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), file)) > 0;) total += n;
    std::fclose(file);
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kScanObjects);
}

#define SIZES Arg(100)->Arg(4096)->Arg(1 << 20)
BENCHMARK(BM_RopeWriteBlob)->SIZES;
BENCHMARK(BM_RopeWriteBlob_Baseline)->SIZES;
BENCHMARK(BM_RopeGetBlobFromCache)->SIZES;
BENCHMARK(BM_RopeGetBlobFromFile)->SIZES;
BENCHMARK(BM_RopeGetBlobFromFile_Baseline)->SIZES;
BENCHMARK(BM_RopeOpen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RopeOpen_Baseline)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  gFolder = MakeTemporaryFolder("qelbench-XXXXXX");
  if (gFolder.empty()) return 2;
  AddPayloadContext();

  Startup();
  rope::OpenRepository(DirOf(gFolder + "/repo.git"), qelcore::filesupport::File(), gBinder, gRepo);
  if (!gRepo) return 4;

  benchmark::RunSpecifiedBenchmarks();

  gBinder.reset();
  gRepo.reset();
  Shutdown();
  RemoveFolder(gFolder);
  return 0;
}
