// Branches with backup branches: setting, switching HEAD, lookup, repair of a
// lost or damaged branch through its backup (two repairs of one branch at
// once included), and names: git's own verdict on a table of them, refusal
// of those git cannot hold, and use of those it can.
#include "git/GitFixture.h"

#include <git2.h>

#include <git2/sys/refdb_backend.h>
#include <git2/sys/repository.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qeltest {
namespace {

using namespace qelstorage::git;
using namespace std::string_literals;

using qelcore::testing::CaptureSink;

class BranchTest : public CommitStoreTest {
 protected:
  // The branches git lists as containing inCommit, one a line.
  std::string BranchesContaining(const std::string& inCommit) {
    return Git("branch --contains " + inCommit + " --format='%(refname:short)'");
  }
};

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

// The reference files of libgit2 behind a reference database whose reads
// fail on demand, as on an I/O error (the state in which a reference that
// may well be sound cannot be read), and which runs a hook on another thread
// at the first change a writer asks of it (a reference's lock taken, a
// write, a removal), just before it or just after it: the window of a
// writer that is about to repair a branch, or is repairing it.
struct WatchedRefdb {
  enum class When { kBefore, kAfter };

  git_refdb_backend parent;  // first, so libgit2's pointer is ours
  git_refdb_backend* files = nullptr;
  std::atomic<int> failReads{0};
  When when = When::kBefore;
  std::function<void()> onFirstChange;
  std::atomic<bool> changed{false};

  static WatchedRefdb* Of(git_refdb_backend* inBackend) { return reinterpret_cast<WatchedRefdb*>(inBackend); }
  static git_refdb_backend* Files(git_refdb_backend* inBackend) { return Of(inBackend)->files; }
  static bool Fails(git_refdb_backend* inBackend) {
    if (Of(inBackend)->failReads.load() <= 0) return false;
    --Of(inBackend)->failReads;
    git_error_set_str(GIT_ERROR_OS, "failed to read reference: Input/output error");
    return true;
  }
  // inForward's result, with the hook around the first change.
  template <class Forward>
  static int Change(git_refdb_backend* inBackend, Forward&& inForward) {
    WatchedRefdb& self = *Of(inBackend);
    const bool first = !self.changed.exchange(true);
    if (first && self.when == When::kBefore) self.RunHook();
    const int result = inForward();
    if (first && self.when == When::kAfter) self.RunHook();
    return result;
  }
  void RunHook() {
    if (!onFirstChange) return;
    std::function<void()> hook = std::move(onFirstChange);
    onFirstChange = nullptr;
    std::thread(hook).join();  // its own thread, with libgit2's error state of its own
  }

  // Puts a WatchedRefdb under inRepo; libgit2 frees it with the repository.
  static WatchedRefdb* Install(git_repository* inRepo) {
    auto* self = new WatchedRefdb();
    EXPECT_EQ(git_refdb_init_backend(&self->parent, GIT_REFDB_BACKEND_VERSION), 0);
    EXPECT_EQ(git_refdb_backend_fs(&self->files, inRepo), 0);
    git_refdb_backend& b = self->parent;
    b.exists = [](int* e, git_refdb_backend* s, const char* n) { return Fails(s) ? -1 : Files(s)->exists(e, Files(s), n); };
    b.lookup = [](git_reference** o, git_refdb_backend* s, const char* n) {
      return Fails(s) ? -1 : Files(s)->lookup(o, Files(s), n);
    };
    b.iterator = [](git_reference_iterator** i, git_refdb_backend* s, const char* g) {
      return Fails(s) ? -1 : Files(s)->iterator(i, Files(s), g);
    };
    b.write = [](git_refdb_backend* s, const git_reference* r, int f, const git_signature* w, const char* m,
                 const git_oid* o, const char* t) {
      return Change(s, [&] { return Files(s)->write(Files(s), r, f, w, m, o, t); });
    };
    b.rename = [](git_reference** o, git_refdb_backend* s, const char* a, const char* n, int f, const git_signature* w,
                  const char* m) { return Files(s)->rename(o, Files(s), a, n, f, w, m); };
    b.del = [](git_refdb_backend* s, const char* n, const git_oid* o, const char* t) {
      return Change(s, [&] { return Files(s)->del(Files(s), n, o, t); });
    };
    b.compress = [](git_refdb_backend* s) { return Files(s)->compress(Files(s)); };
    b.has_log = [](git_refdb_backend* s, const char* n) { return Files(s)->has_log(Files(s), n); };
    b.ensure_log = [](git_refdb_backend* s, const char* n) { return Files(s)->ensure_log(Files(s), n); };
    b.free = [](git_refdb_backend* s) {
      Files(s)->free(Files(s));
      delete Of(s);
    };
    b.reflog_read = [](git_reflog** o, git_refdb_backend* s, const char* n) { return Files(s)->reflog_read(o, Files(s), n); };
    b.reflog_write = [](git_refdb_backend* s, git_reflog* l) { return Files(s)->reflog_write(Files(s), l); };
    b.reflog_rename = [](git_refdb_backend* s, const char* a, const char* n) {
      return Files(s)->reflog_rename(Files(s), a, n);
    };
    b.reflog_delete = [](git_refdb_backend* s, const char* n) { return Files(s)->reflog_delete(Files(s), n); };
    b.lock = [](void** p, git_refdb_backend* s, const char* n) {
      return Change(s, [&] { return Files(s)->lock(p, Files(s), n); });
    };
    b.unlock = [](git_refdb_backend* s, void* p, int ok, int log, const git_reference* r, const git_signature* w,
                  const char* m) { return Files(s)->unlock(Files(s), p, ok, log, r, w, m); };
    git_refdb* refdb = nullptr;
    EXPECT_EQ(git_refdb_new(&refdb, inRepo), 0);
    EXPECT_EQ(git_refdb_set_backend(refdb, &self->parent), 0);
    EXPECT_EQ(git_repository_set_refdb(inRepo, refdb), 0);
    git_refdb_free(refdb);
    return self;
  }
};

// Damage of the branch reference itself is what the backup is for: the branch
// is restored from it, and a commit goes on top; without a backup the call
// fails and nothing is written. Every earlier commit stays on a branch.
TEST_P(BranchTest, DamagedBranchIsRestoredFromItsBackup) {
  QS_SKIP_WITHOUT_REFERENCE_FILES();
  struct Case {
    const char* what;
    std::string content;  // of main's reference file
  };
  ASSERT_TRUE(SetBranchToCommit(mRepo, mFirst, N("main"), N("main-backup")));
  const CommitPtr tip = Commit("tip", "main", "main-backup");
  ASSERT_TRUE(tip);
  const Case cases[] = {
      {"garbage", "this is not an object id\n"},
      {"truncated to nothing", ""},
      {"truncated id", Id(tip).substr(0, 20)},
      {"symbolic loop", "ref: refs/heads/main\n"},
      {"naming a missing object", "1234567890123456789012345678901234567890\n"},
  };
  const TreePtr tree = MakeTree("on top");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(SetBranchToCommit(mRepo, tip, N("main"), N("main-backup")));
    WriteFile(RefFile("main"), c.content);
    const std::size_t objects = ObjectCount();
    EXPECT_FALSE(GetCommitForBranch(mRepo, N("main"), ODBName()));
    EXPECT_FALSE(WriteCommit(mRepo, tree, mAuthor, mCommitter, "no backup\n", N("main"), ODBName()));
    EXPECT_EQ(ReadFile(RefFile("main")), c.content);
    EXPECT_EQ(ObjectCount(), objects);

    EXPECT_EQ(Id(GetCommitForBranch(mRepo, N("main"), N("main-backup"))), Id(tip));
    EXPECT_EQ(BranchTip("main"), Id(tip));
    WriteFile(RefFile("main"), c.content);
    const CommitPtr next = WriteCommit(mRepo, tree, mAuthor, mCommitter, "next\n", N("main"), N("main-backup"));
    ASSERT_TRUE(next);
    EXPECT_EQ(Parents(Id(next)), std::vector<std::string>{Id(tip)});
    EXPECT_EQ(BranchTip("main"), Id(next));
    EXPECT_EQ(BranchTip("main-backup"), Id(next));
    EXPECT_EQ(BranchesContaining(Id(tip)), "main\nmain-backup");
  }
}

// A branch made symbolic to something that does not resolve, through libgit2
// itself (the only damage some stores can hold): restored from its backup,
// after which commits go on top; the symbolic reference is gone.
TEST_P(BranchTest, SymbolicBranchThatDoesNotResolveIsRestored) {
  const char* targets[] = {"refs/heads/main", "refs/heads/nowhere"};
  ASSERT_TRUE(SetBranchToCommit(mRepo, mFirst, N("main"), N("main-backup")));
  for (const char* target : targets) {
    SCOPED_TRACE(target);
    const CommitPtr tip = GetCommitForBranch(mRepo, N("main"), N("main-backup"));
    ASSERT_TRUE(tip);
    {
      const RepoPtr other = OpenSecondHandle();
      git_reference* made = nullptr;
      ASSERT_EQ(git_reference_symbolic_create(&made, other->mGitObj, "refs/heads/main", target, 1, nullptr), 0);
      git_reference_free(made);
    }
    EXPECT_FALSE(GetCommitForBranch(mRepo, N("main"), ODBName()));
    const CommitPtr next = Commit(std::string("after ") + target, "main", "main-backup");
    ASSERT_TRUE(next);
    EXPECT_EQ(Parents(Id(next)), std::vector<std::string>{Id(tip)});
    EXPECT_EQ(BranchTip("main"), Id(next));
    EXPECT_EQ(BranchTip("main-backup"), Id(next));
    git_reference* main = nullptr;
    ASSERT_EQ(git_reference_lookup(&main, mRepo->mGitObj, "refs/heads/main"), 0);
    EXPECT_EQ(git_reference_type(main), GIT_REFERENCE_DIRECT);
    git_reference_free(main);
  }
}

// A read that fails for another reason (here an I/O error) may concern a sound
// reference: nothing falls back to the backup, which lags behind here, and
// nothing is written. Nor is a damaged branch restored past another writer's
// lock.
TEST_P(BranchTest, UnreadableBranchIsNeverOverwritten) {
  QS_SKIP_WITHOUT_REFERENCE_FILES();
  ASSERT_TRUE(SetBranchToCommit(mRepo, mFirst, N("main"), N("main-backup")));
  const CommitPtr tip = Commit("tip", "main");  // the backup stays at the first commit
  ASSERT_TRUE(tip);
  const TreePtr tree = MakeTree("next");
  const std::string references = References();
  const std::size_t objects = ObjectCount();

  WatchedRefdb* flaky = WatchedRefdb::Install(mRepo->mGitObj);
  flaky->failReads = 1000;
  EXPECT_FALSE(GetCommitForBranch(mRepo, N("main"), N("main-backup")));
  EXPECT_FALSE(WriteCommit(mRepo, tree, mAuthor, mCommitter, "next\n", N("main"), N("main-backup")));
  flaky->failReads = 0;
  EXPECT_EQ(References(), references);
  EXPECT_EQ(ObjectCount(), objects);
  const CommitPtr next = WriteCommit(mRepo, tree, mAuthor, mCommitter, "next\n", N("main"), N("main-backup"));
  ASSERT_TRUE(next);
  EXPECT_EQ(Parents(Id(next)), std::vector<std::string>{Id(tip)});

  WriteFile(RefFile("main"), "garbage\n");
  WriteFile(RefFile("main.lock"), "another writer\n");
  CaptureSink sink;
  EXPECT_FALSE(WriteCommit(mRepo, MakeTree("locked"), mAuthor, mCommitter, "x\n", N("main"), N("main-backup")));
  EXPECT_FALSE(GitErrorResults(sink).empty());
  EXPECT_EQ(ReadFile(RefFile("main")), "garbage\n");
  EXPECT_EQ(ReadFile(RefFile("main.lock")), "another writer\n");
  std::remove(RefFile("main.lock").c_str());
  EXPECT_EQ(BranchTip("main-backup"), Id(next));
  // Mended by hand (libgit2 does not overwrite a corrupt file), for the final check.
  std::remove(RefFile("main").c_str());
  ASSERT_TRUE(SetBranchToCommit(mRepo, next, N("main"), ODBName()));
}

// Two writers repair one damaged branch at once; the second is held at the
// first change it asks of the references while the first runs whole. A
// repair changes the branch only while it holds what the repair found: held
// before its change, the second finds the first one's commit there and
// commits on top of it; held while it holds the branch, the first cannot
// write and fails. Every commit reported as written stays on the branch and
// its backup.
TEST_P(BranchTest, RepairThatLosesTheRaceKeepsTheOtherWritersCommit) {
  QS_SKIP_WITHOUT_REFERENCE_FILES();
  struct Case {
    const char* what;
    const char* damage;  // main's reference file
    WatchedRefdb::When when;
    bool firstWritten;
  };
  const Case cases[] = {
      {"held before its change, unreadable file", "garbage\n", WatchedRefdb::When::kBefore, true},
      {"held before its change, symbolic loop", "ref: refs/heads/main\n", WatchedRefdb::When::kBefore, true},
      {"held holding the branch, unreadable file", "garbage\n", WatchedRefdb::When::kAfter, false},
  };
  CommitPtr tip = mFirst;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(SetBranchToCommit(mRepo, tip, N("main"), N("main-backup")));
    WriteFile(RefFile("main"), c.damage);
    const RepoPtr second = OpenSecondHandle();
    WatchedRefdb* watched = WatchedRefdb::Install(second->mGitObj);
    const TreePtr firstTree = MakeTree(std::string("first writer, ") + c.what);
    const TreePtr secondTree = MakeTree(std::string("second writer, ") + c.what, second);

    CommitPtr first;
    watched->when = c.when;
    watched->onFirstChange = [&] {
      first = WriteCommit(mRepo, firstTree, mAuthor, mCommitter, "one\n", N("main"), N("main-backup"));
    };
    const CommitPtr last = WriteCommit(second, secondTree, mAuthor, mCommitter, "two\n", N("main"), N("main-backup"));
    EXPECT_FALSE(watched->onFirstChange) << "the hook ran";
    EXPECT_EQ(static_cast<bool>(first), c.firstWritten);
    ASSERT_TRUE(last);
    if (first) {
      EXPECT_EQ(Parents(Id(first)), std::vector<std::string>{Id(tip)});
      EXPECT_EQ(Parents(Id(last)), std::vector<std::string>{Id(first)});
    } else {
      EXPECT_EQ(Parents(Id(last)), std::vector<std::string>{Id(tip)});
    }
    EXPECT_EQ(BranchTip("main"), Id(last));
    EXPECT_EQ(BranchTip("main-backup"), Id(last));
    EXPECT_FALSE(std::ifstream(RefFile("main.lock")).good()) << "no lock left behind";
    tip = GetCommit(mRepo, N(Id(last)));  // of this handle, for the next case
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

// Branch names with git's verdict on each (`git check-ref-format --branch`,
// which the first test below asks for every name git can be given).
struct BranchName {
  std::string text;
  bool gitAccepts;
};
const BranchName kBranchNames[] = {
    {"main", true}, {"feature/x", true}, {"a.b", true}, {"@", true}, {"x/@", true}, {"a@b", true},
    {"{", true}, {"a./b", true}, {"x-", true}, {"a/-b", true}, {"head", true}, {"a/HEAD", true},
    {"x.lock.y", true}, {"%", true}, {"refs/heads/x", true}, {"\xc3\xa4", true}, {"\xff", true},
    // refused by libgit2 as well
    {"main.lock", false}, {"", false}, {"two..dots", false}, {"trailing/", false}, {"with space", false},
    {"at@{1}", false}, {"a\\b", false}, {"HEAD", false}, {"-dash", false}, {"-/x", false}, {".hidden", false},
    {"a/.b", false}, {"end.", false}, {"a//b", false}, {"/a", false}, {"a*b", false}, {"a?b", false},
    {"a[b", false}, {"a~b", false}, {"a^b", false}, {"a:b", false}, {"tab\tx", false}, {"x\x01", false},
    {"x\x1f", false},
    // let through by libgit2: DEL, and a NUL behind which libgit2 sees only "nul"
    {"\x7f", false}, {"a\x7f" "b", false}, {"a\x7f/b", false}, {"nul\0inside"s, false},
};

TEST(BranchNameTable, IsGitsOwnVerdict) {
  TempDir temp;
  const std::string repo = temp.Sub("r.git");
  MustRun("git init -q --bare " + ShellQuote(repo));
  for (const BranchName& name : kBranchNames) {
    if (name.text.find('\0') != std::string::npos) continue;  // no command line holds it
    SCOPED_TRACE("'" + name.text + "'");
    const CommandResult r =
        qeltest::Run("git --git-dir=" + ShellQuote(repo) + " check-ref-format --branch " + ShellQuote(name.text) + " 2>&1");
    EXPECT_EQ(r.exitCode == 0, name.gitAccepts) << r.output;
  }
}

// Names reach reference calls; one that git refuses is refused before any of
// them, so nothing is written (another writer's lock file survives).
TEST_P(BranchTest, BranchNamesGitRefusesAreRefusedAndWriteNothing) {
  ASSERT_TRUE(SetBranchToCommit(mRepo, mFirst, N("main"), N("main-backup")));
  CommitPtr other = Commit("other", "other");
  TreePtr tree = MakeTree("next");
  const bool lockFile = !mStore->ReferenceFiles().empty();  // another writer's, where references are files
  if (lockFile) WriteFile(RefFile("main.lock"), "another writer\n");
  const std::string references = References();
  const std::size_t objects = ObjectCount();
  const std::string head = Git("symbolic-ref HEAD");
  const ODBName revision = OIDToImmutableString(git_commit_id(mFirst->Get()));

  const ODBName main = N("main");
  for (const BranchName& bad : kBranchNames) {
    if (bad.gitAccepts) continue;
    const ODBName name = N(bad.text);
    struct Call {
      const char* role;
      std::function<bool()> run;  // true when the call was refused
    } calls[] = {
        {"branch", [&] { return !SetBranchToCommit(mRepo, other, name, ODBName()); }},
        {"branch", [&] { return !SwitchToBranch(mRepo, name); }},
        {"branch", [&] { return !GetCommitForBranch(mRepo, name, ODBName()); }},
        {"branch", [&] { return !WriteCommit(mRepo, tree, mAuthor, mCommitter, "x\n", name, ODBName()); }},
        {"branch", [&] { return !WriteCommitWithRevision(mRepo, revision, mAuthor, mCommitter, "x\n", name, ODBName()); }},
        {"backup", [&] { return !SetBranchToCommit(mRepo, other, main, name); }},
        {"backup", [&] { return !GetCommitForBranch(mRepo, main, name); }},
        {"backup", [&] { return !WriteCommit(mRepo, tree, mAuthor, mCommitter, "x\n", main, name); }},
        {"backup", [&] { return !WriteCommitWithRevision(mRepo, revision, mAuthor, mCommitter, "x\n", main, name); }},
    };
    for (std::size_t i = 0; i < std::size(calls); ++i) {
      const Call& call = calls[i];
      // An empty backup name means "no backup", which is valid.
      if (std::string(call.role) == "backup" && name.size() == 0) continue;
      SCOPED_TRACE("name '" + bad.text + "', call " + std::to_string(i));
      CaptureSink sink;
      EXPECT_TRUE(call.run());
      auto records = sink.LogsWithMessage("Invalid branch name");
      ASSERT_EQ(sink.Logs().size(), 1u);
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].level, 4);
      EXPECT_EQ(records[0].Names(), (std::vector<std::string>{"role", "name"}));
      EXPECT_EQ(records[0].Text("role"), call.role);
      EXPECT_EQ(records[0].Text("name"), std::string(name.c_str()));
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

// Every name git accepts works in every call, and git reads each branch
// made (its full check runs when the test ends).
TEST_P(BranchTest, BranchNamesGitAcceptsWorkAndGitReadsThem) {
  std::set<std::string> expected;
  for (const BranchName& good : kBranchNames) {
    if (!good.gitAccepts) continue;
    SCOPED_TRACE("'" + good.text + "'");
    const ODBName name = N(good.text);
    const ODBName backup = N(good.text + "-backup");
    EXPECT_TRUE(SetBranchToCommit(mRepo, mFirst, name, backup));
    EXPECT_TRUE(SwitchToBranch(mRepo, name));
    EXPECT_EQ(Id(GetCommitForBranch(mRepo, name, backup)), Id(mFirst));
    const CommitPtr next = WriteCommit(mRepo, MakeTree(good.text), mAuthor, mCommitter, "x\n", name, backup);
    ASSERT_TRUE(next);
    expected.insert("refs/heads/" + good.text + " " + Id(next));
    expected.insert("refs/heads/" + good.text + "-backup " + Id(next));
  }
  ASSERT_TRUE(SwitchToBranch(mRepo, N(mHead)));
  expected.insert("refs/heads/" + mHead + " " + Id(mFirst));
  std::set<std::string> listed;
  const std::string lines = References();
  for (std::size_t at = 0, end; (end = lines.find('\n', at)) != std::string::npos; at = end + 1)
    listed.insert(lines.substr(at, end - at));
  EXPECT_EQ(listed, expected);
  Git("log --all --format=%H");  // must succeed, reading every branch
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
