// The SQLite object store against libgit2's loose object files and the rope
// store, on the same objects: writes through libgit2 (git_odb_write), reads
// warm and cold. Beside them the floor of a store built as this one must be:
//  - _Baseline: git_odb_write into a minimal backend written against SQLite
//    alone that does the work the store's design fixes for every write (each
//    existence query one SELECT on a read-only connection, the insert
//    prepared, stepped as a transaction of its own and finalised, zstd for
//    objects over 512 bytes), and the same SELECT for reads;
//  - LibgitOnly: git_odb_write into a backend that stores nothing, which is
//    what libgit2 itself charges any store per write (the hash, the existence
//    queries of every backend before and after a refresh of the pack folder);
//  - RawKeptInsert: the baseline with its insert prepared once;
//  - PlainSQLite: the insert alone (timed without the hash and the
//    compression) of the same stored bytes, one row per transaction, prepared
//    once, no existence query: the cheapest insert SQLite offers at WAL and
//    synchronous NORMAL.
//
// Every write stores bytes new to all repositories (a counter in the first
// bytes), so each really writes. libgit2's object cache is switched off, so
// every read reaches the store. Reads use repositories of their own holding
// only the read sets, so the figures do not depend on how many writes ran
// before. "Warm" writes go to one open repository; "cold" is the first write
// after the repository was opened. "Warm" reads the same objects again on
// one open repository (connections open, statements prepared, files in the
// page cache); "cold" opens the repository anew for each pass (the rope store
// then scans its file, the SQLite store opens its connections and prepares
// its statements).
// Targets (stated in main, checked by scripts/bench): the first write after
// opening at most twice the time of a first loose write.
#include <qelstorage/Git.h>
#include <qelstorage/RopeBackends.h>
#include <qelstorage/SQLite3OdbBackend.h>

#include "bench/BenchSupport.h"

#include <benchmark/benchmark.h>

#include <git2/sys/odb_backend.h>

#include <boost/filesystem.hpp>

#include <sqlite3.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace qelstorage::git;
namespace rope = qelstorage::git::RopeBackends;
using namespace qelbench;

std::string gFolder;
RepoPtr gLoose, gStore, gShared, gRope, gRaw, gRawKept, gNull;
rope::BinderP gRopeBinder;
// Read repositories: only the read sets.
RepoPtr gLooseRead, gStoreRead, gRopeRead, gRawRead;
rope::BinderP gRopeReadBinder;
std::uint64_t gCounter = 0;
constexpr int kReadSet = 200;  // objects per read pass

constexpr char kInsert[] = "INSERT INTO ODB (OID, Data, Size, Type) VALUES (?, ?, ?, ?)";

// The minimal store: SQLite alone, the same table, pragmas and statements as
// the SQLite store, nothing of this library. Stores nothing when mDb is null.
struct RawBackend {
  git_odb_backend mBase;
  sqlite3* mDb = nullptr;      // read-write, serialized, as the store's primary connection
  sqlite3* mReader = nullptr;  // read-only, no mutex, as a pooled read connection
  sqlite3_stmt* mExists = nullptr;
  sqlite3_stmt* mRead = nullptr;
  sqlite3_stmt* mKeptInsert = nullptr;  // set: the insert is prepared once and kept
  ZSTD_CCtx* mZstd = ZSTD_createCCtx();
  ZSTD_DCtx* mUnzstd = ZSTD_createDCtx();
  std::vector<char> mOut;

  static RawBackend& From(git_odb_backend* inBackend) { return *reinterpret_cast<RawBackend*>(inBackend); }

  static int Exists(git_odb_backend* inBackend, const git_oid* inOID) {
    RawBackend& self = From(inBackend);
    if (!self.mDb) return 0;
    sqlite3_bind_blob(self.mExists, 1, inOID->id, GIT_OID_RAWSZ, SQLITE_STATIC);
    const bool found = sqlite3_step(self.mExists) == SQLITE_ROW;
    sqlite3_reset(self.mExists);
    return found ? 1 : 0;
  }

  static int Write(git_odb_backend* inBackend, const git_oid* inOID, const void* inData, std::size_t inSize,
                   git_object_t inType) {
    RawBackend& self = From(inBackend);
    if (!self.mDb) return 0;
    const void* payload = inData;
    std::size_t payloadSize = inSize;
    if (inSize > 512) {
      self.mOut.resize(ZSTD_compressBound(inSize));
      payloadSize = ZSTD_compress2(self.mZstd, self.mOut.data(), self.mOut.size(), inData, inSize);
      payload = self.mOut.data();
    }
    sqlite3_stmt* insert = self.mKeptInsert;
    if (!insert) sqlite3_prepare_v2(self.mDb, kInsert, sizeof kInsert - 1, &insert, nullptr);
    sqlite3_bind_blob(insert, 1, inOID->id, GIT_OID_RAWSZ, SQLITE_STATIC);
    sqlite3_bind_blob(insert, 2, payload, static_cast<int>(payloadSize), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 3, static_cast<sqlite3_int64>(inSize));
    sqlite3_bind_int(insert, 4, inType);
    const int result = sqlite3_step(insert);
    if (self.mKeptInsert)
      sqlite3_reset(insert);
    else
      sqlite3_finalize(insert);
    return result == SQLITE_DONE ? 0 : -1;
  }

  static int Read(void** outData, std::size_t* outSize, git_object_t* outType, git_odb_backend* inBackend,
                  const git_oid* inOID) {
    RawBackend& self = From(inBackend);
    if (!self.mDb) return GIT_ENOTFOUND;
    sqlite3_stmt* read = self.mRead;
    sqlite3_bind_blob(read, 1, inOID->id, GIT_OID_RAWSZ, SQLITE_STATIC);
    int result = GIT_ENOTFOUND;
    if (sqlite3_step(read) == SQLITE_ROW) {
      const std::size_t size = static_cast<std::size_t>(sqlite3_column_int64(read, 1));
      char* buffer = static_cast<char*>(git_odb_backend_data_alloc(inBackend, size + 1));
      const void* stored = sqlite3_column_blob(read, 0);
      const std::size_t storedSize = static_cast<std::size_t>(sqlite3_column_bytes(read, 0));
      if (size > 512)
        ZSTD_decompressDCtx(self.mUnzstd, buffer, size, stored, storedSize);
      else if (size)
        std::memcpy(buffer, stored, size);
      buffer[size] = 0;
      *outData = buffer;
      *outSize = size;
      *outType = static_cast<git_object_t>(sqlite3_column_int(read, 2));
      result = 0;
    }
    sqlite3_reset(read);
    return result;
  }

  static int ReadHeader(std::size_t* outSize, git_object_t* outType, git_odb_backend* inBackend,
                        const git_oid* inOID) {
    void* data = nullptr;
    const int result = Read(&data, outSize, outType, inBackend, inOID);
    if (data) git_odb_backend_data_free(inBackend, data);
    return result;
  }

  static void Free(git_odb_backend* inBackend) {
    RawBackend* self = &From(inBackend);
    sqlite3_finalize(self->mExists);
    sqlite3_finalize(self->mRead);
    sqlite3_finalize(self->mKeptInsert);
    sqlite3_close(self->mReader);
    sqlite3_close(self->mDb);
    ZSTD_freeCCtx(self->mZstd);
    ZSTD_freeDCtx(self->mUnzstd);
    delete self;
  }

  // A bare repository at inPath with this backend where the SQLite store
  // would be; with inStore false it keeps nothing.
  static RepoPtr Attach(const std::string& inPath, bool inStore, bool inKeepInsert = false) {
    RepoPtr repo = PlainRepository(inPath);
    if (!repo) return nullptr;
    auto* self = new RawBackend();
    git_odb_init_backend(&self->mBase, GIT_ODB_BACKEND_VERSION);
    self->mBase.read = &Read;
    self->mBase.read_header = &ReadHeader;
    self->mBase.write = &Write;
    self->mBase.exists = &Exists;
    self->mBase.free = &Free;
    ZSTD_CCtx_setParameter(self->mZstd, ZSTD_c_checksumFlag, 1);
    if (inStore) {
      const std::string file = inPath + "/odb.sqlite3";
      sqlite3_open_v2(file.c_str(), &self->mDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr);
      sqlite3_busy_timeout(self->mDb, 10000);
      sqlite3_exec(self->mDb,
                   "CREATE TABLE IF NOT EXISTS ODB (OID BLOB PRIMARY KEY, Size INTEGER, Type INTEGER, Data BLOB) "
                   "WITHOUT ROWID;PRAGMA journal_mode = WAL;PRAGMA synchronous = NORMAL",
                   nullptr, nullptr, nullptr);
      sqlite3_open_v2(file.c_str(), &self->mReader, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
      sqlite3_busy_timeout(self->mReader, 10000);
      sqlite3_prepare_v2(self->mReader, "SELECT Size, Type FROM ODB WHERE OID=?", -1, &self->mExists, nullptr);
      sqlite3_prepare_v2(self->mReader, "SELECT Data, Size, Type FROM ODB WHERE OID=?", -1, &self->mRead, nullptr);
      if (inKeepInsert) sqlite3_prepare_v2(self->mDb, kInsert, sizeof kInsert - 1, &self->mKeptInsert, nullptr);
    }
    git_odb* odb = nullptr;
    git_repository_odb(&odb, repo->mGitObj);
    const int added = git_odb_add_backend(odb, &self->mBase, 1000000);
    git_odb_free(odb);
    if (added != 0) {
      Free(&self->mBase);
      return nullptr;
    }
    return repo;
  }
};

void WriteInto(benchmark::State& state, const RepoPtr& inRepo) {
  Payloads texts(static_cast<std::size_t>(state.range(0)));
  git_odb* odb = nullptr;
  git_repository_odb(&odb, inRepo->mGitObj);
  for (auto _ : state) {
    const std::string& bytes = texts.Next(++gCounter);
    git_oid id;
    if (git_odb_write(&id, odb, bytes.data(), bytes.size(), GIT_OBJECT_BLOB) != 0) state.SkipWithError("write");
  }
  git_odb_free(odb);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Write_Loose(benchmark::State& state) { WriteInto(state, gLoose); }
void BM_Write_SQLiteStore(benchmark::State& state) { WriteInto(state, gStore); }
void BM_Write_SQLiteStore_Baseline(benchmark::State& state) { WriteInto(state, gRaw); }
// The store with every read on its one read-write connection.
void BM_Write_SQLiteStoreOneConnection(benchmark::State& state) { WriteInto(state, gShared); }
void BM_Write_Rope(benchmark::State& state) { WriteInto(state, gRope); }
void BM_Write_LibgitOnly(benchmark::State& state) { WriteInto(state, gNull); }
// The baseline with the insert prepared once: what preparing it for every
// write costs.
void BM_Write_RawKeptInsert(benchmark::State& state) { WriteInto(state, gRawKept); }


// The first write after the repository and its object database were opened
// (the opening is not timed): libgit2 scans the pack folder for the first
// time; the SQLite store opens its first read connection for the existence
// query, prepares its statements and, its write-ahead log having been
// removed by the last close, creates and syncs a new one.
template <class Open>
void WriteCold(benchmark::State& state, Open inOpen) {
  Payloads texts(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    rope::BinderP binder;
    RepoPtr repo = inOpen(binder);
    git_odb* odb = nullptr;
    if (git_repository_odb(&odb, repo->mGitObj) != 0) state.SkipWithError("odb");
    const std::string& bytes = texts.Next(++gCounter);
    state.ResumeTiming();
    git_oid id;
    if (git_odb_write(&id, odb, bytes.data(), bytes.size(), GIT_OBJECT_BLOB) != 0) state.SkipWithError("write");
    state.PauseTiming();
    git_odb_free(odb);
    repo.reset();
    binder.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_WriteCold_Loose(benchmark::State& state) {
  WriteCold(state, [](rope::BinderP&) { return OpenRepository(DirOf(gFolder + "/loose-cold.git")); });
}
void BM_WriteCold_SQLiteStore(benchmark::State& state) {
  WriteCold(state, [](rope::BinderP&) {
    return SQLite3OdbBackend::OpenRepository(DirOf(gFolder + "/store-cold.git"), true);
  });
}
void BM_WriteCold_Rope(benchmark::State& state) {
  WriteCold(state, [](rope::BinderP& outBinder) {
    RepoPtr repo;
    rope::OpenRepository(DirOf(gFolder + "/rope-cold.git"), qelcore::filesupport::File(), outBinder, repo);
    return repo;
  });
}

void BM_Write_PlainSQLite(benchmark::State& state) {
  Payloads texts(static_cast<std::size_t>(state.range(0)));
  const std::string path = gFolder + "/plain-" + std::to_string(state.range(0)) + ".sqlite3";
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db,
               "CREATE TABLE IF NOT EXISTS T (K BLOB PRIMARY KEY, V BLOB) WITHOUT ROWID;"
               "PRAGMA journal_mode = WAL;PRAGMA synchronous = NORMAL",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO T (K, V) VALUES (?, ?)", -1, &insert, nullptr);
  std::vector<char> compressed(ZSTD_compressBound(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    state.PauseTiming();  // only the insert is timed
    const std::string& bytes = texts.Next(++gCounter);
    git_oid id;
    git_odb_hash(&id, bytes.data(), bytes.size(), GIT_OBJECT_BLOB);
    const char* stored = bytes.data();
    std::size_t storedSize = bytes.size();
    if (bytes.size() > 512) {
      storedSize = ZSTD_compress(compressed.data(), compressed.size(), bytes.data(), bytes.size(), 3);
      stored = compressed.data();
    }
    state.ResumeTiming();
    sqlite3_bind_blob(insert, 1, id.id, 20, SQLITE_STATIC);
    sqlite3_bind_blob(insert, 2, stored, static_cast<int>(storedSize), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError("insert");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The same kReadSet objects of one size, written into every read repository.
std::vector<git_oid> ReadSet(std::size_t inSize) {
  static std::vector<std::vector<git_oid>> sets(8);
  static std::vector<std::size_t> sizes;
  auto found = std::find(sizes.begin(), sizes.end(), inSize);
  if (found != sizes.end()) return sets[found - sizes.begin()];
  std::vector<git_oid> ids;
  for (int i = 0; i < kReadSet; ++i) {
    std::string bytes = Payload(inSize, static_cast<std::uint64_t>(i));
    Stamp(bytes, ++gCounter);
    git_oid id;
    for (const RepoPtr& repo : {gLooseRead, gStoreRead, gRopeRead, gRawRead}) {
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
    rope::BinderP binder;  // a rope opener keeps its file through it
    RepoPtr repo = inOpen(binder);
    ReadPass(state, repo, ids);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kReadSet);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kReadSet * state.range(0));
}

// A second, read-only opener of the rope file: its index holds no bytes, so
// it reads the file, as every process but the writer does.
RepoPtr OpenRopeReader(rope::BinderP& outBinder) {
  RepoPtr repo = OpenRepository(DirOf(gFolder + "/rope-read.git"));
  outBinder = rope::ConstructBinderAndSetBackends(repo, qelcore::filesupport::Access::kReadOnly);
  return repo;
}

void BM_ReadWarm_Loose(benchmark::State& state) { ReadWarm(state, gLooseRead); }
void BM_ReadWarm_SQLiteStore(benchmark::State& state) { ReadWarm(state, gStoreRead); }
void BM_ReadWarm_SQLiteStore_Baseline(benchmark::State& state) { ReadWarm(state, gRawRead); }
void BM_ReadWarm_Rope(benchmark::State& state) {
  ReadSet(static_cast<std::size_t>(state.range(0)));  // before the reader's scan
  rope::BinderP binder;
  RepoPtr reader = OpenRopeReader(binder);
  ReadWarm(state, reader);
}
// The writer's own reads: objects it wrote come from the object-data cache.
void BM_ReadWarm_RopeWriter(benchmark::State& state) { ReadWarm(state, gRopeRead); }
void BM_ReadCold_Loose(benchmark::State& state) {
  ReadCold(state, [](rope::BinderP&) { return OpenRepository(DirOf(gFolder + "/loose-read.git")); });
}
void BM_ReadCold_SQLiteStore(benchmark::State& state) {
  ReadCold(state, [](rope::BinderP&) {
    return SQLite3OdbBackend::OpenRepository(DirOf(gFolder + "/store-read.git"), true);
  });
}
void BM_ReadCold_Rope(benchmark::State& state) { ReadCold(state, OpenRopeReader); }

#define SIZES Arg(100)->Arg(4096)->Arg(65536)
BENCHMARK(BM_Write_Loose)->SIZES;
BENCHMARK(BM_Write_SQLiteStore)->SIZES;
BENCHMARK(BM_Write_SQLiteStore_Baseline)->SIZES;
BENCHMARK(BM_Write_SQLiteStoreOneConnection)->SIZES;
BENCHMARK(BM_Write_Rope)->SIZES;
BENCHMARK(BM_Write_LibgitOnly)->SIZES;
BENCHMARK(BM_Write_RawKeptInsert)->SIZES;
BENCHMARK(BM_Write_PlainSQLite)->SIZES;
// A fixed count: each iteration opens the repository untimed, and the rope
// store's opening scans a file that every iteration makes longer.
BENCHMARK(BM_WriteCold_Loose)->SIZES->Iterations(300);
BENCHMARK(BM_WriteCold_SQLiteStore)->SIZES->Iterations(300);
BENCHMARK(BM_WriteCold_Rope)->SIZES->Iterations(300);
BENCHMARK(BM_ReadWarm_Loose)->SIZES;
BENCHMARK(BM_ReadWarm_SQLiteStore)->SIZES;
BENCHMARK(BM_ReadWarm_SQLiteStore_Baseline)->SIZES;
BENCHMARK(BM_ReadWarm_Rope)->SIZES;
BENCHMARK(BM_ReadWarm_RopeWriter)->SIZES;
BENCHMARK(BM_ReadCold_Loose)->SIZES;
BENCHMARK(BM_ReadCold_SQLiteStore)->SIZES;
BENCHMARK(BM_ReadCold_Rope)->SIZES;

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  gFolder = MakeTemporaryFolder("qelbench-XXXXXX");
  if (gFolder.empty()) return 2;
  AddPayloadContext();
  for (const char* size : {"100", "4096", "65536"})
    StateTarget(std::string("sqlite first write after open, ") + size + " B / loose",
                std::string("BM_WriteCold_SQLiteStore/") + size, std::string("BM_WriteCold_Loose/") + size, "<=", 2);

  Startup();
  // Every read reaches the store, not libgit2's object cache.
  git_libgit2_opts(GIT_OPT_ENABLE_CACHING, 0);
  gLoose = PlainRepository(gFolder + "/loose.git");
  gLooseRead = PlainRepository(gFolder + "/loose-read.git");
  PlainRepository(gFolder + "/loose-cold.git");
  for (const char* name : {"/store.git", "/shared.git", "/store-read.git", "/store-cold.git"}) {
    git_repository* raw = nullptr;
    if (git_repository_init(&raw, (gFolder + name).c_str(), 1) != 0) return 3;
    git_repository_free(raw);
  }
  gStore = SQLite3OdbBackend::OpenRepository(DirOf(gFolder + "/store.git"), true);
  gShared = SQLite3OdbBackend::OpenRepository(DirOf(gFolder + "/shared.git"), false);
  gStoreRead = SQLite3OdbBackend::OpenRepository(DirOf(gFolder + "/store-read.git"), true);
  rope::OpenRepository(DirOf(gFolder + "/rope.git"), qelcore::filesupport::File(), gRopeBinder, gRope);
  rope::OpenRepository(DirOf(gFolder + "/rope-read.git"), qelcore::filesupport::File(), gRopeReadBinder, gRopeRead);
  gRaw = RawBackend::Attach(gFolder + "/raw.git", true);
  gRawRead = RawBackend::Attach(gFolder + "/raw-read.git", true);
  gRawKept = RawBackend::Attach(gFolder + "/raw-kept.git", true, true);
  gNull = RawBackend::Attach(gFolder + "/null.git", false);
  for (const RepoPtr* repo : {&gLoose, &gStore, &gShared, &gRope, &gRaw, &gRawKept, &gNull, &gLooseRead, &gStoreRead,
                              &gRopeRead, &gRawRead})
    if (!*repo) return 4;

  benchmark::RunSpecifiedBenchmarks();

  for (RepoPtr* repo : {&gLoose, &gStore, &gShared, &gRope, &gRaw, &gRawKept, &gNull, &gLooseRead, &gStoreRead, &gRopeRead,
                        &gRawRead})
    repo->reset();
  gRopeBinder.reset();
  gRopeReadBinder.reset();
  Shutdown();
  RemoveFolder(gFolder);
  return 0;
}
