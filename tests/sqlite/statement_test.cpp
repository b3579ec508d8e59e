// Statement and PrepareAndBindCmd: the exported constants, binding and
// reading every kind of value, finalising (once, with its record after a
// failed step), statements without a handle, replacement in a StatementPtr,
// and the binding, skipping and failure record of PrepareAndBindCmd.
#include "SQLiteTestHelpers.h"

#include <qelcore/TestSink.h>

#include <sqlite3.h>

#include <cstdint>
#include <cstring>

namespace {

using namespace qeltest::sqlite;
using qelstorage::sqlite::Cmd;
using qelstorage::sqlite::kDone;
using qelstorage::sqlite::kOK;
using qelstorage::sqlite::kRow;
using qelstorage::sqlite::kStatic;
using qelstorage::sqlite::kTransient;
using qelstorage::sqlite::PrepareAndBindCmd;
using qelstorage::sqlite::StatementPtr;

// The pointer constants are compared as integers as well as with SQLite's macros, because SQLite
// gives them the fixed values 0 and -1 and they are not functions to call.
TEST(Statement, ExportedConstants) {
  namespace s = qelstorage::sqlite;
  const struct {
    // A reference, so the loop below reads the exported constant itself and not a copy made for
    // the table.
    const int& constant;
    int value;
  } codes[] = {{s::kOK, 0},
               {s::kError, 1},
               {s::kAbort, 4},
               {s::kReadOnly, 8},
               {s::kRow, 100},
               {s::kDone, 101},
               {s::kDBConfigEnableFKey, 1002}};
  for (const auto& c : codes) EXPECT_EQ(c.constant, c.value);
  EXPECT_EQ(reinterpret_cast<std::intptr_t>(s::kStatic), 0);
  EXPECT_EQ(reinterpret_cast<std::intptr_t>(s::kTransient), -1);
  EXPECT_EQ(s::kStatic, SQLITE_STATIC);
  EXPECT_EQ(s::kTransient, SQLITE_TRANSIENT);
}

// Gives each test its own database file with an empty TestTable. The statements a test body holds
// in local variables are gone by the time TearDown runs, so dropping db there closes a connection
// without live statements before the file is checked.
class StatementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.Sub("stmt.sqlite3");
    db = Open16(path);
    ASSERT_TRUE(db);
    ASSERT_EQ(db->ExecuteCmd("CREATE TABLE TestTable (COLUMN1 TEXT, COLUMN2 TEXT, COLUMN3 INTEGER, COLUMN4 INTEGER, "
                             "COLUMN5 TEXT)"),
              kOK);
  }
  void TearDown() override {
    // The connection goes first, so that the integrity check looks at a file this fixture no
    // longer holds open.
    db.reset();
    EXPECT_EQ(IntegrityCheck(path), "ok");
  }
  qeltest::TempDir dir;
  std::string path;
  DbPtr db;
};

// An array rather than a pointer, so that sizeof kInsert - 1 is the text's length without its
// terminating NUL.
constexpr char kInsert[] = "INSERT INTO TestTable (COLUMN1, COLUMN2, COLUMN3, COLUMN4, COLUMN5) VALUES (?, ?, ?, ?, ?)";

// Writes ten identical rows, reads them back by the bound COLUMN3 value, and expects no log record
// from any of it. The two text columns differ in the destructor they are bound with, kStatic or
// kTransient, and must read back the same.
TEST_F(StatementTest, BindStepAndReadEveryKindOfValue) {
  qelcore::testing::CaptureSink capture;
  // Bound with kStatic below, so SQLite keeps the pointer instead of copying the bytes. Declared
  // before the statement, the vector outlives it on each way out of the test.
  std::vector<unsigned char> blob(1024, 0xCE);
  StatementPtr statement;
  for (int row = 0; row < 10; ++row) {
    // Preparing into the same pointer replaces the statement of the previous row, which has
    // finished its step by then.
    ASSERT_EQ(db->PrepareV2(kInsert, sizeof kInsert - 1, statement, nullptr), kOK);
    // The whole block twice before one step: rebinding replaces.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(statement->ClearBindings(), kOK);
      EXPECT_EQ(statement->BindText(1, "test value", 10, kStatic), kOK);
      EXPECT_EQ(statement->BindText(2, "test value", 10, kTransient), kOK);
      EXPECT_EQ(statement->BindInt(3, -3), kOK);
      EXPECT_EQ(statement->BindInt64(4, 123456789012345678LL), kOK);
      EXPECT_EQ(statement->BindBlob(5, blob.data(), 1024, kStatic), kOK);
    }
    // One step for two rounds of binding, so ten passes give ten rows and not twenty. The row
    // count below relies on this.
    EXPECT_EQ(statement->Step(), kDone);
  }
  EXPECT_EQ(statement->Finalize(), kOK);

  constexpr char kSelect[] = "SELECT COLUMN1, COLUMN2, COLUMN3, COLUMN4, COLUMN5 FROM TestTable WHERE COLUMN3 = ?";
  // Keeps the literal length 83 passed to PrepareV2 in line with the text: editing the query
  // without the number stops the build instead of cutting the SQL short.
  static_assert(sizeof kSelect - 1 == 83);
  ASSERT_EQ(db->PrepareV2(kSelect, 83, statement, nullptr), kOK);
  ASSERT_EQ(statement->BindInt(1, -3), kOK);
  int rows = 0;
  int step;
  // The last result is kept outside the loop, so that the check after it can tell a normal end
  // (kDone) from an error that also ends the loop.
  while ((step = statement->Step()) == kRow) {
    ++rows;
    // Copied into a string at once, since SQLite's column pointers last only until the next step,
    // reset or finalise, or a conversion of that column.
    const std::string text0 = reinterpret_cast<const char*>(statement->ColumnText(0));
    EXPECT_EQ(text0, "test value");
    EXPECT_EQ(text0, reinterpret_cast<const char*>(statement->ColumnText(1)));
    EXPECT_EQ(statement->ColumnInt(2), -3);
    EXPECT_EQ(statement->ColumnInt64(3), 123456789012345678LL);
    EXPECT_EQ(statement->ColumnBytes(4), 1024);
    EXPECT_EQ(std::memcmp(statement->ColumnBlob(4), blob.data(), 1024), 0);  // a BLOB in a TEXT column
  }
  EXPECT_EQ(step, kDone);
  EXPECT_EQ(rows, 10);
  // Reset allows a second pass.
  EXPECT_EQ(statement->Reset(), kOK);
  // Reset keeps the bindings, so COLUMN3 = -3 still matches without binding again. The statement
  // is then released while it stands on a row, which must not count as a failure in the log.
  EXPECT_EQ(statement->Step(), kRow);
  statement.reset();
  EXPECT_TRUE(capture.Logs().empty());
  EXPECT_EQ(QueryOne(*db, "SELECT typeof(COLUMN5) FROM TestTable LIMIT 1"), "blob");
}

// Without a handle, Reset, ClearBindings and Finalize succeed, while Step and BindInt answer
// SQLITE_MISUSE and the column readers give null or 0. None of this may leave a log record.
TEST_F(StatementTest, StatementsWithoutAHandle) {
  qelcore::testing::CaptureSink capture;
  // Finalised, and prepared from a text that holds no statement.
  StatementPtr finalised;
  ASSERT_EQ(db->PrepareV2(kInsert, -1, finalised, nullptr), kOK);
  EXPECT_EQ(finalised->Finalize(), kOK);
  StatementPtr none;
  ASSERT_EQ(db->PrepareV2("  -- nothing here", -1, none, nullptr), kOK);
  ASSERT_TRUE(none);
  // The braces copy both pointers, and the copies end with the loop, so the resets after it drop
  // the last references and the log check covers the release too.
  for (const StatementPtr& s : {finalised, none}) {
    EXPECT_EQ(s->Reset(), kOK);
    EXPECT_EQ(s->ClearBindings(), kOK);
    EXPECT_EQ(s->Step(), SQLITE_MISUSE);
    EXPECT_EQ(s->BindInt(1, 1), SQLITE_MISUSE);
    EXPECT_EQ(s->ColumnText(0), nullptr);
    EXPECT_EQ(s->ColumnBytes(0), 0);
    EXPECT_EQ(s->ColumnInt64(0), 0);
    // For the first statement this is a second Finalize, and it must still answer kOK.
    EXPECT_EQ(s->Finalize(), kOK);
  }
  finalised.reset();
  none.reset();
  EXPECT_TRUE(capture.Logs().empty());
}

TEST_F(StatementTest, PreparingReplacesOrKeepsTheCallersStatement) {
  StatementPtr statement;
  ASSERT_EQ(db->PrepareV2("SELECT 1", -1, statement, nullptr), kOK);
  StatementPtr shared = statement;
  ASSERT_EQ(db->PrepareV2("SELECT 2", -1, statement, nullptr), kOK);
  // A prepare makes a new statement object instead of changing the one held, which is why the
  // other reference still yields 1 from SELECT 1.
  EXPECT_NE(statement, shared);
  EXPECT_EQ(shared->Step(), kRow);  // still alive through the other reference
  EXPECT_EQ(shared->ColumnInt(0), 1);

  // A failed prepare leaves the statement held.
  StatementPtr before = statement;
  const char* tail = nullptr;
  EXPECT_EQ(db->PrepareV2("SELEC 3", -1, statement, &tail), SQLITE_ERROR);
  EXPECT_EQ(statement, before);

  // The tail points after the first statement.
  const char* two = "SELECT 4; SELECT 5";
  StatementPtr first;
  ASSERT_EQ(db->PrepareV2(two, -1, first, &tail), kOK);
  // The tail points into the caller's own text just past the semicolon, so the blank before the
  // second SELECT is still there.
  EXPECT_STREQ(tail, " SELECT 5");

  // Released statements are finalised: with none left, sqlite3_close agrees.
  shared.reset();
  statement.reset();
  // Both statement and before refer to SELECT 2, so both must go. A single statement left alive
  // would make Close answer SQLITE_BUSY.
  before.reset();
  first.reset();
  EXPECT_EQ(db->Close(), kOK);
}

// Covers both ways a statement can end after a failed step: a call to Finalize, and the release of
// the last reference.
TEST_F(StatementTest, FinalizeReportsTheFailedStepAlsoOnRelease) {
  ASSERT_EQ(db->ExecuteCmd("CREATE TABLE u (k INTEGER PRIMARY KEY, v TEXT NOT NULL)"), kOK);
  // The expected name is asked of the connection, because SQLite reports a resolved file name that
  // may be spelled differently from path.
  const std::string file = db->DbFilename("main");
  // NULL breaks the NOT NULL rule on v, so no row is stored and the second pass fails for the same
  // reason as the first, not for a duplicate key.
  const char* sql = "INSERT INTO u (k, v) VALUES (1, NULL)";
  for (bool explicitly : {true, false}) {
    SCOPED_TRACE(explicitly ? "Finalize" : "release");
    qelcore::testing::CaptureSink capture;
    StatementPtr statement;
    ASSERT_EQ(db->PrepareV2(sql, -1, statement, nullptr), kOK);
    EXPECT_EQ(statement->Step(), SQLITE_CONSTRAINT);
    if (explicitly) {
      EXPECT_EQ(statement->Finalize(), SQLITE_CONSTRAINT);
    }
    // After an explicit Finalize this release must add nothing, and without one it has to write
    // the record itself. Exactly one record is expected either way.
    statement.reset();
    const auto records = capture.LogsWithMessage("sqlite3_finalize: unexpected result");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 5);
    EXPECT_EQ(records[0].Names(), (std::vector<std::string>{"result", "sql", "file", "expression"}));
    EXPECT_EQ(records[0].Int("result"), SQLITE_CONSTRAINT);
    EXPECT_EQ(records[0].Text("sql"), std::string(sql));
    EXPECT_EQ(records[0].Text("file"), file);
    EXPECT_EQ(records[0].Text("expression"), std::string("result != 0"));
  }
}

// --------------------------------------------------------------- PrepareAndBindCmd

class PrepareAndBindTest : public StatementTest {
 protected:
  // The base set-up has to come first because it opens db. The columns of Six have no declared
  // type, so bound values are stored without conversion.
  void SetUp() override {
    StatementTest::SetUp();
    ASSERT_EQ(db->ExecuteCmd("CREATE TABLE Six (a, b, c, d, e, f)"), kOK);
  }
};

TEST_F(PrepareAndBindTest, BindsSetArgumentsAndSkipsTheOthers) {
  qelcore::testing::CaptureSink capture;
  const Cmd cmd = Cmd::Create("INSERT INTO Six (a, b, c, d, e, f) VALUES (?, ?, ?, ?, ?, ?)");
  const struct {
    const char* args[6];
    int lengths[6];
    // quote() writes NULL without quotes and an empty string as '', so a skipped argument cannot
    // be mistaken for empty text.
    const char* expected;  // the row, as quote() of each column
  } cases[] = {
      {{"one", "two", "three", "four", "five", "six"}, {3, 3, 5, 4, 4, 3}, "'one','two','three','four','five','six'"},
      // Null pointers and length 0 leave NULL; nothing moves to another index.
      {{nullptr, "b", nullptr, "dd", "", "f"}, {0, 1, 5, 2, 0, 1}, "NULL,'b',NULL,'dd',NULL,'f'"},
      // A length shorter than the text binds a prefix; a negative one up to the NUL.
      {{"abcdef", "xyz", nullptr, nullptr, nullptr, nullptr}, {2, -1, 0, 0, 0, 0}, "'ab','xyz',NULL,NULL,NULL,NULL"},
      {{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, {0, 0, 0, 0, 0, 0}, "NULL,NULL,NULL,NULL,NULL,NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // Leaves just the row of this case, since the query below has no WHERE clause.
    ASSERT_EQ(db->ExecuteCmd("DELETE FROM Six"), kOK);
    StatementPtr statement;
    ASSERT_EQ(
        PrepareAndBindCmd(*db, statement, cmd, c.args[0], c.lengths[0], c.args[1], c.lengths[1], c.args[2],
                          c.lengths[2], c.args[3], c.lengths[3], c.args[4], c.lengths[4], c.args[5], c.lengths[5]),
        kOK);
    ASSERT_EQ(statement->Step(), kDone);
    statement.reset();
    EXPECT_EQ(QueryOne(*db,
                       "SELECT quote(a)||','||quote(b)||','||quote(c)||','||quote(d)||','||quote(e)||','||"
                       "quote(f) FROM Six"),
              c.expected);
  }
  EXPECT_TRUE(capture.Logs().empty());
}

TEST_F(PrepareAndBindTest, FailuresGiveOneRecord) {
  qelcore::testing::CaptureSink capture;
  const std::string file = db->DbFilename("main");

  // A bind to a parameter the command lacks: range error, the statement kept
  // with the binds that succeeded.
  const Cmd two = Cmd::Create("INSERT INTO Six (a, b) VALUES (?, ?)");
  StatementPtr statement;
  // "A" goes to parameter 1, the null second argument is skipped, and "C" asks for parameter 3 of
  // a command that has two, which gives SQLITE_RANGE.
  EXPECT_EQ(PrepareAndBindCmd(*db, statement, two, "A", 1, nullptr, 0, "C", -1, "", 0, "long text", 4, nullptr, 0),
            SQLITE_RANGE);
  ASSERT_TRUE(statement);
  auto records = capture.LogsWithMessage("Cannot prepare or bind SQLite3 command");
  ASSERT_EQ(records.size(), 1u);
  // Refers into records, which is assigned anew further down, so r must not be used after that
  // point.
  const auto& r = records[0];
  EXPECT_EQ(r.level, 4);
  EXPECT_EQ(r.Names(), (std::vector<std::string>{"result", "command", "arg1", "arg2", "arg3", "arg4", "arg5", "arg6",
                                                 "message", "file", "extended", "expression"}));
  EXPECT_EQ(r.Int("result"), SQLITE_RANGE);
  EXPECT_EQ(r.Text("command"), std::string(two.c_str()));
  // The record shows arguments as their lengths cut them: "long text" with length 4 appears as
  // "long", "C" with -1 in full, and a null pointer as empty text.
  const char* expectedArgs[6] = {"A", "", "C", "", "long", ""};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(r.Text("arg" + std::to_string(i + 1)), std::string(expectedArgs[i])) << i;
  EXPECT_EQ(r.Text("message"), std::string("column index out of range"));
  EXPECT_EQ(r.Text("file"), file);
  EXPECT_EQ(r.Int("extended"), SQLITE_RANGE);
  EXPECT_EQ(r.Text("expression"), std::string("result != 0"));
  EXPECT_EQ(statement->Step(), kDone);  // the successful bind of parameter 1 is in place
  statement.reset();
  EXPECT_EQ(QueryOne(*db, "SELECT quote(a)||quote(b) FROM Six"), "'A'NULL");

  // A failed prepare: the caller's statement stays as it was.
  capture.Clear();
  StatementPtr held;
  ASSERT_EQ(db->PrepareV2("SELECT 1", -1, held, nullptr), kOK);
  const StatementPtr before = held;
  EXPECT_EQ(PrepareAndBindCmd(*db, held, Cmd::Create("INSERT INTO Nowhere VALUES (?)"), "x", 1, nullptr, 0, nullptr, 0,
                              nullptr, 0, nullptr, 0, nullptr, 0),
            SQLITE_ERROR);
  EXPECT_EQ(held, before);
  records = capture.LogsWithMessage("Cannot prepare or bind SQLite3 command");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Int("result"), SQLITE_ERROR);
  EXPECT_EQ(records[0].Text("message"), std::string("no such table: Nowhere"));
  EXPECT_EQ(records[0].Text("arg1"), std::string("x"));
}

}  // namespace
