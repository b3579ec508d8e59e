// What libgit2 alone allows of parallel writes into one repository: no code
// of this library runs here. Each thread writes trees of 1000 entries (every
// write a new tree) or small blobs, through one repository, over the sharded
// in-memory store (which never serialises threads itself) and over loose
// objects. items_per_second against the thread count is libgit2's ceiling for
// parallel tree finalisation: libgit2 takes one lock per object database for
// every existence check, refresh and write, and a loose write also compresses
// and renames a file.
#include "bench/ShardedMemoryOdb.h"

#include <benchmark/benchmark.h>

#include <boost/filesystem.hpp>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Repository {
  explicit Repository(bool inLoose) {
    path = (boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("qel-scaling-%%%%%%%%")).string();
    if (inLoose)
      git_repository_init(&repo, path.c_str(), 1);
    else
      repo = store.MakeRepository(path);
    if (!repo) std::abort();
  }
  ~Repository() {
    git_repository_free(repo);
    boost::system::error_code ec;
    boost::filesystem::remove_all(path, ec);
  }
  std::string path;
  bench::ShardedMemoryOdb store;
  git_repository* repo = nullptr;
};

Repository* gRepositories[2] = {nullptr, nullptr};
std::atomic<std::uint64_t> gCounter{0};

void BM_TreeWrite(benchmark::State& state) {
  git_repository* repo = gRepositories[state.range(0)]->repo;
  const char bytes[] = "one file\n";
  git_oid blob;
  git_blob_create_from_buffer(&blob, repo, bytes, sizeof(bytes) - 1);
  git_treebuilder* builder = nullptr;
  git_treebuilder_new(&builder, repo, nullptr);
  for (int f = 0; f < 999; ++f)
    git_treebuilder_insert(nullptr, builder, ("f" + std::to_string(f)).c_str(), &blob, GIT_FILEMODE_BLOB);
  for (auto _ : state) {
    // One entry renamed per round: a new tree, the same amount of work.
    const std::string name = "n" + std::to_string(gCounter.fetch_add(1));
    git_treebuilder_insert(nullptr, builder, name.c_str(), &blob, GIT_FILEMODE_BLOB);
    git_oid id;
    if (git_treebuilder_write(&id, builder) != 0) state.SkipWithError("tree write failed");
    git_treebuilder_remove(builder, name.c_str());
  }
  git_treebuilder_free(builder);
  state.SetItemsProcessed(state.iterations());
}

void BM_BlobWrite(benchmark::State& state) {
  git_repository* repo = gRepositories[state.range(0)]->repo;
  std::string bytes(1000, 'b');
  for (auto _ : state) {
    const std::string stamp = std::to_string(gCounter.fetch_add(1));
    bytes.replace(0, stamp.size(), stamp);
    git_oid id;
    if (git_blob_create_from_buffer(&id, repo, bytes.data(), bytes.size()) != 0) state.SkipWithError("blob write failed");
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_TreeWrite)->ArgName("loose")->Arg(0)->Arg(1)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_BlobWrite)->ArgName("loose")->Arg(0)->Arg(1)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  git_libgit2_init();
  gRepositories[0] = new Repository(false);
  gRepositories[1] = new Repository(true);
  benchmark::RunSpecifiedBenchmarks();
  delete gRepositories[0];
  delete gRepositories[1];
  benchmark::Shutdown();
  git_libgit2_shutdown();
  return 0;
}
