// The rope store beside libgit2's own stores and the SQLite object store, on
// the same objects, all through libgit2's object database (git_odb_write,
// git_odb_read), libgit2's object cache off so every read reaches a store:
//  - Write/<store>/<size>/<random>: one new object per iteration, 64 B to
//    16 MiB, compressible (0) or random (1) bytes. Stores: Rope, Mempack
//    (libgit2's in-memory store, the raw baseline), Loose, SQLite.
//  - Workload/<store>: 20,000 objects of 64 to 4096 bytes written, per iteration.
//  - ReadWarm/<store>/<size>/<random>: the same objects read again on the open
//    repository; ReadCold/...: the repository opened anew (outside the
//    timing) before each pass, so nothing of the store's state is warm but
//    the page cache. Stores: Rope (read-only second opener), Loose, Pack (one
//    packfile made by libgit2's pack builder), SQLite.
//  - Open/<objects>: opening a rope file of 10k, 100k or 1M objects (the scan);
//    bytes per second of file scanned, and the index memory per object (heap
//    growth of the opening ÷ objects); Open_Baseline reads the same file
//    front to back in 128 KiB pieces.
//  - RefUpdate/<store>: one forced branch update per iteration (Rope, Loose).
//  - KillAndReopen: a child writer killed with SIGKILL at a random moment,
//    then the file reopened read-write; counts acknowledged objects lost and
//    files that would not open (both must stay 0), and repairs.
// Targets, as ratios in one run: rope writes >= 1/2 of Mempack's rate and >= 8x
// Loose; rope cold reads >= Pack; the scan >= 1 GB/s and linear in blocks;
// index memory <= 100 bytes per object.
#include <qelstorage/Git.h>
#include <qelstorage/RopeBackends.h>
#include <qelstorage/SQLite3OdbBackend.h>

#include "bench/BenchSupport.h"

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
#include <tuple>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using namespace qelstorage::git;
namespace rope = qelstorage::git::RopeBackends;
namespace fs = boost::filesystem;
using namespace qelbench;

std::string gFolder;
std::string gSelf;
std::uint64_t gCounter = 0;
int gRepoSerial = 0;

std::string Bytes(std::size_t inSize, bool inRandom, unsigned inSeed = 7) {
  if (!inRandom) return Payload(inSize);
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
const char* kStoreNames[] = {"Rope", "Mempack", "Loose", "Pack", "SQLite"};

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

void BM_Write(benchmark::State& state) {
  const Store store = static_cast<Store>(state.range(0));
  std::string bytes = Bytes(static_cast<std::size_t>(state.range(1)), state.range(2) != 0);
  const std::string path = NewPath("write");
  std::unique_ptr<Open> open = Fresh(store, path);
  for (auto _ : state) {
    Stamp(bytes, ++gCounter);
    git_oid id;
    if (git_odb_write(&id, open->odb, bytes.data(), bytes.size(), GIT_OBJECT_BLOB) != 0) state.SkipWithError("write");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(1));
  state.SetLabel(kStoreNames[store]);
  open.reset();
  fs::remove_all(path);
}

void BM_Workload(benchmark::State& state) {
  const Store store = static_cast<Store>(state.range(0));
  std::mt19937 random(11);
  std::vector<std::string> objects;
  for (int i = 0; i < 20000; ++i) objects.push_back(Bytes(64 + random() % (4096 - 64 + 1), i % 2, i));
  std::int64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string path = NewPath("workload");
    std::unique_ptr<Open> open = Fresh(store, path);
    state.ResumeTiming();
    for (std::string& object : objects) {
      Stamp(object, ++gCounter);
      git_oid id;
      git_odb_write(&id, open->odb, object.data(), object.size(), GIT_OBJECT_BLOB);
      bytes += static_cast<std::int64_t>(object.size());
    }
    state.PauseTiming();
    open.reset();
    fs::remove_all(path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 20000);
  state.SetLabel(kStoreNames[store]);
}

// A repository of one store holding inCount objects of one size and kind,
// made once per (store, size, kind); the pack is made from the loose one.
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
  std::string bytes = Bytes(inSize, inRandom);
  const Store writeStore = inStore == kPack ? kLoose : inStore;
  f.path = NewPath(kStoreNames[inStore]);
  f.writer = Fresh(writeStore, inStore == kPack ? f.path + "-loose" : f.path);
  for (int i = 0; i < count; ++i) {
    Stamp(bytes, ++gCounter);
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

void BM_ReadWarm(benchmark::State& state) {
  const Store store = static_cast<Store>(state.range(0));
  ReadFixture& f = Fixture(store, static_cast<std::size_t>(state.range(1)), state.range(2) != 0);
  std::unique_ptr<Open> open = Reopen(store, f.path);
  ReadAll(state, *open, f.ids);  // warm-up
  for (auto _ : state) ReadAll(state, *open, f.ids);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.ids.size()) * state.range(1));
  state.SetLabel(kStoreNames[store]);
}

void BM_ReadCold(benchmark::State& state) {
  const Store store = static_cast<Store>(state.range(0));
  ReadFixture& f = Fixture(store, static_cast<std::size_t>(state.range(1)), state.range(2) != 0);
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<Open> open = Reopen(store, f.path);
    state.ResumeTiming();
    ReadAll(state, *open, f.ids);
    state.PauseTiming();
    open.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.ids.size()) * state.range(1));
  state.SetLabel(kStoreNames[store]);
}

// A rope file of inCount objects of 64 to 320 bytes, made once.
std::string OpenFixture(std::int64_t inCount) {
  const std::string dir = gFolder + "/open" + std::to_string(inCount) + ".git";
  if (fs::exists(dir)) return dir;
  rope::BinderP binder;
  RepoPtr repo;
  rope::OpenRepository(DirOf(dir), qelcore::filesupport::File(), binder, repo);
  git_odb* odb = nullptr;
  git_repository_odb(&odb, repo->mGitObj);
  std::string bytes = Bytes(320, false);
  for (std::int64_t i = 0; i < inCount; ++i) {
    Stamp(bytes, ++gCounter);
    git_oid id;
    git_odb_write(&id, odb, bytes.data(), 64 + static_cast<std::size_t>(i % 257), GIT_OBJECT_BLOB);
  }
  git_odb_free(odb);
  return dir;
}

void BM_Open(benchmark::State& state) {
  const std::string dir = OpenFixture(state.range(0));
  const std::uint64_t size = fs::file_size(dir + "/projectdata.rope");
  double perObject = 0;
  for (auto _ : state) {
    // mallinfo2 walks the heap: outside the timing.
    state.PauseTiming();
    const long before = HeapInUse();
    state.ResumeTiming();
    RepoPtr repo = OpenRepository(DirOf(dir));
    rope::BinderP binder = rope::ConstructBinderAndSetBackends(repo, qelcore::filesupport::Access::kReadOnly);
    benchmark::DoNotOptimize(binder->mNextBlockOffset);
    state.PauseTiming();
    // The largest growth seen: later openings may reuse what an earlier one freed.
    perObject = std::max(perObject, static_cast<double>(HeapInUse() - before) / static_cast<double>(state.range(0)));
    binder.reset();
    repo.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  state.counters["index_bytes_per_object"] = perObject;
}

void BM_Open_Baseline(benchmark::State& state) {
  const std::string path = OpenFixture(state.range(0)) + "/projectdata.rope";
  const std::uint64_t size = fs::file_size(path);
  std::vector<char> buffer(131072);
  for (auto _ : state) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    std::size_t total = 0;
    for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), file)) > 0;) total += n;
    std::fclose(file);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_RefUpdate(benchmark::State& state) {
  const Store store = static_cast<Store>(state.range(0));
  const std::string path = NewPath("refs");
  std::unique_ptr<Open> open = Fresh(store, path);
  std::vector<git_oid> targets;
  for (int i = 0; i < 16; ++i) {
    std::string bytes = Bytes(100, false);
    Stamp(bytes, ++gCounter);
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
  state.SetLabel(kStoreNames[store]);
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
    std::string bytes = Bytes(1 + random() % 200000, random() % 2, static_cast<unsigned>(i));
    Stamp(bytes, static_cast<std::uint64_t>(inSeed) * 1000003u + static_cast<std::uint64_t>(i));
    git_oid id;
    if (git_odb_write(&id, odb, bytes.data(), bytes.size(), GIT_OBJECT_BLOB) != 0) return 1;
    rope::FlushFile(binder);
    char line[64];
    const int n = std::snprintf(line, sizeof line, "%s\n", git_oid_tostr_s(&id));
    if (::write(3, line, static_cast<std::size_t>(n)) != n) return 1;
  }
}

void BM_KillAndReopen(benchmark::State& state) {
  std::mt19937 random(5);
  std::int64_t lost = 0, acknowledged = 0, repaired = 0, unopenable = 0;
  int run = 0;
  for (auto _ : state) {
    const std::string path = gFolder + "/kill" + std::to_string(++run) + ".git";
    int reports[2];
    if (::pipe2(reports, O_CLOEXEC) != 0) state.SkipWithError("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, reports[1], 3);
    std::string self = gSelf, mode = "--child-writer", seed = std::to_string(run);
    std::string target = path;
    char* argv[] = {self.data(), mode.data(), target.data(), seed.data(), nullptr};
    pid_t pid = -1;
    posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(reports[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(15 + random() % 80));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(reports[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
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

void StoreArgs(benchmark::internal::Benchmark* b, std::initializer_list<Store> inStores, bool inLarge) {
  for (const Store s : inStores)
    for (const std::int64_t size : {std::int64_t(64), std::int64_t(4096), std::int64_t(1) << 20, std::int64_t(16) << 20})
      if (inLarge || size < (std::int64_t(16) << 20))
        for (const int random : {0, 1}) b->Args({s, size, random});
}

BENCHMARK(BM_Write)->Apply([](benchmark::internal::Benchmark* b) {
  StoreArgs(b, {kRope, kMempack, kLoose, kSQLite}, true);
});
BENCHMARK(BM_Workload)->Arg(kRope)->Arg(kMempack)->Arg(kLoose)->Arg(kSQLite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadWarm)->Apply([](benchmark::internal::Benchmark* b) {
  StoreArgs(b, {kRope, kLoose, kPack, kSQLite}, false);
});
BENCHMARK(BM_ReadCold)->Apply([](benchmark::internal::Benchmark* b) {
  StoreArgs(b, {kRope, kLoose, kPack, kSQLite}, false);
});
BENCHMARK(BM_Open)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Open_Baseline)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefUpdate)->Arg(kRope)->Arg(kLoose);
BENCHMARK(BM_KillAndReopen)->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--child-writer") return ChildWriter(argv[2], std::atoi(argv[3]));
  gSelf = fs::read_symlink("/proc/self/exe").string();
  benchmark::Initialize(&argc, argv);
  gFolder = MakeTemporaryFolder("qelbench-rope-XXXXXX");
  if (gFolder.empty()) return 2;
  Startup();
  // Every read reaches a store.
  git_libgit2_opts(GIT_OPT_ENABLE_CACHING, 0);
  benchmark::RunSpecifiedBenchmarks();
  gFixtures.clear();
  Shutdown();
  RemoveFolder(gFolder);
  return 0;
}
