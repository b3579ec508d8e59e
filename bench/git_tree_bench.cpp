// Writing a nested tree of fan-out 8 and depth 4 (4680 directories, one file
// each): FinalizeTreeBuilderNode, one task per directory on the CPU-bound
// executor, against a serial bottom-up loop of plain git_treebuilder calls on
// the same content. Argument 0 writes a bare repository's loose objects (file
// system bound); argument 1 an object database held in memory, where building
// and hashing the trees is the work.
//
// Every iteration gets fresh file contents, so every tree is really written
// (not merely found). Blobs and the builders' file entries are prepared with
// the timer paused; what is timed is merging the subtrees and writing the trees.
#include <qelstorage/Git.h>

#include "tests/git/MemoryOdb.h"

#include <benchmark/benchmark.h>

#include <boost/filesystem.hpp>

#include <string>
#include <vector>

using namespace qelstorage::git;

namespace {

constexpr int kFanOut = 8;
constexpr int kDepth = 4;

// Directories in post-order (children before parents), the root last.
struct Dir {
  std::string path;          // "d0/d3/", "" for the root
  std::string name;          // entry name in the parent
  int parent;                // index, -1 for the root
  std::vector<int> children;
};

std::vector<Dir> PostOrder() {
  std::vector<Dir> dirs;
  auto add = [&](auto& self, const std::string& path, const std::string& name, int depth) -> int {
    Dir dir{path, name, -1, {}};
    std::vector<int> children;
    if (depth < kDepth)
      for (int i = 0; i < kFanOut; ++i) {
        const std::string child = "d" + std::to_string(i);
        children.push_back(self(self, path + child + "/", child, depth + 1));
      }
    dir.children = children;
    dirs.push_back(dir);
    const int index = static_cast<int>(dirs.size()) - 1;
    for (int c : children) dirs[c].parent = index;
    return index;
  };
  add(add, "", "", 0);
  return dirs;
}

class Repository {
 public:
  explicit Repository(bool inInMemory) {
    Startup();
    mPath = (boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("qel-tree-bench-%%%%%%%%"))
                .string();
    if (inInMemory) {
      mRepo = treetest::MakeMemoryRepository(mPath, mStore);
    } else {
      git_repository* repo = nullptr;
      git_repository_init(&repo, mPath.c_str(), 1);
      mRepo = std::make_shared<Wrap<git_repository>>(repo);
    }
  }
  ~Repository() {
    mRepo.reset();
    Shutdown();
    boost::system::error_code ec;
    boost::filesystem::remove_all(mPath, ec);
  }
  const RepoPtr& Repo() const { return mRepo; }

  // One fresh blob per directory.
  std::vector<git_oid> WriteFiles(const std::vector<Dir>& inDirs) {
    ++mRound;
    std::vector<git_oid> ids;
    ids.reserve(inDirs.size());
    for (const Dir& dir : inDirs) {
      const std::string bytes = dir.path + "#" + std::to_string(mRound);
      ids.push_back(WriteBlob(mRepo, bytes.data(), bytes.size()));
    }
    return ids;
  }

 private:
  std::string mPath;
  treetest::MemoryOdb mStore;  // outlives the repository, whose backend refers to it
  RepoPtr mRepo;
  int mRound = 0;
};

void BM_FinalizeTreeBuilderNode(benchmark::State& state) {
  Repository repository(state.range(0) != 0);
  const RepoPtr& repo = repository.Repo();
  const std::vector<Dir> dirs = PostOrder();
  for (auto _ : state) {
    state.PauseTiming();
    const std::vector<git_oid> files = repository.WriteFiles(dirs);
    TreeBuilderNodePtr root = ConstructRootTreeBuilderNode(repo, TreePtr());
    for (std::size_t i = 0; i < dirs.size(); ++i) {
      ODBName leaf;
      TreeBuilderNodePtr node =
          ConstructSubTreeBuilderNodeForPath(repo, root, ODBName::Create(dirs[i].path + "f"), leaf);
      TreeBuilderInsertBinary(node->mTreeBuilder, leaf, files[i]);
    }
    state.ResumeTiming();

    git_oid id = FinalizeTreeBuilderNode(repo, root);
    benchmark::DoNotOptimize(id);

    state.PauseTiming();
    root.reset();
    state.ResumeTiming();
  }
  state.counters["directories"] = static_cast<double>(dirs.size());
}

void BM_SerialTreeBuilderLoop(benchmark::State& state) {
  Repository repository(state.range(0) != 0);
  git_repository* repo = repository.Repo()->mGitObj;
  const std::vector<Dir> dirs = PostOrder();
  for (auto _ : state) {
    state.PauseTiming();
    const std::vector<git_oid> files = repository.WriteFiles(dirs);
    std::vector<git_treebuilder*> builders(dirs.size(), nullptr);
    for (std::size_t i = 0; i < dirs.size(); ++i) {
      git_treebuilder_new(&builders[i], repo, nullptr);
      git_treebuilder_insert(nullptr, builders[i], "f", &files[i], GIT_FILEMODE_BLOB);
    }
    std::vector<git_oid> trees(dirs.size());
    state.ResumeTiming();

    for (std::size_t i = 0; i < dirs.size(); ++i) {
      for (int c : dirs[i].children)
        git_treebuilder_insert(nullptr, builders[i], dirs[c].name.c_str(), &trees[c], GIT_FILEMODE_TREE);
      git_treebuilder_write(&trees[i], builders[i]);
    }
    benchmark::DoNotOptimize(trees.back());

    state.PauseTiming();
    for (git_treebuilder* builder : builders) git_treebuilder_free(builder);
    state.ResumeTiming();
  }
  state.counters["directories"] = static_cast<double>(dirs.size());
}

BENCHMARK(BM_FinalizeTreeBuilderNode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_SerialTreeBuilderLoop)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
