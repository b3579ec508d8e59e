// Many read-only connections without SQLite's connection mutex, each used by
// one task on a pool of worker threads, read a database in write-ahead-log
// mode while two threads write through one serialized connection.
#include "SQLiteTestHelpers.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

namespace {

using namespace qeltest::sqlite;
using qelstorage::sqlite::kOK;

// The readers' query stops at id 100 while the writers insert from 1000 upwards, so its answer
// stays fixed while the table grows: 100 rows with the sum 100 * 101 / 2 = 5050.
TEST(WalConcurrency, NoMutexReadersReadWhileTheSerializedConnectionWrites) {
  qeltest::TempDir dir;
  const std::string path = dir.Sub("wal.sqlite3");
  DbPtr writer = Open16(path);
  ASSERT_TRUE(writer);
  ASSERT_EQ(writer->ExecuteCmd("PRAGMA journal_mode = WAL;PRAGMA synchronous = NORMAL;"
                               "CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER NOT NULL);"
                               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
                               "INSERT INTO t (id, v) SELECT i, i FROM n"),
            kOK);

  // Opened one after the other here, used and released on the workers.
  constexpr int kReaders = 100;
  // These connections have no mutex of their own, so taking one out of the queue under tasksMutex
  // is what gives it to a single worker.
  std::deque<DbPtr> tasks;
  for (int i = 0; i < kReaders; ++i) {
    tasks.push_back(OpenNoMutex(true, path));
    ASSERT_TRUE(tasks.back());
  }
  std::mutex tasksMutex;

  std::atomic<bool> readersDone{false};
  std::atomic<int> writes{0};
  std::atomic<int> writeFailures{0};
  auto write = [&](int inFirstId) {
    // Starting at 1000 and 1001 with steps of 2 keeps the two writers' keys apart. The second
    // condition gives each writer at least ten inserts, even if the readers finish first.
    for (int id = inFirstId; !readersDone || id < inFirstId + 20; id += 2) {
      const std::string sql = "INSERT INTO t (id, v) VALUES (" + std::to_string(id) + ", 1)";
      if (writer->ExecuteCmd(sql.c_str()) == kOK)
        ++writes;
      else
        ++writeFailures;
    }
  };
  std::thread writerA(write, 1000);
  std::thread writerB(write, 1001);

  std::atomic<int> goodReads{0};
  std::vector<std::string> failures;
  std::mutex failuresMutex;
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&] {
      for (;;) {
        DbPtr db;
        {
          std::lock_guard<std::mutex> lock(tasksMutex);
          if (tasks.empty()) return;
          db = std::move(tasks.front());
          tasks.pop_front();
        }
        db->BusyTimeout(5000);
        Rows rows;
        qelcore::ImmutableString error;
        const int result = db->Exec(qelcore::ImmutableString::Create("SELECT count(*), sum(v) FROM t WHERE id <= 100"),
                                    &CollectRow, &rows, error);
        if (result == kOK && rows == Rows{{"100", "5050"}})
          ++goodReads;
        else {
          std::lock_guard<std::mutex> lock(failuresMutex);
          failures.push_back(std::to_string(result) + " " + error.c_str());
        }
        db.reset();  // closed on this worker
      }
    });
  }
  for (auto& w : workers) w.join();
  // Set after the workers have joined, so the writers keep going through all the reads.
  readersDone = true;
  writerA.join();
  writerB.join();

  EXPECT_EQ(goodReads, kReaders);
  // The message is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(writeFailures, 0);
  // The seeded 100 rows plus each confirmed insert. Both writers have joined, so the counter is
  // final.
  EXPECT_EQ(QueryOne(*writer, "SELECT count(*) FROM t"), std::to_string(100 + writes.load()));
  writer.reset();
  EXPECT_EQ(IntegrityCheck(path), "ok");
}

}  // namespace
