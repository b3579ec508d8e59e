// Writing a nested tree: FinalizeTreeBuilderNode against a serial bottom-up
// loop of plain git_treebuilder calls on the same content.
//
// Shapes: "wide", a root of ten files and 100 folders of 1,000 files;
// "small_folders", 100 folders of 100 folders of 10 files (10,000 small
// folders); "flat_small", a root of ten files and 10,000 folders of 10 files
// (the one large folder is the root, written after all the small ones);
// "small_under_large", 100 folders of 200 folders of 10 files (20,000 small
// folders under 100 large ones); "deep", fan-out 4 to depth 7 with 5 files
// in every folder (21,845 folders); "one_folder", a root of ten files and one
// folder of 1,000; "fan8", fan-out 8 to depth 4 with one file in each of its
// 4,681 folders. Stores: "memory", an object database in memory with one
// lock per shard (building and hashing the trees is the work); "loose", a
// bare repository's loose objects (file-system bound); "rope", the rope
// store, opened through its entry point as a host opens it (every object
// appended to one file). The serial loop runs over a repository of the same
// store, opened the same way.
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
// its serial loop. Targets (checked by scripts/bench): the library never
// slower than the serial loop on wide, small_folders, flat_small,
// small_under_large and deep (ratio <= 1.05), and wide at least 2.5x faster
// than it from 8 cores on.
#include <qelstorage/Git.h>
#include <qelstorage/RopeBackends.h>

#include "bench/BenchSupport.h"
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
#include <functional>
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
  // A root of ten files and inFolders folders of inFiles files.
  static Shape Wide(int inFolders, int inFiles) {
    Shape shape;
    std::vector<int> folders;
    for (int i = 0; i < inFolders; ++i) {
      shape.mDirs.push_back(Dir{"w" + std::to_string(i) + "/", "w" + std::to_string(i), inFiles, {}});
      folders.push_back(static_cast<int>(shape.mDirs.size()) - 1);
    }
    shape.mDirs.push_back(Dir{"", "", 10, folders});
    return shape;
  }
  // Fan-out inFanOut to inDepth levels, inFiles files in every folder.
  static Shape Fan(int inFanOut, int inDepth, int inFiles) {
    Shape shape;
    shape.Add("", "", {}, inFanOut, inDepth, inFiles, inFiles);
    return shape;
  }
  // inOuter folders of inInner folders of inFiles files; the folders above
  // the leaves hold no files.
  static Shape Grid(int inOuter, int inInner, int inFiles) {
    Shape shape;
    shape.Add("", "", {inOuter, inInner}, 0, 2, 0, inFiles);
    return shape;
  }
  const std::vector<Dir>& Dirs() const { return mDirs; }
  long Entries() const {
    long entries = 0;
    for (const Dir& dir : mDirs) entries += dir.files + static_cast<long>(dir.children.size());
    return entries;
  }

 private:
  // inFanOuts gives the fan-out of each level (inFanOut where it has none);
  // folders above the last level hold inFiles files, those of the last inLeafFiles.
  int Add(const std::string& inPath, const std::string& inName, const std::vector<int>& inFanOuts, int inFanOut,
          int inDepth, int inFiles, int inLeafFiles) {
    Dir dir{inPath, inName, inDepth > 0 ? inFiles : inLeafFiles, {}};
    const std::size_t level = mLevel++;
    const int fanOut = level < inFanOuts.size() ? inFanOuts[level] : inFanOut;
    if (inDepth > 0)
      for (int i = 0; i < fanOut; ++i) {
        const std::string child = "d" + std::to_string(i);
        dir.children.push_back(Add(inPath + child + "/", child, inFanOuts, inFanOut, inDepth - 1, inFiles, inLeafFiles));
      }
    --mLevel;
    mDirs.push_back(dir);
    return static_cast<int>(mDirs.size()) - 1;
  }
  std::vector<Dir> mDirs;
  std::size_t mLevel = 0;
};

struct NamedShape {
  const char* name;
  Shape (*make)();
  bool target;  // a shape the targets name
};

const NamedShape kShapes[] = {
    {"wide", [] { return Shape::Wide(100, 1000); }, true},
    {"small_folders", [] { return Shape::Grid(100, 100, 10); }, true},
    {"flat_small", [] { return Shape::Wide(10000, 10); }, true},
    {"small_under_large", [] { return Shape::Grid(100, 200, 10); }, true},
    {"deep", [] { return Shape::Fan(4, 7, 5); }, true},
    {"one_folder", [] { return Shape::Wide(1, 1000); }, false},
    {"fan8", [] { return Shape::Fan(8, 4, 1); }, false},
};
const char* const kStoreNames[] = {"memory", "loose", "rope"};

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

void FinalizeTree(benchmark::State& state, const NamedShape& inShape, Store inStore) {
  const Shape shape = inShape.make();
  Repository repository(inStore);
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

// The serial loop's timed work. Out of line, so that callgrind
// (--toggle-collect=*WriteTreesSerially*, beside
// --toggle-collect=*FinalizeTreeBuilderNode*) counts the two arms' timed
// work alone: instruction and cache-miss counts that a busy machine does not
// blur.
[[gnu::noinline]] void WriteTreesSerially(const std::vector<Dir>& inDirs, std::vector<git_treebuilder*>& ioBuilders,
                                          std::vector<git_oid>& outTrees) {
  for (std::size_t i = 0; i < inDirs.size(); ++i) {
    for (int c : inDirs[i].children) {
      git_treebuilder_insert(nullptr, ioBuilders[i], inDirs[c].name.c_str(), &outTrees[c], GIT_FILEMODE_TREE);
      // A merged folder is done with, as the library's node is.
      git_treebuilder_free(ioBuilders[c]);
      ioBuilders[c] = nullptr;
    }
    git_treebuilder_write(&outTrees[i], ioBuilders[i]);
  }
}

void FinalizeTreeSerially(benchmark::State& state, const NamedShape& inShape, Store inStore) {
  const Shape shape = inShape.make();
  Repository repository(inStore);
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

    WriteTreesSerially(dirs, builders, trees);
    benchmark::DoNotOptimize(trees.back());

    state.PauseTiming();
    if (git_oid_is_zero(&trees.back())) state.SkipWithError("tree write failed");
    git_treebuilder_free(builders.back());
    state.ResumeTiming();
  }
  Finish(state, shape);
}

// Quick runs keep the shapes the targets name.
void RegisterRows(bool inQuick) {
  for (const NamedShape& shape : kShapes) {
    if (inQuick && !shape.target) continue;
    for (Store store : {kMemory, kLoose, kRope}) {
      const std::string rest = std::string("/") + shape.name + "/" + kStoreNames[store];
      for (const bool serial : {false, true})
        benchmark::RegisterBenchmark(((serial ? "BM_FinalizeTree_Baseline" : "BM_FinalizeTree") + rest).c_str(),
                                     serial ? FinalizeTreeSerially : FinalizeTree, std::cref(shape), store)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            // Each iteration's untimed setup (every builder filled anew) costs
            // more than the finalisation it prepares: fewer, longer rows do
            // not make the medians steadier, interleaved repetitions do.
            ->MinTime(inQuick ? 0.05 : 0.1);
    }
  }
}

void StateTargets(int inCores) {
  const std::string cores = " on " + std::to_string(inCores) + " cores";
  for (const NamedShape& shape : kShapes) {
    if (!shape.target) continue;
    for (const char* store : kStoreNames) {
      const std::string rest = std::string("/") + shape.name + "/" + store;
      const std::string what = std::string("tree ") + shape.name + " " + store;
      qelbench::StateTarget(what + cores + ", library / serial loop", "BM_FinalizeTree" + rest,
                            "BM_FinalizeTree_Baseline" + rest, "<=", 1.05);
      if (inCores >= 8 && std::string(shape.name) == "wide")
        qelbench::StateTarget(what + cores + ", 2.5x faster than the serial loop", "BM_FinalizeTree" + rest,
                              "BM_FinalizeTree_Baseline" + rest, "<=", 0.4);
    }
  }
}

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
  benchmark::AddCustomContext("cores", std::to_string(cores));
  StateTargets(cores);
  RegisterRows(qelbench::Quick());
  Startup();
  SpeedUpReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSpeedUps(cores);
  benchmark::Shutdown();
  Shutdown();
  return 0;
}
