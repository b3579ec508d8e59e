// The rope store beside libgit2's own stores and the SQLite object store, on
// the same objects, all through libgit2's object database (git_odb_write,
// git_odb_read), libgit2's object cache off so every read reaches a store.
// Text payloads are a project's text (zstd 2-3x, every object different);
// random ones do not compress.
//  - BM_Write/<store>/<size>/<text|random>: one new object per iteration, 64 B
//    to 16 MiB. Stores: rope, mempack (libgit2's in-memory store, what a host
//    would otherwise pick for speed), loose, sqlite. heap_per_object: heap
//    growth over the row per object written (the object-data cache included).
//  - BM_ReadWarm/<store>/<size>/text: the same objects read again on the open
//    repository; BM_ReadCold/...: the repository opened anew (outside the
//    timing) before each pass, so nothing of the store's state is warm but
//    the page cache. Stores: rope (read-only second opener), loose, pack (one
//    packfile of the same objects made by libgit2's pack builder), sqlite.
//  - BM_Open/<objects>: opening a rope file of 10k, 100k or 1M small objects
//    (the scan) in a fresh process; MB_per_s of file scanned, ns_per_object,
//    and the index memory per object (heap growth of the opening / objects);
//    BM_Open_Baseline reads the same file front to back in 128 KiB pieces.
//  - BM_Workload/<store>: the host workload (bench/HostWorkload.h) through the
//    library on rope, sqlite and loose; BM_Workload_Baseline/loose: the same
//    with libgit2 alone on loose objects, the host's other choice.
//  - BM_RefUpdate/<store>: one forced branch update per iteration (rope, loose).
//  - BM_KillAndReopen: a child writer killed with SIGKILL at a random moment,
//    then the file reopened read-write; counts acknowledged objects lost and
//    files that would not open (both must stay 0), and repairs.
// Targets: stated in main, checked by scripts/bench.
#include <qelstorage/Git.h>
#include <qelstorage/RopeBackends.h>
#include <qelstorage/SQLite3OdbBackend.h>

#include "bench/BenchSupport.h"
#include "bench/HostWorkload.h"

#include <benchmark/benchmark.h>

#include <boost/filesystem.hpp>

#include <git2.h>
#include <git2/sys/mempack.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace qelstorage::git;
namespace rope = qelstorage::git::RopeBackends;
namespace fs = boost::filesystem;
using namespace qelbench;

std::string gFolder;
std::uint64_t gCounter = 0;
int gRepoSerial = 0;

std::string RandomBytes(std::size_t inSize, unsigned inSeed = 7) {
  std::string bytes(inSize, '\0');
  std::mt19937_64 random(inSeed);
  for (std::size_t k = 0; k + 8 <= inSize; k += 8) {
    const std::uint64_t v = random();
    std::memcpy(bytes.data() + k, &v, 8);
  }
  return bytes;
}

// Bytes malloc has handed out and not had back, large blocks that it maps
// on their own included.
long HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<long>(info.uordblks + info.hblkhd);
}

enum Store { kRope, kMempack, kLoose, kPack, kSQLite };
const char* kStoreNames[] = {"rope", "mempack", "loose", "pack", "sqlite"};

// One open repository of a store; the binder keeps a rope file open.
struct Open {
  RepoPtr repo;
  rope::BinderP binder;
  git_odb* odb = nullptr;
  ~Open() { git_odb_free(odb); }
};

std::unique_ptr<Open> Fresh(Store inStore, const std::string& inPath) {
  auto open = std::make_unique<Open>();
  switch (inStore) {
    case kRope:
      rope::OpenRepository(DirOf(inPath), qelcore::filesupport::File(), open->binder, open->repo);
      break;
    case kMempack: {
      git_odb* odb = nullptr;
      git_odb_backend* mempack = nullptr;
      git_repository* repo = nullptr;
      git_odb_new(&odb);
      git_mempack_new(&mempack);
      git_odb_add_backend(odb, mempack, 1000);
      git_repository_wrap_odb(&repo, odb);
      git_odb_free(odb);
      open->repo = std::make_shared<Wrap<git_repository>>(repo);
      break;
    }
    case kLoose:
    case kPack: {
      git_repository* repo = nullptr;
      git_repository_init(&repo, inPath.c_str(), 1);
      open->repo = std::make_shared<Wrap<git_repository>>(repo);
      break;
    }
    case kSQLite: {
      git_repository* repo = nullptr;
      git_repository_init(&repo, inPath.c_str(), 1);
      open->repo = std::make_shared<Wrap<git_repository>>(repo);
      SQLite3OdbBackend::AddBackend(open->repo, 0, 0, false);
      break;
    }
  }
  git_repository_odb(&open->odb, open->repo->mGitObj);
  return open;
}

// The repository at inPath opened again, as a second process would.
std::unique_ptr<Open> Reopen(Store inStore, const std::string& inPath) {
  auto open = std::make_unique<Open>();
  if (inStore == kSQLite) {
    open->repo = SQLite3OdbBackend::OpenRepository(DirOf(inPath), false);
  } else {
    open->repo = OpenRepository(DirOf(inPath));
    if (inStore == kRope)
      open->binder = rope::ConstructBinderAndSetBackends(open->repo, qelcore::filesupport::Access::kReadOnly);
  }
  git_repository_odb(&open->odb, open->repo->mGitObj);
  return open;
}

std::string NewPath(const char* inWhat) { return gFolder + "/" + inWhat + std::to_string(++gRepoSerial) + ".git"; }

void Write(benchmark::State& state, Store inStore, std::size_t inSize, bool inRandom) {
  Payloads texts(inRandom ? 1 : inSize);
  std::string random = inRandom ? RandomBytes(inSize) : std::string();
  const std::string path = NewPath("write");
  std::unique_ptr<Open> open = Fresh(inStore, path);
  const long heapBefore = HeapInUse();
  for (auto _ : state) {
    std::string& bytes = inRandom ? random : texts.Next(++gCounter);
    if (inRandom) Stamp(bytes, ++gCounter);
    git_oid id;
    if (git_odb_write(&id, open->odb, bytes.data(), bytes.size(), GIT_OBJECT_BLOB) != 0) state.SkipWithError("write");
  }
  state.counters["heap_per_object"] =
      static_cast<double>(HeapInUse() - heapBefore) / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * inSize));
  open.reset();
  fs::remove_all(path);
}

// A repository of one store holding objects of one size and kind, made once
// per (store, size, kind); the pack is made from the loose one.
struct ReadFixture {
  std::string path;
  std::vector<git_oid> ids;
  std::unique_ptr<Open> writer;  // keeps a rope file's writer, so the readers are second openers
};

// Released before libgit2 shuts down.
std::map<std::tuple<int, std::size_t, bool>, ReadFixture> gFixtures;

ReadFixture& Fixture(Store inStore, std::size_t inSize, bool inRandom) {
  ReadFixture& f = gFixtures[{inStore, inSize, inRandom}];
  if (!f.path.empty()) return f;
  const int count = inSize >= (1 << 20) ? 8 : 200;
  const Store writeStore = inStore == kPack ? kLoose : inStore;
  f.path = NewPath(kStoreNames[inStore]);
  f.writer = Fresh(writeStore, inStore == kPack ? f.path + "-loose" : f.path);
  for (int i = 0; i < count; ++i) {
    // Every store gets the same objects: the seed, not the counter, makes them.
    std::string bytes = inRandom ? RandomBytes(inSize, static_cast<unsigned>(i)) : Payload(inSize, 500 + i);
    git_oid id;
    git_odb_write(&id, f.writer->odb, bytes.data(), bytes.size(), GIT_OBJECT_BLOB);
    f.ids.push_back(id);
  }
  if (inStore == kPack) {
    git_repository* pack = nullptr;
    git_repository_init(&pack, f.path.c_str(), 1);
    git_repository_free(pack);
    git_packbuilder* builder = nullptr;
    git_packbuilder_new(&builder, f.writer->repo->mGitObj);
    for (const git_oid& id : f.ids) git_packbuilder_insert(builder, &id, nullptr);
    git_packbuilder_write(builder, (f.path + "/objects/pack").c_str(), 0, nullptr, nullptr);
    git_packbuilder_free(builder);
    f.writer.reset();
  }
  return f;
}

void ReadAll(benchmark::State& state, Open& inOpen, const std::vector<git_oid>& inIds) {
  for (const git_oid& id : inIds) {
    git_odb_object* object = nullptr;
    if (git_odb_read(&object, inOpen.odb, &id) != 0) {
      state.SkipWithError("read");
      return;
    }
    benchmark::DoNotOptimize(git_odb_object_data(object));
    git_odb_object_free(object);
  }
}

void ReadWarm(benchmark::State& state, Store inStore, std::size_t inSize, bool inRandom) {
  ReadFixture& f = Fixture(inStore, inSize, inRandom);
  std::unique_ptr<Open> open = Reopen(inStore, f.path);
  ReadAll(state, *open, f.ids);  // warm-up
  for (auto _ : state) ReadAll(state, *open, f.ids);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.ids.size() * inSize));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * f.ids.size()));
}

void ReadCold(benchmark::State& state, Store inStore, std::size_t inSize, bool inRandom) {
  ReadFixture& f = Fixture(inStore, inSize, inRandom);
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<Open> open = Reopen(inStore, f.path);
    state.ResumeTiming();
    ReadAll(state, *open, f.ids);
    state.PauseTiming();
    open.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.ids.size() * inSize));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * f.ids.size()));
}

// A rope file of inCount text objects of 64 to 320 bytes in inDir.
void MakeOpenFixture(const std::string& dir, std::int64_t inCount) {
  rope::BinderP binder;
  RepoPtr repo;
  rope::OpenRepository(DirOf(dir), qelcore::filesupport::File(), binder, repo);
  git_odb* odb = nullptr;
  git_repository_odb(&odb, repo->mGitObj);
  Payloads texts(320);
  for (std::int64_t i = 0; i < inCount; ++i) {
    const std::string& bytes = texts.Next(++gCounter);
    git_oid id;
    git_odb_write(&id, odb, bytes.data(), 64 + static_cast<std::size_t>(i % 257), GIT_OBJECT_BLOB);
  }
  git_odb_free(odb);
}

// The fixture of inCount objects, made once.
std::string OpenFixture(std::int64_t inCount) {
  const std::string dir = gFolder + "/open" + std::to_string(inCount) + ".git";
  if (!fs::exists(dir)) MakeOpenFixture(dir, inCount);
  return dir;
}

// ---- the opening in a fresh process: the child opens (or only reads) the
// file once and reports the time and the heap growth on descriptor 3.
int ChildOpen(const std::string& inDir, bool inScan) {
  Startup();
  std::vector<char> buffer(inScan ? 0 : 131072);
  const long before = HeapInUse();
  const auto start = std::chrono::steady_clock::now();
  RepoPtr repo;
  rope::BinderP binder;
  if (inScan) {
    repo = OpenRepository(DirOf(inDir));
    binder = rope::ConstructBinderAndSetBackends(repo, qelcore::filesupport::Access::kReadOnly);
    benchmark::DoNotOptimize(binder->mNextBlockOffset);
  } else {
    std::FILE* file = std::fopen((inDir + "/projectdata.rope").c_str(), "rb");
    std::size_t total = 0;
    for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), file)) > 0;) total += n;
    std::fclose(file);
    benchmark::DoNotOptimize(total);
  }
  const auto end = std::chrono::steady_clock::now();
  const long growth = HeapInUse() - before;
  char line[64];
  const int n = std::snprintf(line, sizeof line, "%lld %ld\n",
                              static_cast<long long>(std::chrono::nanoseconds(end - start).count()), growth);
  const bool reported = ::write(3, line, static_cast<std::size_t>(n)) == n;
  binder.reset();
  repo.reset();
  Shutdown();
  return reported ? 0 : 1;
}

void OpenInChild(benchmark::State& state, std::int64_t inCount, bool inScan) {
  const std::string dir = OpenFixture(inCount);
  const double size = static_cast<double>(fs::file_size(dir + "/projectdata.rope"));
  double totalNs = 0, growth = 0;
  for (auto _ : state) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) state.SkipWithError("pipe");
    const pid_t pid = SpawnSelf({"--child-open", dir, inScan ? "scan" : "read"}, report[1]);
    ::close(report[1]);
    const std::string text = ReadToEnd(report[0]);
    ::close(report[0]);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || status != 0) {
      state.SkipWithError("child");
      break;
    }
    long long ns = 0;
    long heap = 0;
    if (std::sscanf(text.c_str(), "%lld %ld", &ns, &heap) != 2) state.SkipWithError("report");
    state.SetIterationTime(static_cast<double>(ns) * 1e-9);
    totalNs += static_cast<double>(ns);
    growth = std::max(growth, static_cast<double>(heap));
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["MB_per_s"] = size * iterations / totalNs * 1e3;
  state.counters["ns_per_object"] = totalNs / iterations / static_cast<double>(inCount);
  if (inScan) state.counters["index_bytes_per_object"] = growth / static_cast<double>(inCount);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * inCount);
}

// ---- the host workload: each iteration on a new repository (made and
// removed outside the timing), libgit2's object cache on as a host has it.
const HostWorkload& Workload() {
  static const HostWorkload sWorkload(Quick());
  return sWorkload;
}

// The root tree id every player must reach.
git_oid gWorkloadTree{};

void CheckTree(benchmark::State& state, const git_oid& inTree) {
  if (git_oid_is_zero(&inTree)) {
    state.SkipWithError("workload failed");
  } else if (git_oid_is_zero(&gWorkloadTree)) {
    gWorkloadTree = inTree;
  } else if (!git_oid_equal(&gWorkloadTree, &inTree)) {
    state.SkipWithError("another root tree than the other players'");
  }
}

void PlayWorkload(benchmark::State& state, Store inStore, bool inLibgit2Alone) {
  const HostWorkload& workload = Workload();
  git_libgit2_opts(GIT_OPT_ENABLE_CACHING, 1);
  for (auto _ : state) {
    state.PauseTiming();
    const std::string path = NewPath("workload");
    std::unique_ptr<Open> open = Fresh(inStore, path);
    state.ResumeTiming();
    const git_oid tree = inLibgit2Alone ? workload.PlayWithLibgit2(open->repo->mGitObj)
                                        : workload.PlayWithLibrary(open->repo);
    state.PauseTiming();
    CheckTree(state, tree);
    open.reset();
    fs::remove_all(path);
    state.ResumeTiming();
  }
  git_libgit2_opts(GIT_OPT_ENABLE_CACHING, 0);
  state.SetBytesProcessed(state.iterations() * workload.Bytes());
  state.SetItemsProcessed(state.iterations() * workload.Commits());
}

void RefUpdate(benchmark::State& state, Store inStore) {
  const std::string path = NewPath("refs");
  std::unique_ptr<Open> open = Fresh(inStore, path);
  std::vector<git_oid> targets;
  for (int i = 0; i < 16; ++i) {
    const std::string bytes = Payload(100, static_cast<std::uint64_t>(i));
    git_oid id;
    git_odb_write(&id, open->odb, bytes.data(), bytes.size(), GIT_OBJECT_BLOB);
    targets.push_back(id);
  }
  std::size_t n = 0;
  for (auto _ : state) {
    git_reference* ref = nullptr;
    if (git_reference_create(&ref, open->repo->mGitObj, "refs/heads/work", &targets[++n % targets.size()], 1,
                             nullptr) != 0)
      state.SkipWithError("reference");
    git_reference_free(ref);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  open.reset();
  fs::remove_all(path);
}

// ---- kill -9: the child writes objects, reporting each id after FlushFile.
int ChildWriter(const char* inPath, int inSeed) {
  Startup();
  rope::BinderP binder;
  RepoPtr repo;
  rope::OpenRepository(DirOf(inPath), qelcore::filesupport::File(), binder, repo);
  git_odb* odb = nullptr;
  git_repository_odb(&odb, repo->mGitObj);
  std::mt19937 random(static_cast<unsigned>(inSeed));
  for (int i = 0;; ++i) {
    const std::size_t size = 1 + random() % 200000;
    std::string bytes = random() % 2 ? RandomBytes(size, static_cast<unsigned>(i)) : Payload(size, static_cast<unsigned>(i));
    Stamp(bytes, static_cast<std::uint64_t>(inSeed) * 1000003u + static_cast<std::uint64_t>(i));
    git_oid id;
    if (git_odb_write(&id, odb, bytes.data(), bytes.size(), GIT_OBJECT_BLOB) != 0) return 1;
    rope::FlushFile(binder);
    char line[64];
    const int n = std::snprintf(line, sizeof line, "%s\n", git_oid_tostr_s(&id));
    if (::write(3, line, static_cast<std::size_t>(n)) != n) return 1;
  }
}

void KillAndReopen(benchmark::State& state) {
  std::mt19937 random(5);
  std::int64_t lost = 0, acknowledged = 0, repaired = 0, unopenable = 0;
  int run = 0;
  for (auto _ : state) {
    const std::string path = gFolder + "/kill" + std::to_string(++run) + ".git";
    int reports[2];
    if (::pipe2(reports, O_CLOEXEC) != 0) state.SkipWithError("pipe");
    const pid_t pid = SpawnSelf({"--child-writer", path, std::to_string(run)}, reports[1]);
    ::close(reports[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(15 + random() % 80));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string text = ReadToEnd(reports[0]);
    ::close(reports[0]);
    if (!fs::exists(path + "/projectdata.rope")) continue;
    rope::BinderP binder;
    RepoPtr repo;
    try {
      rope::OpenRepository(DirOf(path), qelcore::filesupport::File(), binder, repo);
    } catch (const std::exception&) {
      ++unopenable;  // every acknowledged object is lost with the file
      lost += static_cast<std::int64_t>(text.size() / 41);
      continue;
    }
    float percent = 0;
    qelcore::UTF8String copy;
    if (rope::CheckForRecoveryInfo(binder, &percent, &copy)) ++repaired;
    git_odb* odb = nullptr;
    git_repository_odb(&odb, repo->mGitObj);
    for (std::size_t at = 0; at + 41 <= text.size(); at += 41) {
      git_oid id;
      git_oid_fromstrn(&id, text.data() + at, 40);
      ++acknowledged;
      git_odb_object* object = nullptr;
      if (git_odb_read(&object, odb, &id) != 0) ++lost;
      git_odb_object_free(object);
    }
    git_odb_free(odb);
    binder.reset();
    repo.reset();
    fs::remove_all(path);
  }
  state.counters["acknowledged"] = static_cast<double>(acknowledged);
  state.counters["lost"] = static_cast<double>(lost);
  state.counters["repaired"] = static_cast<double>(repaired);
  state.counters["unopenable"] = static_cast<double>(unopenable);
}

// ---- rows and targets

std::string SizeName(std::int64_t inSize) { return std::to_string(inSize); }

std::string Row(const char* inFamily, Store inStore, std::int64_t inSize, bool inRandom) {
  return std::string(inFamily) + "/" + kStoreNames[inStore] + "/" + SizeName(inSize) + (inRandom ? "/random" : "/text");
}

void RegisterRows() {
  const bool quick = Quick();
  std::vector<std::int64_t> sizes{64, 4096, std::int64_t(1) << 20};
  if (!quick) sizes.push_back(std::int64_t(16) << 20);
  // Incompressible objects (a full run only) show what compression costs
  // when it gains nothing: writes of 4 KiB and 1 MiB.
  auto kinds = [quick](std::int64_t inSize) {
    return quick || inSize == 64 || inSize > (1 << 20) ? std::vector<bool>{false} : std::vector<bool>{false, true};
  };
  for (const Store store : {kRope, kMempack, kLoose, kSQLite})
    for (const std::int64_t size : sizes)
      for (const bool random : kinds(size))
        benchmark::RegisterBenchmark(Row("BM_Write", store, size, random).c_str(), Write, store,
                                     static_cast<std::size_t>(size), random);
  for (const Store store : {kRope, kLoose, kPack, kSQLite})
    for (const std::int64_t size : {std::int64_t(64), std::int64_t(4096), std::int64_t(1) << 20})
      for (const bool random : std::vector<bool>{false}) {
        benchmark::RegisterBenchmark(Row("BM_ReadWarm", store, size, random).c_str(), ReadWarm, store,
                                     static_cast<std::size_t>(size), random);
        benchmark::RegisterBenchmark(Row("BM_ReadCold", store, size, random).c_str(), ReadCold, store,
                                     static_cast<std::size_t>(size), random);
      }
  for (const std::int64_t count : {10000, 100000, 1000000})
    for (const bool scan : {true, false})
      benchmark::RegisterBenchmark(((scan ? "BM_Open/" : "BM_Open_Baseline/") + std::to_string(count)).c_str(),
                                   OpenInChild, count, scan)
          ->UseManualTime()
          ->MinTime(0.2)
          ->Unit(benchmark::kMillisecond);
  for (const Store store : {kRope, kSQLite, kLoose})
    benchmark::RegisterBenchmark((std::string("BM_Workload/") + kStoreNames[store]).c_str(), PlayWorkload, store, false)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_Workload_Baseline/loose", PlayWorkload, kLoose, true)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  for (const Store store : {kRope, kLoose})
    benchmark::RegisterBenchmark((std::string("BM_RefUpdate/") + kStoreNames[store]).c_str(), RefUpdate, store);
  // Its counters are totals over its iterations: one repetition.
  benchmark::RegisterBenchmark("BM_KillAndReopen", KillAndReopen)
      ->Iterations(quick ? 30 : 300)
      ->Repetitions(1)
      ->Unit(benchmark::kMillisecond);
}

void StateTargets() {
  const struct {
    std::int64_t size;
    const char* name;
    double write, coldRead;
  } sizes[] = {{64, "64 B", 2.0, 1.0}, {4096, "4 KiB", 2.5, 0.7}, {1 << 20, "1 MiB", 2.0, 0.7}};
  for (const auto& s : sizes) {
    StateTarget(std::string("rope write ") + s.name + " / mempack write", Row("BM_Write", kRope, s.size, false),
                Row("BM_Write", kMempack, s.size, false), "<=", s.write);
    StateTarget(std::string("rope cold read after reopen ") + s.name + " / pack read",
                Row("BM_ReadCold", kRope, s.size, false), Row("BM_ReadCold", kPack, s.size, false), "<=", s.coldRead);
  }
  for (const char* count : {"100000", "1000000"})
    StateTarget(std::string("rope open scan of ") + count + " objects, MB/s", std::string("BM_Open/") + count, "",
                ">=", 1000, "MB_per_s");
  StateTarget("rope open scan ns per object, 1M / 10k", "BM_Open/1000000", "BM_Open/10000", "<=", 1.2,
              "ns_per_object");
  StateTarget("rope index bytes per object at 1M", "BM_Open/1000000", "", "<=", 58, "index_bytes_per_object");
  StateTarget("host workload, rope / libgit2 on loose", "BM_Workload/rope", "BM_Workload_Baseline/loose", "<=", 0.5);
  StateTarget("host workload, sqlite / libgit2 on loose", "BM_Workload/sqlite", "BM_Workload_Baseline/loose", "<=",
              1.0);
  StateTarget("killed writer: acknowledged objects lost", "BM_KillAndReopen", "", "<=", 0, "lost");
  StateTarget("killed writer: files that would not open", "BM_KillAndReopen", "", "<=", 0, "unopenable");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--child-writer") return ChildWriter(argv[2], std::atoi(argv[3]));
  if (argc == 4 && std::string(argv[1]) == "--child-open") return ChildOpen(argv[2], std::string(argv[3]) == "scan");
  // For profiling the opening scan by hand: "--make-open-fixture DIR COUNT",
  // then "--child-open DIR scan 3>/dev/null" under a profiler.
  if (argc == 4 && std::string(argv[1]) == "--make-open-fixture") {
    Startup();
    MakeOpenFixture(argv[2], std::atoll(argv[3]));
    Shutdown();
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  gFolder = MakeTemporaryFolder("qelbench-rope-XXXXXX");
  if (gFolder.empty()) return 2;
  AddPayloadContext();
  StateTargets();
  RegisterRows();
  Startup();
  // Every read reaches a store.
  git_libgit2_opts(GIT_OPT_ENABLE_CACHING, 0);
  benchmark::RunSpecifiedBenchmarks();
  gFixtures.clear();
  Shutdown();
  RemoveFolder(gFolder);
  return 0;
}
