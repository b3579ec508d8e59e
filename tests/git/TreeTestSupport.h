// Shared pieces of the tree tests: a fixture with libgit2 started and a fresh
// bare repository, a reference tree writer that uses nothing but plain
// libgit2 calls, and the git command line to check what we wrote.
#pragma once

#include <qelstorage/Git.h>

#include <qelcore/TestSink.h>

#include "support/TestSupport.h"
#include "git/MemoryOdb.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace treetest {

using namespace qeltest;

inline qelstorage::git::ODBName N(const std::string& inText) { return qelstorage::git::ODBName::Create(inText); }

inline std::string Hex(const git_oid& inOID) {
  char text[GIT_OID_HEXSZ + 1];
  git_oid_tostr(text, sizeof(text), &inOID);
  return text;
}

inline std::string Trim(std::string inText) {
  while (!inText.empty() && (inText.back() == '\n' || inText.back() == '\r')) inText.pop_back();
  return inText;
}

// Runs git on a bare repository; the output, trimmed. A failing command fails the test.
inline std::string Git(const std::string& inRepoPath, const std::string& inArgs) {
  CommandResult r = Run("git --git-dir=" + ShellQuote(inRepoPath) + " " + inArgs + " 2>&1");
  EXPECT_EQ(r.exitCode, 0) << "git " << inArgs << ":\n" << r.output;
  return Trim(r.output);
}

// git's full consistency check passes (unreachable objects are no fault here).
inline void ExpectFsckClean(const std::string& inRepoPath) {
  CommandResult r = Run("git --git-dir=" + ShellQuote(inRepoPath) + " fsck --strict --no-dangling 2>&1");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  for (const char* bad : {"error", "missing", "broken", "bad", "warning"})
    EXPECT_EQ(r.output.find(bad), std::string::npos) << r.output;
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

// libgit2 started for the whole suite.
class StartedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qelstorage::git::Startup(); }
  static void TearDownTestSuite() { qelstorage::git::Shutdown(); }
};

// A bare repository whose only object database is store (see MemoryOdb.h).
struct MemoryRepository {
  TempDir temp;
  MemoryOdb store;
  qelstorage::git::RepoPtr repo = MakeMemoryRepository(temp.Sub("repo.git"), store);
};

// A fresh bare repository with loose objects per test.
class TreeRepoTest : public StartedTest {
 protected:

  void SetUp() override {
    mRepoPath = mTemp.Sub("repo.git");
    git_repository* repo = nullptr;
    ASSERT_EQ(git_repository_init(&repo, mRepoPath.c_str(), 1), 0);
    mRepo = std::make_shared<qelstorage::git::Wrap<git_repository>>(repo);
  }
  void TearDown() override { mRepo.reset(); }

  git_oid Blob(const std::string& inBytes) { return qelstorage::git::WriteBlob(mRepo, inBytes.data(), inBytes.size()); }
  git_oid Reference(const FileMap& inFiles) { return WriteReferenceTree(mRepo->mGitObj, inFiles); }
  // The objects below the repository's objects folder.
  std::size_t LooseObjectCount() {
    CommandResult r = qeltest::Run("find " + ShellQuote(mRepoPath + "/objects") + " -type f | grep -cv -e /pack/ -e /info/");
    return static_cast<std::size_t>(std::stoul(Trim(r.output)));
  }

  TempDir mTemp;
  std::string mRepoPath;
  qelstorage::git::RepoPtr mRepo;
};

}  // namespace treetest
