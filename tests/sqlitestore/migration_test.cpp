// In-place migrations: objects move each way with the progress lines, git's
// own tools accept what a downgrade leaves, pack-only objects and the pack
// folders stay, and every way a source copy could go before its new copy is
// sound keeps both copies instead.
#include "sqlitestore/StoreFixture.h"

#include <qelcore/FileIO.h>

#include <set>
#include <thread>

namespace qeltest::store {
namespace {

namespace odb = qelstorage::git::SQLite3OdbBackend;
namespace internal = qelstorage::git::SQLite3OdbBackend::internal;
using qelcore::testing::CaptureSink;

std::vector<std::string> Messages(const CaptureSink& inSink) {
  std::vector<std::string> out;
  for (const auto& e : inSink.Logs()) out.push_back(std::to_string(e.level) + " " + e.message);
  return out;
}

class MigrationTest : public StoreTest {
 protected:
  // Objects written with the store not attached: libgit2's loose files.
  std::vector<std::pair<git_oid, std::string>> WriteLoose(int inCount, unsigned inSeed, std::size_t inSize = 0) {
    qelstorage::git::RepoPtr plain = qelstorage::git::OpenRepository(mTemp.SubDir("repo.git"));
    std::vector<std::pair<git_oid, std::string>> written;
    for (int i = 0; i < inCount; ++i) {
      const std::string bytes = TextBytes(inSize ? inSize : 100 + (i * 37) % 2000, inSeed * 1000 + i);
      git_oid id;
      EXPECT_EQ(qelstorage::git::WriteBlob(plain, bytes.data(), bytes.size(), id), 0);
      written.emplace_back(id, bytes);
    }
    return written;
  }
  std::vector<std::pair<git_oid, std::string>> WriteIntoStore(int inCount, unsigned inSeed) {
    std::vector<std::pair<git_oid, std::string>> written;
    for (int i = 0; i < inCount; ++i) {
      const std::string bytes = TextBytes(50 + (i * 53) % 3000, inSeed * 1000 + i);
      git_oid id;
      EXPECT_EQ(qelstorage::git::WriteBlob(mRepo, bytes.data(), bytes.size(), id), 0);
      EXPECT_FALSE(IsLoose(id));
      written.emplace_back(id, bytes);
    }
    return written;
  }
  // Every object, read by git itself from the loose files and packs.
  void ExpectGitReads(const std::vector<std::pair<git_oid, std::string>>& inObjects) {
    const std::string file = mTemp.Sub("cat");
    for (const auto& [id, bytes] : inObjects) {
      MustRun("git --git-dir=" + ShellQuote(mRepoPath) + " cat-file blob " + Hex(id) + " > " + ShellQuote(file));
      EXPECT_EQ(ReadFile(file), bytes) << Hex(id);
    }
  }
  // Every object, read through libgit2 with the store attached.
  void ExpectStoreReads(const std::vector<std::pair<git_oid, std::string>>& inObjects) {
    for (const auto& [id, bytes] : inObjects) {
      git_odb_object* object = nullptr;
      ASSERT_EQ(git_odb_read(&object, mOdb->mGitObj, &id), 0) << Hex(id);
      EXPECT_EQ(std::string(static_cast<const char*>(git_odb_object_data(object)), git_odb_object_size(object)),
                bytes);
      git_odb_object_free(object);
    }
  }
  std::size_t LooseCount() {
    return std::stoul(MustRun("find " + ShellQuote(mRepoPath + "/objects") +
                              " -path '*/objects/[0-9a-f][0-9a-f]/*' -type f | wc -l"));
  }
  std::string ObjectsFolders() {
    return MustRun("ls " + ShellQuote(mRepoPath + "/objects") + " | tr '\\n' ' '");
  }
  // The expected dots for inListed objects from the process's count on.
  static std::string Dots(std::uint64_t inBefore, std::uint64_t inListed) {
    std::string dots;
    for (std::uint64_t n = inBefore; n < inBefore + inListed; ++n)
      if (n % 100 == 0) dots += '.';
    return dots;
  }
};

TEST_F(MigrationTest, WithoutTheStoreNothingHappens) {
  qelstorage::git::RepoPtr plain = qelstorage::git::OpenRepository(mTemp.SubDir("repo.git"));
  const auto loose = WriteLoose(3, 1);
  CaptureSink sink;
  testing::internal::CaptureStderr();
  odb::UpgradeRepositoryInPlace(plain, 0);
  odb::DowngradeRepositoryInPlace(plain, true);
  qelstorage::git::RepoPtr empty;
  odb::UpgradeRepositoryInPlace(empty, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(sink.Logs().empty());
  EXPECT_EQ(LooseCount(), 3u);
}

TEST_F(MigrationTest, ObjectsMoveBothWaysAndGitAcceptsTheResult) {
  // One object that only a pack holds, which neither direction touches.
  const std::string packed = "packed only\n";
  WriteFile(mTemp.Sub("packed"), packed);
  const std::string packedID = MustRun("git --git-dir=" + ShellQuote(mRepoPath) + " hash-object -w " +
                                       ShellQuote(mTemp.Sub("packed")));
  MustRun("echo " + packedID + " | git --git-dir=" + ShellQuote(mRepoPath) + " pack-objects -q " +
          ShellQuote(mRepoPath + "/objects/pack/pack") + " >/dev/null");
  GitCommand("prune-packed");
  const std::string packs = MustRun("ls " + ShellQuote(mRepoPath + "/objects/pack"));
  ASSERT_EQ(LooseCount(), 0u);
  const auto objects = WriteLoose(250, 2);

  CaptureSink sink;
  std::uint64_t before = internal::MigrationObjectCountForTesting();
  testing::internal::CaptureStderr();
  odb::UpgradeRepositoryInPlace(mRepo, 0);
  std::string err = testing::internal::GetCapturedStderr();
  const std::uint64_t listed = internal::MigrationObjectCountForTesting() - before;
  EXPECT_EQ(listed, 251u) << "the loose files and the pack";
  EXPECT_EQ(err, "\nUpgrading to SQLite3OdbBackend: begin: " + mRepoPath + "/\n" + Dots(before, listed) + "\nDone.\n");
  EXPECT_EQ(Sql("SELECT count(*) FROM ODB"), "250");
  EXPECT_EQ(Sql("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(LooseCount(), 0u);
  EXPECT_EQ(ObjectsFolders(), "info pack ") << "only the emptied fan-out folders go";
  EXPECT_EQ(MustRun("ls " + ShellQuote(mRepoPath + "/objects/pack")), packs);
  EXPECT_EQ(GitCommand("cat-file -p " + packedID), "packed only");
  EXPECT_EQ(Messages(sink), (std::vector<std::string>{"5 Upgrading to SQLite3OdbBackend: begin",
                                                      "5 Upgrading to SQLite3OdbBackend: end"}));
  ExpectStoreReads(objects);

  // Back: the store's 250 rows into loose files, and the database removed.
  sink.Clear();
  before = internal::MigrationObjectCountForTesting();
  testing::internal::CaptureStderr();
  odb::DowngradeRepositoryInPlace(mRepo, true);
  err = testing::internal::GetCapturedStderr();
  // The loose listing may also see copies written while it runs.
  const std::uint64_t relisted = internal::MigrationObjectCountForTesting() - before;
  EXPECT_GE(relisted, 251u);
  EXPECT_EQ(err, "\nDowngrading SQLite3OdbBackend: begin: " + mRepoPath + "/\n" + Dots(before, relisted) + "\nDone.\n");
  EXPECT_FALSE(odb::HasSQLite3Odb(mTemp.SubDir("repo.git")));
  for (const char* suffix : {"", "-wal", "-shm"})
    EXPECT_NE(qeltest::Run("test -e " + ShellQuote(DatabasePath() + suffix)).exitCode, 0) << suffix;
  EXPECT_EQ(LooseCount(), 250u);
  EXPECT_EQ(MustRun("ls " + ShellQuote(mRepoPath + "/objects/pack")), packs);
  EXPECT_EQ(Messages(sink), (std::vector<std::string>{"5 Downgrading SQLite3OdbBackend: begin",
                                                      "5 Downgrading SQLite3OdbBackend: end"}));
  // The repository object still answers, from the loose files, until reopened.
  ExpectStoreReads(objects);
  mOdb.reset();
  mRepo.reset();
  GitCommand("fsck --strict --no-dangling");
  ExpectGitReads(objects);

  // Reopened with the store, a new database takes them again.
  Reopen(false);
  odb::UpgradeRepositoryInPlace(mRepo, 100000);
  EXPECT_TRUE(odb::HasSQLite3Odb(mTemp.SubDir("repo.git")));
  EXPECT_EQ(Sql("SELECT count(*) FROM ODB"), "250");
}

TEST_F(MigrationTest, ALimitKeepsObjectsOfItsSizeAndAboveLoose) {
  const auto small = WriteLoose(1, 3, 999);
  const auto limit = WriteLoose(1, 4, 1000);
  // A fan-out folder that holds something besides the moved object stays.
  const std::string fanOut = mRepoPath + "/objects/" + Hex(small[0].first).substr(0, 2);
  MustRun("mkdir " + ShellQuote(fanOut + "/keep"));
  odb::UpgradeRepositoryInPlace(mRepo, 1000);
  EXPECT_FALSE(IsLoose(small[0].first));
  EXPECT_EQ(Row(small[0].first).substr(0, 4), "999|");
  EXPECT_TRUE(IsLoose(limit[0].first));
  EXPECT_EQ(Row(limit[0].first), "");
  EXPECT_EQ(qeltest::Run("test -d " + ShellQuote(fanOut + "/keep")).exitCode, 0);

  // The limit holds for later writes, without being stored.
  git_oid over;
  ASSERT_EQ(qelstorage::git::WriteBlob(mRepo, TextBytes(1001, 5).data(), 1001, over), 0);
  EXPECT_TRUE(IsLoose(over));
  EXPECT_EQ(Sql("SELECT count(*) FROM sqlite_master WHERE name = 'KeyValue'"), "0");
}

TEST_F(MigrationTest, ADowngradeWithoutRemovalCopiesAndKeepsTheRows) {
  const auto stored = WriteIntoStore(30, 6);
  odb::DowngradeRepositoryInPlace(mRepo, false);
  EXPECT_EQ(Sql("SELECT count(*) FROM ODB"), "30");
  EXPECT_EQ(LooseCount(), 30u);
  ExpectGitReads(stored);
  // New writes still reach the store first.
  git_oid later;
  ASSERT_EQ(qelstorage::git::WriteBlob(mRepo, "later", 5, later), 0);
  EXPECT_FALSE(IsLoose(later));
}

// A second attachment of the same database is another backend to libgit2;
// taken for a destination it would "hold" each copy while the rows go.
TEST_F(MigrationTest, ASecondInstanceOfTheStoreIsNeverTheDestination) {
  const auto stored = WriteIntoStore(40, 7);
  ASSERT_TRUE(odb::AddBackend(mRepo, 0, 0, true));
  odb::DowngradeRepositoryInPlace(mRepo, true);
  EXPECT_FALSE(odb::HasSQLite3Odb(mTemp.SubDir("repo.git")));
  EXPECT_EQ(LooseCount(), 40u);
  // Neither instance writes into the removed file.
  git_oid later;
  ASSERT_EQ(qelstorage::git::WriteBlob(mRepo, "later", 5, later), 0);
  EXPECT_TRUE(IsLoose(later));
  mOdb.reset();
  mRepo.reset();
  GitCommand("fsck --strict --no-dangling");
  ExpectGitReads(stored);
}

TEST_F(MigrationTest, AnObjectThatDoesNotMatchItsIdKeepsBothCopies) {
  // A row whose bytes are not the object its id names.
  const git_oid wrongRow = HashOf("the real bytes");
  InsertRow(RawID(wrongRow), "other bytes", 11);
  // A loose file holding another object's bytes.
  const auto loose = WriteLoose(2, 8);
  const std::string wrongLoose = Hex(loose[1].first);
  MustRun("cp --no-preserve=mode " +
          ShellQuote(mRepoPath + "/objects/" + Hex(loose[0].first).substr(0, 2) + "/" + Hex(loose[0].first).substr(2)) +
          " " + ShellQuote(mRepoPath + "/objects/" + wrongLoose.substr(0, 2) + "/" + wrongLoose.substr(2)));

  CaptureSink sink;
  odb::UpgradeRepositoryInPlace(mRepo, 0);
  EXPECT_TRUE(IsLoose(loose[1].first));
  EXPECT_EQ(Row(loose[1].first), "");
  EXPECT_FALSE(IsLoose(loose[0].first));

  odb::DowngradeRepositoryInPlace(mRepo, true);
  EXPECT_TRUE(odb::HasSQLite3Odb(mTemp.SubDir("repo.git"))) << "the database keeps the row it could not move";
  EXPECT_EQ(Sql("SELECT count(*) FROM ODB"), "1");
  EXPECT_FALSE(IsLoose(wrongRow)) << "nothing false reaches the loose store";
  const auto mismatches = sink.LogsWithMessage("Object does not match its id: both copies kept");
  std::set<std::string> copies;
  for (const auto& record : mismatches) copies.insert(*record.Text("copy"));
  EXPECT_EQ(copies, (std::set<std::string>{"loose", "database"}));
  EXPECT_EQ(sink.LogsWithMessage("Downgrading SQLite3OdbBackend: database kept").size(), 1u);
}

// Copies that cannot be made durable keep their rows: a failing sync of the
// loose files (through the core layer's fault seam) and a checkpoint that a
// reader keeps from completing.
TEST_F(MigrationTest, CopiesThatAreNotDurableKeepTheirSource) {
  const auto stored = WriteIntoStore(20, 9);
  {
    qelcore::filesupport::io::Fault fault;
    fault.kind = qelcore::filesupport::io::CallKind::kSync;
    fault.error = EIO;
    fault.persist = true;
    qelcore::filesupport::io::ScopedFault failing(fault);
    CaptureSink sink;
    odb::DowngradeRepositoryInPlace(mRepo, true);
    std::set<std::string> reported;
    for (const auto& record : sink.LogsWithMessage("Unable to sync a copied object: its row is kept"))
      reported.insert(*record.Text("inOID"));
    EXPECT_EQ(reported.size(), 20u);
  }
  EXPECT_TRUE(odb::HasSQLite3Odb(mTemp.SubDir("repo.git")));
  EXPECT_EQ(Sql("SELECT count(*) FROM ODB"), "20");
  ExpectStoreReads(stored);

  // Back up again while another connection holds an old snapshot: the rows
  // cannot all reach the main file, so no loose file goes.
  Reopen(true);
  mBackend->mPrimaryDb->BusyTimeout(50);
  Sql("DELETE FROM ODB");
  qelstorage::sqlite::DbPtr reader;
  ASSERT_EQ(qelstorage::sqlite::Db::Open16(U16(DatabasePath()).c_str(), reader), 0);
  ASSERT_EQ(reader->ExecuteCmd("BEGIN; SELECT count(*) FROM ODB;"), 0);
  CaptureSink sink;
  odb::UpgradeRepositoryInPlace(mRepo, 0);
  EXPECT_EQ(sink.LogsWithMessage("Unable to make the store's rows durable").size(), 1u);
  EXPECT_EQ(LooseCount(), 20u);
  reader.reset();
  EXPECT_EQ(Sql("SELECT count(*) FROM ODB"), "20");
  mOdb.reset();
  mRepo.reset();
  ExpectGitReads(stored);
}

// With objects/info/alternates, libgit2 lists the other repository's loose
// store among this one's backends; the migrations read and write this
// repository's own loose folder only and leave the other one as it was.
TEST_F(MigrationTest, MigrationsNeverTouchAnAlternatesObjects) {
  const std::string other = mTemp.Sub("other.git");
  MustRun("git init -q --bare " + ShellQuote(other));
  std::vector<git_oid> borrowed;
  {
    qelstorage::git::RepoPtr plain = qelstorage::git::OpenRepository(mTemp.SubDir("other.git"));
    for (int i = 0; i < 10; ++i) {
      const std::string bytes = TextBytes(200 + i * 90, 900 + i);
      git_oid id;
      ASSERT_EQ(qelstorage::git::WriteBlob(plain, bytes.data(), bytes.size(), id), 0);
      borrowed.push_back(id);
    }
  }
  MustRun("mkdir -p " + ShellQuote(mRepoPath + "/objects/info") + " && echo " + ShellQuote(other + "/objects") + " > " +
          ShellQuote(mRepoPath + "/objects/info/alternates"));
  const auto snapshot = [&] {
    return MustRun("cd " + ShellQuote(other + "/objects") + " && find . -type f -exec sha1sum {} + | sort");
  };
  const std::string before = snapshot();
  Reopen(true);
  // The repository sees the borrowed objects.
  git_odb_object* object = nullptr;
  ASSERT_EQ(git_odb_read(&object, mOdb->mGitObj, &borrowed[0]), 0);
  git_odb_object_free(object);

  auto objects = WriteIntoStore(30, 21);
  const auto loose = WriteLoose(10, 22);
  testing::internal::CaptureStderr();
  odb::DowngradeRepositoryInPlace(mRepo, true);
  EXPECT_FALSE(odb::HasSQLite3Odb(mTemp.SubDir("repo.git")));
  for (const auto& [id, bytes] : objects) EXPECT_TRUE(IsLoose(id)) << Hex(id);
  EXPECT_EQ(snapshot(), before);

  objects.insert(objects.end(), loose.begin(), loose.end());
  mOdb.reset();
  mRepo.reset();
  Reopen(true);
  odb::UpgradeRepositoryInPlace(mRepo, 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(snapshot(), before);
  for (const auto& [id, bytes] : objects) {
    EXPECT_NE(Row(id), "") << Hex(id);
    EXPECT_FALSE(IsLoose(id)) << Hex(id);
  }
  for (const git_oid& id : borrowed) EXPECT_EQ(Row(id), "") << "borrowed " << Hex(id);
  ExpectStoreReads(objects);
  mOdb.reset();
  mRepo.reset();
  GitCommand("fsck --no-dangling");
}

// Migrations of one store that overlap: the later one stops the earlier and
// waits for it; between them every object ends in one store or the other.
TEST_F(MigrationTest, OverlappingMigrationsLoseNothing) {
  const auto loose = WriteLoose(200, 10);
  testing::internal::CaptureStderr();
  std::thread first([&] { odb::UpgradeRepositoryInPlace(mRepo, 0); });
  std::thread second([&] { odb::UpgradeRepositoryInPlace(mRepo, 0); });
  first.join();
  second.join();
  // A removing downgrade beside an upgrade: each removes only what the other
  // cannot have taken as its copy.
  std::thread third([&] { odb::DowngradeRepositoryInPlace(mRepo, true); });
  odb::UpgradeRepositoryInPlace(mRepo, 0);
  third.join();
  const std::string err = testing::internal::GetCapturedStderr();
  std::size_t done = 0;
  for (std::size_t at = err.find("Done."); at != std::string::npos; at = err.find("Done.", at + 1)) ++done;
  EXPECT_EQ(done, 4u);
  mOdb.reset();
  mRepo.reset();
  Reopen(true);
  ExpectStoreReads(loose);
}

}  // namespace
}  // namespace qeltest::store
