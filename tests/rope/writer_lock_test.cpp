// One writer per rope file: the writer's advisory lock refuses a second
// writer of this process, is seen by another process (util-linux flock), and
// goes with the writer. Readers are never refused. The name's lock holds
// across a repair, and an opener it refuses leaves the folder as it was.
#include "rope/RopeRepoSupport.h"
#include "rope/RopeTestSupport.h"

#include <qelstorage/RopeBackends.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <random>

#include "src/RopeFile/RopeFile.h"
#include "src/RopeFile/RopeFileReader.h"
#include "src/RopeFile/RopeFileWriter.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qeltest {
namespace {

using namespace qelstorage::git::RopeBackends;
using qelcore::filesupport::Access;
using qelcore::filesupport::Dir;
using qelcore::filesupport::File;

// flock(1) in another process: exit 0 when it got the lock at once.
bool OtherProcessCanLock(const std::string& inPath) {
  return Run("flock -n -x " + ShellQuote(inPath) + " true").exitCode == 0;
}

TEST(WriterLock, OneWriterPerFileInAnyProcess) {
  TempDir dir;
  const std::string path = dir.Sub("projectdata.rope");
  WriteFile(path, "");
  {
    RopeFileWriter first(FileAt(path));
    EXPECT_FALSE(OtherProcessCanLock(path));
    try {
      RopeFileWriter second(FileAt(path));
      ADD_FAILURE() << "a second writer was let in";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("file writer flock error"), std::string::npos) << e.what();
    }
    // Readers are not writers.
    RopeFileReader reader(FileAt(path));
    EXPECT_EQ(reader.GetEndOfData(), 0u);
    // The refused writer took nothing: the first one still writes.
    const std::uint8_t byte = 1;
    EXPECT_EQ(first.AppendBlock(&byte, 1), 0u);
  }
  EXPECT_TRUE(OtherProcessCanLock(path));
  RopeFileWriter again(FileAt(path));
  EXPECT_EQ(again.GetCurPos(), 1u);
}

// Reopening the writer of a rope file hands the lock from the old writer to
// the new one instead of refusing itself.
TEST(WriterLock, ReopeningTheWriterKeepsTheLock) {
  TempDir dir;
  RopeFile rope(dir.Dir(), qelcore::filesupport::Access::kReadWrite);
  rope.OpenForWriting();
  rope.OpenForWriting();
  EXPECT_TRUE(rope.HasWriter());
  EXPECT_FALSE(OtherProcessCanLock(dir.Sub("projectdata.rope")));
}

// Openers that come and go, each taking the name's lock: the lock file is
// removed by each holder as it goes and made again by the next, and never
// two hold it at once (an opener that locked a file already removed from
// the name tries again).
TEST(WriterLock, TheNameLockHasOneHolderAtATime) {
  TempDir dir;
  const File rope = FileAt(dir.Sub("projectdata.rope"));
  std::atomic<int> holders{0}, most{0}, taken{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        try {
          RopeFileLock lock(rope);
          const int now = ++holders;
          int seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          ++taken;
          std::this_thread::yield();
          --holders;
        } catch (const std::runtime_error&) {
          ++refused;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_GT(taken.load(), 0);
  EXPECT_EQ(taken.load() + refused.load(), 8 * 300);
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("projectdata.rope.lock")));
}

// Every file under inFolder, by path, with its bytes.
std::map<std::string, std::string> FolderContents(const std::string& inFolder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(inFolder))
    if (entry.is_regular_file()) out[entry.path().string()] = ReadFile(entry.path().string());
  return out;
}

class WriterLockRepair : public RopeGitTest {};

// A writer that repaired the file at its open keeps the name locked: a second
// read-write opener is refused with the writer's error and changes nothing,
// whether it opens through the entry points or installs the backends on a
// repository of its own; readers still open.
TEST_F(WriterLockRepair, TheNameStaysLockedAcrossTheRepair) {
  namespace rb = qelstorage::git::RopeBackends;
  const std::string gitDir = mTemp.Sub("project.git");
  const std::string path = gitDir + "/projectdata.rope";
  {
    rb::BinderP binder;
    qelstorage::git::RepoPtr repo;
    rb::OpenRepository(Dir(U16(gitDir)), File(), binder, repo);
    std::string noise(200000, '\0');
    std::mt19937 random(3);
    for (char& c : noise) c = static_cast<char>(random());
    const std::uint64_t before = ReadFile(path).size();
    git_oid id;
    ASSERT_EQ(qelstorage::git::WriteBlob(repo, noise.data(), noise.size(), id), 0);
    binder.reset();
    repo.reset();
    // The last block cut in half, as a writer killed inside it leaves it.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(before + (ReadFile(path).size() - before) / 2)), 0);
  }

  rb::BinderP holder;
  qelstorage::git::RepoPtr holderRepo;
  rb::OpenRepository(Dir(U16(gitDir)), File(), holder, holderRepo);
  float percent = 0;
  qelcore::UTF8String copy;
  ASSERT_TRUE(rb::CheckForRecoveryInfo(holder, &percent, &copy)) << "the open repaired the file";
  EXPECT_FALSE(OtherProcessCanLock(path + ".lock"));
  const auto before = FolderContents(gitDir);

  for (const bool throughEntryPoint : {true, false}) {
    SCOPED_TRACE(throughEntryPoint ? "OpenRepository" : "ConstructBinderAndSetBackends");
    try {
      rb::BinderP binder;
      qelstorage::git::RepoPtr repo;
      if (throughEntryPoint) {
        rb::OpenRepository(Dir(U16(gitDir)), File(), binder, repo);
      } else {
        repo = qelstorage::git::OpenRepository(Dir(U16(gitDir)));
        binder = rb::ConstructBinderAndSetBackends(repo, Access::kReadWrite);
      }
      ADD_FAILURE() << "a second writer was let in";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("file writer flock error"), std::string::npos) << e.what();
    }
    EXPECT_EQ(FolderContents(gitDir), before) << "the refused opener changed the folder";
  }
  qelstorage::git::RepoPtr readerRepo = qelstorage::git::OpenRepository(Dir(U16(gitDir)));
  EXPECT_NO_THROW(rb::ConstructBinderAndSetBackends(readerRepo, Access::kReadOnly));
  readerRepo.reset();

  holder.reset();
  holderRepo.reset();
  EXPECT_FALSE(std::filesystem::exists(path + ".lock")) << "the lock file goes with its holder";
  rb::BinderP binder;
  qelstorage::git::RepoPtr repo;
  rb::OpenRepository(Dir(U16(gitDir)), File(), binder, repo);
  EXPECT_FALSE(rb::CheckForRecoveryInfo(binder, &percent, &copy)) << "repaired once";
}

}  // namespace
}  // namespace qeltest
