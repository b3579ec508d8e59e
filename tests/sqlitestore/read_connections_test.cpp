// Read connections and the header cache: leases reuse idle connections first
// in, first out and never wait, each connection prepares a text once, a lease
// without a connection is reported, and the cache follows its update check
// and its emptying on every tenth commit.
#include "sqlitestore/StoreFixture.h"

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

namespace qeltest::store {
namespace {

namespace internal = qelstorage::git::SQLite3OdbBackend::internal;
using internal::ReadConnection;
using internal::ReadStatement;
using qelcore::testing::CaptureSink;

TEST_F(StoreTest, LeasesReuseIdleConnectionsFirstInFirstOut) {
  ReadConnection* first = nullptr;
  {
    // Each lease lives in a block of its own because its destructor is what gives the connection
    // back; the idle count goes from 0 to 1 at the closing brace.
    ReadStatement lease(*mBackend, internal::kReadObjectCmd);
    ASSERT_TRUE(lease.mStatement);
    first = lease.mRetriever.mConnection;
    EXPECT_NE(first->mDb, mBackend->mPrimaryDb) << "a read-only connection of its own";
    EXPECT_EQ(mBackend->mReadConnections.IdleCountForTesting(), 0u);
  }
  EXPECT_EQ(mBackend->mReadConnections.IdleCountForTesting(), 1u);
  {
    // The same connection again, with the statement it prepared.
    ReadStatement lease(*mBackend, internal::kReadObjectCmd);
    EXPECT_EQ(lease.mRetriever.mConnection, first);
    // Still one statement after two leases of the same text: the second found the prepared one on
    // the connection instead of adding another.
    EXPECT_EQ(first->mStatements.size(), 1u);
  }

  // Two in flight make a second connection; the one given back first is
  // leased first afterwards.
  ReadConnection* second = nullptr;
  {
    auto a = std::make_unique<ReadStatement>(*mBackend, internal::kReadHeaderCmd);
    auto b = std::make_unique<ReadStatement>(*mBackend, internal::kReadHeaderCmd);
    ASSERT_TRUE(a->mStatement && b->mStatement);
    EXPECT_EQ(a->mRetriever.mConnection, first);
    second = b->mRetriever.mConnection;
    EXPECT_NE(second, first);
    // The order matters: b goes back before a, so the idle queue is second, first. The next lease
    // takes second from the front and returns it behind first, which is why the lease after that
    // gets first. A last in, first out pool would hand out first here.
    b.reset();
    a.reset();
  }
  EXPECT_EQ(mBackend->mReadConnections.IdleCountForTesting(), 2u);
  {
    ReadStatement lease(*mBackend, internal::kReadHeaderCmd);
    EXPECT_EQ(lease.mRetriever.mConnection, second);
  }
  {
    ReadStatement lease(*mBackend, internal::kReadHeaderCmd);
    EXPECT_EQ(lease.mRetriever.mConnection, first);
  }
}

TEST_F(StoreTest, WithoutReadConnectionsEveryLeaseSharesThePrimary) {
  Reopen(false);
  auto a = std::make_unique<ReadStatement>(*mBackend, internal::kReadObjectCmd);
  auto b = std::make_unique<ReadStatement>(*mBackend, internal::kReadObjectCmd);
  ASSERT_TRUE(a->mStatement && b->mStatement);
  EXPECT_EQ(a->mRetriever.mConnection->mDb, mBackend->mPrimaryDb);
  EXPECT_EQ(b->mRetriever.mConnection->mDb, mBackend->mPrimaryDb);
  EXPECT_NE(a->mStatement, b->mStatement) << "no two leases share a statement";

  // With the primary gone there is nothing to lease: reported, and the pool
  // stays empty.
  a.reset();
  b.reset();
  // Both leases are back by now, so this leaves no idle connection. One left over would be handed
  // out again, still holding the primary in its mDb, and the failure below would not be reached.
  mBackend->mReadConnections.Drain();
  // The local keeps the database handle while the backend has none, so that the last line can put
  // it back before the fixture uses the backend again.
  const qelstorage::sqlite::DbPtr primary = std::move(mBackend->mPrimaryDb);
  CaptureSink sink;
  {
    ReadStatement lease(*mBackend, internal::kReadObjectCmd);
    EXPECT_FALSE(lease.mStatement);
    EXPECT_EQ(LastGitErrorClass(), GIT_ERROR_ODB);
    EXPECT_EQ(LastGitErrorText(), "qelstorage: Unable to retrieve db read connection");
  }
  const auto records = sink.LogsWithMessage("Unable to retrieve db read connection");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, 3);
  EXPECT_EQ(records[0].Text("databasePath"), DatabasePath());
  // The failed lease has been destroyed by now and has put nothing into the pool.
  EXPECT_EQ(mBackend->mReadConnections.IdleCountForTesting(), 0u);
  mBackend->mPrimaryDb = primary;
}

TEST_F(StoreTest, ATextThatDoesNotPrepareCachesNothing) {
  const auto bad = qelcore::ImmutableString::Create("SELECT nothing FROM nowhere");
  // The second pass gets the connection the first gave back, as the idle count of 1 at the end
  // shows, so an entry cached for the failed text would be seen there.
  for (int i = 0; i < 2; ++i) {
    ReadStatement lease(*mBackend, bad);
    EXPECT_FALSE(lease.mStatement);
    EXPECT_TRUE(lease.mRetriever.mConnection->mStatements.empty());
  }
  EXPECT_EQ(mBackend->mReadConnections.IdleCountForTesting(), 1u);
}

TEST_F(StoreTest, DrainLeavesALeasedConnectionToComeBack) {
  { ReadStatement warm(*mBackend, internal::kReadObjectCmd); }
  {
    // held takes the warmed connection, so other has to open a second one, which is idle once its
    // block ends. Drain drops just that one; the count returns to 1 when held is destroyed.
    auto held = std::make_unique<ReadStatement>(*mBackend, internal::kReadObjectCmd);
    { ReadStatement other(*mBackend, internal::kReadObjectCmd); }
    EXPECT_EQ(mBackend->mReadConnections.IdleCountForTesting(), 1u);
    mBackend->mReadConnections.Drain();
    EXPECT_EQ(mBackend->mReadConnections.IdleCountForTesting(), 0u);
  }
  EXPECT_EQ(mBackend->mReadConnections.IdleCountForTesting(), 1u);
}

// Reads on several threads at once, each on its own lease, with connections
// of their own or all on the primary: every read gets its object.
TEST_F(StoreTest, ConcurrentReadsEachGetTheirObject) {
  std::vector<std::pair<git_oid, std::string>> objects;
  for (unsigned i = 0; i < 40; ++i) {
    // Odd objects have 100 bytes and even ones 2000, on either side of the 512-byte raw limit, so
    // raw and compressed rows are read side by side. The index as seed varies the text.
    const std::string bytes = TextBytes(i % 2 ? 100 : 2000, i);
    const git_oid id = HashOf(bytes);
    ASSERT_EQ(Backend::Write(Git(), &id, bytes.data(), bytes.size(), GIT_OBJECT_BLOB), 0);
    objects.emplace_back(id, bytes);
  }
  for (bool readConnections : {true, false}) {
    Reopen(readConnections);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < 5; ++round) {
          // Each thread starts at its own offset and wraps round: thread 3 runs i from 3 to 42,
          // which is objects 3 to 39 and then 0 to 2. Every thread thus reads all 40 objects per
          // round, in a shifted order.
          for (std::size_t i = t; i < objects.size() + t; ++i) {
            const auto& [id, bytes] = objects[i % objects.size()];
            void* data = nullptr;
            std::size_t length = 0;
            git_object_t type;
            if (Backend::Read(&data, &length, &type, Git(), &id) != 0) {
              // Failures are counted in an atomic and checked after the join; a failed read is
              // skipped because it left no buffer to compare or free.
              ++wrong;
              continue;
            }
            if (std::string(static_cast<const char*>(data), length) != bytes) ++wrong;
            git_odb_backend_data_free(Git(), data);
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0) << readConnections;
    // An upper bound, not an exact count: four threads have at most four reads in flight, but
    // reads that happen not to overlap share fewer connections.
    EXPECT_LE(mBackend->mReadConnections.IdleCountForTesting(), 4u) << "the pool grows to the reads in flight";
  }
}

TEST(OIDCache, UpdateChecksAgreementAndTheLatestValuesStand) {
  internal::OIDCache cache;
  const git_oid id = HashOf("x");
  std::size_t size = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  EXPECT_FALSE(cache.Lookup(&id, size, type));

  CaptureSink sink;
  cache.Update(&id, 1, GIT_OBJECT_BLOB);
  cache.Update(&id, 1, GIT_OBJECT_BLOB);
  EXPECT_TRUE(sink.Assertions().empty());
  // Size 2 against the cached 1 is the first disagreement, and 2 replaces it. The next update
  // agrees on the size and differs in the type alone, which makes the second; the lookup then
  // finds 2 and tree.
  cache.Update(&id, 2, GIT_OBJECT_BLOB);
  cache.Update(&id, 2, GIT_OBJECT_TREE);
  ASSERT_EQ(sink.Assertions().size(), 2u);
  EXPECT_EQ(sink.Assertions()[0].text, "UpdateCheck(lock, inOID, inSize, inType)");
  ASSERT_TRUE(cache.Lookup(&id, size, type));
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(type, GIT_OBJECT_TREE);
}

TEST(OIDCache, EveryTenthCommitEmptiesIt) {
  internal::OIDCache cache;
  const git_oid a = HashOf("a"), b = HashOf("b");
  cache.Update(&a, 1, GIT_OBJECT_BLOB);
  for (int i = 0; i < 9; ++i) cache.ClearOnCommit();
  EXPECT_EQ(cache.CountForTesting(), 1u);
  cache.ClearOnCommit();  // the tenth
  EXPECT_EQ(cache.CountForTesting(), 0u);
  // The count starts again: an entry made now lives through nine more.
  cache.Update(&b, 1, GIT_OBJECT_BLOB);
  // Commits 11 to 19 in all. A counter left at ten or more after the first emptying would already
  // drop b in this loop.
  for (int i = 0; i < 9; ++i) cache.ClearOnCommit();
  EXPECT_EQ(cache.CountForTesting(), 1u);
  cache.ClearOnCommit();
  EXPECT_EQ(cache.CountForTesting(), 0u);
}

}  // namespace
}  // namespace qeltest::store
