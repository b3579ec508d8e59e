// Writing a nested tree: FinalizeTreeBuilderNode against a serial bottom-up
// loop of plain git_treebuilder calls on the same content.
//
// Shapes: "wide" (deep:0), a root of ten files and one folder of 1000 files
// per 1000 entries (1, 10, 100 folders); "deep" (deep:1), a tree of fan-out
// 4, as deep as the entry count allows, with a few files in every folder;
// deep:2, fan-out 8 to depth 4 (4681 folders) with one file in each. Stores
// (store:N): 0, an object database in memory with one lock per shard (building
// and hashing the trees is the work); 1, a bare repository's loose objects
// (file-system bound); 2, the rope store, opened through its entry point as a
// host opens it (every object appended to one file). The serial loop runs over
// a repository of the same store, opened the same way.
//
// Both arms time the same region and the same work: merging the subtrees,
// writing the trees, and releasing every merged folder's builder (the library
// drops the nodes it merged; the root stays with the caller in both). The blob
// and the builders' file entries are prepared with the timer paused.
// Each round renames the files, so every tree is new and really written.
//
// --cores=N (before the benchmark flags) limits the process to N of the CPUs
// it may run on before the core layer's CPU pool exists, so that pool sizes
// itself to N. At the end the program prints the speed-up of every row over
// its serial loop.
#include <qelstorage/Git.h>
#include <qelstorage/RopeBackends.h>

#include "bench/ShardedMemoryOdb.h"

#include <benchmark/benchmark.h>

#include <boost/filesystem.hpp>

#include <qelcore/Files.h>
#include <qelcore/Strings.h>

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <string>
#include <vector>

using namespace qelstorage::git;

namespace {

enum Store { kMemory, kLoose, kRope };

struct Dir {
  std::string path;  // "d0/d3/", "" for the root
  std::string name;  // entry name in the parent
  int files = 0;
  std::vector<int> children;
};

// Directories in post-order (children before parents), the root last.
class Shape {
 public:
  static Shape Wide(int inEntries) {
    Shape shape;
    std::vector<int> folders;
    for (int i = 0; i < std::max(1, inEntries / 1000); ++i) {
      Dir folder{"w" + std::to_string(i) + "/", "w" + std::to_string(i), 1000, {}};
      shape.mDirs.push_back(folder);
      folders.push_back(static_cast<int>(shape.mDirs.size()) - 1);
    }
    shape.mDirs.push_back(Dir{"", "", 10, folders});
    return shape;
  }
  // Fan-out inFanOut to inDepth levels, inFiles files in every folder.
  static Shape Fan(int inFanOut, int inDepth, int inFiles) {
    Shape shape;
    shape.Add("", "", inDepth, inFiles, inFanOut);
    return shape;
  }
  static Shape Deep(int inEntries) {
    int depth = 0;
    long dirs = 1;
    while ((dirs * 4 + 1) * 3 <= inEntries) {
      dirs = dirs * 4 + 1;
      ++depth;
    }
    const int files = static_cast<int>(std::max<long>(1, (inEntries - (dirs - 1) + dirs - 1) / dirs));
    Shape shape;
    shape.Add("", "", depth, files);
    return shape;
  }
  const std::vector<Dir>& Dirs() const { return mDirs; }
  long Entries() const {
    long entries = 0;
    for (const Dir& dir : mDirs) entries += dir.files + static_cast<long>(dir.children.size());
    return entries;
  }

 private:
  int Add(const std::string& inPath, const std::string& inName, int inDepth, int inFiles, int inFanOut = 4) {
    Dir dir{inPath, inName, inFiles, {}};
    if (inDepth > 0)
      for (int i = 0; i < inFanOut; ++i) {
        const std::string child = "d" + std::to_string(i);
        dir.children.push_back(Add(inPath + child + "/", child, inDepth - 1, inFiles, inFanOut));
      }
    mDirs.push_back(dir);
    return static_cast<int>(mDirs.size()) - 1;
  }
  std::vector<Dir> mDirs;
};

Shape MakeShape(const benchmark::State& state) {
  const int entries = static_cast<int>(state.range(1));
  if (state.range(0) == 2) return Shape::Fan(8, 4, 1);
  return state.range(0) ? Shape::Deep(entries) : Shape::Wide(entries);
}

class Repository {
 public:
  explicit Repository(Store inStore) {
    mPath = (boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("qel-tree-bench-%%%%%%%%"))
                .string();
    if (inStore == kRope) {
      try {
        RopeBackends::OpenRepository(qelcore::filesupport::Dir(qelcore::string::UTF8to16(mPath)),
                                     qelcore::filesupport::File(), mBinder, mRepo);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "rope store: %s\n", e.what());
      }
      if (!mRepo || !mBinder) std::abort();
    } else {
      git_repository* repo = nullptr;
      if (inStore == kLoose)
        git_repository_init(&repo, mPath.c_str(), 1);
      else
        repo = mStore.MakeRepository(mPath);
      if (!repo) std::abort();
      mRepo = std::make_shared<Wrap<git_repository>>(repo);
    }
    const char bytes[] = "the one file of every folder\n";
    mBlob = WriteBlob(mRepo, bytes, sizeof(bytes) - 1);
  }
  ~Repository() {
    mBinder.reset();
    mRepo.reset();
    boost::system::error_code ec;
    boost::filesystem::remove_all(mPath, ec);
  }
  const RepoPtr& Repo() const { return mRepo; }
  const git_oid& Blob() const { return mBlob; }
  // File names of this round: new names make new trees.
  std::string FileName(int inFile) const { return "f" + std::to_string(inFile) + "-" + std::to_string(mRound); }
  void NextRound() { ++mRound; }

 private:
  std::string mPath;
  bench::ShardedMemoryOdb mStore;  // outlives the repository, whose backend refers to it
  RepoPtr mRepo;
  RopeBackends::BinderP mBinder;  // keeps the rope file open beside mRepo
  git_oid mBlob;
  int mRound = 0;
};

void Finish(benchmark::State& state, const Shape& inShape) {
  state.counters["entries"] = static_cast<double>(inShape.Entries());
  state.counters["folders"] = static_cast<double>(inShape.Dirs().size());
}

void BM_FinalizeTree(benchmark::State& state) {
  const Shape shape = MakeShape(state);
  Repository repository(static_cast<Store>(state.range(2)));
  const RepoPtr& repo = repository.Repo();
  for (auto _ : state) {
    state.PauseTiming();
    repository.NextRound();
    TreeBuilderNodePtr root = ConstructRootTreeBuilderNode(repo, TreePtr());
    for (const Dir& dir : shape.Dirs()) {
      ODBName leaf;
      TreeBuilderNodePtr node =
          ConstructSubTreeBuilderNodeForPath(repo, root, ODBName::Create(dir.path + repository.FileName(0)), leaf);
      TreeBuilderInsertBinary(node->mTreeBuilder, leaf, repository.Blob());
      for (int f = 1; f < dir.files; ++f)
        TreeBuilderInsertBinary(node->mTreeBuilder, ODBName::Create(repository.FileName(f)), repository.Blob());
    }
    state.ResumeTiming();

    git_oid id = FinalizeTreeBuilderNode(repo, root);
    benchmark::DoNotOptimize(id);

    state.PauseTiming();
    if (git_oid_is_zero(&id)) state.SkipWithError("finalisation failed");
    root.reset();
    state.ResumeTiming();
  }
  Finish(state, shape);
}

void BM_FinalizeTree_Baseline(benchmark::State& state) {
  const Shape shape = MakeShape(state);
  Repository repository(static_cast<Store>(state.range(2)));
  git_repository* repo = repository.Repo()->mGitObj;
  const std::vector<Dir>& dirs = shape.Dirs();
  for (auto _ : state) {
    state.PauseTiming();
    repository.NextRound();
    std::vector<git_treebuilder*> builders(dirs.size(), nullptr);
    for (std::size_t i = 0; i < dirs.size(); ++i) {
      git_treebuilder_new(&builders[i], repo, nullptr);
      for (int f = 0; f < dirs[i].files; ++f)
        git_treebuilder_insert(nullptr, builders[i], repository.FileName(f).c_str(), &repository.Blob(),
                               GIT_FILEMODE_BLOB);
    }
    std::vector<git_oid> trees(dirs.size());
    state.ResumeTiming();

    for (std::size_t i = 0; i < dirs.size(); ++i) {
      for (int c : dirs[i].children) {
        git_treebuilder_insert(nullptr, builders[i], dirs[c].name.c_str(), &trees[c], GIT_FILEMODE_TREE);
        // A merged folder is done with, as the library's node is.
        git_treebuilder_free(builders[c]);
        builders[c] = nullptr;
      }
      git_treebuilder_write(&trees[i], builders[i]);
    }
    benchmark::DoNotOptimize(trees.back());

    state.PauseTiming();
    if (git_oid_is_zero(&trees.back())) state.SkipWithError("tree write failed");
    git_treebuilder_free(builders.back());
    state.ResumeTiming();
  }
  Finish(state, shape);
}

void Shapes(benchmark::internal::Benchmark* inBenchmark) {
  inBenchmark->ArgNames({"deep", "entries", "store"});
  for (int store : {kMemory, kLoose, kRope}) {
    for (int deep : {0, 1})
      for (int entries : {1000, 10000, 100000}) inBenchmark->Args({deep, entries, store});
    inBenchmark->Args({2, 4681, store});  // fan-out 8, depth 4: 4681 folders of one file
  }
}

BENCHMARK(BM_FinalizeTree)->Apply(Shapes)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.2);
BENCHMARK(BM_FinalizeTree_Baseline)->Apply(Shapes)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.2);

// Keeps the console output and remembers each row's median (or its only run)
// for the speed-up table at the end.
class SpeedUpReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& inRuns) override {
    ConsoleReporter::ReportRuns(inRuns);
    for (const Run& run : inRuns) {
      if (run.error_occurred) continue;
      const std::string name = run.run_name.str();
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "median") mTimes[name] = run.GetAdjustedRealTime();
      } else if (!mTimes.count(name) || run.repetitions <= 1) {
        mTimes[name] = run.GetAdjustedRealTime();
      }
    }
  }
  void PrintSpeedUps(int inCores) const {
    std::printf("\nspeed-up over the serial loop on %d cores (serial time / parallel time):\n", inCores);
    for (const auto& [name, time] : mTimes) {
      const std::string prefix = "BM_FinalizeTree/";
      if (name.compare(0, prefix.size(), prefix) != 0) continue;
      const auto baseline = mTimes.find("BM_FinalizeTree_Baseline/" + name.substr(prefix.size()));
      if (baseline == mTimes.end() || time <= 0) continue;
      std::printf("  %-45s %6.2f\n", name.substr(prefix.size()).c_str(), baseline->second / time);
    }
  }

 private:
  std::map<std::string, double> mTimes;
};

// Keeps the first inCores of the CPUs this process may use; 0 keeps all.
int LimitCores(int inCores) {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return 0;
  const int available = CPU_COUNT(&allowed);
  if (inCores <= 0 || inCores >= available) return available;
  cpu_set_t kept;
  CPU_ZERO(&kept);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < inCores; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &kept);
      ++taken;
    }
  if (sched_setaffinity(0, sizeof(kept), &kept) != 0) return available;
  return inCores;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  int cores = 0;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--cores=", 8) == 0)
      cores = std::atoi(argv[i] + 8);
    else
      args.push_back(argv[i]);
  }
  cores = LimitCores(cores);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  std::printf("cores: %d\n", cores);
  Startup();
  SpeedUpReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSpeedUps(cores);
  benchmark::Shutdown();
  Shutdown();
  return 0;
}
