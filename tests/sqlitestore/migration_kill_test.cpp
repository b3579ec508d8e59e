// A migration killed at any point loses nothing: a child process (this same
// executable, running only MigrationChild.Run) upgrades or downgrades a
// repository of 150 objects and is killed with SIGKILL after a random delay;
// afterwards every object must read back, through libgit2 with its hash
// check, from the store or from the loose files.
#include "sqlitestore/StoreFixture.h"
#include "support/ChildProcess.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>

namespace qeltest::store {
namespace {

namespace odb = qelstorage::git::SQLite3OdbBackend;

constexpr const char* kChildDirection = "QEL_MIGRATION_CHILD";
constexpr const char* kChildRepo = "QEL_MIGRATION_REPO";

// Runs in the child only.
TEST(MigrationChild, Run) {
  const char* direction = std::getenv(kChildDirection);
  const char* repoPath = std::getenv(kChildRepo);
  if (!direction || !repoPath) GTEST_SKIP() << "run by MigrationKill in a child process";
  qelstorage::git::Startup();
  qelstorage::git::RepoPtr repo = odb::OpenRepository(qelcore::filesupport::Dir(U16(repoPath)), true);
  ASSERT_TRUE(repo);
  if (std::string(direction) == "upgrade")
    odb::UpgradeRepositoryInPlace(repo, 0);
  else
    odb::DowngradeRepositoryInPlace(repo, true);
  repo.reset();
  qelstorage::git::Shutdown();
}

class MigrationKill : public ::testing::Test {
 protected:
  void SetUp() override { qelstorage::git::Startup(); }
  void TearDown() override { qelstorage::git::Shutdown(); }

  // A template repository holding 150 objects loose (for an upgrade) or in
  // the store (for a downgrade).
  std::string MakeTemplate(bool inInStore) {
    const std::string path = mTemp.Sub(inInStore ? "stored.git" : "loose.git");
    MustRun("git init -q --bare " + ShellQuote(path));
    const qelcore::filesupport::Dir dir(U16(path));
    qelstorage::git::RepoPtr repo =
        inInStore ? odb::OpenRepository(dir, true) : qelstorage::git::OpenRepository(dir);
    EXPECT_TRUE(repo);
    mObjects.clear();
    for (int i = 0; i < 150; ++i) {
      const std::string bytes = TextBytes(100 + (i * 41) % 3000, 500 + i);
      git_oid id;
      EXPECT_EQ(qelstorage::git::WriteBlob(repo, bytes.data(), bytes.size(), id), 0);
      mObjects.emplace_back(id, bytes);
    }
    return path;
  }

  // A child migrating inRepo; its temporary home goes with ours.
  std::unique_ptr<ChildProcess> StartChild(const char* inDirection, const std::string& inRepo) {
    ChildProcess::Options options;
    options.env = {std::string(kChildDirection) + "=" + inDirection, std::string(kChildRepo) + "=" + inRepo,
                   "TMPDIR=" + mTemp.path()};
    return std::make_unique<ChildProcess>("MigrationChild.Run", options);
  }

  // Microseconds that a whole migration takes, measured on a copy.
  long FullRunMicros(const char* inDirection, const std::string& inTemplate) {
    const std::string copy = mTemp.Sub("measure.git");
    MustRun("rm -rf " + ShellQuote(copy) + " && cp -a " + ShellQuote(inTemplate) + " " + ShellQuote(copy));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(StartChild(inDirection, copy)->ExpectCleanEnd());
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  }

  // Every object reads back through libgit2, which checks it against its id.
  void ExpectEveryObject(const std::string& inRepo, int inRun) {
    const qelcore::filesupport::Dir dir(U16(inRepo));
    qelstorage::git::RepoPtr repo =
        odb::HasSQLite3Odb(dir) ? odb::OpenRepository(dir, true) : qelstorage::git::OpenRepository(dir);
    ASSERT_TRUE(repo) << inRun;
    git_odb* gitOdb = nullptr;
    ASSERT_EQ(git_repository_odb(&gitOdb, repo->mGitObj), 0);
    int missing = 0;
    for (const auto& [id, bytes] : mObjects) {
      git_odb_object* object = nullptr;
      if (git_odb_read(&object, gitOdb, &id) != 0) {
        ++missing;
        continue;
      }
      if (std::string(static_cast<const char*>(git_odb_object_data(object)), git_odb_object_size(object)) != bytes)
        ++missing;
      git_odb_object_free(object);
    }
    git_odb_free(gitOdb);
    EXPECT_EQ(missing, 0) << "run " << inRun << " of " << inRepo;
  }

  void KillRepeatedly(const char* inDirection, bool inInStore) {
    const std::string templ = MakeTemplate(inInStore);
    // Kill points spread over the whole run and a little past it.
    const long full = FullRunMicros(inDirection, templ);
    std::mt19937 random(20261231);
    std::uniform_int_distribution<long> delay(0, full + full / 5);
    for (int run = 0; run < 50; ++run) {
      const std::string repo = mTemp.Sub(std::string(inDirection) + std::to_string(run) + ".git");
      MustRun("cp -a " + ShellQuote(templ) + " " + ShellQuote(repo));
      std::unique_ptr<ChildProcess> child = StartChild(inDirection, repo);
      std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
      child->Kill(SIGKILL);
      // Killed, or finished before the kill came.
      EXPECT_TRUE(child->ExpectCleanEnd(true)) << "run " << run;
      ExpectEveryObject(repo, run);
      MustRun("rm -rf " + ShellQuote(repo));
    }
  }

  TempDir mTemp;
  std::vector<std::pair<git_oid, std::string>> mObjects;
};

TEST_F(MigrationKill, AnUpgradeKilledAnywhereLosesNothing) { KillRepeatedly("upgrade", false); }

TEST_F(MigrationKill, ADowngradeKilledAnywhereLosesNothing) { KillRepeatedly("downgrade", true); }

}  // namespace
}  // namespace qeltest::store
