// Db: opening in both modes, text encodings, scripts and their records,
// closing (also with live statements), read-only refusal, SQLite's error log
// as trace lines, and the forwards on an open and on an empty Db.
#include "SQLiteTestHelpers.h"

#include <qelcore/Strings.h>
#include <qelcore/TestSink.h>

#include <sqlite3.h>

#include <cstring>
#include <functional>

namespace {

using namespace qeltest::sqlite;
using qelstorage::sqlite::kAbort;
using qelstorage::sqlite::kDBConfigEnableFKey;
using qelstorage::sqlite::kOK;
using qelstorage::sqlite::kDone;
using qelstorage::sqlite::kReadOnly;
using qelstorage::sqlite::kRow;
using qelstorage::sqlite::kStatic;
using qelstorage::sqlite::StatementPtr;

TEST(Db, NewDatabaseEncodingFollowsTheOpener) {
  struct Case {
    const char* name;
    std::function<DbPtr(const std::string&)> open;
    const char* encoding;
  };
  const Case cases[] = {
      {"Open16", [](const std::string& p) { return Open16(p); }, "UTF-16le"},
      {"OpenWithoutMutexLocking", [](const std::string& p) { return OpenNoMutex(false, p); }, "UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qeltest::TempDir dir;
    const std::string path = dir.Sub("enc.sqlite3");
    DbPtr db = c.open(path);
    ASSERT_TRUE(db);
    // The path SQLite reports names the file given (a symbolic link in the
    // temporary folder's path may be resolved on either side).
    const std::string reported = db->DbFilename("main");
    EXPECT_TRUE(reported.find(path) != std::string::npos || path.find(reported) != std::string::npos) << reported;
    EXPECT_EQ(db->ExecuteCmd("CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('h\xC3\xA9llo')"), kOK);
    EXPECT_EQ(QueryOne(*db, "PRAGMA encoding"), c.encoding);
    EXPECT_EQ(QueryOne(*db, "SELECT v FROM t"), "h\xC3\xA9llo");
    db.reset();
    EXPECT_EQ(qeltest::OutputOf("sqlite3 " + qeltest::ShellQuote(path) + " 'PRAGMA encoding'"),
              std::string(c.encoding) + "\n");
    EXPECT_EQ(IntegrityCheck(path), "ok");
  }
}

int CountingBusy(void*, int) { return 0; }
int CountingProgress(void* inCount) {
  ++*static_cast<int*>(inCount);
  return 0;
}

TEST(Db, ForwardsAndScriptsOnAnOpenConnection) {
  qelcore::testing::CaptureSink capture;
  qeltest::TempDir dir;
  DbPtr db = Open16(dir.Sub("fw.sqlite3"));
  ASSERT_TRUE(db);

  int setting = -1;
  EXPECT_EQ(db->DbConfig(kDBConfigEnableFKey, 1, &setting), kOK);
  EXPECT_EQ(setting, 1);
  EXPECT_EQ(db->BusyHandler(&CountingBusy, nullptr), kOK);
  EXPECT_EQ(db->BusyTimeout(1000), kOK);

  EXPECT_EQ(db->ExecuteCmd("PRAGMA journal_mode = WAL;PRAGMA synchronous = NORMAL"), kOK);
  EXPECT_EQ(db->Errcode(), kOK);
  EXPECT_EQ(db->ExtendedErrcode(), kOK);
  const char16_t* message16 = static_cast<const char16_t*>(db->Errmsg16());
  EXPECT_EQ(std::string(db->Errmsg()), qelcore::string::UTF8toStdString(qelcore::string::UTF16to8(
                                           message16, std::char_traits<char16_t>::length(message16))));
  EXPECT_EQ(QueryOne(*db, "PRAGMA journal_mode"), "wal");

  int steps = 0;
  db->ProgressHandler(1, &CountingProgress, &steps);
  EXPECT_EQ(db->ExecuteCmd("CREATE TABLE t (a INTEGER, b TEXT); INSERT INTO t VALUES (7, 'seven')"), kOK);
  EXPECT_GT(steps, 0);
  db->ProgressHandler(0, nullptr, nullptr);

  // Exec: one row gives one call with that row's names and values, and an
  // error text the caller held stays.
  struct Seen {
    int calls = 0;
    std::vector<std::string> names, values;
  } seen;
  auto callback = [](void* inSeen, int inColumns, char** inValues, char** inNames) {
    auto* s = static_cast<Seen*>(inSeen);
    ++s->calls;
    for (int i = 0; i < inColumns; ++i) {
      s->names.push_back(inNames[i]);
      s->values.push_back(inValues[i] ? inValues[i] : "<null>");
    }
    return 0;
  };
  qelcore::ImmutableString error = qelcore::ImmutableString::Create("earlier");
  EXPECT_EQ(db->Exec(qelcore::ImmutableString::Create("SELECT a, b, NULL AS c FROM t"), callback, &seen, error), kOK);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.names, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(seen.values, (std::vector<std::string>{"7", "seven", "<null>"}));
  EXPECT_STREQ(error.c_str(), "earlier");

  // A callback that stops the run gives kAbort and SQLite's text.
  auto stop = [](void*, int, char**, char**) { return 1; };
  EXPECT_EQ(db->Exec(qelcore::ImmutableString::Create("SELECT a FROM t"), stop, nullptr, error), kAbort);
  EXPECT_STREQ(error.c_str(), "query aborted");
  EXPECT_EQ(db->Exec(qelcore::ImmutableString::Create("SELECT nope FROM t"), callback, &seen, error), SQLITE_ERROR);
  EXPECT_STREQ(error.c_str(), "no such column: nope");
  EXPECT_TRUE(capture.LogsWithMessage("SQLite3 reported an error").empty());

  // ExecuteCmd stops at the first failing statement and records it.
  const char* script =
      "INSERT INTO t VALUES (8, 'eight'); INSERT INTO missing VALUES (1); INSERT INTO t VALUES (9, 'x')";
  EXPECT_EQ(db->ExecuteCmd(script), SQLITE_ERROR);
  EXPECT_EQ(QueryOne(*db, "SELECT group_concat(a) FROM t"), "7,8");
  const auto records = capture.LogsWithMessage("SQLite3 reported an error");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, 5);
  EXPECT_EQ(records[0].Names(), (std::vector<std::string>{"command", "result", "message", "file", "extended"}));
  EXPECT_EQ(records[0].Text("command"), std::string(script));
  EXPECT_EQ(records[0].Int("result"), SQLITE_ERROR);
  EXPECT_EQ(records[0].Text("message"), std::string("no such table: missing"));
  EXPECT_EQ(records[0].Text("file"), std::string(db->DbFilename("main")));
  EXPECT_EQ(records[0].Int("extended"), SQLITE_ERROR);

  db.reset();
  EXPECT_EQ(IntegrityCheck(dir.Sub("fw.sqlite3")), "ok");
}

// Limit gives the largest value a row can hold, and lowering it makes a bigger
// value fail; Changes counts the rows of the last finished change.
TEST(Db, LengthLimitAndChangedRows) {
  qeltest::TempDir dir;
  DbPtr db = Open16(dir.Sub("limit.sqlite3"));
  ASSERT_TRUE(db);
  ASSERT_EQ(db->ExecuteCmd("CREATE TABLE t (v BLOB)"), kOK);
  // The compiled-in maximum is not in sqlite3.h; the build's default is 10^9.
  const int compiled = db->Limit(qelstorage::sqlite::kLimitLength, -1);
  EXPECT_EQ(compiled, 1000000000);
  // The limit bounds a whole row (record header included), not the value alone.
  EXPECT_EQ(db->Limit(qelstorage::sqlite::kLimitLength, 1000), compiled);
  EXPECT_EQ(db->Limit(qelstorage::sqlite::kLimitLength, -1), 1000);
  EXPECT_EQ(db->ExecuteCmd("INSERT INTO t VALUES (zeroblob(900))"), kOK);
  EXPECT_EQ(db->ExecuteCmd("INSERT INTO t VALUES (zeroblob(1001))"), SQLITE_TOOBIG);
  EXPECT_EQ(db->ExecuteCmd("INSERT INTO t VALUES (x'01'), (x'02')"), kOK);
  EXPECT_EQ(db->Changes(), 2);
  EXPECT_EQ(db->ExecuteCmd("DELETE FROM t WHERE length(v) = 1"), kOK);
  EXPECT_EQ(db->Changes(), 2);
  EXPECT_EQ(db->ExecuteCmd("DELETE FROM t WHERE length(v) = 1"), kOK);
  EXPECT_EQ(db->Changes(), 0);
}

TEST(Db, CloseWithoutStatementsAndOnAnEmptyDbIsSilent) {
  qelcore::testing::CaptureSink capture;
  qeltest::TempDir dir;
  DbPtr db = Open16(dir.Sub("close.sqlite3"));
  ASSERT_TRUE(db);
  capture.Clear();
  EXPECT_EQ(db->Close(), kOK);
  EXPECT_EQ(db->Close(), kOK);
  EXPECT_EQ(db->CloseV2(), kOK);
  db.reset();

  DbPtr other = OpenNoMutex(false, dir.Sub("close2.sqlite3"));
  ASSERT_TRUE(other);
  StatementPtr statement;
  ASSERT_EQ(other->PrepareV2("SELECT 1", -1, statement, nullptr), kOK);
  statement.reset();
  EXPECT_EQ(other->CloseV2(), kOK);
  other.reset();
  EXPECT_TRUE(capture.Logs().empty());
  EXPECT_EQ(OpenDescriptorsOn(dir.Sub("close.sqlite3")), 0);
}

// sqlite3_close refuses a connection with a live statement. The Db is empty
// afterwards, and the connection must still go once the statement does.
TEST(Db, CloseWithALiveStatementRecordsAndTheConnectionGoesWithTheStatement) {
  qelcore::testing::CaptureSink capture;
  qeltest::TempDir dir;
  const std::string path = dir.Sub("busy.sqlite3");
  DbPtr db = Open16(path);
  ASSERT_TRUE(db);
  ASSERT_EQ(db->ExecuteCmd("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2)"), kOK);
  const std::string file = db->DbFilename("main");
  StatementPtr statement;
  ASSERT_EQ(db->PrepareV2("SELECT v FROM t", -1, statement, nullptr), kOK);
  ASSERT_EQ(statement->Step(), qelstorage::sqlite::kRow);

  EXPECT_EQ(db->Close(), SQLITE_BUSY);
  const auto records = capture.LogsWithMessage("sqlite3_close: unexpected result");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, 5);
  EXPECT_EQ(records[0].Names(), (std::vector<std::string>{"result", "file", "expression"}));
  EXPECT_EQ(records[0].Int("result"), SQLITE_BUSY);
  EXPECT_EQ(records[0].Text("file"), file);
  EXPECT_EQ(records[0].Text("expression"), std::string("result != 0"));

  capture.Clear();
  EXPECT_EQ(db->Close(), kOK);
  EXPECT_EQ(db->DbFilename("main"), nullptr);  // empty
  EXPECT_TRUE(capture.Logs().empty());

  // The statement still works, and releasing it closes the connection.
  EXPECT_EQ(statement->ColumnInt(0), 1);
  EXPECT_EQ(statement->Step(), qelstorage::sqlite::kRow);
  EXPECT_GT(OpenDescriptorsOn(path), 0);
  statement.reset();
  EXPECT_EQ(OpenDescriptorsOn(path), 0);
  db.reset();
  EXPECT_TRUE(capture.Logs().empty());
  EXPECT_EQ(IntegrityCheck(path), "ok");
}

TEST(Db, CloseV2WithALiveStatementDefersTheClose) {
  qelcore::testing::CaptureSink capture;
  qeltest::TempDir dir;
  const std::string path = dir.Sub("v2.sqlite3");
  DbPtr db = OpenNoMutex(false, path);
  ASSERT_TRUE(db);
  StatementPtr statement;
  ASSERT_EQ(db->PrepareV2("SELECT 1", -1, statement, nullptr), kOK);
  EXPECT_EQ(db->CloseV2(), kOK);
  EXPECT_GT(OpenDescriptorsOn(path), 0);
  statement.reset();
  EXPECT_EQ(OpenDescriptorsOn(path), 0);
  EXPECT_TRUE(capture.Logs().empty());
}

// Statements that the connection keeps: handed out again without the last
// caller's bindings, never to two holders at once, not kept after a failed
// step, and finalised with the connection (or, if in use then, on release).
TEST(Db, KeptStatements) {
  static const char* const kInsert = "INSERT INTO t (k, v) VALUES (?, ?)";
  static const char* const kSelect = "SELECT k FROM t ORDER BY k";
  qelcore::testing::CaptureSink capture;
  qeltest::TempDir dir;
  const std::string path = dir.Sub("kept.sqlite3");
  DbPtr db = Open16(path);
  ASSERT_TRUE(db);
  ASSERT_EQ(db->ExecuteCmd("CREATE TABLE t (k TEXT PRIMARY KEY, v TEXT)"), kOK);

  StatementPtr statement;
  ASSERT_EQ(db->PrepareCached(kInsert, statement), kOK);
  ASSERT_EQ(statement->BindText(1, "a", 1, kStatic), kOK);
  ASSERT_EQ(statement->BindText(2, "x", 1, kStatic), kOK);
  ASSERT_EQ(statement->Step(), kDone);
  statement.reset();
  ASSERT_EQ(db->PrepareCached(kInsert, statement), kOK);
  ASSERT_EQ(statement->BindText(1, "b", 1, kStatic), kOK);  // no value this time
  ASSERT_EQ(statement->Step(), kDone);
  statement.reset();
  EXPECT_EQ(Query(*db, "SELECT k, ifnull(v, 'NULL') FROM t ORDER BY k"), (Rows{{"a", "x"}, {"b", "NULL"}}));

  // Two holders at once step independently.
  StatementPtr first, second;
  ASSERT_EQ(db->PrepareCached(kSelect, first), kOK);
  ASSERT_EQ(first->Step(), kRow);
  ASSERT_EQ(db->PrepareCached(kSelect, second), kOK);
  ASSERT_EQ(second->Step(), kRow);
  EXPECT_STREQ(reinterpret_cast<const char*>(second->ColumnText(0)), "a");
  ASSERT_EQ(first->Step(), kRow);
  EXPECT_STREQ(reinterpret_cast<const char*>(first->ColumnText(0)), "b");
  first.reset();
  second.reset();

  // A failed step is finalised with its record; the next caller gets a sound one.
  EXPECT_TRUE(capture.Logs().empty());
  ASSERT_EQ(db->PrepareCached(kInsert, statement), kOK);
  ASSERT_EQ(statement->BindText(1, "a", 1, kStatic), kOK);
  EXPECT_EQ(statement->Step(), SQLITE_CONSTRAINT);
  statement.reset();
  const auto finalised = capture.LogsWithMessage("sqlite3_finalize: unexpected result");
  ASSERT_EQ(finalised.size(), 1u);
  EXPECT_EQ(finalised[0].Int("result"), SQLITE_CONSTRAINT);
  capture.Clear();
  ASSERT_EQ(db->PrepareCached(kInsert, statement), kOK);
  ASSERT_EQ(statement->BindText(1, "c", 1, kStatic), kOK);
  EXPECT_EQ(statement->Step(), kDone);
  statement.reset();

  // Kept statements do not hold the connection open.
  EXPECT_EQ(db->Close(), kOK);
  EXPECT_EQ(OpenDescriptorsOn(path), 0);

  // One in use when the connection closes goes when it is released.
  DbPtr other = Open16(path);
  ASSERT_TRUE(other);
  ASSERT_EQ(other->PrepareCached(kSelect, statement), kOK);
  ASSERT_EQ(statement->Step(), kRow);
  EXPECT_EQ(other->CloseV2(), kOK);
  EXPECT_GT(OpenDescriptorsOn(path), 0);
  statement.reset();
  EXPECT_EQ(OpenDescriptorsOn(path), 0);
  EXPECT_TRUE(capture.Logs().empty());
  EXPECT_EQ(IntegrityCheck(path), "ok");
}

TEST(Db, ReadOnlyConnections) {
  qelcore::testing::CaptureSink capture;
  qeltest::TempDir dir;
  const std::string path = dir.Sub("ro.sqlite3");

  // A missing file: a failure code, the caller's pointer kept, nothing open,
  // no file made, no record.
  DbPtr kept = OpenNoMutex(false, dir.Sub("other.sqlite3"));
  DbPtr out = kept;
  EXPECT_EQ(Db::OpenWithoutMutexLocking(true, qelcore::filesupport::File(qeltest::U16(path)), out), SQLITE_CANTOPEN);
  EXPECT_EQ(out, kept);
  EXPECT_FALSE(qelcore::filesupport::File(qeltest::U16(path)).Exists());
  EXPECT_TRUE(capture.LogsWithMessage("SQLite3 reported an error").empty());

  DbPtr writer = Open16(path);
  ASSERT_EQ(writer->ExecuteCmd("CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('x')"), kOK);
  writer.reset();

  DbPtr reader = OpenNoMutex(true, path);
  ASSERT_TRUE(reader);
  EXPECT_EQ(QueryOne(*reader, "SELECT v FROM t"), "x");
  const char* script = "CREATE TABLE u (v TEXT)";
  EXPECT_EQ(reader->ExecuteCmd(script), kReadOnly);
  const auto records = capture.LogsWithMessage("SQLite3 reported an error");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, 5);
  EXPECT_EQ(records[0].Text("command"), std::string(script));
  EXPECT_EQ(records[0].Int("result"), kReadOnly);
  EXPECT_EQ(records[0].Text("message"), std::string("attempt to write a readonly database"));
  EXPECT_EQ(records[0].Text("file"), std::string(reader->DbFilename("main")));
  EXPECT_EQ(records[0].Int("extended"), kReadOnly);
  reader.reset();
  EXPECT_EQ(IntegrityCheck(path), "ok");
}

TEST(Db, SQLiteErrorLogBecomesTraceLinesOnly) {
  qeltest::TempDir dir;
  DbPtr db = Open16(dir.Sub("log.sqlite3"));  // the set-up has run
  ASSERT_TRUE(db);
  qelcore::testing::CaptureSink capture;

  sqlite3_log(SQLITE_WARNING, "disk %s at %d", "full", 42);
  // An entry of SQLite's own: a failing parse.
  StatementPtr statement;
  EXPECT_EQ(db->PrepareV2("SELECT * FROM nowhere", -1, statement, nullptr), SQLITE_ERROR);

  std::vector<std::string> lines;
  for (const auto& trace : capture.Traces()) {
    if (trace.domain != "qelstorage::sqlite") continue;
    EXPECT_EQ(trace.level, 5);
    lines.push_back(trace.text);
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "sqlite error log: (28): disk full at 42\n");
  EXPECT_EQ(lines[1], "sqlite error log: (1): no such table: nowhere in \"SELECT * FROM nowhere\"\n");
  EXPECT_TRUE(capture.Logs().empty());
}

// An empty Db answers every operation without reaching SQLite with its null
// handle (which this SQLite would dereference).
TEST(Db, OperationsOnAnEmptyDbDoNotCrash) {
  qeltest::TempDir dir;
  DbPtr db = Open16(dir.Sub("empty.sqlite3"));
  ASSERT_EQ(db->Close(), kOK);
  qelcore::testing::CaptureSink capture;
  int setting = -1;
  EXPECT_EQ(db->DbFilename("main"), nullptr);
  EXPECT_EQ(db->BusyHandler(&CountingBusy, nullptr), SQLITE_MISUSE);
  EXPECT_EQ(db->BusyTimeout(10), SQLITE_MISUSE);
  EXPECT_EQ(db->DbConfig(kDBConfigEnableFKey, 1, &setting), SQLITE_MISUSE);
  db->ProgressHandler(1, &CountingProgress, &setting);
  EXPECT_EQ(db->Limit(qelstorage::sqlite::kLimitLength, -1), -1);
  EXPECT_EQ(db->Changes(), 0);
  EXPECT_EQ(db->ExecuteCmd("SELECT 1"), SQLITE_MISUSE);
  StatementPtr statement;
  EXPECT_EQ(db->PrepareV2("SELECT 1", -1, statement, nullptr), SQLITE_MISUSE);
  EXPECT_FALSE(statement);
  const auto records = capture.LogsWithMessage("SQLite3 reported an error");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Text("file"), std::string());
}

}  // namespace
