// The SQLite object store against libgit2's loose object files, on the same
// objects: writes through libgit2 (git_odb_write), reads warm and cold, and
// plain SQLite inserts and selects of the same bytes as the raw baseline.
//
// Every write stores bytes new to both repositories (a counter in the first
// bytes), so each really writes. libgit2's object cache is switched off, so
// every read reaches the store. "Warm" reads the same objects again on one
// open repository (connections open, statements prepared, files in the page
// cache); "cold" opens the repository anew for each pass, so the store opens
// its connections and prepares its statements again and libgit2 starts empty.
// Reported ratios: writes should be at least twice as fast as loose objects,
// reads at least as fast.
#include <qelstorage/Git.h>
#include <qelstorage/SQLite3OdbBackend.h>

#include <benchmark/benchmark.h>

#include <boost/filesystem.hpp>

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace qelstorage::git;

std::string gFolder;
RepoPtr gLoose, gStore, gShared;
std::uint64_t gCounter = 0;
constexpr int kReadSet = 200;  // objects per read pass

qelcore::filesupport::Dir DirOf(const std::string& inPath) {
  return qelcore::filesupport::Dir(qelcore::string::UTF8to16(inPath));
}

std::string Payload(std::size_t inSize) {
  std::string bytes(inSize, '\0');
  for (std::size_t k = 0; k < inSize; ++k) bytes[k] = static_cast<char>('a' + (k * 31 + k / 7) % 26);
  return bytes;
}

void Stamp(std::string& ioBytes, std::uint64_t inCounter) {
  std::memcpy(ioBytes.data(), &inCounter, std::min<std::size_t>(sizeof(inCounter), ioBytes.size()));
}

void WriteInto(benchmark::State& state, const RepoPtr& inRepo) {
  std::string bytes = Payload(static_cast<std::size_t>(state.range(0)));
  git_odb* odb = nullptr;
  git_repository_odb(&odb, inRepo->mGitObj);
  for (auto _ : state) {
    Stamp(bytes, ++gCounter);
    git_oid id;
    if (git_odb_write(&id, odb, bytes.data(), bytes.size(), GIT_OBJECT_BLOB) != 0) state.SkipWithError("write");
  }
  git_odb_free(odb);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Write_Loose(benchmark::State& state) { WriteInto(state, gLoose); }
void BM_Write_SQLiteStore(benchmark::State& state) { WriteInto(state, gStore); }
// The store with every read on its one read-write connection.
void BM_Write_SQLiteStoreOneConnection(benchmark::State& state) { WriteInto(state, gShared); }

// Raw baseline: one row of the same bytes per insert, WAL with synchronous
// NORMAL, no compression, no libgit2.
void BM_Write_PlainSQLite(benchmark::State& state) {
  std::string bytes = Payload(static_cast<std::size_t>(state.range(0)));
  const std::string path = gFolder + "/plain-" + std::to_string(state.range(0)) + ".sqlite3";
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db,
               "CREATE TABLE IF NOT EXISTS T (K BLOB PRIMARY KEY, V BLOB) WITHOUT ROWID;"
               "PRAGMA journal_mode = WAL;PRAGMA synchronous = NORMAL",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO T (K, V) VALUES (?, ?)", -1, &insert, nullptr);
  for (auto _ : state) {
    Stamp(bytes, ++gCounter);
    git_oid id;
    git_odb_hash(&id, bytes.data(), bytes.size(), GIT_OBJECT_BLOB);
    sqlite3_bind_blob(insert, 1, id.id, 20, SQLITE_STATIC);
    sqlite3_bind_blob(insert, 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError("insert");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The same kReadSet objects of one size, written into both repositories.
std::vector<git_oid> ReadSet(std::size_t inSize) {
  static std::vector<std::vector<git_oid>> sets(8);
  static std::vector<std::size_t> sizes;
  auto found = std::find(sizes.begin(), sizes.end(), inSize);
  if (found != sizes.end()) return sets[found - sizes.begin()];
  std::vector<git_oid> ids;
  std::string bytes = Payload(inSize);
  for (int i = 0; i < kReadSet; ++i) {
    Stamp(bytes, ++gCounter);
    git_oid id;
    for (const RepoPtr& repo : {gLoose, gStore}) {
      git_odb* odb = nullptr;
      git_repository_odb(&odb, repo->mGitObj);
      git_odb_write(&id, odb, bytes.data(), bytes.size(), GIT_OBJECT_BLOB);
      git_odb_free(odb);
    }
    ids.push_back(id);
  }
  sizes.push_back(inSize);
  sets[sizes.size() - 1] = ids;
  return ids;
}

void ReadPass(benchmark::State& state, const RepoPtr& inRepo, const std::vector<git_oid>& inIDs) {
  git_odb* odb = nullptr;
  git_repository_odb(&odb, inRepo->mGitObj);
  for (const git_oid& id : inIDs) {
    git_odb_object* object = nullptr;
    if (git_odb_read(&object, odb, &id) != 0) state.SkipWithError("read");
    benchmark::DoNotOptimize(git_odb_object_data(object));
    git_odb_object_free(object);
  }
  git_odb_free(odb);
}

void ReadWarm(benchmark::State& state, const RepoPtr& inRepo) {
  const std::vector<git_oid> ids = ReadSet(static_cast<std::size_t>(state.range(0)));
  ReadPass(state, inRepo, ids);  // opens what a warm store has open
  for (auto _ : state) ReadPass(state, inRepo, ids);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kReadSet);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kReadSet * state.range(0));
}

template <class Open>
void ReadCold(benchmark::State& state, Open inOpen) {
  const std::vector<git_oid> ids = ReadSet(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    RepoPtr repo = inOpen();
    ReadPass(state, repo, ids);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kReadSet);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kReadSet * state.range(0));
}

void BM_ReadWarm_Loose(benchmark::State& state) { ReadWarm(state, gLoose); }
void BM_ReadWarm_SQLiteStore(benchmark::State& state) { ReadWarm(state, gStore); }
void BM_ReadCold_Loose(benchmark::State& state) {
  ReadCold(state, [] { return OpenRepository(DirOf(gFolder + "/loose.git")); });
}
void BM_ReadCold_SQLiteStore(benchmark::State& state) {
  ReadCold(state, [] { return SQLite3OdbBackend::OpenRepository(DirOf(gFolder + "/store.git"), true); });
}

// Raw baseline: the same rows selected by key with one prepared statement.
void BM_ReadWarm_PlainSQLite(benchmark::State& state) {
  const std::vector<git_oid> ids = ReadSet(static_cast<std::size_t>(state.range(0)));
  sqlite3* db = nullptr;
  sqlite3_open_v2((gFolder + "/store.git/odb.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "SELECT Data, Size, Type FROM ODB WHERE OID=?", -1, &select, nullptr);
  for (auto _ : state) {
    for (const git_oid& id : ids) {
      sqlite3_bind_blob(select, 1, id.id, 20, SQLITE_STATIC);
      if (sqlite3_step(select) != SQLITE_ROW) state.SkipWithError("select");
      benchmark::DoNotOptimize(sqlite3_column_blob(select, 0));
      sqlite3_reset(select);
    }
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kReadSet);
}

#define SIZES Arg(100)->Arg(4096)->Arg(65536)
BENCHMARK(BM_Write_Loose)->SIZES;
BENCHMARK(BM_Write_SQLiteStore)->SIZES;
BENCHMARK(BM_Write_SQLiteStoreOneConnection)->SIZES;
BENCHMARK(BM_Write_PlainSQLite)->SIZES;
BENCHMARK(BM_ReadWarm_Loose)->SIZES;
BENCHMARK(BM_ReadWarm_SQLiteStore)->SIZES;
BENCHMARK(BM_ReadWarm_PlainSQLite)->SIZES;
BENCHMARK(BM_ReadCold_Loose)->SIZES;
BENCHMARK(BM_ReadCold_SQLiteStore)->SIZES;

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* base = std::getenv("TMPDIR");
  gFolder = std::string(base && *base ? base : "/tmp") + "/qelbench-XXXXXX";
  if (!mkdtemp(gFolder.data())) return 2;

  Startup();
  // Every read reaches the store, not libgit2's object cache.
  git_libgit2_opts(GIT_OPT_ENABLE_CACHING, 0);
  for (const char* name : {"/loose.git", "/store.git", "/shared.git"}) {
    git_repository* raw = nullptr;
    if (git_repository_init(&raw, (gFolder + name).c_str(), 1) != 0) return 3;
    git_repository_free(raw);
  }
  gLoose = OpenRepository(DirOf(gFolder + "/loose.git"));
  gStore = SQLite3OdbBackend::OpenRepository(DirOf(gFolder + "/store.git"), true);
  gShared = SQLite3OdbBackend::OpenRepository(DirOf(gFolder + "/shared.git"), false);
  if (!gLoose || !gStore || !gShared) return 4;

  benchmark::RunSpecifiedBenchmarks();

  gLoose.reset();
  gStore.reset();
  gShared.reset();
  Shutdown();
  boost::system::error_code ec;
  boost::filesystem::remove_all(gFolder, ec);
  return 0;
}
