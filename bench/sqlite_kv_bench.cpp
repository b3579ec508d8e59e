// The key/value table against a loop of raw SQLite calls that prepares its
// statements once: 1000 writes in one transaction, and point reads of one
// key among 1000. Both sides use their own database file of the same kind
// (opened through sqlite3_open16 in serialized mode, write-ahead logging,
// synchronous NORMAL) and the same SQL.
#include <qelstorage/KeyValueTable.h>
#include <qelstorage/SQLite3Wrap.h>

#include <qelcore/Strings.h>

#include <benchmark/benchmark.h>

#include <boost/filesystem.hpp>

#include <sqlite3.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using qelstorage::sqlite::Db;
using qelstorage::sqlite::DbPtr;
using qelstorage::sqlite::KeyValueTable;

// Keys per batch and also the modulus of the point reads, so both sides cycle over exactly the
// keys they wrote.
constexpr int kKeys = 1000;
const char* const kScript =
    "CREATE TABLE IF NOT EXISTS KeyValue (Key TEXT PRIMARY KEY, Value TEXT) WITHOUT ROWID;"
    "PRAGMA journal_mode = WAL;PRAGMA synchronous = NORMAL";

// Set by main before the benchmarks run; both open functions build their paths from it.
std::string gFolder;

// Multiplying by 7919 modulo the larger prime 100003 keeps the keys distinct but out of sorted
// order: i = 12 gives key/95028, i = 13 wraps round to key/2944. The largest product, 999 * 7919,
// fits an int.
std::vector<std::string> Keys() {
  std::vector<std::string> keys;
  for (int i = 0; i < kKeys; ++i) keys.push_back("key/" + std::to_string(i * 7919 % 100003));
  return keys;
}

std::string Value(int inI) { return "value of some length, " + std::to_string(inI) + " and more text"; }

DbPtr OpenOurs() {
  // The library may call a benchmark function several times while it settles the iteration count;
  // the counter gives each call a new file, so no run starts on rows left by another.
  static int sCount = 0;
  const std::string path = gFolder + "/ours" + std::to_string(++sCount) + ".sqlite3";
  const qelcore::UTF16String path16 = qelcore::string::UTF8to16(path);
  DbPtr db;
  if (Db::Open16(path16.c_str(), db) != 0 || !KeyValueTable::CreateKeyValueTable(db)) std::abort();
  return db;
}

sqlite3* OpenRaw() {
  static int sCount = 0;
  const std::string path = gFolder + "/raw" + std::to_string(++sCount) + ".sqlite3";
  const qelcore::UTF16String path16 = qelcore::string::UTF8to16(path);
  sqlite3* db = nullptr;
  // A database created through sqlite3_open16 stores its text as UTF-16, so this side also pays
  // for converting the UTF-8 it binds and reads.
  if (sqlite3_open16(path16.c_str(), &db) != SQLITE_OK || sqlite3_exec(db, kScript, nullptr, nullptr, nullptr) != SQLITE_OK)
    std::abort();
  return db;
}

void BM_KeyValueWriteBatch(benchmark::State& state) {
  const DbPtr db = OpenOurs();
  const std::vector<std::string> keys = Keys();
  std::vector<qelcore::ImmutableString> names;
  // Built before the timed loop, so creating the key strings is not part of the write figure.
  for (const std::string& key : keys) names.push_back(qelcore::ImmutableString::Create(key.c_str()));
  int round = 0;
  for (auto _ : state) {
    db->ExecuteCmd("BEGIN");
    for (int i = 0; i < kKeys; ++i) {
      // Adding the round changes each key's value from one batch to the next: key 5 gets number 5
      // first, then 6. The first round inserts, later ones replace.
      const std::string value = Value(i + round);
      if (!KeyValueTable::WriteValue(db, names[i], value.data(), value.size())) state.SkipWithError("write failed");
    }
    db->ExecuteCmd("COMMIT");
    ++round;
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_KeyValueWriteBatch_Baseline(benchmark::State& state) {
  sqlite3* db = OpenRaw();
  const std::vector<std::string> keys = Keys();
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO KeyValue (Key, Value) VALUES (?, ?)", -1, &insert, nullptr);
  int round = 0;
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < kKeys; ++i) {
      const std::string value = Value(i + round);
      // SQLITE_STATIC makes SQLite keep the pointer instead of copying, so key and value must stay
      // alive until the step is done.
      sqlite3_bind_text(insert, 1, keys[i].data(), static_cast<int>(keys[i].size()), SQLITE_STATIC);
      sqlite3_bind_text(insert, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
      if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError("write failed");
      // A stepped statement must be reset before it can take new bindings.
      sqlite3_reset(insert);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    ++round;
  }
  // Finalised first, as sqlite3_close refuses to close a connection that still has statements.
  sqlite3_finalize(insert);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_KeyValuePointRead(benchmark::State& state) {
  const DbPtr db = OpenOurs();
  const std::vector<std::string> keys = Keys();
  std::vector<qelcore::ImmutableString> names;
  for (int i = 0; i < kKeys; ++i) {
    names.push_back(qelcore::ImmutableString::Create(keys[i].c_str()));
    const std::string value = Value(i);
    KeyValueTable::WriteValue(db, names.back(), value.data(), value.size());
  }
  qelcore::UTF8String out;
  int i = 0;
  for (auto _ : state) {
    if (!KeyValueTable::ReadValue(db, names[i++ % kKeys], out)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_KeyValuePointRead_Baseline(benchmark::State& state) {
  sqlite3* db = OpenRaw();
  const std::vector<std::string> keys = Keys();
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO KeyValue (Key, Value) VALUES (?, ?)", -1, &insert, nullptr);
  // Untimed filling; with no BEGIN, each row commits by itself.
  for (int i = 0; i < kKeys; ++i) {
    const std::string value = Value(i);
    sqlite3_bind_text(insert, 1, keys[i].data(), static_cast<int>(keys[i].size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "SELECT Key,Value FROM KeyValue WHERE Key=?", -1, &select, nullptr);
  std::string out;
  int i = 0;
  for (auto _ : state) {
    const std::string& key = keys[i++ % kKeys];
    sqlite3_bind_text(select, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    if (sqlite3_step(select) != SQLITE_ROW) state.SkipWithError("read failed");
    // Columns count from 0, so 1 is Value. The text is copied before the reset, which invalidates
    // SQLite's pointer.
    out.assign(reinterpret_cast<const char*>(sqlite3_column_text(select, 1)));
    sqlite3_reset(select);
    benchmark::DoNotOptimize(out.data());
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
}

BENCHMARK(BM_KeyValueWriteBatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyValueWriteBatch_Baseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyValuePointRead);
BENCHMARK(BM_KeyValuePointRead_Baseline);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const char* base = std::getenv("TMPDIR");
  gFolder = std::string(base && *base ? base : "/tmp") + "/qelkvbench-XXXXXX";
  // Replaces the X's in place, so gFolder then holds the real folder name.
  if (!mkdtemp(gFolder.data())) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  boost::system::error_code ec;
  boost::filesystem::remove_all(gFolder, ec);
  return 0;
}
