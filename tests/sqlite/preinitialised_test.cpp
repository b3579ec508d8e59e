// A host that initialised SQLite before the library's first open. Its own
// executable: SQLite is initialised here before anything else touches it.
#include "SQLiteTestHelpers.h"

#include <qelcore/TestSink.h>

#include <sqlite3.h>

namespace {

using namespace qeltest::sqlite;
using qelstorage::sqlite::kOK;

TEST(SQLitePreinitialised, SetupIsRefusedOnceAndConnectionsStillWork) {
  ASSERT_EQ(sqlite3_initialize(), SQLITE_OK);
  qelcore::testing::CaptureSink capture;
  qeltest::TempDir dir;

  DbPtr first = Open16(dir.Sub("first.sqlite3"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ExecuteCmd("CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('kept')"), kOK);
  DbPtr second = OpenNoMutex(true, dir.Sub("first.sqlite3"));
  ASSERT_TRUE(second);
  EXPECT_EQ(QueryOne(*second, "SELECT v FROM t"), "kept");

  const auto records = capture.LogsWithMessage("SQLite3Wrap InstallMemoryRecycler");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, 7);
  EXPECT_EQ(records[0].Int("configResult"), SQLITE_MISUSE);
  EXPECT_EQ(records[0].Text("version"), std::string("3.40.1"));
  EXPECT_EQ(records[0].Int("threadsafe"), 1);

  // The log callback was refused with the allocator: SQLite's error log
  // reaches no trace.
  sqlite3_log(SQLITE_WARNING, "unseen %d", 1);
  for (const auto& trace : capture.Traces()) EXPECT_NE(trace.domain, "qelstorage::sqlite") << trace.text;

  first.reset();
  second.reset();
  EXPECT_EQ(IntegrityCheck(dir.Sub("first.sqlite3")), "ok");
}

}  // namespace
