// The one fixture of the git tests: libgit2 started, a fresh repository kept
// by one of the stores of GitStores.h, git's own tools to check the result
// (one strict `git fsck` of every repository a test leaves), and the helpers
// the behaviour suites share.
//
// A suite that holds for every store derives from GitStoreTest and is
// instantiated with QS_INSTANTIATE_OVER_GIT_STORES(Suite); a suite about the
// loose files themselves (opening a folder, creating one) derives from
// LooseGitTest. Tests write only through libgit2 or the layer: git's tools
// read GitDir(), which for some stores is a copy. Content that git's tools
// must make (mktree, commit-tree) is made in a loose scratch repository and
// copied in with Import().
#pragma once

#include "git/GitStores.h"
#include "support/TestSupport.h"

#include <qelstorage/Git.h>

#include <qelcore/Memory.h>
#include <qelcore/TestSink.h>

#include <gtest/gtest.h>

#include <git2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qeltest {

inline std::string Hex(const git_oid& inID) { return qelstorage::git::OIDToImmutableString(&inID).c_str(); }
inline qelstorage::git::ODBName N(const std::string& inText) { return qelstorage::git::ODBName::Create(inText); }
inline qelstorage::git::ConstRecycledMemoryPtr Bytes(const std::string& inText) {
  return qelcore::allocator::RecycledMemory::CreateCopy(inText.data(), inText.size());
}

inline std::string Trim(std::string inText) {
  while (!inText.empty() && (inText.back() == '\n' || inText.back() == '\r' || inText.back() == ' '))
    inText.pop_back();
  return inText;
}

// Output of a command that must succeed, without its final line feed.
inline std::string MustRun(const std::string& inCommand) {
  CommandResult r = Run(inCommand);
  EXPECT_EQ(r.exitCode, 0) << inCommand << "\n" << r.output;
  if (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
  return r.output;
}

// git on the bare repository inGitDir; its output without the final line feed.
inline std::string GitIn(const std::string& inGitDir, const std::string& inArgs) {
  return MustRun("git --git-dir=" + ShellQuote(inGitDir) + " " + inArgs + " 2>&1");
}

// git's full consistency check of the repository at inGitDir: it succeeds and
// says nothing of an error, a warning, or a missing, broken or bad object.
// Unreachable objects are no fault here.
inline void ExpectFsckClean(const std::string& inGitDir) {
  CommandResult r = Run("git --git-dir=" + ShellQuote(inGitDir) + " fsck --strict --no-dangling --no-progress 2>&1");
  EXPECT_EQ(r.exitCode, 0) << inGitDir << "\n" << r.output;
  for (const char* bad : {"error", "warning", "missing", "broken", "bad"})
    EXPECT_EQ(r.output.find(bad), std::string::npos) << inGitDir << "\n" << r.output;
}

// The messages and levels of the captured log records, in order.
inline std::vector<std::string> Messages(const qelcore::testing::CaptureSink& inSink) {
  std::vector<std::string> out;
  for (const auto& e : inSink.Logs()) out.push_back(std::to_string(e.level) + " " + e.message);
  return out;
}

// The libgit2 results of the "Git operation error" records, in order.
inline std::vector<std::int64_t> GitErrorResults(const qelcore::testing::CaptureSink& inSink) {
  std::vector<std::int64_t> results;
  for (const auto& e : inSink.LogsWithMessage("Git operation error")) results.push_back(e.Int("result").value_or(0));
  return results;
}

// "Git operation error" at level 4 with its six named values in order.
inline void ExpectGitErrorRecord(const qelcore::testing::CapturedEvent& inEvent) {
  EXPECT_EQ(inEvent.level, 4);
  EXPECT_EQ(inEvent.message, "Git operation error");
  EXPECT_EQ(inEvent.Names(), (std::vector<std::string>{"result", "arg1", "error", "file", "line", "message"}));
  EXPECT_LT(inEvent.Int("result").value_or(0), 0);
  EXPECT_EQ(inEvent.Int("arg1").value_or(-1), 0);
}

// inSink holds exactly one log record, a "Git operation error"; when
// inLibgit2Message is given, the libgit2 text it carries.
inline void ExpectOnlyGitError(const qelcore::testing::CaptureSink& inSink, const std::string& inWhere = "",
                               const char* inLibgit2Message = nullptr) {
  auto logs = inSink.Logs();
  ASSERT_EQ(logs.size(), 1u) << inWhere;
  ExpectGitErrorRecord(logs[0]);
  if (inLibgit2Message) {
    EXPECT_EQ(logs[0].Text("message").value_or(""), inLibgit2Message) << inWhere;
  }
}

// Files by slash-separated path to their bytes.
using FileMap = std::map<std::string, std::string>;

// Writes the tree of inFiles bottom-up with plain git_treebuilder calls on the
// calling thread: the reference the layer's builders are measured against.
inline git_oid WriteReferenceTree(git_repository* inRepo, const FileMap& inFiles) {
  std::map<std::string, std::string> files;  // name -> bytes, at this level
  std::map<std::string, FileMap> dirs;       // name -> files below it
  for (const auto& [path, bytes] : inFiles) {
    const auto slash = path.find('/');
    if (slash == std::string::npos)
      files[path] = bytes;
    else
      dirs[path.substr(0, slash)][path.substr(slash + 1)] = bytes;
  }
  git_treebuilder* builder = nullptr;
  git_treebuilder_new(&builder, inRepo, nullptr);
  for (const auto& [name, bytes] : files) {
    git_oid id;
    git_blob_create_from_buffer(&id, inRepo, bytes.data(), bytes.size());
    git_treebuilder_insert(nullptr, builder, name.c_str(), &id, GIT_FILEMODE_BLOB);
  }
  for (const auto& [name, below] : dirs) {
    git_oid id = WriteReferenceTree(inRepo, below);
    git_treebuilder_insert(nullptr, builder, name.c_str(), &id, GIT_FILEMODE_TREE);
  }
  git_oid id;
  git_treebuilder_write(&id, builder);
  git_treebuilder_free(builder);
  return id;
}

inline qelstorage::git::TreePtr LookupTree(const qelstorage::git::RepoPtr& inRepo, const git_oid& inOID) {
  auto tree = std::make_shared<qelstorage::git::Wrap<git_tree>>();
  if (git_tree_lookup(&tree->mGitObj, inRepo->mGitObj, &inOID) != 0) return {};
  return tree;
}

// A repository whose only object database is in memory, for the cases that
// make its writes fail.
struct MemoryRepository {
  TempDir temp;
  MemoryStore store{temp.Sub("repo.git")};
  qelstorage::git::RepoPtr repo = store.Open();
  MemoryOdb& objects = store.Objects();
};

// libgit2 started for the whole suite, for tests that make their own repositories.
class StartedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qelstorage::git::Startup(); }
  static void TearDownTestSuite() { qelstorage::git::Shutdown(); }
};

// A fresh repository in the store Kind() names, as mRepo; git's check of it
// when the test ends.
class GitTestBase : public ::testing::Test {
 protected:
  virtual const GitStoreKind& Kind() const = 0;

  void SetUp() override {
    qelstorage::git::Startup();
    mRepoPath = mTemp.Sub("repo.git");
    mStore = Kind().make(mRepoPath);
    mRepo = mStore->Open();
    ASSERT_TRUE(mRepo && mRepo->mGitObj) << Kind().name;
  }
  void TearDown() override {
    mRepo.reset();
    ExpectFsckClean();
    mStore.reset();
    qelstorage::git::Shutdown();
  }

  // git reading this repository (see GitStore::GitDir).
  std::string Git(const std::string& inArgs) { return GitIn(mStore->GitDir(), inArgs); }
  void ExpectFsckClean() { qeltest::ExpectFsckClean(mStore->GitDir()); }
  // `git hash-object` of inBytes, through a file.
  std::string GitHashObject(const std::string& inBytes) {
    const std::string file = mTemp.Sub("hash-input");
    WriteFile(file, inBytes);
    return MustRun("git hash-object " + ShellQuote(file));
  }
  // The stored blob's bytes as git reads them.
  std::string GitCatBlob(const std::string& inID) {
    const std::string file = mTemp.Sub("cat-output");
    MustRun("git --git-dir=" + ShellQuote(mStore->GitDir()) + " cat-file blob " + inID + " > " + ShellQuote(file));
    return ReadFile(file);
  }

  // Another handle on the same repository.
  qelstorage::git::RepoPtr OpenSecondHandle() {
    qelstorage::git::RepoPtr second = mStore->Open();
    EXPECT_TRUE(second && second->mGitObj);
    return second;
  }
  // The objects the store holds, as its object database lists them.
  std::size_t ObjectCount() {
    qelstorage::git::RepoPtr repo = OpenSecondHandle();
    git_odb* odb = nullptr;
    EXPECT_EQ(git_repository_odb(&odb, repo->mGitObj), 0);
    const std::size_t count = detail::ListObjects(odb).size();
    git_odb_free(odb);
    return count;
  }
  // Copies the objects and references of the loose repository at inGitDir in.
  void Import(const std::string& inGitDir) {
    git_repository* from = nullptr;
    ASSERT_EQ(git_repository_open_bare(&from, inGitDir.c_str()), 0) << inGitDir;
    qelstorage::git::RepoPtr to = OpenSecondHandle();
    detail::CopyRepository(from, to->mGitObj);
    git_repository_free(from);
  }
  // A branch lost as if by damage: gone without the layer's knowledge.
  void LoseBranch(const std::string& inBranch) {
    qelstorage::git::RepoPtr repo = OpenSecondHandle();
    ASSERT_EQ(git_reference_remove(repo->mGitObj, ("refs/heads/" + inBranch).c_str()), 0) << inBranch;
  }
  // The file of a branch, for cases that write reference files by hand (see
  // QS_SKIP_WITHOUT_REFERENCE_FILES).
  std::string RefFile(const std::string& inBranch) const { return mStore->ReferenceFiles() + "/refs/heads/" + inBranch; }
  // A test backend that mRepo asks before the store (libgit2 frees it with the handle).
  TestBackend* AddTestBackend() {
    git_odb* odb = nullptr;
    EXPECT_EQ(git_repository_odb(&odb, mRepo->mGitObj), 0);
    TestBackend* backend = TestBackend::Create();
    EXPECT_EQ(git_odb_add_backend(odb, &backend->parent, kInFrontOfEveryStore), 0);
    git_odb_free(odb);
    return backend;
  }
  git_oid Blob(const std::string& inBytes) { return qelstorage::git::WriteBlob(mRepo, inBytes.data(), inBytes.size()); }
  git_oid Reference(const FileMap& inFiles) { return WriteReferenceTree(mRepo->mGitObj, inFiles); }

  TempDir mTemp;
  std::string mRepoPath;  // the folder the store was given
  std::unique_ptr<GitStore> mStore;
  qelstorage::git::RepoPtr mRepo;
};

// Suites that hold for every store; instantiate with QS_INSTANTIATE_OVER_GIT_STORES.
class GitStoreTest : public GitTestBase, public ::testing::WithParamInterface<std::string> {
 protected:
  const GitStoreKind& Kind() const override { return FindGitStore(GetParam()); }
};

// Suites about libgit2's own files.
class LooseGitTest : public GitTestBase {
 protected:
  const GitStoreKind& Kind() const override { return FindGitStore("loose"); }
};

// A repository whose HEAD branch holds a first commit (mFirst, one file), the
// signatures to write more with, and git's view of branches and parents.
class CommitStoreTest : public GitStoreTest {
 protected:
  void SetUp() override {
    GitStoreTest::SetUp();
    if (HasFatalFailure()) return;
    git_oid tree = Reference({{"a.txt", "first"}});
    git_tree* treeObject = nullptr;
    ASSERT_EQ(git_tree_lookup(&treeObject, mRepo->mGitObj, &tree), 0);
    git_oid first;
    const int made = git_commit_create(&first, mRepo->mGitObj, "HEAD", &mAuthor.mGitSignature,
                                       &mCommitter.mGitSignature, nullptr, "first\n", treeObject, 0, nullptr);
    git_tree_free(treeObject);
    ASSERT_EQ(made, 0);
    mFirst = qelstorage::git::GetCommit(mRepo, qelstorage::git::OIDToImmutableString(&first));
    ASSERT_TRUE(mFirst);
    mHead = Trim(Git("symbolic-ref --short HEAD"));
  }
  void TearDown() override {
    mFirst.reset();
    GitStoreTest::TearDown();
  }

  static qelstorage::git::Signature MakeSignature(const std::string& inName, const std::string& inEmail) {
    return qelstorage::git::Signature(N(inName), N(inEmail));
  }
  static std::string Id(const qelstorage::git::CommitPtr& inCommit) {
    return inCommit ? Hex(*git_commit_id(inCommit->Get())) : "";
  }

  // The commit id a branch names, "" when git finds no such branch.
  std::string BranchTip(const std::string& inBranch) {
    CommandResult result = qeltest::Run("git --git-dir=" + ShellQuote(mStore->GitDir()) + " rev-parse -q --verify " +
                               ShellQuote("refs/heads/" + inBranch) + " 2>/dev/null");
    return result.exitCode == 0 ? Trim(result.output) : "";
  }
  // Every reference with its target, one a line.
  std::string References() { return Git("for-each-ref --format='%(refname) %(objectname)'") + "\n"; }
  // Parent ids of a commit, as git reads them.
  std::vector<std::string> Parents(const std::string& inCommit) {
    std::vector<std::string> parents;
    std::string line = Trim(Git("rev-list --parents -n 1 " + inCommit));
    std::size_t pos = line.find(' ');
    while (pos != std::string::npos) {
      std::size_t next = line.find(' ', pos + 1);
      parents.push_back(line.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1));
      pos = next;
    }
    return parents;
  }

  // A tree of this repository handle holding one file with inContent.
  qelstorage::git::TreePtr MakeTree(const std::string& inContent, const qelstorage::git::RepoPtr& inRepo = nullptr) {
    using namespace qelstorage::git;
    const RepoPtr& repo = inRepo ? inRepo : mRepo;
    TreeBuilderPtr builder = CreateTreeBuilder(repo, TreePtr());
    EXPECT_TRUE(TreeBuilderInsertBuffer(repo, builder, N("file.txt"), inContent.data(), inContent.size()));
    git_oid id = FinalizeTreeBuilder(builder);
    TreePtr tree = GetTree(repo, OIDToImmutableString(&id));
    EXPECT_TRUE(tree && tree->mGitObj);
    return tree;
  }
  qelstorage::git::CommitPtr Commit(const std::string& inContent, const std::string& inBranch,
                                    const std::string& inBackup = "") {
    return qelstorage::git::WriteCommit(mRepo, MakeTree(inContent), mAuthor, mCommitter, "commit\n", N(inBranch),
                                        N(inBackup));
  }

  std::string mHead;  // short name of HEAD's branch, which holds mFirst
  qelstorage::git::Signature mAuthor = MakeSignature("Ada Author", "ada@example.com");
  qelstorage::git::Signature mCommitter = MakeSignature("Cy Committer", "cy@example.com");
  qelstorage::git::CommitPtr mFirst;
};

inline std::vector<std::string> GitStoreNames() {
  std::vector<std::string> names;
  for (const GitStoreKind& kind : GitStores()) names.push_back(kind.name);
  return names;
}

}  // namespace qeltest

// For cases that write a store's reference files by hand.
#define QS_SKIP_WITHOUT_REFERENCE_FILES() \
  if (mStore->ReferenceFiles().empty()) GTEST_SKIP() << "this store keeps no reference files"

#define QS_INSTANTIATE_OVER_GIT_STORES(Suite)                                                  \
  INSTANTIATE_TEST_SUITE_P(Stores, Suite, ::testing::ValuesIn(::qeltest::GitStoreNames()), \
                           [](const ::testing::TestParamInfo<std::string>& inInfo) { return inInfo.param; })
