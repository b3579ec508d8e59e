// Branches with backup branches: setting, switching HEAD, lookup, repair of a
// lost branch through its backup, and refusal of names git cannot hold.
#include "git/GitFixture.h"

#include <git2.h>

#include <cstdio>
#include <functional>

namespace qeltest {
namespace {

using namespace qelstorage::git;

using qelcore::testing::CaptureSink;

class BranchTest : public CommitStoreTest {};

TEST_P(BranchTest, SetBranchToCommitSetsBranchAndBackupAndMovesThem) {
  CommitPtr other = Commit("other", "other");
  ASSERT_TRUE(other);

  EXPECT_TRUE(SetBranchToCommit(mRepo, other, N("main"), N("main-backup")));
  EXPECT_EQ(BranchTip("main"), Id(other));
  EXPECT_EQ(BranchTip("main-backup"), Id(other));

  // Backwards, to the first commit.
  EXPECT_TRUE(SetBranchToCommit(mRepo, mFirst, N("main"), N("main-backup")));
  EXPECT_EQ(BranchTip("main"), Id(mFirst));
  EXPECT_EQ(BranchTip("main-backup"), Id(mFirst));

  // Without a backup only the named branch changes.
  std::string before = References();
  EXPECT_TRUE(SetBranchToCommit(mRepo, other, N("solo"), ODBName()));
  EXPECT_EQ(BranchTip("solo"), Id(other));
  EXPECT_EQ(References(), before + "refs/heads/solo " + Id(other) + "\n");

  // A second handle on the folder sees them.
  RepoPtr second = OpenSecondHandle();
  EXPECT_EQ(Id(GetCommitForBranch(second, N("main"), ODBName())), Id(mFirst));
  EXPECT_EQ(Id(GetCommitForBranch(second, N("solo"), ODBName())), Id(other));
}

TEST_P(BranchTest, SwitchToBranchPointsHeadAtTheBranch) {
  ASSERT_TRUE(SetBranchToCommit(mRepo, mFirst, N("main"), ODBName()));
  EXPECT_TRUE(SwitchToBranch(mRepo, N("main")));
  EXPECT_EQ(Trim(Git("symbolic-ref HEAD")), "refs/heads/main");
}

TEST_P(BranchTest, LookupOfExistingAndMissingBranches) {
  struct Case {
    const char* branch;
    const char* backup;
    bool found;
    std::vector<std::int64_t> records;
  } cases[] = {
      {"master", "", true, {}},
      {"master", "missing-backup", true, {}},  // the backup is not read while the branch resolves
      {"missing", "", false, {GIT_ENOTFOUND}},
      {"missing", "missing-backup", false, {GIT_ENOTFOUND, GIT_ENOTFOUND}},
  };
  ASSERT_EQ(mHead, "master");
  const std::string before = References();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.branch) + " / " + c.backup);
    CaptureSink sink;
    CommitPtr commit = GetCommitForBranch(mRepo, N(c.branch), N(c.backup));
    EXPECT_EQ(static_cast<bool>(commit), c.found);
    if (c.found) {
      EXPECT_EQ(Id(commit), Id(mFirst));
    }
    EXPECT_EQ(GitErrorResults(sink), c.records);
  }
  EXPECT_EQ(References(), before);  // nothing created
}

TEST_P(BranchTest, RepairsLostBranchThroughBackup) {
  CommitPtr other = Commit("other", "other");
  ASSERT_TRUE(SetBranchToCommit(mRepo, mFirst, N("main"), N("main-backup")));

  git_reference* main = nullptr;
  ASSERT_EQ(git_reference_lookup(&main, mRepo->mGitObj, "refs/heads/main"), 0);
  ASSERT_EQ(git_reference_delete(main), 0);
  git_reference_free(main);
  git_oid id;
  ASSERT_EQ(git_reference_name_to_id(&id, mRepo->mGitObj, "refs/heads/main"), GIT_ENOTFOUND);

  {
    CaptureSink sink;
    CommitPtr found = GetCommitForBranch(mRepo, N("main"), N("main-backup"));
    EXPECT_EQ(Id(found), Id(mFirst));
    EXPECT_EQ(GitErrorResults(sink), std::vector<std::int64_t>{GIT_ENOTFOUND});
  }
  EXPECT_EQ(BranchTip("main"), Id(mFirst));

  // Restored: the next lookup reads the branch itself, wherever the backup points.
  ASSERT_TRUE(SetBranchToCommit(mRepo, other, N("main-backup"), ODBName()));
  CaptureSink sink;
  EXPECT_EQ(Id(GetCommitForBranch(mRepo, N("main"), N("main-backup"))), Id(mFirst));
  EXPECT_TRUE(sink.LogsWithMessage("Git operation error").empty());
}

// A branch that exists but cannot be read is a failure, not a loss: falling
// back would move it to a backup that may lag behind it.
TEST_P(BranchTest, NoRepairWhenBranchExistsButCannotBeRead) {
  QS_SKIP_WITHOUT_REFERENCE_FILES();
  struct Case {
    const char* what;
    std::string content;
  } cases[] = {
      {"corrupt reference file", "this is not an object id\n"},
      {"symbolic loop", "ref: refs/heads/main\n"},
  };
  CommitPtr other = Commit("other", "other");
  TreePtr tree = MakeTree("next");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(SetBranchToCommit(mRepo, mFirst, N("main"), N("main-backup")));
    WriteFile(RefFile("main"), c.content);
    const std::size_t objects = ObjectCount();

    CaptureSink sink;
    EXPECT_FALSE(GetCommitForBranch(mRepo, N("main"), N("main-backup")));
    EXPECT_FALSE(WriteCommit(mRepo, tree, mAuthor, mCommitter, "next\n", N("main"), N("main-backup")));
    std::vector<std::int64_t> results = GitErrorResults(sink);
    ASSERT_EQ(results.size(), 2u);  // one per call: the failed read of the branch
    for (std::int64_t r : results) EXPECT_EQ(r, GIT_ERROR);
    EXPECT_EQ(ReadFile(RefFile("main")), c.content);
    EXPECT_EQ(BranchTip("main-backup"), Id(mFirst));
    EXPECT_EQ(ObjectCount(), objects);

    // Mended by hand (libgit2 refuses to overwrite a corrupt file), then set again.
    std::remove(RefFile("main").c_str());
    EXPECT_TRUE(SetBranchToCommit(mRepo, other, N("main"), ODBName()));
    EXPECT_EQ(BranchTip("main"), Id(other));
  }
}

TEST_P(BranchTest, BranchAtObjectThatIsNoCommitIsNotRepaired) {
  QS_SKIP_WITHOUT_REFERENCE_FILES();
  ASSERT_TRUE(SetBranchToCommit(mRepo, mFirst, N("main"), N("main-backup")));
  git_oid blob;
  ASSERT_EQ(git_blob_create_from_buffer(&blob, mRepo->mGitObj, "blob", 4), 0);
  const std::string blobId = OIDToImmutableString(&blob).c_str();
  WriteFile(RefFile("main"), blobId + "\n");

  CaptureSink sink;
  EXPECT_FALSE(GetCommitForBranch(mRepo, N("main"), N("main-backup")));
  EXPECT_EQ(GitErrorResults(sink).size(), 1u);
  EXPECT_EQ(Trim(ReadFile(RefFile("main"))), blobId);
  EXPECT_EQ(BranchTip("main-backup"), Id(mFirst));

  EXPECT_TRUE(SetBranchToCommit(mRepo, mFirst, N("main"), ODBName()));
}

TEST_P(BranchTest, LockedBranchFailsAndLeavesBackup) {
  QS_SKIP_WITHOUT_REFERENCE_FILES();
  CommitPtr other = Commit("other", "other");
  ASSERT_TRUE(SetBranchToCommit(mRepo, mFirst, N("main"), N("main-backup")));
  WriteFile(RefFile("main.lock"), "another writer\n");

  CaptureSink sink;
  EXPECT_FALSE(SetBranchToCommit(mRepo, other, N("main"), N("main-backup")));
  EXPECT_EQ(GitErrorResults(sink), std::vector<std::int64_t>{GIT_ELOCKED});
  EXPECT_EQ(BranchTip("main"), Id(mFirst));
  EXPECT_EQ(BranchTip("main-backup"), Id(mFirst));
  EXPECT_EQ(ReadFile(RefFile("main.lock")), "another writer\n");
  std::remove(RefFile("main.lock").c_str());
}

// Names reach reference calls; one that is no valid reference name is refused
// before any of them, so another writer's lock file survives.
TEST_P(BranchTest, InvalidBranchNamesAreRefusedAndRemoveNothing) {
  ASSERT_TRUE(SetBranchToCommit(mRepo, mFirst, N("main"), N("main-backup")));
  CommitPtr other = Commit("other", "other");
  TreePtr tree = MakeTree("next");
  const bool lockFile = !mStore->ReferenceFiles().empty();  // another writer's, where references are files
  if (lockFile) WriteFile(RefFile("main.lock"), "another writer\n");
  const std::string references = References();
  const std::size_t objects = ObjectCount();
  const std::string head = Git("symbolic-ref HEAD");

  const char* names[] = {"main.lock", "", "two..dots", "trailing/", "with space", "at@{1}", "a\\b"};
  const ODBName main = N("main");
  for (const char* bad : names) {
    const ODBName name = N(bad);
    struct Call {
      const char* role;
      std::function<bool()> run;  // true when the call was refused
    } calls[] = {
        {"branch", [&] { return !SetBranchToCommit(mRepo, other, name, ODBName()); }},
        {"branch", [&] { return !SwitchToBranch(mRepo, name); }},
        {"branch", [&] { return !GetCommitForBranch(mRepo, name, ODBName()); }},
        {"branch", [&] { return !WriteCommit(mRepo, tree, mAuthor, mCommitter, "x\n", name, ODBName()); }},
        {"backup", [&] { return !SetBranchToCommit(mRepo, other, main, name); }},
        {"backup", [&] { return !GetCommitForBranch(mRepo, main, name); }},
        {"backup", [&] { return !WriteCommit(mRepo, tree, mAuthor, mCommitter, "x\n", main, name); }},
    };
    for (std::size_t i = 0; i < std::size(calls); ++i) {
      const Call& call = calls[i];
      // An empty backup name means "no backup", which is valid.
      if (std::string(call.role) == "backup" && name.size() == 0) continue;
      SCOPED_TRACE(std::string("name '") + bad + "', call " + std::to_string(i));
      CaptureSink sink;
      EXPECT_TRUE(call.run());
      auto records = sink.LogsWithMessage("Invalid branch name");
      ASSERT_EQ(sink.Logs().size(), 1u);
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].level, 4);
      EXPECT_EQ(records[0].Names(), (std::vector<std::string>{"role", "name"}));
      EXPECT_EQ(records[0].Text("role"), call.role);
      EXPECT_EQ(records[0].Text("name"), bad);
    }
  }
  if (lockFile) {
    EXPECT_EQ(ReadFile(RefFile("main.lock")), "another writer\n");
    std::remove(RefFile("main.lock").c_str());
  }
  EXPECT_EQ(References(), references);
  EXPECT_EQ(ObjectCount(), objects);
  EXPECT_EQ(Git("symbolic-ref HEAD"), head);
}

TEST_P(BranchTest, EmptyHandlesAreRefusedWithARecord) {
  CaptureSink sink;
  EXPECT_FALSE(SetBranchToCommit(RepoPtr(), mFirst, N("main"), ODBName()));
  EXPECT_FALSE(SetBranchToCommit(mRepo, CommitPtr(), N("main"), ODBName()));
  EXPECT_FALSE(SwitchToBranch(std::make_shared<Wrap<git_repository>>(), N("main")));
  EXPECT_FALSE(GetCommitForBranch(RepoPtr(), N("master"), ODBName()));
  EXPECT_EQ(sink.Logs().size(), 4u);
  EXPECT_EQ(BranchTip("main"), "");
}

QS_INSTANTIATE_OVER_GIT_STORES(BranchTest);

}  // namespace
}  // namespace qeltest
