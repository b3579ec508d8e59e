// Commit writing: chains on a branch with its backup following, root commits
// on new branches, repair before committing, refused signatures, the losing
// one of two writers, and committing the tree of an older revision.
#include "git/GitFixture.h"

#include <git2.h>
#include <git2/sys/odb_backend.h>

#include <cstdio>
#include <functional>

namespace qeltest {
namespace {

using namespace qelstorage::git;

using qelcore::testing::CaptureSink;

class CommitTest : public CommitStoreTest {
 protected:
  // The raw commit object as git prints it.
  std::string CatCommit(const std::string& inId) {
    return qeltest::Run("git --git-dir=" + ShellQuote(mStore->GitDir()) + " cat-file commit " + inId).output;
  }
};

TEST_P(CommitTest, ChainOfCommitsWithBackupFollowing) {
  std::vector<CommitPtr> chain;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    CaptureSink sink;
    chain.push_back(Commit("content " + std::to_string(i), "main", "main-backup"));
    ASSERT_TRUE(chain.back());
    // The first commit finds neither branch: a root commit, whatever HEAD names.
    const std::vector<std::int64_t> expected =
        i == 0 ? std::vector<std::int64_t>{GIT_ENOTFOUND, GIT_ENOTFOUND} : std::vector<std::int64_t>{};
    EXPECT_EQ(GitErrorResults(sink), expected);
    const std::string id = Id(chain.back());
    const std::vector<std::string> parents =
        i == 0 ? std::vector<std::string>{} : std::vector<std::string>{Id(chain[i - 1])};
    EXPECT_EQ(Parents(id), parents);
    EXPECT_EQ(BranchTip("main"), id);
    EXPECT_EQ(BranchTip("main-backup"), id);
  }
  EXPECT_EQ(BranchTip(mHead), Id(mFirst));  // no other branch moved

  // A second handle continues the chain it did not start.
  RepoPtr second = OpenSecondHandle();
  CommitPtr next = WriteCommit(second, MakeTree("from the second handle", second), mAuthor, mCommitter, "next\n",
                               N("main"), N("main-backup"));
  ASSERT_TRUE(next);
  EXPECT_EQ(Parents(Id(next)), std::vector<std::string>{Id(chain.back())});
  EXPECT_EQ(Id(GetCommitForBranch(mRepo, N("main"), N("main-backup"))), Id(next));
  EXPECT_EQ(BranchTip("main-backup"), Id(next));
}

TEST_P(CommitTest, CommitHoldsSignaturesAndMessageAsGiven) {
  const std::string message = "Subject line\n\n\tbody with UTF-8 \xc3\xa4 and trailing spaces  \n";
  CommitPtr a = WriteCommit(mRepo, MakeTree("a"), mAuthor, mCommitter, message.c_str(), N("main"), ODBName());
  CommitPtr b = WriteCommit(mRepo, MakeTree("b"), mAuthor, mCommitter, message.c_str(), N("main"), ODBName());
  ASSERT_TRUE(a && b);
  for (const CommitPtr& commit : {a, b}) {
    const std::string raw = CatCommit(Id(commit));
    const std::string when = std::to_string(mAuthor->when.time) + " +0000";
    EXPECT_NE(raw.find("\nauthor Ada Author <ada@example.com> " + when + "\n"), std::string::npos) << raw;
    const std::string committerWhen = std::to_string(mCommitter->when.time) + " +0000";
    EXPECT_NE(raw.find("\ncommitter Cy Committer <cy@example.com> " + committerWhen + "\n"), std::string::npos);
    EXPECT_EQ(raw.find("\nencoding "), std::string::npos);
    EXPECT_EQ(raw.substr(raw.find("\n\n") + 2), message);
  }
}

TEST_P(CommitTest, RepairsBranchFromBackupBeforeCommitting) {
  ASSERT_TRUE(SetBranchToCommit(mRepo, mFirst, N("main"), N("main-backup")));
  LoseBranch("main");

  CommitPtr commit = Commit("after repair", "main", "main-backup");
  ASSERT_TRUE(commit);
  EXPECT_EQ(Parents(Id(commit)), std::vector<std::string>{Id(mFirst)});
  EXPECT_EQ(BranchTip("main"), Id(commit));
  EXPECT_EQ(BranchTip("main-backup"), Id(commit));
}

TEST_P(CommitTest, WithoutBackupOnlyTheBranchMoves) {
  ASSERT_TRUE(SetBranchToCommit(mRepo, mFirst, N("main"), N("main-backup")));
  const std::string before = References();
  CaptureSink sink;
  CommitPtr commit = Commit("only main", "main");
  ASSERT_TRUE(commit);
  EXPECT_TRUE(sink.Logs().empty());
  std::string expected = before;
  expected.replace(expected.find("refs/heads/main " + Id(mFirst)), 16 + 40, "refs/heads/main " + Id(commit));
  EXPECT_EQ(References(), expected);
}

TEST_P(CommitTest, TreeHandleWithoutTreeWritesNothing) {
  const std::string references = References();
  CaptureSink sink;
  for (const TreePtr& tree : {TreePtr(), std::make_shared<Wrap<git_tree>>()})
    EXPECT_FALSE(WriteCommit(mRepo, tree, mAuthor, mCommitter, "x\n", N("main"), N("main-backup")));
  EXPECT_TRUE(sink.Events().empty());
  EXPECT_EQ(References(), references);
}

TEST_P(CommitTest, RepositoryHandleWithoutRepositoryWritesNothing) {
  const std::string references = References();
  const TreePtr tree = MakeTree("x");
  CaptureSink sink;
  for (const RepoPtr& repo : {RepoPtr(), std::make_shared<Wrap<git_repository>>()}) {
    EXPECT_FALSE(WriteCommit(repo, tree, mAuthor, mCommitter, "x\n", N("main"), N("main-backup")));
    EXPECT_FALSE(WriteCommitWithRevision(repo, N(Id(mFirst)), mAuthor, mCommitter, "x\n", N("main"),
                                         N("main-backup")));
  }
  ASSERT_EQ(sink.Logs().size(), 4u);
  for (const auto& record : sink.Logs()) EXPECT_EQ(record.message, "Repository handle holds no repository");
  EXPECT_EQ(References(), references);
}

// A Signature fills libgit2's record by hand; these would go raw into the header.
TEST_P(CommitTest, SignaturesGitCannotStoreAreRefusedBeforeAnythingIsWritten) {
  ASSERT_TRUE(SetBranchToCommit(mRepo, mFirst, N("main"), N("main-backup")));
  LoseBranch("main");  // a refused commit must not even repair
  TreePtr tree = MakeTree("refused");
  const std::string references = References();
  const std::size_t objects = ObjectCount();

  struct Case {
    const char* name;
    const char* email;
  } cases[] = {
      {"Eve <eve@evil>", "eve@example.com"}, {"Eve\nparent 0000", "eve@example.com"}, {"Eve", "eve>@example.com"},
      {"Eve", "eve@example.com\r"},          {"Eve", "<eve@example.com"},
  };
  for (const Case& c : cases) {
    for (const char* role : {"author", "committer"}) {
      SCOPED_TRACE(std::string(role) + ": " + c.name + " / " + c.email);
      Signature bad = MakeSignature(c.name, c.email);
      const bool asAuthor = std::string(role) == "author";
      CaptureSink sink;
      EXPECT_FALSE(WriteCommit(mRepo, tree, asAuthor ? bad : mAuthor, asAuthor ? mCommitter : bad, "x\n",
                               N("main"), N("main-backup")));
      auto records = sink.LogsWithMessage("Signature cannot be written to a commit");
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(sink.Logs().size(), 1u);
      EXPECT_EQ(records[0].level, 4);
      EXPECT_EQ(records[0].Text("role"), role);
      EXPECT_EQ(records[0].Text("name"), c.name);
      EXPECT_EQ(records[0].Text("email"), c.email);
    }
  }
  EXPECT_EQ(References(), references);
  EXPECT_EQ(ObjectCount(), objects);
}

// An object backend that lets every read pass on to the loose objects, and
// runs a hook on the first one: the moment between a writer's resolution of
// its parent and its commit.
struct HookBackend {
  git_odb_backend parent;
  std::function<void()> onFirstRead;

  static int Read(void**, size_t*, git_object_t*, git_odb_backend* inBackend, const git_oid*) {
    auto* self = reinterpret_cast<HookBackend*>(inBackend);
    if (self->onFirstRead) {
      std::function<void()> hook = std::move(self->onFirstRead);
      self->onFirstRead = nullptr;
      hook();
    }
    return GIT_ENOTFOUND;
  }
  static void Free(git_odb_backend* inBackend) { delete reinterpret_cast<HookBackend*>(inBackend); }
};

TEST_P(CommitTest, SecondOfTwoWritersFromTheSameTipLoses) {
  ASSERT_TRUE(SetBranchToCommit(mRepo, mFirst, N("main"), N("main-backup")));
  RepoPtr second = OpenSecondHandle();
  TreePtr firstTree = MakeTree("writer one");
  TreePtr secondTree = MakeTree("writer two", second);

  auto* hook = new HookBackend();
  ASSERT_EQ(git_odb_init_backend(&hook->parent, GIT_ODB_BACKEND_VERSION), 0);
  hook->parent.read = &HookBackend::Read;
  hook->parent.free = &HookBackend::Free;
  git_odb* odb = nullptr;
  ASSERT_EQ(git_repository_odb(&odb, second->mGitObj), 0);
  ASSERT_EQ(git_odb_add_backend(odb, &hook->parent, kInFrontOfEveryStore), 0);
  git_odb_free(odb);

  // The second writer reads its parent (the first commit) through the hook,
  // and the first writer commits right then.
  CommitPtr winner;
  hook->onFirstRead = [&] {
    winner = WriteCommit(mRepo, firstTree, mAuthor, mCommitter, "one\n", N("main"), N("main-backup"));
  };
  CaptureSink sink;
  CommitPtr loser = WriteCommit(second, secondTree, mAuthor, mCommitter, "two\n", N("main"), N("main-backup"));
  ASSERT_TRUE(winner);
  EXPECT_FALSE(loser);
  EXPECT_EQ(GitErrorResults(sink), std::vector<std::int64_t>{GIT_EMODIFIED});
  EXPECT_EQ(Parents(Id(winner)), std::vector<std::string>{Id(mFirst)});
  EXPECT_EQ(BranchTip("main"), Id(winner));
  EXPECT_EQ(BranchTip("main-backup"), Id(winner));
}

TEST_P(CommitTest, CommitWithRevisionRestoresAnOlderTree) {
  ASSERT_TRUE(SetBranchToCommit(mRepo, mFirst, N("main"), N("main-backup")));
  ASSERT_TRUE(SetBranchToCommit(mRepo, mFirst, N("old"), ODBName()));
  ASSERT_TRUE(Commit("second", "main", "main-backup"));
  CommitPtr tip = Commit("third", "main", "main-backup");
  ASSERT_TRUE(tip);

  CommitPtr restored = WriteCommitWithRevision(mRepo, OIDToImmutableString(git_commit_id(mFirst->Get())), mAuthor,
                                               mCommitter, "restore\n", N("main"), N("main-backup"));
  ASSERT_TRUE(restored);
  EXPECT_EQ(Parents(Id(restored)), std::vector<std::string>{Id(tip)});
  EXPECT_EQ(Trim(Git("rev-parse " + Id(restored) + "^{tree}")), Trim(Git("rev-parse " + Id(mFirst) + "^{tree}")));
  EXPECT_EQ(BranchTip("main"), Id(restored));
  EXPECT_EQ(BranchTip("main-backup"), Id(restored));
  EXPECT_EQ(BranchTip("old"), Id(mFirst));
  EXPECT_EQ(BranchTip(mHead), Id(mFirst));

  // A revision that names no tree changes nothing.
  const std::string references = References();
  for (const char* revision : {"no-such-branch", "0000000000000000000000000000000000000001"})
    EXPECT_FALSE(WriteCommitWithRevision(mRepo, N(revision), mAuthor, mCommitter, "x\n", N("main"),
                                         N("main-backup")));
  EXPECT_EQ(References(), references);
}

QS_INSTANTIATE_OVER_GIT_STORES(CommitTest);

}  // namespace
}  // namespace qeltest
