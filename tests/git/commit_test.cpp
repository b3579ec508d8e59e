// Commit writing: chains on a branch with its backup following, root commits
// on new branches, repair before committing, a damaged backup that follows
// again, refused signatures, the losing one of two writers, many writers on
// a new or a damaged branch, and committing the tree of an older revision.
#include "git/GitFixture.h"

#include <git2.h>
#include <git2/sys/odb_backend.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qeltest {
namespace {

using namespace qelstorage::git;
using namespace std::string_literals;

using qelcore::testing::CaptureSink;

class CommitTest : public CommitStoreTest {
 protected:
  // The raw commit object as git prints it.
  std::string CatCommit(const std::string& inId) {
    return qeltest::Run("git --git-dir=" + ShellQuote(mStore->GitDir()) + " cat-file commit " + inId).output;
  }

  // One handle and one tree of its own per writer.
  void MakeWriters(int inWriters) {
    for (int w = 0; w < inWriters; ++w) {
      mHandles.push_back(OpenSecondHandle());
      mTrees.push_back(MakeTree("writer " + std::to_string(w), mHandles.back()));
    }
  }

  // Every writer, on a thread of its own and released at once, commits its
  // tree onto inBranch inCommitsEach times; the ids reported written.
  std::vector<std::string> CommitFromEveryWriter(int inCommitsEach, const char* inBranch, const char* inBackup) {
    std::vector<std::vector<std::string>> ids(mHandles.size());
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (std::size_t w = 0; w < mHandles.size(); ++w)
      threads.emplace_back([&, w] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < inCommitsEach; ++i)
          if (CommitPtr c = WriteCommit(mHandles[w], mTrees[w], mAuthor, mCommitter, "race\n", N(inBranch), N(inBackup)))
            ids[w].push_back(Id(c));
      });
    go = true;
    for (std::thread& thread : threads) thread.join();
    std::vector<std::string> written;
    for (const auto& mine : ids) written.insert(written.end(), mine.begin(), mine.end());
    return written;
  }

  std::vector<RepoPtr> mHandles;
  std::vector<TreePtr> mTrees;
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

// A backup whose reference was damaged follows the branch again with the
// next commit; the branch is not touched by the damage.
TEST_P(CommitTest, DamagedBackupFollowsAgain) {
  QS_SKIP_WITHOUT_REFERENCE_FILES();
  const std::string damages[] = {"garbage\n", "", "ref: refs/heads/main-backup\n",
                                 "1234567890123456789012345678901234567890\n"};
  ASSERT_TRUE(SetBranchToCommit(mRepo, mFirst, N("main"), N("main-backup")));
  for (const std::string& damage : damages) {
    SCOPED_TRACE("'" + damage + "'");
    const std::string tip = BranchTip("main");
    WriteFile(RefFile("main-backup"), damage);
    const CommitPtr next = Commit("after " + damage, "main", "main-backup");
    ASSERT_TRUE(next);
    EXPECT_EQ(Parents(Id(next)), std::vector<std::string>{tip});
    EXPECT_EQ(BranchTip("main"), Id(next));
    EXPECT_EQ(BranchTip("main-backup"), Id(next));
  }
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
    std::string name;
    std::string email;
  } cases[] = {
      {"Eve <eve@evil>", "eve@example.com"}, {"Eve\nparent 0000", "eve@example.com"}, {"Eve", "eve>@example.com"},
      {"Eve", "eve@example.com\r"},          {"Eve", "<eve@example.com"},
      // libgit2 would store only what comes before the NUL
      {"Eve\0 Mallory"s, "eve@example.com"}, {"Eve", "eve@example.com\0.evil"s}, {"\0"s, "eve@example.com"},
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
      EXPECT_EQ(records[0].Text("name"), std::string(c.name.c_str()));  // the text up to a NUL
      EXPECT_EQ(records[0].Text("email"), std::string(c.email.c_str()));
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

// Eight writers, each through its own handle, make first commits on a branch
// that does not exist yet and then go on committing on it: every commit
// reported as written is in the branch's history, and the backup ends at the
// branch's tip. The others got the failure value.
TEST_P(CommitTest, ConcurrentWritersOnANewBranchLoseNoReportedCommit) {
  constexpr int kWriters = 8, kCommitsEach = 20;
  MakeWriters(kWriters);
  const std::vector<std::string> written = CommitFromEveryWriter(kCommitsEach, "race", "race-backup");

  const std::string tip = BranchTip("race");
  ASSERT_FALSE(tip.empty());
  EXPECT_EQ(BranchTip("race-backup"), tip);
  for (const std::string& id : written)
    EXPECT_EQ(qeltest::Run("git --git-dir=" + ShellQuote(mStore->GitDir()) + " merge-base --is-ancestor " + id + " race").exitCode,
              0)
        << id << " was reported written";
  EXPECT_GE(written.size(), 1u);
  // One history: a single commit without parent on the branch.
  EXPECT_EQ(Trim(Git("rev-list --max-parents=0 race")).size(), 40u);
}

// Rounds of eight writers, each through its own handle, against a branch
// whose reference was damaged (its backup sound): they repair it at once and
// commit on. Every commit reported as written stays reachable from the
// branch or its backup, in one history.
TEST_P(CommitTest, ConcurrentWritersOnADamagedBranchLoseNoReportedCommit) {
  QS_SKIP_WITHOUT_REFERENCE_FILES();
  constexpr int kWriters = 8, kCommitsEach = 4, kRounds = 6;
  const std::string damages[] = {"garbage\n", "", "0123456789abcdef\n", "ref: refs/heads/main\n"};
  MakeWriters(kWriters);
  ASSERT_TRUE(SetBranchToCommit(mRepo, mFirst, N("main"), N("main-backup")));
  std::vector<std::string> written;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // The branch and its backup at the same commit, then the branch damaged.
    const std::string tip = BranchTip("main").empty() ? BranchTip("main-backup") : BranchTip("main");
    std::remove(RefFile("main").c_str());
    ASSERT_TRUE(SetBranchToCommit(mRepo, GetCommit(mRepo, N(tip)), N("main"), N("main-backup")));
    WriteFile(RefFile("main"), damages[round % std::size(damages)]);

    const std::vector<std::string> ids = CommitFromEveryWriter(kCommitsEach, "main", "main-backup");
    written.insert(written.end(), ids.begin(), ids.end());
  }

  EXPECT_GE(written.size(), static_cast<std::size_t>(kRounds));
  std::set<std::string> reachable;
  const std::string lines = Git("rev-list main main-backup") + "\n";
  for (std::size_t at = 0, end; (end = lines.find('\n', at)) != std::string::npos; at = end + 1)
    reachable.insert(lines.substr(at, end - at));
  for (const std::string& id : written) EXPECT_EQ(reachable.count(id), 1u) << id << " was reported written";
  EXPECT_EQ(Trim(Git("rev-list --max-parents=0 main main-backup")), Id(mFirst));
}

// A packed-refs file whose line for the branch is damaged: libgit2 reads the
// branch as missing (at once, or after one failed parse). That is never taken
// as a new branch: the branch is restored from a backup that still reads, or
// the call fails. No commit without parent is made, and with the file mended
// every earlier commit is on both branches again.
TEST_P(CommitTest, DamagedPackedReferencesStartNoNewHistory) {
  QS_SKIP_WITHOUT_REFERENCE_FILES();
  // git packs only references whose objects it sees in the folder.
  if (mStore->GitDir() != mStore->ReferenceFiles()) GTEST_SKIP() << "git does not read this store's folder itself";
  struct Case {
    const char* header;
    bool restored;  // the backup's line still reads
  };
  const Case cases[] = {
      {"# pack-refs with: peeled fully-peeled sorted \n", true},  // looked up by bisection
      {"# pack-refs with: peeled fully-peeled \n", false},        // parsed whole, then cached as empty
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    const CommitPtr earlier = Commit("earlier " + std::string(c.header), "main", "main-backup");
    ASSERT_TRUE(earlier);
    const std::string roots = Git("rev-list --max-parents=0 --all | sort");
    const std::string packedFile = mStore->ReferenceFiles() + "/packed-refs";
    MustRun("git --git-dir=" + ShellQuote(mStore->ReferenceFiles()) + " pack-refs --all");
    std::string packed = ReadFile(packedFile);
    packed = c.header + packed.substr(packed.find('\n') + 1);
    std::string damaged = packed;
    damaged.erase(damaged.find(" refs/heads/main\n") - 20, 20);  // main's id cut short
    WriteFile(packedFile, damaged);

    const RepoPtr repo = OpenSecondHandle();
    const TreePtr tree = MakeTree("after the damage", repo);
    for (int call = 0; call < 2; ++call)
      EXPECT_FALSE(WriteCommit(repo, tree, mAuthor, mCommitter, "no backup\n", N("main"), ODBName())) << call;
    std::vector<std::string> made;
    for (int call = 0; call < 2; ++call)
      if (CommitPtr commit = WriteCommit(repo, tree, mAuthor, mCommitter, "next\n", N("main"), N("main-backup")))
        made.push_back(Id(commit));
    EXPECT_EQ(made.size(), c.restored ? 2u : 0u);

    WriteFile(packedFile, packed);
    EXPECT_EQ(Git("branch --contains " + Id(earlier) + " --format='%(refname:short)'"), "main\nmain-backup");
    EXPECT_EQ(Git("rev-list --max-parents=0 --all | sort"), roots);
    if (c.restored) {
      EXPECT_EQ(Parents(made.front()), std::vector<std::string>{Id(earlier)});
      EXPECT_EQ(BranchTip("main"), made.back());
    }
  }
}

QS_INSTANTIATE_OVER_GIT_STORES(CommitTest);

}  // namespace
}  // namespace qeltest
