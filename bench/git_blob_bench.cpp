// WriteBlob and GetBlob against the same work done with plain libgit2 calls,
// on a bare repository of loose object files, at 100 B, 4 KiB and 1 MiB.
//
// Every write stores bytes new to the repository (a counter in the first
// bytes), so each iteration really writes a loose file instead of stopping at
// libgit2's "already there" check. Reads look up one stored blob by its id text.
#include <qelstorage/Git.h>

#include "bench/BenchSupport.h"

#include <benchmark/benchmark.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace qelstorage::git;
using namespace qelbench;

std::string gRepoPath;
RepoPtr gRepo;

std::uint64_t gCounter = 0;

void BM_WriteBlob(benchmark::State& state) {
  Payloads texts(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    const std::string& bytes = texts.Next(++gCounter);
    git_oid id = WriteBlob(gRepo, bytes.data(), bytes.size());
    benchmark::DoNotOptimize(id);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_WriteBlob_Baseline(benchmark::State& state) {
  Payloads texts(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    const std::string& bytes = texts.Next(++gCounter);
    git_odb* odb = nullptr;
    git_odb_stream* stream = nullptr;
    git_oid id;
    git_repository_odb(&odb, gRepo->mGitObj);
    git_odb_open_wstream(&stream, odb, bytes.size(), GIT_OBJECT_BLOB);
    git_odb_stream_write(stream, bytes.data(), bytes.size());
    git_odb_stream_finalize_write(&id, stream);
    git_odb_stream_free(stream);
    git_odb_free(odb);
    benchmark::DoNotOptimize(id);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The unstamped payload of inSize bytes, stored in gRepo.
ODBHash StoredBlob(std::size_t inSize) { return qelbench::StoredBlob(gRepo, Payload(inSize)); }

void BM_GetBlob(benchmark::State& state) {
  const ODBHash id = StoredBlob(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    BlobPtr blob = GetBlob(gRepo, id);
    benchmark::DoNotOptimize(blob->Buffer());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_GetBlob_Baseline(benchmark::State& state) {
  const ODBHash text = StoredBlob(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    git_oid id;
    git_blob* blob = nullptr;
    git_oid_fromstr(&id, text.c_str());
    git_blob_lookup(&blob, gRepo->mGitObj, &id);
    benchmark::DoNotOptimize(git_blob_rawcontent(blob));
    git_blob_free(blob);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

#define SIZES Arg(100)->Arg(4096)->Arg(1 << 20)
BENCHMARK(BM_WriteBlob)->SIZES;
BENCHMARK(BM_WriteBlob_Baseline)->SIZES;
BENCHMARK(BM_GetBlob)->SIZES;
BENCHMARK(BM_GetBlob_Baseline)->SIZES;

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const std::string folder = MakeTemporaryFolder("qelbench-XXXXXX");
  if (folder.empty()) return 2;
  gRepoPath = folder + "/repo.git";

  Startup();
  git_repository* raw = nullptr;
  if (git_repository_init(&raw, gRepoPath.c_str(), 1) != 0) return 3;
  git_repository_free(raw);
  gRepo = OpenRepository(DirOf(gRepoPath));
  if (!gRepo) return 4;

  benchmark::RunSpecifiedBenchmarks();

  gRepo.reset();
  Shutdown();
  RemoveFolder(folder);
  return 0;
}
