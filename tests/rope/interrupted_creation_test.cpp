// A new project stopped part-way through its creation: the rope file is made
// first (empty), then the loose skeleton file by file, then the rope file's
// first HEAD block. At every stop the folder must still be a repository that
// git checks clean and libgit2 opens on its own, and the next read-write open
// must give a working project. Each stop is the failure of one write call of
// the creation (the core layer's fault seam), the Nth for N = 1, 2, ... until
// the creation gets through: whatever was written before it stays, as after
// a kill at that point.
#include "rope/RopeRepoSupport.h"

#include <qelstorage/Git.h>
#include <qelstorage/RopeBackends.h>

#include <qelcore/FileIO.h>

#include <git2.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <string>

namespace qeltest {
namespace {

namespace rb = qelstorage::git::RopeBackends;
using qelcore::filesupport::Dir;
using qelcore::filesupport::File;
using qelstorage::git::CommitPtr;
using qelstorage::git::RepoPtr;

class InterruptedCreationTest : public ::testing::Test {
 protected:
  void SetUp() override { qelstorage::git::Startup(); }
  void TearDown() override { qelstorage::git::Shutdown(); }
  TempDir mTemp;
};

TEST_F(InterruptedCreationTest, EveryStopLeavesARepositoryThatOpens) {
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

}  // namespace
}  // namespace qeltest
