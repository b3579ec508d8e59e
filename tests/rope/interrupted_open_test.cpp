// Opens that do not get through, and what they leave for the next one.
//
// A new project stopped part-way through its creation: the rope file is made
// first (empty), then the loose skeleton file by file, then the rope file's
// first HEAD block. At every stop the folder must still be a repository that
// git checks clean and libgit2 opens on its own, and the next read-write open
// must give a working project. Each stop is the failure of one write call of
// the creation (the core layer's fault seam), the Nth for N = 1, 2, ... until
// the creation gets through: whatever was written before it stays, as after
// a kill at that point.
//
// A repair that fails while opening (its repaired copy cannot be made): the
// open raises and hands out no binder, so no change check or scan can reach
// the rope file that lost its reader; the repository it leaves behind fails
// reads and writes instead of crashing, the file is untouched, and the next
// open repairs it, even where dead repairs left files of its own names.
#include "rope/RopeRepoSupport.h"

#include <qelstorage/Git.h>
#include <qelstorage/RopeBackends.h>

#include <qelcore/FileIO.h>

#include <git2.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <exception>
#include <string>

namespace qeltest {
namespace {

namespace rb = qelstorage::git::RopeBackends;
using qelcore::filesupport::Dir;
using qelcore::filesupport::File;
using qelstorage::git::CommitPtr;
using qelstorage::git::RepoPtr;

class InterruptedOpenTest : public RopeGitTest {};

TEST_F(InterruptedOpenTest, EveryStopLeavesARepositoryThatOpens) {
  namespace io = qelcore::filesupport::io;
  for (std::uint64_t nth = 1;; ++nth) {
    SCOPED_TRACE("creation stopped at write call " + std::to_string(nth));
    ASSERT_LT(nth, 50u) << "the creation never got through";
    const std::string gitDir = mTemp.Sub("project" + std::to_string(nth) + ".git");
    bool stopped = false;
    {
      io::ScopedFault fault({io::CallKind::kWrite, nth, 5 /* EIO */});
      rb::BinderP binder;
      RepoPtr repo;
      try {
        rb::OpenRepository(Dir(U16(gitDir)), File(), binder, repo);
      } catch (const std::exception&) {
        stopped = true;
      }
      EXPECT_EQ(stopped, io::FaultInjector::FailuresInjected(io::CallKind::kWrite) == 1);
    }

    // Without the rope backends: git's check, and libgit2 opening the folder.
    const CommandResult fsck =
        qeltest::Run("git --git-dir=" + ShellQuote(gitDir) + " fsck --strict --no-dangling --no-progress 2>&1");
    EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
    for (const char* bad : {"error", "warning", "missing", "broken", "bad"})
      EXPECT_EQ(fsck.output.find(bad), std::string::npos) << fsck.output;
    git_repository* plain = nullptr;
    EXPECT_EQ(git_repository_open_bare(&plain, gitDir.c_str()), 0);
    git_repository_free(plain);

    // The next read-write open is a working project: a first commit lands on
    // the rope file's HEAD and reads back after a reopen.
    std::string commitID;
    {
      rb::BinderP binder;
      RepoPtr repo;
      CommitPtr commit;
      const std::string text = "after the stop";
      qelstorage::git::ODBPayloadVector payloads;
      payloads.emplace_back(qelcore::utility::ImmutableString::Create("a.txt"),
                            qelcore::allocator::RecycledMemory::CreateCopy(text.data(), text.size()));
      const qelstorage::git::Signature author(qelcore::utility::ImmutableString::Create("Ada"),
                                              qelcore::utility::ImmutableString::Create("ada@example.com"));
      rb::InitRepository(Dir(U16(gitDir)), File(), payloads, author, author, "first", binder, repo, commit);
      ASSERT_TRUE(commit);
      commitID = git_oid_tostr_s(git_commit_id(*commit));
    }
    rb::BinderP binder;
    RepoPtr repo;
    rb::OpenRepository(Dir(U16(gitDir)), File(), binder, repo);
    git_oid head;
    ASSERT_EQ(git_reference_name_to_id(&head, repo->mGitObj, "HEAD"), 0);
    EXPECT_EQ(git_oid_tostr_s(&head), commitID);
    if (!stopped) break;
  }
}

TEST_F(InterruptedOpenTest, AFailedRepairLosesNothingAndTheNextOpenRepairs) {
  const std::string gitDir = mTemp.Sub("project.git");
  std::vector<git_oid> ids;
  {
    rb::BinderP binder;
    RepoPtr repo;
    rb::OpenRepository(Dir(U16(gitDir)), File(), binder, repo);
    for (int i = 0; i < 20; ++i) {
      const std::string bytes = "object " + std::to_string(i);
      ids.emplace_back();
      ASSERT_EQ(qelstorage::git::WriteBlob(repo, bytes.data(), bytes.size(), ids.back()), 0);
    }
  }
  const std::string path = gitDir + "/projectdata.rope";
  const std::string whole = ReadFile(path);
  const std::string damaged = whole.substr(0, whole.size() - 3);  // the last block loses its end
  WriteFile(path, damaged);
  // The repair's own names for its repaired copy, taken beforehand by
  // folders (a regular file of such a name is a dead repair's leftover, which
  // the opener removes; nothing else of that name is touched).
  std::vector<std::string> blockers;
  for (int n = 0; n < 64; ++n) {
    blockers.push_back(gitDir + "/.projectdata.rope.repair-" + std::to_string(::getpid()) + "-" + std::to_string(n));
    ASSERT_TRUE(std::filesystem::create_directory(blockers.back()));
  }
  const auto folderEntries = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(gitDir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = folderEntries();
  {
    rb::BinderP binder;
    RepoPtr repo;
    try {
      rb::OpenRepository(Dir(U16(gitDir)), File(), binder, repo);
      ADD_FAILURE() << "the failed repair was not reported";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("rope file repair create"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(binder);
    ASSERT_TRUE(repo);
    ASSERT_TRUE(rb::HasRopeBackend(repo->mGitObj));
    git_odb* odb = nullptr;
    ASSERT_EQ(git_repository_odb(&odb, repo->mGitObj), 0);
    git_odb_object* object = nullptr;
    EXPECT_LT(git_odb_read(&object, odb, &ids.front()), 0) << "read through a file without a reader";
    git_odb_object_free(object);
    git_odb_free(odb);
    git_oid id;
    EXPECT_NE(qelstorage::git::WriteBlob(repo, "late", 4, id), 0) << "write through a file without a writer";
  }
  EXPECT_EQ(ReadFile(path), damaged);
  EXPECT_EQ(folderEntries(), before) << "no damaged copy, no leftover";

  // The same names as files, as dead repairs of a process with this pid
  // leave them: the next open removes them and repairs.
  for (const std::string& blocker : blockers) {
    ASSERT_EQ(std::remove(blocker.c_str()), 0);
    WriteFile(blocker, "left by a repair that died");
  }
  rb::BinderP binder;
  RepoPtr repo;
  rb::OpenRepository(Dir(U16(gitDir)), File(), binder, repo);
  ASSERT_TRUE(binder);
  for (const std::string& name : folderEntries())
    EXPECT_EQ(name.rfind(".projectdata.rope.repair-", 0), std::string::npos) << name;
  float percent = 0;
  qelcore::UTF8String copy;
  ASSERT_TRUE(rb::CheckForRecoveryInfo(binder, &percent, &copy));
  EXPECT_EQ(ReadFile(qelcore::string::UTF8toStdString(copy)), damaged);
  EXPECT_FALSE(rb::CheckForFileChangesOnDisk(binder));
  git_blob* blob = nullptr;
  ASSERT_EQ(git_blob_lookup(&blob, repo->mGitObj, &ids.front()), 0);
  EXPECT_EQ(std::string(static_cast<const char*>(git_blob_rawcontent(blob)), git_blob_rawsize(blob)), "object 0");
  git_blob_free(blob);
}

}  // namespace
}  // namespace qeltest
