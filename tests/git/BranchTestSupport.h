// Fixture of the branch and commit tests: a bare repository made with a
// first commit on HEAD's branch, helpers that read it back with git itself,
// and a `git fsck` of every repository a test leaves.
#pragma once

#include "support/TestSupport.h"

#include <qelstorage/Git.h>

#include <qelcore/TestSink.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qeltest::branches {

using namespace qelstorage::git;

inline ODBName Name(const std::string& inText) { return ODBName::Create(inText); }

inline Signature MakeSignature(const std::string& inName, const std::string& inEmail) {
  return Signature(Name(inName), Name(inEmail));
}

inline std::string Id(const CommitPtr& inCommit) {
  return inCommit ? OIDToImmutableString(git_commit_id(inCommit->Get())).c_str() : "";
}

inline std::string Trim(std::string inText) {
  while (!inText.empty() && (inText.back() == '\n' || inText.back() == ' ')) inText.pop_back();
  return inText;
}

// The libgit2 results of the "Git operation error" records, in order.
inline std::vector<std::int64_t> GitErrorResults(const qelcore::testing::CaptureSink& inSink) {
  std::vector<std::int64_t> results;
  for (const auto& e : inSink.LogsWithMessage("Git operation error")) results.push_back(e.Int("result").value_or(0));
  return results;
}

// git's full consistency check passes on the repository at inPath.
inline void ExpectFsckClean(const std::string& inPath) {
  CommandResult fsck = qeltest::Run("git -C " + ShellQuote(inPath) + " fsck --strict --no-progress");
  EXPECT_EQ(fsck.exitCode, 0) << inPath << "\n" << fsck.output;
  EXPECT_EQ(fsck.output.find("error"), std::string::npos) << fsck.output;
  EXPECT_EQ(fsck.output.find("warning"), std::string::npos) << fsck.output;
}

class BranchFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Startup();
    mPath = mTemp.Sub("repo.git");
    ODBPayloadVector payloads;
    payloads.emplace_back(Name("a.txt"), qelcore::allocator::RecycledMemory::CreateCopy("first", 5));
    ASSERT_TRUE(InitRepository(qelcore::filesupport::Dir(U16(mPath)), payloads, mAuthor, mCommitter, "first\n",
                               mRepo, mFirst));
    mHead = Trim(Git("symbolic-ref --short HEAD"));
  }

  void TearDown() override {
    mFirst.reset();
    mRepo.reset();
    ExpectFsckClean(mPath);
    Shutdown();
  }

  // git's standard output; the test fails when git does.
  std::string Git(const std::string& inArgs) const {
    CommandResult result = qeltest::Run("git -C " + ShellQuote(mPath) + " " + inArgs);
    EXPECT_EQ(result.exitCode, 0) << inArgs << "\n" << result.output;
    return result.output;
  }

  // The commit id a branch names, "" when git finds no such branch.
  std::string BranchTip(const std::string& inBranch) const {
    CommandResult result = qeltest::Run("git -C " + ShellQuote(mPath) + " rev-parse -q --verify " +
                               ShellQuote("refs/heads/" + inBranch) + " 2>/dev/null");
    return result.exitCode == 0 ? Trim(result.output) : "";
  }

  // Every reference with its target, one a line.
  std::string References() const { return Git("for-each-ref --format='%(refname) %(objectname)'"); }

  // Parent ids of a commit, as git reads them.
  std::vector<std::string> Parents(const std::string& inCommit) const {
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

  std::string ObjectCount() const { return Git("count-objects -v"); }
  std::string RefFile(const std::string& inBranch) const { return mPath + "/refs/heads/" + inBranch; }

  // A tree of this repository handle holding one file with inContent.
  TreePtr MakeTree(const std::string& inContent, const RepoPtr& inRepo = nullptr) {
    const RepoPtr& repo = inRepo ? inRepo : mRepo;
    TreeBuilderPtr builder = CreateTreeBuilder(repo, TreePtr());
    EXPECT_TRUE(TreeBuilderInsertBuffer(repo, builder, Name("file.txt"), inContent.data(), inContent.size()));
    git_oid id = FinalizeTreeBuilder(builder);
    TreePtr tree = GetTree(repo, OIDToImmutableString(&id));
    EXPECT_TRUE(tree && tree->mGitObj);
    return tree;
  }

  CommitPtr Commit(const std::string& inContent, const std::string& inBranch, const std::string& inBackup = "") {
    return WriteCommit(mRepo, MakeTree(inContent), mAuthor, mCommitter, "commit\n", Name(inBranch), Name(inBackup));
  }

  RepoPtr OpenSecondHandle() {
    RepoPtr second = OpenRepository(qelcore::filesupport::Dir(U16(mPath)));
    EXPECT_TRUE(second && second->mGitObj);
    return second;
  }

  TempDir mTemp;
  std::string mPath;
  std::string mHead;  // short name of HEAD's branch, which holds mFirst
  Signature mAuthor = MakeSignature("Ada Author", "ada@example.com");
  Signature mCommitter = MakeSignature("Cy Committer", "cy@example.com");
  RepoPtr mRepo;
  CommitPtr mFirst;
};

}  // namespace qeltest::branches
