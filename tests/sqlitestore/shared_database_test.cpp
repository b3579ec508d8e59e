// One store database used through several handles and processes: a removing
// downgrade keeps the database while any other backend or connection has it
// open and removes it once none has; a database deleted or replaced under a
// handle takes no more writes; two processes migrating one repository in
// opposite directions lose nothing; a migration waits for another process's
// migration lock. Second processes are this executable running
// SharedChild.Run in the mode its environment names.
#include "sqlitestore/StoreFixture.h"
#include "support/ChildProcess.h"

#include <qelstorage/KeyValueTable.h>

#include <sqlite3.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

namespace qeltest::store {
namespace {

namespace odb = qelstorage::git::SQLite3OdbBackend;
namespace internal = qelstorage::git::SQLite3OdbBackend::internal;
using qelcore::testing::CaptureSink;

constexpr const char* kMode = "QEL_SHARED_MODE";
constexpr const char* kRepo = "QEL_SHARED_REPO";
constexpr const char* kSeed = "QEL_SHARED_SEED";
constexpr int kReportFd = 3;

void Report(const std::string& inLine) {
  const std::string line = inLine + "\n";
  ASSERT_EQ(::write(kReportFd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
}

void WaitForEndOfInput() {
  char buffer[64];
  while (::read(0, buffer, sizeof buffer) > 0) {
  }
}

// Runs in the child only.
TEST(SharedChild, Run) {
  const char* mode = std::getenv(kMode);
  const char* repoPath = std::getenv(kRepo);
  if (!mode || !repoPath) GTEST_SKIP() << "run by the tests of this file in a child process";
  const std::string what = mode;
  const qelcore::filesupport::Dir dir(U16(repoPath));
  if (what == "hold-migration-lock" || what == "hold-handle-lock") {
    const std::string lock =
        std::string(repoPath) + (what == "hold-migration-lock" ? "/odb.sqlite3-migration" : "/odb.sqlite3-handles");
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    Report("locked");
    WaitForEndOfInput();
    ::close(fd);
    return;
  }
  qelstorage::git::Startup();
  {
    qelstorage::git::RepoPtr repo = odb::OpenRepository(dir, true);
    ASSERT_TRUE(repo);
    if (what == "writer") {
      // Writes before and after the parent's downgrade; reports each one
      // that the store took (or that libgit2 stored elsewhere) as done.
      const unsigned seed = static_cast<unsigned>(std::atoi(std::getenv(kSeed)));
      auto write = [&](int inFrom, int inTo) {
        for (int i = inFrom; i < inTo; ++i) {
          const std::string bytes = TextBytes(100 + i * 61 % 2000, seed * 1000 + i);
          git_oid id;
          if (qelstorage::git::WriteBlob(repo, bytes.data(), bytes.size(), id) == 0) Report("id " + Hex(id));
        }
      };
      write(0, 20);
      Report("ready");
      WaitForEndOfInput();
      write(20, 40);
    } else if (what == "upgrade") {
      odb::UpgradeRepositoryInPlace(repo, 0);
    } else {
      odb::DowngradeRepositoryInPlace(repo, true);
    }
  }
  qelstorage::git::Shutdown();
}

class SharedDatabaseTest : public StoreTest {
 protected:
  std::unique_ptr<ChildProcess> StartChild(const std::string& inMode, const std::string& inRepo, unsigned inSeed = 0,
                                           bool inPipeInput = false) {
    ChildProcess::Options options;
    options.env = {std::string(kMode) + "=" + inMode, std::string(kRepo) + "=" + inRepo,
                   std::string(kSeed) + "=" + std::to_string(inSeed), "TMPDIR=" + mTemp.path()};
    options.pipeInput = inPipeInput;
    options.reportFd = kReportFd;
    return std::make_unique<ChildProcess>("SharedChild.Run", options);
  }
  // The ids a writer child reported, up to inUntil (or its end).
  static std::vector<std::string> ReadIds(ChildProcess& inChild, const std::string& inUntil = "") {
    std::vector<std::string> ids;
    std::string line;
    while (inChild.ReadLine(line)) {
      if (line == inUntil) break;
      if (line.rfind("id ", 0) == 0) ids.push_back(line.substr(3));
    }
    return ids;
  }
  std::string WriteOne(const qelstorage::git::RepoPtr& inRepo, unsigned inSeed) {
    const std::string bytes = TextBytes(300 + inSeed % 900, inSeed);
    git_oid id;
    EXPECT_EQ(qelstorage::git::WriteBlob(inRepo, bytes.data(), bytes.size(), id), 0);
    return Hex(id);
  }
  // A removing downgrade that removes the database, after which git finds
  // every object of inWritten in the loose files; the handles are let go.
  void ExpectRemovedWithEveryObjectLoose(const std::vector<std::string>& inWritten) {
    testing::internal::CaptureStderr();
    odb::DowngradeRepositoryInPlace(mRepo, true);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(odb::HasSQLite3Odb(mTemp.SubDir("repo.git")));
    mOdb.reset();
    mRepo.reset();
    EXPECT_EQ(MissingForGit(mRepoPath, inWritten), std::vector<std::string>{});
  }
  // The ids git cannot find in the repository (loose files and packs only).
  std::vector<std::string> MissingForGit(const std::string& inRepo, const std::vector<std::string>& inIds) {
    const std::string list = mTemp.Sub("ids");
    {
      std::ofstream out(list);
      for (const std::string& id : inIds) out << id << "\n";
    }
    const std::string output =
        MustRun("git --git-dir=" + ShellQuote(inRepo) + " cat-file --batch-check < " + ShellQuote(list));
    std::vector<std::string> missing;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
      if (line.find("missing") != std::string::npos) missing.push_back(line);
    return missing;
  }
  // Every id reads back through libgit2 (hash checked) with the store attached.
  std::vector<std::string> MissingForStore(const std::vector<std::string>& inIds) {
    std::vector<std::string> missing;
    for (const std::string& hex : inIds) {
      git_oid id;
      git_oid_fromstr(&id, hex.c_str());
      git_odb_object* object = nullptr;
      if (git_odb_read(&object, mOdb->mGitObj, &id) != 0)
        missing.push_back(hex);
      else
        git_odb_object_free(object);
    }
    return missing;
  }
  static std::vector<std::string> Reasons(const CaptureSink& inSink) {
    std::vector<std::string> reasons;
    for (const auto& record : inSink.LogsWithMessage("Downgrading SQLite3OdbBackend: database kept"))
      reasons.push_back(record.Text("reason").value_or(""));
    return reasons;
  }
  std::size_t LooseCountForTest() {
    return std::stoul(MustRun("find " + ShellQuote(mRepoPath + "/objects") +
                              " -path '*/objects/[0-9a-f][0-9a-f]/*' -type f | wc -l"));
  }
  bool DatabaseFilesGone() {
    return qeltest::Run("ls " + ShellQuote(mRepoPath) + " | grep -q 'odb.sqlite3$\\|odb.sqlite3-wal\\|odb.sqlite3-shm'")
               .exitCode != 0;
  }
};

// A second handle in this process and a writer in another process keep the
// database; every write that either reports as done survives; once both are
// gone the next removing downgrade removes it.
TEST_F(SharedDatabaseTest, ARemovingDowngradeKeepsADatabaseThatAnotherHandleHasOpen) {
  std::vector<std::string> written;
  for (unsigned i = 0; i < 10; ++i) written.push_back(WriteOne(mRepo, 100 + i));
  std::unique_ptr<ChildProcess> child = StartChild("writer", mRepoPath, 7, true);
  std::vector<std::string> childIds = ReadIds(*child, "ready");
  ASSERT_EQ(childIds.size(), 20u) << child->Output();
  qelstorage::git::RepoPtr second = odb::OpenRepository(mTemp.SubDir("repo.git"), true);
  ASSERT_TRUE(second);
  for (unsigned i = 0; i < 10; ++i) written.push_back(WriteOne(second, 200 + i));

  {
    CaptureSink sink;
    testing::internal::CaptureStderr();
    odb::DowngradeRepositoryInPlace(mRepo, true);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(Reasons(sink), std::vector<std::string>{"open in another handle"});
  }
  EXPECT_TRUE(odb::HasSQLite3Odb(mTemp.SubDir("repo.git")));
  // Every handle goes on writing, into a database that stays.
  for (unsigned i = 0; i < 10; ++i) written.push_back(WriteOne(second, 300 + i));
  for (unsigned i = 0; i < 5; ++i) written.push_back(WriteOne(mRepo, 400 + i));
  child->CloseInput();
  for (const std::string& id : ReadIds(*child)) childIds.push_back(id);
  EXPECT_TRUE(child->ExpectCleanEnd());
  EXPECT_EQ(childIds.size(), 40u);
  written.insert(written.end(), childIds.begin(), childIds.end());

  // The child is gone; this process's second handle still keeps it.
  {
    CaptureSink sink;
    testing::internal::CaptureStderr();
    odb::DowngradeRepositoryInPlace(mRepo, true);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(Reasons(sink), std::vector<std::string>{"open in another handle"});
  }
  second.reset();
  Reopen(true);
  EXPECT_EQ(MissingForStore(written), std::vector<std::string>{});

  // No other handle: removed, and git finds every object.
  {
    CaptureSink sink;
    testing::internal::CaptureStderr();
    odb::DowngradeRepositoryInPlace(mRepo, true);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(Reasons(sink), std::vector<std::string>{});
  }
  EXPECT_FALSE(odb::HasSQLite3Odb(mTemp.SubDir("repo.git")));
  EXPECT_TRUE(DatabaseFilesGone());
  mOdb.reset();
  mRepo.reset();
  EXPECT_EQ(MissingForGit(mRepoPath, written), std::vector<std::string>{});
  GitCommand("fsck --strict --no-dangling");
}

// A connection that is none of the store's backends (the host's own, or a
// tool's) keeps the database too; the handle that downgraded goes on reading
// and writing the database it kept, and nothing is lost.
TEST_F(SharedDatabaseTest, AForeignConnectionKeepsTheDatabase) {
  std::vector<std::string> written;
  for (unsigned i = 0; i < 10; ++i) written.push_back(WriteOne(mRepo, 500 + i));
  qelstorage::sqlite::DbPtr foreign;
  ASSERT_EQ(qelstorage::sqlite::Db::Open16(U16(DatabasePath()).c_str(), foreign), 0);
  ASSERT_TRUE(qelstorage::sqlite::KeyValueTable::CreateKeyValueTable(foreign));
  {
    CaptureSink sink;
    testing::internal::CaptureStderr();
    odb::DowngradeRepositoryInPlace(mRepo, true);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(Reasons(sink), std::vector<std::string>{"open in another connection"});
  }
  EXPECT_TRUE(odb::HasSQLite3Odb(mTemp.SubDir("repo.git")));
  const std::string later = WriteOne(mRepo, 600);
  written.push_back(later);
  git_oid laterID;
  git_oid_fromstr(&laterID, later.c_str());
  EXPECT_FALSE(IsLoose(laterID));
  EXPECT_NE(Row(laterID), "");
  EXPECT_EQ(MissingForStore(written), std::vector<std::string>{});
  foreign.reset();
  Reopen(true);
  ExpectRemovedWithEveryObjectLoose(written);
}

// A database deleted or replaced under an open handle: its later writes go
// to the loose store (reported), never into the file no one opens again.
TEST_F(SharedDatabaseTest, WritesAfterTheDatabaseIsDeletedOrReplacedGoLoose) {
  const struct {
    const char* name;
    const char* command;  // run in the repository folder
  } cases[] = {
      {"deleted", "rm -f odb.sqlite3 odb.sqlite3-wal odb.sqlite3-shm"},
      {"replaced", "cp odb.sqlite3 copy && mv copy odb.sqlite3"},
      {"linked elsewhere and deleted", "ln odb.sqlite3 ../kept.sqlite3 && rm odb.sqlite3"},
  };
  unsigned seed = 700;
  for (const auto& c : cases) {
    Reopen(true);
    const std::string before = WriteOne(mRepo, ++seed);
    MustRun("cd " + ShellQuote(mRepoPath) + " && " + c.command);
    CaptureSink sink;
    const std::string after = WriteOne(mRepo, ++seed);
    git_oid afterID;
    git_oid_fromstr(&afterID, after.c_str());
    EXPECT_TRUE(IsLoose(afterID)) << c.name;
    EXPECT_EQ(sink.LogsWithMessage("Store database is no longer on disk: will write using the next backend").size(),
              1u)
        << c.name;
    // Read back in the same session, through a read connection opened now.
    mBackend->mReadConnections.Drain();
    git_odb_object* object = nullptr;
    EXPECT_EQ(git_odb_read(&object, mOdb->mGitObj, &afterID), 0) << c.name;
    git_odb_object_free(object);
    mOdb.reset();
    mRepo.reset();
    EXPECT_EQ(MissingForGit(mRepoPath, {after}), std::vector<std::string>{}) << c.name;
    MustRun("rm -f " + ShellQuote(mTemp.Sub("kept.sqlite3")));
  }
}

// A removing downgrade in one process and an upgrade in another, the second
// started at a range of delays after the first: every object is afterwards
// in the database or a loose file, checked object by object.
TEST_F(SharedDatabaseTest, TwoProcessesMigratingOneRepositoryLoseNothing) {
  // Half of the objects in the store, half loose.
  std::vector<std::string> ids;
  for (unsigned i = 0; i < 150; ++i) ids.push_back(WriteOne(mRepo, 1000 + i));
  {
    qelstorage::git::RepoPtr plain = qelstorage::git::OpenRepository(mTemp.SubDir("repo.git"));
    for (unsigned i = 0; i < 150; ++i) ids.push_back(WriteOne(plain, 2000 + i));
  }
  mOdb.reset();
  mRepo.reset();
  const std::string templ = mTemp.Sub("template.git");
  MustRun("cp -a " + ShellQuote(mRepoPath) + " " + ShellQuote(templ));

  int run = 0;
  for (const bool childDowngrades : {true, false}) {
    for (const int delayMs : {0, 15, 60, 180}) {
      const std::string repo = mTemp.Sub("race" + std::to_string(++run) + ".git");
      MustRun("cp -a " + ShellQuote(templ) + " " + ShellQuote(repo));
      std::unique_ptr<ChildProcess> child = StartChild(childDowngrades ? "downgrade" : "upgrade", repo);
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      {
        testing::internal::CaptureStderr();
        qelstorage::git::RepoPtr here = odb::OpenRepository(qelcore::filesupport::Dir(U16(repo)), true);
        ASSERT_TRUE(here);
        if (childDowngrades)
          odb::UpgradeRepositoryInPlace(here, 0);
        else
          odb::DowngradeRepositoryInPlace(here, true);
        here.reset();
        testing::internal::GetCapturedStderr();
      }
      EXPECT_TRUE(child->ExpectCleanEnd());

      std::set<std::string> held;
      const std::string loose = MustRun("cd " + ShellQuote(repo + "/objects") +
                                        " && find . -path './[0-9a-f][0-9a-f]/*' -type f | tr -d './'");
      std::istringstream looseLines(loose);
      for (std::string line; std::getline(looseLines, line);) held.insert(line);
      if (odb::HasSQLite3Odb(qelcore::filesupport::Dir(U16(repo)))) {
        const std::string rows = MustRun("sqlite3 " + ShellQuote(repo + "/odb.sqlite3") +
                                         " 'SELECT lower(hex(OID)) FROM ODB'");
        std::istringstream rowLines(rows);
        for (std::string line; std::getline(rowLines, line);) held.insert(line);
      }
      int lost = 0;
      for (const std::string& id : ids) lost += held.count(id) == 0;
      EXPECT_EQ(lost, 0) << "child " << (childDowngrades ? "downgrades" : "upgrades") << ", delay " << delayMs
                         << " ms";
      MustRun("rm -rf " + ShellQuote(repo));
    }
  }
}

// Another process holds the repository's migration lock: a migration here
// waits for it, then runs.
TEST_F(SharedDatabaseTest, AMigrationWaitsForAnotherProcesssMigrationLock) {
  for (unsigned i = 0; i < 20; ++i) WriteOne(mRepo, 3000 + i);
  std::unique_ptr<ChildProcess> child = StartChild("hold-migration-lock", mRepoPath, 0, true);
  std::string line;
  ASSERT_TRUE(child->ReadLine(line));
  ASSERT_EQ(line, "locked");
  std::atomic<bool> done{false};
  testing::internal::CaptureStderr();
  std::thread downgrade([&] {
    odb::DowngradeRepositoryInPlace(mRepo, false);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(LooseCountForTest(), 0u);
  child->CloseInput();
  downgrade.join();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(child->ExpectCleanEnd());
  EXPECT_NE(err.find("Done."), std::string::npos) << err;
  EXPECT_EQ(LooseCountForTest(), 20u);
}

// Another process that holds a lock of the store past the limit: a backend
// is not made (rather than wait without end) and a migration is refused,
// each with its record; once the lock is gone both work.
TEST_F(SharedDatabaseTest, ALockHeldElsewhereForeverRefusesInsteadOfHanging) {
  for (unsigned i = 0; i < 10; ++i) WriteOne(mRepo, 4000 + i);
  internal::sFileLockWaitMs = 200;
  const struct {
    const char* mode;
    const char* record;
  } cases[] = {{"hold-migration-lock", "Migration refused: another migration of this repository is running"},
               {"hold-handle-lock", "Unable to lock the store database's handle file"}};
  for (const auto& c : cases) {
    mOdb.reset();
    mRepo.reset();
    std::unique_ptr<ChildProcess> child = StartChild(c.mode, mRepoPath, 0, true);
    std::string line;
    ASSERT_TRUE(child->ReadLine(line));
    ASSERT_EQ(line, "locked");
    {
      CaptureSink sink;
      testing::internal::CaptureStderr();
      qelstorage::git::RepoPtr repo = odb::OpenRepository(mTemp.SubDir("repo.git"), true);
      if (repo) odb::DowngradeRepositoryInPlace(repo, true);
      testing::internal::GetCapturedStderr();
      EXPECT_EQ(sink.LogsWithMessage(c.record).size(), 1u) << c.mode;
      EXPECT_EQ(!repo, std::string(c.mode) == "hold-handle-lock") << c.mode;
    }
    EXPECT_TRUE(odb::HasSQLite3Odb(mTemp.SubDir("repo.git"))) << c.mode;
    EXPECT_EQ(LooseCountForTest(), 0u) << c.mode;
    child->CloseInput();
    EXPECT_TRUE(child->ExpectCleanEnd());
    Reopen(true);
  }
  internal::sFileLockWaitMs = internal::kLockLimitMs;
  testing::internal::CaptureStderr();
  odb::DowngradeRepositoryInPlace(mRepo, true);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(odb::HasSQLite3Odb(mTemp.SubDir("repo.git")));
  EXPECT_EQ(LooseCountForTest(), 10u);
}

// Another connection holds a write transaction (the sqlite3 shell between
// BEGIN IMMEDIATE and COMMIT): the removal's first row deletion waits out the
// busy timeout, and the removal then keeps the database with its reason and
// returns, instead of waiting the timeout out once for every row with the
// migration lock held. Once the shell has committed, the next one removes it.
TEST_F(SharedDatabaseTest, AForeignWriteLockEndsARemovalAfterOneBusyTimeout) {
  constexpr std::uint32_t kTimeoutMs = 1000;
  constexpr int kRows = 12;
  internal::sBusyTimeoutMs = kTimeoutMs;
  struct Restore {
    ~Restore() { internal::sBusyTimeoutMs = internal::kBusyTimeoutMs; }
  } restore;
  Reopen(true);
  std::vector<std::string> written;
  for (unsigned i = 0; i < kRows; ++i) written.push_back(WriteOne(mRepo, 6000 + i));

  // The shell, reading its commands from a pipe, holding the write lock.
  FILE* shell = ::popen(("sqlite3 " + ShellQuote(DatabasePath()) + " > /dev/null").c_str(), "w");
  ASSERT_NE(shell, nullptr);
  std::fputs("BEGIN IMMEDIATE;\nCREATE TABLE Elsewhere (x);\nINSERT INTO Elsewhere VALUES (1);\n", shell);
  std::fflush(shell);
  const auto locked = [&] {
    qelstorage::sqlite::DbPtr probe;
    if (qelstorage::sqlite::Db::Open16(U16(DatabasePath()).c_str(), probe) != 0) return false;
    // Held when not even a bare BEGIN IMMEDIATE can have it.
    probe->BusyTimeout(0);
    qelcore::utility::ImmutableString error;
    const int result = probe->Exec(qelcore::ImmutableString::Create("BEGIN IMMEDIATE"), nullptr, nullptr, error);
    if (result == 0) probe->Exec(qelcore::ImmutableString::Create("ROLLBACK"), nullptr, nullptr, error);
    return result == SQLITE_BUSY;
  };
  for (int i = 0; i < 500 && !locked(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(locked()) << "the shell did not take the write lock";

  CaptureSink sink;
  testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  odb::DowngradeRepositoryInPlace(mRepo, true);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  testing::internal::GetCapturedStderr();
  // One timeout and the migration around it; each row waiting would take
  // kRows timeouts.
  EXPECT_LT(elapsed, std::chrono::milliseconds(kTimeoutMs * 5));
  EXPECT_EQ(Reasons(sink), std::vector<std::string>{"busy in another connection"});
  EXPECT_TRUE(odb::HasSQLite3Odb(mTemp.SubDir("repo.git")));
  EXPECT_EQ(MissingForStore(written), std::vector<std::string>{});
  std::fputs("COMMIT;\n.quit\n", shell);
  EXPECT_EQ(::pclose(shell), 0);
  EXPECT_EQ(Sql("SELECT count(*) FROM ODB"), std::to_string(kRows)) << "no row went";

  ExpectRemovedWithEveryObjectLoose(written);
}

// The handle lock file deleted while a second handle is open: the new file
// the removal locks knows nothing of that handle, but SQLite's own lock does.
TEST_F(SharedDatabaseTest, ADeletedHandleLockFileIsNoWayAroundAnOpenHandle) {
  std::vector<std::string> written;
  qelstorage::git::RepoPtr second = odb::OpenRepository(mTemp.SubDir("repo.git"), true);
  ASSERT_TRUE(second);
  for (unsigned i = 0; i < 5; ++i) written.push_back(WriteOne(second, 5000 + i));
  MustRun("rm " + ShellQuote(mRepoPath + "/odb.sqlite3-handles"));
  {
    CaptureSink sink;
    testing::internal::CaptureStderr();
    odb::DowngradeRepositoryInPlace(mRepo, true);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(Reasons(sink), std::vector<std::string>{"open in another connection"});
  }
  for (unsigned i = 0; i < 5; ++i) written.push_back(WriteOne(second, 5100 + i));
  second.reset();
  Reopen(true);
  EXPECT_EQ(MissingForStore(written), std::vector<std::string>{});
}

}  // namespace
}  // namespace qeltest::store
