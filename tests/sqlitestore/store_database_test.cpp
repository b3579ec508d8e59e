// The store database and the attachment: the file, table and journal mode an
// attachment leaves, the blob size limit kept in the database, where
// InitRepository's first commit goes, and the failures that leave no backend.
#include "sqlitestore/StoreFixture.h"


namespace qeltest::store {
namespace {

namespace odb = qelstorage::git::SQLite3OdbBackend;
namespace internal = qelstorage::git::SQLite3OdbBackend::internal;
using qelcore::testing::CaptureSink;

TEST_F(StoreTest, AttachingCreatesTheDatabaseInTheRepositoryFolder) {
  // libgit2 names a bare repository's folder with a trailing slash; the file
  // goes into the folder itself.
  EXPECT_EQ(std::string(git_repository_path(mRepo->mGitObj)).back(), '/');
  EXPECT_TRUE(odb::HasSQLite3Odb(mTemp.SubDir("repo.git")));
  EXPECT_EQ(std::string(qelcore::string::UTF16to8(mBackend->mDatabaseFile.FullPath())), DatabasePath());
  EXPECT_EQ(Sql(".schema ODB"),
            "CREATE TABLE ODB (OID BLOB PRIMARY KEY, Size INTEGER, Type INTEGER, Data BLOB) WITHOUT ROWID;");
  EXPECT_EQ(Sql("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(Sql("SELECT count(*) FROM ODB"), "0");
  EXPECT_EQ(Sql("PRAGMA integrity_check"), "ok");
  // No limit given, none stored: no key/value table is made.
  EXPECT_EQ(Sql("SELECT count(*) FROM sqlite_master WHERE name = 'KeyValue'"), "0");
  EXPECT_EQ(mBackend->mMaxBlobSize.load(), 0u);

  // A folder without the file is only tested, never opened.
  EXPECT_FALSE(odb::HasSQLite3Odb(mTemp.Dir()));
}

TEST_F(StoreTest, AnExistingTableIsKeptAndReattached) {
  InsertRow(std::string(20, 'x'), "kept", 4);
  Reopen(true);
  EXPECT_EQ(Sql("SELECT hex(Data) FROM ODB"), "6B657074");  // "kept"
  // Attaching twice registers two backends on the one file.
  const std::size_t before = git_odb_num_backends(mOdb->mGitObj);
  ASSERT_TRUE(odb::AddBackend(mRepo, 0, 0, true));
  EXPECT_EQ(git_odb_num_backends(mOdb->mGitObj), before + 1);
}

TEST_F(StoreTest, LimitIsStoredWhenGivenAndReadWhenNot) {
  mOdb.reset();
  mRepo.reset();
  // Given: stored as its digits, replacing an older value.
  for (std::size_t limit : {1048576u, 4096u}) {
    qelstorage::git::RepoPtr repo = qelstorage::git::OpenRepository(mTemp.SubDir("repo.git"));
    ASSERT_TRUE(odb::AddBackend(repo, 0, limit, true));
  }
  EXPECT_EQ(Sql("SELECT count(*) FROM KeyValue"), "1");
  // Not given: the stored one is in force after a reopen.
  Reopen(true);
  EXPECT_EQ(mBackend->mMaxBlobSize.load(), 4096u);
}

TEST(StoreLimitText, ParsesTheLeadingNumberOrGivesNoLimit) {
  const struct {
    const char* text;
    std::size_t limit;
  } cases[] = {
      {"4096", 4096},
      {"  1048576", 1048576},
      {"512kB", 512},
      {"", 0},
      {"abc", 0},
      {"-5", 0},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", 0},  // above 64 bits
  };
  for (const auto& c : cases) EXPECT_EQ(internal::ReadMaxBlobSize(c.text), c.limit) << '"' << c.text << '"';
}

TEST_F(StoreTest, PageSizeComesFirstOnEveryConnectionAndMustBeAPowerOfTwo) {
  mOdb.reset();
  mRepo.reset();
  const std::string fresh = mTemp.Sub("fresh.git");
  MustRun("git init -q --bare " + ShellQuote(fresh));
  qelstorage::git::RepoPtr repo = qelstorage::git::OpenRepository(mTemp.SubDir("fresh.git"));
  ASSERT_TRUE(odb::AddBackend(repo, 8192, 0, true));
  EXPECT_EQ(MustRun("sqlite3 " + ShellQuote(fresh + "/odb.sqlite3") + " 'PRAGMA page_size'"), "8192");

  CaptureSink sink;
  qelstorage::git::RepoPtr other = qelstorage::git::OpenRepository(mTemp.SubDir("repo.git"));
  EXPECT_TRUE(odb::AddBackend(other, 3000, 0, true));
  ASSERT_EQ(sink.Assertions().size(), 1u);
  EXPECT_EQ(sink.Assertions()[0].text, "(mPageSize & (mPageSize - 1)) == 0");
}

TEST_F(StoreTest, InitRepositoryKeepsTheFirstCommitLooseAndStoresLaterObjects) {
  mOdb.reset();
  mRepo.reset();
  const qelstorage::git::Signature who(qelcore::ImmutableString::Create("Ada"),
                                       qelcore::ImmutableString::Create("ada@example.com"));
  const std::string text = "first file\n";
  qelstorage::git::ODBPayloadVector payloads;
  payloads.emplace_back(qelcore::ImmutableString::Create("a.txt"),
                        qelcore::allocator::RecycledMemory::CreateCopy(text.data(), text.size()));
  qelstorage::git::CommitPtr commit;
  ASSERT_TRUE(odb::InitRepository(mTemp.SubDir("new.git"), payloads, who, who, "first", 0, 0, true, mRepo, commit));
  ASSERT_TRUE(commit);
  mRepoPath = mTemp.Sub("new.git");
  EXPECT_TRUE(IsLoose(HashOf(text)));
  EXPECT_EQ(Sql("SELECT count(*) FROM ODB"), "0");

  git_oid later;
  ASSERT_EQ(qelstorage::git::WriteBlob(mRepo, "later", 5, later), 0);
  EXPECT_FALSE(IsLoose(later));
  EXPECT_EQ(Row(later), "5|3|5");
  mRepo.reset();
  GitCommand("fsck --no-dangling");  // the loose commit is whole
}

// The log is kept between opens, empty: the last close has copied every row
// into the database file (which alone then holds them all) before cutting the
// log back to nothing, so an empty log left beside a database that is gone
// gives a new database nothing.
TEST_F(StoreTest, TheLogOutlivesACloseEmptyWithEveryRowInTheDatabaseFile) {
  std::vector<git_oid> ids;
  for (unsigned i = 0; i < 3; ++i) {
    git_oid id;
    const std::string bytes = TextBytes(600 + i, i);
    ASSERT_EQ(qelstorage::git::WriteBlob(mRepo, bytes.data(), bytes.size(), id), 0);
    ids.push_back(id);
  }
  mOdb.reset();
  mRepo.reset();
  const std::string sizes = "stat -c %s " + ShellQuote(DatabasePath() + "-wal") + " " + ShellQuote(DatabasePath() + "-shm");
  EXPECT_EQ(MustRun(sizes + " | head -1"), "0");
  // The database file on its own, as a power cut right after the close would
  // leave it whatever became of the log.
  const std::string alone = mTemp.Sub("alone.sqlite3");
  MustRun("cp " + ShellQuote(DatabasePath()) + " " + ShellQuote(alone));
  EXPECT_EQ(MustRun("sqlite3 " + ShellQuote(alone) + " 'SELECT count(*) FROM ODB; PRAGMA integrity_check'"), "3\nok");

  // Reopened on the kept log: the rows are there and a write goes through.
  Reopen(true);
  git_oid later;
  ASSERT_EQ(qelstorage::git::WriteBlob(mRepo, "later", 5, later), 0);
  for (unsigned i = 0; i < ids.size(); ++i) {
    std::string bytes;
    git_object_t type = GIT_OBJECT_INVALID;
    ASSERT_EQ(ReadDirect(ids[i], bytes, type), 0);
    EXPECT_EQ(bytes, TextBytes(600 + i, i));
  }
  EXPECT_EQ(Row(later), "5|3|5");
  mOdb.reset();
  mRepo.reset();

  // The database deleted without its kept log and shared-memory file: no
  // store is there, and a new one starts empty and whole.
  ASSERT_EQ(MustRun(sizes + " | wc -l"), "2");
  MustRun("rm " + ShellQuote(DatabasePath()));
  EXPECT_FALSE(odb::HasSQLite3Odb(mTemp.SubDir("repo.git")));
  Reopen(true);
  EXPECT_TRUE(odb::HasSQLite3Odb(mTemp.SubDir("repo.git")));
  EXPECT_EQ(Sql("SELECT count(*) FROM ODB; PRAGMA integrity_check"), "0\nok");
  ASSERT_EQ(qelstorage::git::WriteBlob(mRepo, "later", 5, later), 0);
  EXPECT_EQ(Row(later), "5|3|5");
}

TEST_F(StoreTest, APrimaryConnectionThatCannotOpenAttachesNothing) {
  mOdb.reset();
  mRepo.reset();
  const std::string other = mTemp.Sub("other.git");
  MustRun("git init -q --bare " + ShellQuote(other) + " && mkdir " + ShellQuote(other + "/odb.sqlite3"));
  qelstorage::git::RepoPtr repo = qelstorage::git::OpenRepository(mTemp.SubDir("other.git"));
  git_odb* gitOdb = nullptr;
  ASSERT_EQ(git_repository_odb(&gitOdb, repo->mGitObj), 0);
  const std::size_t before = git_odb_num_backends(gitOdb);

  CaptureSink sink;
  EXPECT_FALSE(odb::AddBackend(repo, 0, 0, true));
  EXPECT_EQ(git_odb_num_backends(gitOdb), before);
  git_odb_free(gitOdb);
  EXPECT_EQ(LastGitErrorClass(), GIT_ERROR_ZLIB);
  EXPECT_EQ(LastGitErrorText(), "qelstorage: Unable to create backend buffer");
  const auto created = sink.LogsWithMessage("Unable to create backend buffer");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].level, 3);
  EXPECT_EQ(created[0].Names(), (std::vector<std::string>{"folder", "pageSize", "maxBlobSize"}));
  EXPECT_FALSE(created[0].stackTrace.empty());
  const auto git = sink.LogsWithMessage("Git operation error");
  ASSERT_EQ(git.size(), 1u);
  EXPECT_EQ(git[0].Int("result"), -1);
  EXPECT_EQ(git[0].Int("error"), GIT_ERROR_ZLIB);
  ASSERT_EQ(sink.Assertions().size(), 1u);
  EXPECT_EQ(sink.Assertions()[0].text, "mPrimaryDb");

  // OpenRepository gives nothing then, and nothing was removed from disk.
  EXPECT_FALSE(odb::OpenRepository(mTemp.SubDir("other.git"), true));
  EXPECT_FALSE(odb::OpenRepository(mTemp.SubDir("missing.git"), true));
  EXPECT_EQ(qeltest::Run("test -d " + ShellQuote(other + "/odb.sqlite3")).exitCode, 0);
}

TEST_F(StoreTest, FindingTheBackendOnARepositoryWithoutIt) {
  qelstorage::git::RepoPtr plain = qelstorage::git::OpenRepository(mTemp.SubDir("repo.git"));
  Backend* found = nullptr;
  qelstorage::git::ODBPtr gitOdb;
  EXPECT_FALSE(internal::GetSQLite3OdbBackend(plain, found, gitOdb));
  EXPECT_TRUE(gitOdb && gitOdb->mGitObj);
  EXPECT_EQ(found, nullptr);
  qelstorage::git::RepoPtr empty;
  EXPECT_FALSE(internal::GetSQLite3OdbBackend(empty, found, gitOdb));
  EXPECT_FALSE(odb::AddBackend(empty, 0, 0, true));
}

}  // namespace
}  // namespace qeltest::store
