// SQLite's process-wide set-up under many first opens at once. Its own
// executable: the set-up runs once per process, and nothing here may open a
// connection before the capture is in place.
#include "SQLiteTestHelpers.h"

#include <qelcore/Memory.h>
#include <qelcore/TestSink.h>

#include <sqlite3.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace {

using namespace qeltest::sqlite;
using qelstorage::sqlite::kOK;

constexpr const char* kSetupMessage = "SQLite3Wrap InstallMemoryRecycler";

TEST(SQLiteSetup, RunsOnceUnderConcurrentFirstOpensOfBothKinds) {
  qelcore::testing::CaptureSink capture;
  qeltest::TempDir dir;
  constexpr int kThreads = 24;
  std::latch start(kThreads);
  std::vector<DbPtr> dbs(kThreads);
  std::vector<int> results(kThreads, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const std::string path = dir.Sub("db" + std::to_string(i) + ".sqlite3");
      const qelcore::UTF16String path16 = qeltest::U16(path);
      start.arrive_and_wait();
      results[i] = (i % 2) ? Db::Open16(path16.c_str(), dbs[i])
                           : Db::OpenWithoutMutexLocking(false, qelcore::filesupport::File(path16), dbs[i]);
      // The set-up has finished before any open reaches SQLite.
      if (results[i] == kOK) results[i] = dbs[i]->ExecuteCmd("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1)");
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(results[i], kOK) << i;

  DbPtr later = Open16(dir.Sub("later.sqlite3"));
  ASSERT_TRUE(later);

  const auto records = capture.LogsWithMessage(kSetupMessage);
  ASSERT_EQ(records.size(), 1u);
  const auto& record = records[0];
  EXPECT_EQ(record.domain, "qelstorage");
  EXPECT_EQ(record.level, 7);
  EXPECT_EQ(record.Names(), (std::vector<std::string>{"configResult", "version", "threadsafe"}));
  EXPECT_EQ(record.Int("configResult"), 0);
  EXPECT_EQ(record.Text("version"), std::string("3.40.1"));
  EXPECT_EQ(record.Int("threadsafe"), 1);

  int traceLines = 0;
  for (const auto& trace : capture.Traces())
    if (trace.text.rfind(kSetupMessage, 0) == 0) {
      ++traceLines;
      EXPECT_EQ(trace.text, "SQLite3Wrap InstallMemoryRecycler, configResult: 0, version: \"3.40.1\", threadsafe: 1\n");
    }
  EXPECT_EQ(traceLines, 1);

  dbs.clear();
  later.reset();
  for (int i = 0; i < kThreads; ++i)
    EXPECT_EQ(IntegrityCheck(dir.Sub("db" + std::to_string(i) + ".sqlite3")), "ok") << i;
}

// After the set-up SQLite allocates through the core layer: the size SQLite
// reports for a block is what the core allocator gives for that request.
TEST(SQLiteSetup, SQLiteAllocatesThroughTheCoreAllocator) {
  qeltest::TempDir dir;
  DbPtr db = Open16(dir.Sub("alloc.sqlite3"));
  ASSERT_TRUE(db);
  for (int request : {1, 24, 1000, 5000, 70000}) {
    void* block = sqlite3_malloc(request);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(sqlite3_msize(block),
              static_cast<sqlite3_uint64>(qelcore::allocator::details::memsize_roundup_int(request)))
        << request;
    sqlite3_free(block);
  }
}

}  // namespace
