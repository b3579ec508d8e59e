// Writing objects: what the size limits send to the loose store, how streams
// of any chunking store the row of a whole write, duplicate ids, and what a commit
// does (a checkpoint, a step towards emptying the header cache).
#include "sqlitestore/StoreFixture.h"

#include <qelcore/Compression.h>

#include <atomic>
#include <barrier>
#include <cstring>
#include <thread>

namespace qeltest::store {
namespace {

namespace odb = qelstorage::git::SQLite3OdbBackend;
using qelcore::testing::CaptureSink;

using WriteRoad = int (*)(const qelstorage::git::RepoPtr&, const std::string&, git_oid&);
int Streamed(const qelstorage::git::RepoPtr& inRepo, const std::string& inBytes, git_oid& outID) {
  return qelstorage::git::WriteBlob(inRepo, inBytes.data(), inBytes.size(), outID);
}
int Whole(const qelstorage::git::RepoPtr& inRepo, const std::string& inBytes, git_oid& outID) {
  return qelstorage::git::WriteBlob(inRepo, qelcore::UTF8String(inBytes.data(), inBytes.size()), outID);
}
const struct {
  const char* name;
  WriteRoad write;
} kRoads[] = {{"streamed", &Streamed}, {"whole", &Whole}};

TEST_F(StoreTest, ALimitOfNStoresNAndSendsLargerObjectsToTheLooseStore) {
  mOdb.reset();
  mRepo = qelstorage::git::OpenRepository(mTemp.SubDir("repo.git"));
  ASSERT_TRUE(odb::AddBackend(mRepo, 0, 1000, true));
  unsigned seed = 0;
  for (const auto& road : kRoads) {
    CaptureSink sink;
    git_oid fits, over;
    ASSERT_EQ(road.write(mRepo, TextBytes(1000, ++seed), fits), 0);
    ASSERT_EQ(road.write(mRepo, TextBytes(1001, ++seed), over), 0);
    EXPECT_EQ(Row(fits).substr(0, 7), "1000|3|") << road.name;
    EXPECT_FALSE(IsLoose(fits)) << road.name;
    EXPECT_EQ(Row(over), "") << road.name;
    EXPECT_TRUE(IsLoose(over)) << road.name;
    const auto declined = sink.LogsWithMessage("Blob too large: will write using the next backend");
    ASSERT_EQ(declined.size(), 1u) << road.name;
    EXPECT_EQ(declined[0].level, 6);
    EXPECT_EQ(declined[0].UInt("inSize"), 1001u);
    // A stream is declined before libgit2 knows the id.
    EXPECT_EQ(declined[0].Find("inOID") != nullptr, road.write == &Whole) << road.name;
  }
  mRepo.reset();
  GitCommand("fsck --no-dangling");
}

// Objects SQLite cannot hold go to the loose store instead of failing: a
// streamed one by its declared size at the worst case of compression, a
// whole one by the bytes it would store.
TEST_F(StoreTest, ObjectsLargerThanARowCanHoldGoToTheLooseStore) {
  mBackend->mPrimaryDb->Limit(qelstorage::sqlite::kLimitLength, 4096);
  mBackend->mMaxValueLength = 4096;
  const struct {
    WriteRoad write;
    std::size_t size;
    bool loose;
  } cases[] = {
      {&Whole, 4032, false},     // its frame does not fit a row; its own bytes do
      {&Whole, 5000, true},      //
      {&Streamed, 4032, true},   // only the frame could be stored, and it may not fit
      {&Streamed, 3900, false},  // fits at the worst case
  };
  unsigned seed = 100;
  for (const auto& c : cases) {
    const std::string bytes = RandomBytes(c.size, ++seed);
    if (c.size == 4032) {  // the frame really is too long for a row
      ASSERT_GT(qelcore::utility::CompressBytes(qelstorage::git::SQLite3OdbBackend::internal::kCompressionFlavour,
                                                qelstorage::git::SQLite3OdbBackend::internal::kCompressionLevel,
                                                bytes.data(), bytes.size())
                    ->size(),
                4096u - Backend::kRowOverhead);
    }
    git_oid id;
    ASSERT_EQ(c.write(mRepo, bytes, id), 0) << c.size;
    EXPECT_EQ(IsLoose(id), c.loose) << c.size;
    EXPECT_EQ(Row(id).empty(), c.loose) << c.size;
    qelstorage::git::BlobPtr blob = qelstorage::git::GetBlob(mRepo, qelstorage::git::OIDToImmutableString(&id));
    ASSERT_TRUE(blob);
    EXPECT_EQ(std::string(static_cast<const char*>(blob->Buffer()), blob->Size()), bytes);
  }
}

// Any chunking of an object stores the row that a whole write of it stores,
// byte for byte, and reads back as the object.
TEST_F(StoreTest, StreamsOfAnyChunkingStoreTheRowOfAWholeWrite) {
  const auto even = [](std::size_t inTotal, std::size_t inChunk) {
    std::vector<std::size_t> chunks(inTotal / inChunk, inChunk);
    if (inTotal % inChunk) chunks.push_back(inTotal % inChunk);
    return chunks;
  };
  const struct {
    const char* name;
    std::vector<std::size_t> chunks;
  } cases[] = {
      {"200 in one chunk", {200}},
      {"200 in two of 100", {100, 100}},
      {"512 in 1-byte chunks", even(512, 1)},
      {"513 in 100-byte chunks", even(513, 100)},
      {"700 in 1-byte chunks", even(700, 1)},
      {"700 as 300 and 400", {300, 400}},
      {"700 as 512, 0 and 188", {512, 0, 188}},
      {"5000 as 1 and the rest", {1, 4999}},
  };
  unsigned seed = 0;
  for (const auto& c : cases) {
    std::size_t total = 0;
    for (std::size_t chunk : c.chunks) total += chunk;
    const std::string bytes = TextBytes(total, ++seed);
    git_odb_stream* stream = nullptr;
    ASSERT_EQ(git_odb_open_wstream(&stream, mOdb->mGitObj, total, GIT_OBJECT_BLOB), 0) << c.name;
    std::size_t at = 0;
    for (std::size_t chunk : c.chunks) {
      ASSERT_EQ(git_odb_stream_write(stream, bytes.data() + at, chunk), 0) << c.name << " at " << at;
      at += chunk;
    }
    git_oid id;
    ASSERT_EQ(git_odb_stream_finalize_write(&id, stream), 0) << c.name;
    git_odb_stream_free(stream);
    const git_oid expected = HashOf(bytes);
    ASSERT_TRUE(git_oid_equal(&id, &expected)) << c.name;

    // The same bytes written whole, under an id of their own.
    git_oid whole = id;
    whole.id[19] ^= 0xff;
    ASSERT_EQ(Backend::Write(Git(), &whole, bytes.data(), bytes.size(), GIT_OBJECT_BLOB), 0) << c.name;
    EXPECT_EQ(Sql("SELECT count(*), count(DISTINCT Data), min(Size), min(Type) FROM ODB WHERE OID IN (x'" + Hex(id) +
                  "', x'" + Hex(whole) + "')"),
              "2|1|" + std::to_string(total) + "|3")
        << c.name;
    EXPECT_EQ(Sql("SELECT length(Data) " + std::string(total <= 512 ? "=" : "<") + " Size FROM ODB WHERE OID = x'" +
                  Hex(id) + "'"),
              "1")
        << c.name << ": raw up to 512 bytes, compressed above";
    std::string back;
    git_object_t type;
    ASSERT_EQ(ReadDirect(id, back, type), 0) << c.name;
    EXPECT_EQ(back, bytes) << c.name;
  }
}

TEST_F(StoreTest, TwoWritersOfOneObjectLeaveOneRowAndBothSucceed) {
  constexpr int kObjects = 40;
  std::vector<std::string> bytes;
  std::vector<git_oid> ids;
  for (int i = 0; i < kObjects; ++i) {
    bytes.push_back(TextBytes(i % 2 ? 300 : 3000, i));
    ids.push_back(HashOf(bytes.back()));
  }
  CaptureSink sink;
  std::atomic<int> failures{0};
  std::barrier start(2);
  auto writer = [&] {
    for (int i = 0; i < kObjects; ++i) {
      start.arrive_and_wait();
      if (Backend::Write(Git(), &ids[i], bytes[i].data(), bytes[i].size(), GIT_OBJECT_BLOB) != 0) ++failures;
    }
  };
  std::thread a(writer), b(writer);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Sql("SELECT count(*) FROM ODB"), std::to_string(kObjects));
  EXPECT_EQ(sink.LogsWithMessage("Handling multiple writes for the same OID").size(), std::size_t(kObjects));
}

TEST_F(StoreTest, AnIdStoredWithAnotherHeaderIsNotOverwritten) {
  const std::string bytes = "six b.";
  const git_oid id = HashOf(bytes);
  InsertRow(RawID(id), "other", 5);
  CaptureSink sink;
  git_error_clear();
  EXPECT_EQ(Backend::Write(Git(), &id, bytes.data(), bytes.size(), GIT_OBJECT_BLOB), -1);
  EXPECT_EQ(git_error_last(), nullptr) << "no libgit2 error text";
  const auto conflict = sink.LogsWithMessage("Unable to write object -- different content exists for the same OID!");
  ASSERT_EQ(conflict.size(), 1u);
  EXPECT_EQ(conflict[0].UInt("existingSize"), 5u);
  EXPECT_EQ(conflict[0].UInt("inSize"), 6u);
  EXPECT_EQ(Row(id), "5|3|5");
}

// The main database file alone, without its write-ahead log: what a
// checkpoint has moved into it.
std::string CheckpointedRows(const std::string& inDatabase, const TempDir& inTemp) {
  const std::string copy = inTemp.Sub("copy.sqlite3");
  MustRun("cp " + ShellQuote(inDatabase) + " " + ShellQuote(copy));
  return MustRun("sqlite3 " + ShellQuote(copy) + " 'SELECT count(*) FROM ODB'");
}

TEST_F(StoreTest, EveryCommitIsCheckpointedAndEveryTenthEmptiesTheHeaderCache) {
  const std::string tree = "", blob = "a blob";
  const git_oid treeID = HashOf(tree, GIT_OBJECT_TREE), blobID = HashOf(blob);
  ASSERT_EQ(Backend::Write(Git(), &treeID, tree.data(), 0, GIT_OBJECT_TREE), 0);
  ASSERT_EQ(Backend::Write(Git(), &blobID, blob.data(), blob.size(), GIT_OBJECT_BLOB), 0);
  EXPECT_EQ(CheckpointedRows(DatabasePath(), mTemp), "0") << "trees and blobs run no checkpoint";
  EXPECT_EQ(mBackend->mOIDCache.CountForTesting(), 2u);

  for (int i = 1; i <= 20; ++i) {
    const std::string commit = "commit " + std::to_string(i);
    const git_oid id = HashOf(commit, GIT_OBJECT_COMMIT);
    ASSERT_EQ(Backend::Write(Git(), &id, commit.data(), commit.size(), GIT_OBJECT_COMMIT), 0);
    EXPECT_EQ(CheckpointedRows(DatabasePath(), mTemp), std::to_string(2 + i + (i > 10))) << i;
    // A commit's own header is never cached; the tenth and twentieth empty it.
    const std::size_t expected = i < 10 ? 2 : (i % 10 == 0 ? 0 : 1);
    EXPECT_EQ(mBackend->mOIDCache.CountForTesting(), expected) << i;
    if (i == 10) {
      const std::string again = "after the tenth";
      const git_oid againID = HashOf(again);
      ASSERT_EQ(Backend::Write(Git(), &againID, again.data(), again.size(), GIT_OBJECT_BLOB), 0);
    }
  }
  EXPECT_EQ(Sql("PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace qeltest::store
