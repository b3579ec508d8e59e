// Paths of the store that cannot be used as the store expects: a lock file
// made a folder or a dangling symbolic link, reported for what it is (the
// path and the system's error), never as another migration or another
// handle; and a database in a folder the process cannot write, read
// read-only where SQLite can read it so, else refused with a text that says
// why, never with an assertion. The read-only folder is made real in a child
// process: a read-only bind mount of its own when it runs as root (whom
// permissions do not stop), the folder's permissions otherwise.
#include "sqlitestore/StoreFixture.h"
#include "support/ChildProcess.h"

#include <sqlite3.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sched.h>

namespace qeltest::store {
namespace {

namespace odb = qelstorage::git::SQLite3OdbBackend;
using qelcore::testing::CaptureSink;

constexpr const char* kRepo = "QEL_READ_ONLY_REPO";
constexpr const char* kIds = "QEL_READ_ONLY_IDS";
constexpr int kReportFd = 3;

void Report(const std::string& inLine) {
  const std::string line = inLine + "\n";
  ASSERT_EQ(::write(kReportFd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
}

// As root, a mount namespace of this process in which the folder is a
// read-only bind of itself; "" when done, else why it cannot be.
std::string MountReadOnly(const std::string& inFolder) {
  if (::geteuid() != 0) return "";  // the parent took the folder's write permission
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("private mounts: ") + std::strerror(errno);
  if (::mount(inFolder.c_str(), inFolder.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return std::string("bind: ") + std::strerror(errno);
  if (::mount(nullptr, inFolder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
    return std::string("read-only: ") + std::strerror(errno);
  return "";
}

// Runs in the child only: opens the store in the read-only folder and
// reports what it could do.
TEST(ReadOnlyChild, Run) {
  const char* repoPath = std::getenv(kRepo);
  const char* idsPath = std::getenv(kIds);
  if (!repoPath || !idsPath) GTEST_SKIP() << "run by the tests of this file in a child process";
  const std::string why = MountReadOnly(repoPath);
  if (!why.empty()) {
    Report("unavailable " + why);
    return;
  }
  if (::access(repoPath, W_OK) == 0 || errno == ENOENT) {
    Report("unavailable the folder is still writable");
    return;
  }
  qelstorage::git::Startup();
  {
    CaptureSink sink;
    git_error_clear();
    qelstorage::git::RepoPtr repo = odb::OpenRepository(qelcore::filesupport::Dir(U16(repoPath)), true);
    Report(std::string("open ") + (repo ? "1" : "0"));
    if (!repo) Report("error " + LastGitErrorText());
    if (repo) {
      qelstorage::git::ODBPtr gitOdb;
      Backend* backend = nullptr;
      ASSERT_TRUE(qelstorage::git::SQLite3OdbBackend::internal::GetSQLite3OdbBackend(repo, backend, gitOdb));
      Report(std::string("read-only ") + (backend->mReadOnly ? "1" : "0"));
      int read = 0;
      std::ifstream ids(idsPath);
      for (std::string hex; std::getline(ids, hex);) {
        git_oid id;
        git_odb_object* object = nullptr;
        // libgit2 checks what it reads against the id.
        if (git_oid_fromstr(&id, hex.c_str()) == 0 && git_odb_read(&object, gitOdb->mGitObj, &id) == 0) {
          ++read;
          git_odb_object_free(object);
        } else {
          Report("unread " + hex);
        }
      }
      Report("read " + std::to_string(read));
      // A write has nowhere to go: it fails, and nothing breaks.
      git_oid id;
      Report(std::string("write ") +
             (qelstorage::git::WriteBlob(repo, qelcore::UTF8String("new", 3), id) == 0 ? "stored" : "refused"));
    }
    Report("assertions " + std::to_string(sink.Assertions().size()));
  }
  qelstorage::git::Shutdown();
}

std::string HexBytes(const std::string& inBytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char c : inBytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

class UnusablePathsTest : public StoreTest {
 protected:
  std::vector<std::string> WriteStoreAndLoose(unsigned inSeed) {
    std::vector<std::string> ids;
    for (unsigned i = 0; i < 8; ++i) {
      const std::string bytes = TextBytes(100 + i * 400, inSeed + i);
      git_oid id;
      EXPECT_EQ(qelstorage::git::WriteBlob(mRepo, bytes.data(), bytes.size(), id), 0);
      ids.push_back(Hex(id));
    }
    qelstorage::git::RepoPtr plain = qelstorage::git::OpenRepository(mTemp.SubDir("repo.git"));
    for (unsigned i = 0; i < 3; ++i) {
      const std::string bytes = TextBytes(50 + i, inSeed + 100 + i);
      git_oid id;
      EXPECT_EQ(qelstorage::git::WriteBlob(plain, bytes.data(), bytes.size(), id), 0);
      ids.push_back(Hex(id));
    }
    return ids;
  }
  std::size_t LooseCount() {
    return std::stoul(MustRun("find " + ShellQuote(mRepoPath + "/objects") +
                              " -path '*/objects/[0-9a-f][0-9a-f]/*' -type f | wc -l"));
  }
};

// The migration lock or the handle lock, a folder or a dangling link: a
// migration is refused, and a removal keeps the database, each naming the
// file and the system's error; nothing is lost, and once the path is sound
// again both work.
TEST_F(UnusablePathsTest, ALockPathThatCannotBeUsedIsReportedForWhatItIs) {
  const struct {
    const char* name;
    const char* lock;
    const char* make;  // run in the repository folder; "LOCK" is the lock's name
    const char* error;
  } cases[] = {
      {"migration lock, folder", "odb.sqlite3-migration", "rm -f LOCK && mkdir LOCK", "Is a directory"},
      {"migration lock, dangling link", "odb.sqlite3-migration", "rm -f LOCK && ln -s ../nowhere/lock LOCK",
       "No such file or directory"},
      {"handle lock, folder", "odb.sqlite3-handles", "rm -f LOCK && mkdir LOCK", "Is a directory"},
      {"handle lock, dangling link", "odb.sqlite3-handles", "rm -f LOCK && ln -s ../nowhere/lock LOCK",
       "No such file or directory"},
  };
  unsigned seed = 0;
  for (const auto& c : cases) {
    std::vector<std::string> ids = WriteStoreAndLoose(seed += 1000);
    const std::string lockPath = mRepoPath + "/" + c.lock;
    std::string make = c.make;
    for (std::size_t at; (at = make.find("LOCK")) != std::string::npos;) make.replace(at, 4, c.lock);
    MustRun("cd " + ShellQuote(mRepoPath) + " && " + make);
    const bool migrationLock = std::string(c.lock) == "odb.sqlite3-migration";
    const std::size_t looseBefore = LooseCount();
    const std::string expected = lockPath + ": " + c.error;

    CaptureSink sink;
    Reopen(true);  // a handle lock that cannot be taken still gets its store
    if (!migrationLock) {
      const auto records = sink.LogsWithMessage("Unable to lock the store database's handle file");
      ASSERT_EQ(records.size(), 1u) << c.name;
      EXPECT_EQ(records[0].Text("message"), expected) << c.name;
    }
    testing::internal::CaptureStderr();
    if (migrationLock) {
      odb::UpgradeRepositoryInPlace(mRepo, 0);
      odb::DowngradeRepositoryInPlace(mRepo, false);
    }
    odb::DowngradeRepositoryInPlace(mRepo, true);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("another migration"), std::string::npos) << c.name << "\n" << err;
    EXPECT_EQ(err.find("another handle"), std::string::npos) << c.name << "\n" << err;
    if (migrationLock) {
      const std::string line = "Migration refused: the migration lock file cannot be used: " + expected + "\n";
      std::size_t count = 0;
      for (std::size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++count;
      EXPECT_EQ(count, 3u) << c.name << "\n" << err;
      const auto refused = sink.LogsWithMessage("Migration refused: the migration lock file cannot be used");
      ASSERT_EQ(refused.size(), 3u) << c.name;
      EXPECT_EQ(refused[0].Text("message"), expected) << c.name;
      EXPECT_EQ(LooseCount(), looseBefore) << c.name << ": nothing moved";
    } else {
      EXPECT_NE(err.find("Database kept: the handle lock file cannot be used: " + expected + "\n"), std::string::npos)
          << c.name << "\n" << err;
      const auto kept = sink.LogsWithMessage("Downgrading SQLite3OdbBackend: database kept");
      ASSERT_EQ(kept.size(), 1u) << c.name;
      EXPECT_EQ(kept[0].Text("reason"), "handle lock file cannot be used") << c.name;
      EXPECT_EQ(kept[0].Text("detail"), expected) << c.name;
    }
    EXPECT_TRUE(odb::HasSQLite3Odb(mTemp.SubDir("repo.git"))) << c.name;
    for (const std::string& hex : ids) {
      git_oid id;
      git_oid_fromstr(&id, hex.c_str());
      git_odb_object* object = nullptr;
      EXPECT_EQ(git_odb_read(&object, mOdb->mGitObj, &id), 0) << c.name << " " << hex;
      git_odb_object_free(object);
    }

    // A sound path again: the removal runs to its end.
    MustRun("rm -rf " + ShellQuote(lockPath));
    Reopen(true);
    testing::internal::CaptureStderr();
    odb::DowngradeRepositoryInPlace(mRepo, true);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(odb::HasSQLite3Odb(mTemp.SubDir("repo.git"))) << c.name;
    mOdb.reset();
    mRepo.reset();
    for (const std::string& hex : ids) EXPECT_EQ(GitCommand("cat-file -t " + hex), "blob") << c.name << " " << hex;
    Reopen(true);
  }
}

// A sound database in a folder that cannot be written, as copied from a
// read-only medium with or without the log files beside it: read read-only
// where SQLite can read it so, refused with a text saying so where its log
// holds changes that only a shared-memory file could make readable.
TEST_F(UnusablePathsTest, ADatabaseInAReadOnlyFolderIsReadReadOnlyOrRefusedWithItsReason) {
  std::vector<std::string> ids = WriteStoreAndLoose(7000);
  mOdb.reset();
  mRepo.reset();
  const std::string logOnly = TextBytes(300, 7777);
  const git_oid logOnlyID = HashOf(logOnly);
  const struct {
    const char* name;
    const char* remove;  // files of the copy removed after it is made
    bool withLogChanges;
    bool opens;
    bool readOnly;  // as root on a read-only mount; the owner of a writable
                    // database file in a folder without write permission
                    // may still write the log files that are there
    bool readOnlyAsOwner;
  } cases[] = {
      {"database alone", "odb.sqlite3-wal odb.sqlite3-shm", false, true, true, true},
      {"with an empty log", "odb.sqlite3-shm", false, true, true, true},
      {"log with changes and shared memory", "", true, true, true, false},
      {"log with changes, no shared memory", "odb.sqlite3-shm", true, false, false, false},
  };
  const bool root = ::geteuid() == 0;
  // A connection that keeps its changes in the log while the copies with
  // changes are made.
  sqlite3* writer = nullptr;
  int n = 0;
  std::vector<std::string> folders;
  for (const auto& c : cases) {
    if (c.withLogChanges && !writer) {
      ASSERT_EQ(sqlite3_open(DatabasePath().c_str(), &writer), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(writer, "PRAGMA wal_autocheckpoint = 0", nullptr, nullptr, nullptr), SQLITE_OK);
      const std::string insert = "INSERT INTO ODB (OID, Size, Type, Data) VALUES (x'" + Hex(logOnlyID) + "', " +
                                 std::to_string(logOnly.size()) + ", 3, x'" + HexBytes(logOnly) + "')";
      ASSERT_EQ(sqlite3_exec(writer, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    // Characters that a URI would read as a query, a fragment or an escape.
    const std::string folder = mTemp.Sub("copy " + std::to_string(++n) + " ?#%41.git");
    MustRun("cp -a " + ShellQuote(mRepoPath) + " " + ShellQuote(folder));
    if (*c.remove) MustRun("cd " + ShellQuote(folder) + " && rm -f " + c.remove);
    folders.push_back(folder);
  }
  sqlite3_close(writer);

  n = 0;
  for (const auto& c : cases) {
    const std::string folder = folders[n++];
    const std::string idsFile = mTemp.Sub("ids" + std::to_string(n));
    {
      std::ofstream out(idsFile);
      for (const std::string& id : ids) out << id << "\n";
      if (c.withLogChanges) out << Hex(logOnlyID) << "\n";
    }
    const std::string before = MustRun("ls -a " + ShellQuote(folder));
    if (!root) MustRun("chmod a-w " + ShellQuote(folder));
    ChildProcess::Options options;
    options.env = {std::string(kRepo) + "=" + folder, std::string(kIds) + "=" + idsFile, "TMPDIR=" + mTemp.path()};
    options.reportFd = kReportFd;
    ChildProcess child("ReadOnlyChild.Run", options);
    std::vector<std::string> lines;
    for (std::string line; child.ReadLine(line);) lines.push_back(line);
    EXPECT_TRUE(child.ExpectCleanEnd());
    if (!root) MustRun("chmod u+w " + ShellQuote(folder));
    ASSERT_FALSE(lines.empty()) << c.name << "\n" << child.Output();
    if (lines[0].rfind("unavailable ", 0) == 0) GTEST_SKIP() << "no read-only folder can be made here: " << lines[0];

    const std::size_t expectedReads = ids.size() + (c.withLogChanges ? 1 : 0);
    std::vector<std::string> expected;
    if (c.opens) {
      expected = {"open 1", std::string("read-only ") + ((root ? c.readOnly : c.readOnlyAsOwner) ? "1" : "0"),
                  "read " + std::to_string(expectedReads), "write refused", "assertions 0"};
      // Without the mount, the loose files' folders may still take a write.
      if (!root) {
        std::erase_if(expected, [](const std::string& l) { return l.rfind("write ", 0) == 0; });
        std::erase_if(lines, [](const std::string& l) { return l.rfind("write ", 0) == 0; });
      }
    } else {
      expected = {"open 0",
                  "error qelstorage: Unable to create backend buffer: the database " + folder +
                      "/odb.sqlite3 cannot be opened read-only here: its log holds changes that only a "
                      "shared-memory file could make readable, and there is none beside it nor can one be made in "
                      "this folder",
                  "assertions 0"};
    }
    EXPECT_EQ(lines, expected) << c.name << "\n" << child.Output();
    EXPECT_EQ(child.Output().find("mPrimaryDb"), std::string::npos) << c.name;
    EXPECT_EQ(MustRun("ls -a " + ShellQuote(folder)), before) << c.name << ": nothing made in the folder";
  }
}

}  // namespace
}  // namespace qeltest::store
