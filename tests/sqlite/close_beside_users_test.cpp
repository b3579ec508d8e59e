// A connection closed on one thread while others are inside calls on it, and
// a close from inside a call on the same connection. Its own executable:
// SQLite is initialised before the library's first open, so it keeps the
// system's allocator (the set-up is refused, as for such a host) and
// AddressSanitizer sees every block SQLite frees; the recycling allocator
// would hand a freed block on unseen.
#include "SQLiteTestHelpers.h"

#include <qelstorage/KeyValueTable.h>

#include <qelcore/TestSink.h>

#include <sqlite3.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qeltest::sqlite;
using qelcore::ImmutableString;
using qelcore::UTF8String;
using qelstorage::sqlite::KeyValueTable;
using qelstorage::sqlite::kOK;
using qelstorage::sqlite::StatementPtr;

// Before main, so before any open.
const int kInitialised = sqlite3_initialize();

ImmutableString K(const std::string& inKey) { return ImmutableString::Create(inKey.c_str()); }

// Every kind of call a thread may have under way on the connection.
void UseOnce(const DbPtr& inDb, int inRound) {
  static const char* const kCachedSelect = "SELECT v FROM t WHERE k = ?";
  const Db& db = *inDb;
  StatementPtr statement;
  switch (inRound % 8) {
    case 0:
      if (db.PrepareV2("SELECT count(*) FROM t", -1, statement, nullptr) == kOK) statement->Step();
      break;
    case 1:
      if (db.PrepareCached(kCachedSelect, statement) == kOK) {
        statement->BindInt(1, inRound % 50);
        statement->Step();
      }
      break;
    case 2:
      db.ExecuteCmd("SELECT 1");
      break;
    case 3: {
      Rows rows;
      ImmutableString error;
      db.Exec(ImmutableString::Create("SELECT k FROM t LIMIT 3"), &CollectRow, &rows, error);
      break;
    }
    case 4:
      db.CopyErrorState();
      db.Errcode();
      db.GetAutocommit();
      db.DbReadonly("main");
      break;
    case 5: {
      const std::string key = "key " + std::to_string(inRound);
      KeyValueTable::WriteValue(inDb, K(key), "v", 1);
      break;
    }
    case 6: {
      UTF8String value;
      KeyValueTable::ReadValue(inDb, K("key 5"), value);
      break;
    }
    case 7:
      if (db.PrepareV2("INSERT OR REPLACE INTO t (k, v) VALUES (?, 'x')", -1, statement, nullptr) == kOK) {
        statement->BindInt(1, inRound % 50);
        db.StepToCommit(*statement);
      }
      break;
  }
}

TEST(CloseBesideUsers, CloseWhileOtherThreadsUseTheConnection) {
  ASSERT_EQ(kInitialised, SQLITE_OK);
  // The close lands at another point of the users' calls each time.
  for (int run = 0; run < 20; ++run) {
    const bool v2 = run % 2 == 1;
    SCOPED_TRACE(std::string(v2 ? "CloseV2" : "Close") + ", run " + std::to_string(run));
    qeltest::TempDir dir;
    const std::string path = dir.Sub("close.sqlite3");
    DbPtr db = Open16(path);
    ASSERT_TRUE(db);
    ASSERT_EQ(db->ExecuteCmd("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)"), kOK);
    ASSERT_TRUE(KeyValueTable::CreateKeyValueTable(db));

    constexpr int kThreads = 4;
    std::atomic<int> rounds{0};
    std::atomic<bool> closed{false};
    std::atomic<bool> stop{false};
    std::atomic<int> roundsAfterClose{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int n = t; !stop.load(); n += kThreads) {
          UseOnce(db, n);
          ++rounds;
          if (closed.load()) ++roundsAfterClose;
        }
      });
    }
    while (rounds.load() < 100 + 20 * run) std::this_thread::yield();
    // Statements of the other threads may be alive: Close may find them
    // (SQLITE_BUSY, with its record) and leave the connection to the last of them.
    // A second closer at the same moment closes nothing twice.
    int secondResult = -1;
    std::thread secondCloser([&] { secondResult = v2 ? db->Close() : db->CloseV2(); });
    const int result = v2 ? db->CloseV2() : db->Close();
    secondCloser.join();
    closed = true;
    EXPECT_TRUE(result == kOK || (!v2 && result == SQLITE_BUSY)) << result;
    EXPECT_TRUE(secondResult == kOK || (v2 && secondResult == SQLITE_BUSY)) << secondResult;
    while (roundsAfterClose.load() < 100) std::this_thread::yield();
    stop = true;
    for (std::thread& thread : threads) thread.join();

    // Afterwards every call acts as on an empty Db.
    StatementPtr kept;
    ASSERT_EQ(Open16(path)->PrepareV2("SELECT 1", -1, kept, nullptr), kOK);
    StatementPtr statement = kept;
    EXPECT_EQ(db->PrepareV2("SELECT 1", -1, statement, nullptr), SQLITE_MISUSE);
    EXPECT_EQ(statement, kept);
    EXPECT_EQ(db->GetAutocommit(), 0);
    EXPECT_EQ(db->DbFilename("main"), nullptr);
    EXPECT_FALSE(KeyValueTable::WriteValue(db, K("late"), "v", 1));
    EXPECT_EQ(db->Close(), kOK);
    statement.reset();
    kept.reset();
    db.reset();
    EXPECT_EQ(OpenDescriptorsOn(path), 0);
    EXPECT_EQ(IntegrityCheck(path), "ok");
  }
}

// A close from inside a call on the same connection cannot wait for that
// call: it is refused and the connection stays usable.
TEST(CloseBesideUsers, CloseFromInsideAnOwnCallbackIsRefused) {
  qeltest::TempDir dir;
  DbPtr db = Open16(dir.Sub("callback.sqlite3"));
  ASSERT_TRUE(db);
  struct Context {
    Db* db;
    int result = -1;
  } context{db.get()};
  auto callback = [](void* inContext, int, char**, char**) {
    auto* c = static_cast<Context*>(inContext);
    c->result = c->db->Close();
    return 0;
  };
  qelcore::testing::CaptureSink capture;
  ImmutableString error;
  EXPECT_EQ(db->Exec(ImmutableString::Create("SELECT 1"), callback, &context, error), kOK);
  EXPECT_EQ(context.result, SQLITE_MISUSE);
  const auto records = capture.LogsWithMessage("sqlite3_close: unexpected result");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Int("result"), SQLITE_MISUSE);
  EXPECT_EQ(QueryOne(*db, "SELECT 2"), "2");
  EXPECT_EQ(db->Close(), kOK);
}

}  // namespace
