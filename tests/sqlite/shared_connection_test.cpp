// Writes on a connection with company: beside another statement of the same
// connection that holds a transaction open (a confirmed write must be a
// committed one), and from threads sharing a connection beside a second
// writer.
#include "SQLiteTestHelpers.h"

#include <qelstorage/KeyValueTable.h>

#include <qelcore/TestSink.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qeltest::sqlite;
using qelcore::ImmutableString;
using qelcore::UTF8String;
using qelstorage::sqlite::KeyValueMap;
using qelstorage::sqlite::KeyValueTable;
using qelstorage::sqlite::kDone;
using qelstorage::sqlite::kOK;
using qelstorage::sqlite::kRow;
using qelstorage::sqlite::StatementPtr;

ImmutableString K(const std::string& inKey) { return ImmutableString::Create(inKey.c_str()); }

// The value of inKey as a fresh connection sees it, "<absent>" when there is none.
std::string Committed(const std::string& inPath, const std::string& inKey) {
  DbPtr reader = Open16(inPath);
  UTF8String value;
  if (!reader || !KeyValueTable::ReadValue(reader, K(inKey), value)) return "<absent>";
  return std::string(value.data(), value.size());
}

// ---------------------------------------------------------------- a write beside a statement that holds a transaction

struct Holder {
  DbPtr other;             // a second connection, when the case needs one
  StatementPtr statement;  // the statement of the shared connection that holds things up
};

struct WriteCase {
  const char* name;
  // Sets up what stands beside the write on db (the connection written).
  std::function<void(const DbPtr& db, const std::string& path, Holder& holder)> before;
  bool written;             // what WriteValue answers
  const char* committed;    // what a fresh connection reads for "k" once the holder is gone
  std::function<void(const DbPtr& db, Holder& holder)> after = {};
};

// Another connection holds the write lock while a write of db steps: the
// write fails busy and is left as it is; the lock is then let go.
void LeaveAWriteFailedBusy(const DbPtr& db, const std::string& path, Holder& h) {
  h.other = Open16(path);
  ASSERT_EQ(h.other->ExecuteCmd("BEGIN IMMEDIATE"), kOK);
  ASSERT_EQ(db->PrepareV2("INSERT OR REPLACE INTO KeyValue VALUES ('busy', 'b')", -1, h.statement, nullptr), kOK);
  ASSERT_EQ(h.statement->Step(), SQLITE_BUSY);
  ASSERT_EQ(h.other->ExecuteCmd("COMMIT"), kOK);
}

TEST(SharedConnection, AWriteIsConfirmedOnlyOnceItIsCommitted) {
  const WriteCase cases[] = {
      {"a write that failed busy beside it, still held",
       LeaveAWriteFailedBusy,
       true, "v",
       [](const DbPtr&, Holder& h) {
         // Its failure is still reported once, and it rolls nothing back.
         EXPECT_EQ(h.statement->Reset(), SQLITE_BUSY);
         EXPECT_EQ(h.statement->Reset(), kOK);
       }},
      {"a write that failed busy beside it, released with its record",
       LeaveAWriteFailedBusy,
       true, "v", [](const DbPtr&, Holder& h) { EXPECT_EQ(h.statement->Finalize(), SQLITE_BUSY); }},
      {"a write left active at its first row holds its transaction open",
       [](const DbPtr& db, const std::string&, Holder& h) {
         ASSERT_EQ(db->PrepareV2("INSERT INTO KeyValue VALUES ('held', 'h') RETURNING Key", -1, h.statement, nullptr),
                   kOK);
         ASSERT_EQ(h.statement->Step(), kRow);
       },
       false, "<absent>"},
      {"a read left active beside it",
       [](const DbPtr& db, const std::string&, Holder& h) {
         ASSERT_EQ(db->PrepareV2("SELECT Key FROM KeyValue", -1, h.statement, nullptr), kOK);
         ASSERT_EQ(h.statement->Step(), kRow);
       },
       true, "v"},
      {"inside the caller's transaction, committed by the caller",
       [](const DbPtr& db, const std::string&, Holder&) { ASSERT_EQ(db->ExecuteCmd("BEGIN"), kOK); }, true, "v",
       [](const DbPtr& db, Holder&) { EXPECT_EQ(db->ExecuteCmd("COMMIT"), kOK); }},
      {"inside the caller's transaction, rolled back by the caller",
       [](const DbPtr& db, const std::string&, Holder&) { ASSERT_EQ(db->ExecuteCmd("BEGIN"), kOK); }, true,
       "<absent>", [](const DbPtr& db, Holder&) { EXPECT_EQ(db->ExecuteCmd("ROLLBACK"), kOK); }},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    qeltest::TempDir dir;
    const std::string path = dir.Sub("kv.sqlite3");
    DbPtr db = Open16(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(KeyValueTable::CreateKeyValueTable(db));
    ASSERT_TRUE(KeyValueTable::WriteValue(db, K("seed"), "s", 1));
    Holder holder;
    c.before(db, path, holder);
    if (::testing::Test::HasFatalFailure()) return;

    qelcore::testing::CaptureSink capture;
    EXPECT_EQ(KeyValueTable::WriteValue(db, K("k"), "v", 1), c.written);
    if (!c.written) {
      const auto records = capture.LogsWithMessage("Cannot insert value into key/value SQLite3 database");
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].Int("result"), SQLITE_BUSY);
      // The same holds for the other writes.
      const qelcore::ConstRecycledMemoryPtr bytes = qelcore::allocator::RecycledMemory::CreateCopy("w", 1);
      EXPECT_FALSE(KeyValueTable::WriteValueAs(db, K("k"), bytes));
      EXPECT_FALSE(KeyValueTable::RemoveKey(db, K("seed")));
    }
    // A confirmed write outside the caller's transaction is already there for
    // everyone, whatever the holder does next.
    if (c.written && db->GetAutocommit()) {
      EXPECT_EQ(Committed(path, "k"), c.committed);
    }
    if (c.after) c.after(db, holder);
    holder = Holder();
    db.reset();
    EXPECT_EQ(Committed(path, "k"), c.committed);
    EXPECT_EQ(Committed(path, "seed"), "s");
    EXPECT_EQ(IntegrityCheck(path), "ok");
  }
}

// StepToCommit on its own: a write with rows steps through them to its
// commit; what is not a statement of the connection is refused.
TEST(SharedConnection, StepToCommitStepsAWriteWithRowsAndRefusesForeignStatements) {
  qeltest::TempDir dir;
  const std::string path = dir.Sub("step.sqlite3");
  DbPtr db = Open16(path);
  DbPtr other = Open16(path);
  ASSERT_TRUE(db && other);
  ASSERT_EQ(db->ExecuteCmd("CREATE TABLE t (k INTEGER PRIMARY KEY)"), kOK);

  StatementPtr returning;
  ASSERT_EQ(db->PrepareV2("INSERT INTO t VALUES (1), (2) RETURNING k", -1, returning, nullptr), kOK);
  EXPECT_EQ(db->StepToCommit(*returning), kRow);
  EXPECT_EQ(db->StepToCommit(*returning), kRow);
  EXPECT_EQ(db->StepToCommit(*returning), kDone);
  EXPECT_EQ(QueryOne(*other, "SELECT count(*) FROM t"), "2");

  StatementPtr foreign;
  ASSERT_EQ(other->PrepareV2("INSERT INTO t VALUES (3)", -1, foreign, nullptr), kOK);
  EXPECT_EQ(db->StepToCommit(*foreign), SQLITE_MISUSE);
  StatementPtr none;
  ASSERT_EQ(db->PrepareV2("-- nothing", -1, none, nullptr), kOK);
  EXPECT_EQ(db->StepToCommit(*none), SQLITE_MISUSE);
  StatementPtr mine;
  ASSERT_EQ(db->PrepareV2("INSERT INTO t VALUES (4)", -1, mine, nullptr), kOK);
  EXPECT_EQ(db->Close(), SQLITE_BUSY);  // statements still alive
  EXPECT_EQ(db->StepToCommit(*mine), SQLITE_MISUSE);
  EXPECT_EQ(QueryOne(*other, "SELECT count(*) FROM t"), "2");
}

// Threads share one connection (no busy timeout, so their writes fail busy
// now and then) beside a second connection that writes in transactions.
// Every write that was confirmed is there once everything is closed.
TEST(SharedConnection, ConfirmedWritesOfThreadsBesideAnotherWriterAllSurvive) {
  qeltest::TempDir dir;
  const std::string path = dir.Sub("kv.sqlite3");
  DbPtr shared = Open16(path);
  ASSERT_TRUE(shared);
  ASSERT_TRUE(KeyValueTable::CreateKeyValueTable(shared));
  DbPtr other = Open16(path);
  ASSERT_TRUE(other);
  ASSERT_EQ(other->BusyTimeout(2000), kOK);

  constexpr int kThreads = 4;
  constexpr int kWritesPerThread = 1500;
  std::atomic<bool> writersDone{false};
  std::mutex mutex;
  std::map<std::string, std::string> confirmed;
  std::atomic<int> refused{0};

  std::thread second([&] {
    for (int n = 0; !writersDone.load(); ++n) {
      if (other->ExecuteCmd("BEGIN IMMEDIATE") != kOK) continue;
      const std::string key = "other-" + std::to_string(n);
      KeyValueTable::WriteValue(other, K(key), "o", 1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      other->ExecuteCmd("COMMIT");
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < kWritesPerThread; ++n) {
        const std::string key = "t" + std::to_string(t) + "-" + std::to_string(n);
        const std::string value = "value of " + key;
        if (KeyValueTable::WriteValue(shared, K(key), value.data(), value.size())) {
          const std::lock_guard<std::mutex> lock(mutex);
          confirmed[key] = value;
        } else {
          ++refused;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  writersDone = true;
  second.join();
  shared.reset();
  other.reset();

  DbPtr reader = Open16(path);
  ASSERT_TRUE(reader);
  KeyValueMap all;
  ASSERT_TRUE(KeyValueTable::ReadAll(reader, all));
  int missing = 0;
  for (const auto& [key, value] : confirmed) {
    const auto found = all.find(K(key));
    if (found == all.end() || std::string(static_cast<const char*>(found->second->data()), found->second->size()) != value)
      ++missing;
  }
  EXPECT_EQ(missing, 0) << "of " << confirmed.size() << " confirmed writes (" << refused.load() << " refused)";
  EXPECT_FALSE(confirmed.empty());
  reader.reset();
  EXPECT_EQ(IntegrityCheck(path), "ok");
}

}  // namespace
