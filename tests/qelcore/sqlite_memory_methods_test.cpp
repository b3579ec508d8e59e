// The raw allocation functions as SQLite's memory methods, under real SQLite
// work. Its own executable: SQLite takes its memory methods once per process.
// Memory statistics are off, so SQLite calls the methods without its own
// mutex and several connections exercise them at once.
#include <qelcore/Memory.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <thread>
#include <vector>

using namespace qelcore::allocator;

namespace {

int MemoryInit(void*) { return SQLITE_OK; }
void MemoryShutdown(void*) {}

std::string QueryText(sqlite3* inDb, const char* inSql) {
  sqlite3_stmt* statement = nullptr;
  std::string result;
  if (sqlite3_prepare_v2(inDb, inSql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW)
    result = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  sqlite3_finalize(statement);
  return result;
}

}  // namespace

TEST(SQLiteMemoryMethods, CarryConcurrentSQLiteWork) {
  sqlite3_mem_methods methods = {details::malloc_int, details::free,   details::realloc_int,
                                 details::memsize_int, details::memsize_roundup_int, MemoryInit,
                                 MemoryShutdown,       nullptr};
  ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0), SQLITE_OK);
  ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_MALLOC, &methods), SQLITE_OK);
  ASSERT_EQ(sqlite3_initialize(), SQLITE_OK);

  std::vector<std::thread> threads;
  std::vector<std::string> results(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &results] {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
      // Rows from a few bytes to 100 KB make SQLite allocate, grow and free
      // blocks across every size class and beyond.
      const char* script =
          "CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB, s TEXT);"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
          " INSERT INTO t(id, v, s) SELECT i, zeroblob((i * 37) % 100000), printf('%0*d', i % 300, i) FROM n;"
          "CREATE INDEX ts ON t(s);"
          "UPDATE t SET s = s || s WHERE id % 3 = 0;"
          "DELETE FROM t WHERE id % 5 = 0;";
      ASSERT_EQ(sqlite3_exec(db, script, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
      results[t] = QueryText(db, "SELECT count(*) || ':' || sum(length(v)) || ':' || sum(length(s)) FROM t") + "/" +
                   QueryText(db, "PRAGMA integrity_check");
      sqlite3_close(db);
    });
  }
  for (auto& th : threads) th.join();
  for (const std::string& r : results) {
    EXPECT_EQ(r, results[0]);
    EXPECT_NE(r.find("/ok"), std::string::npos) << r;
  }
}
