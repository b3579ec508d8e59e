// Shared set-up of the git tests: libgit2 started for each test, a bare
// repository made by the git command line in a temporary folder and opened
// through the layer, and the git command line to check what the layer did.
#pragma once

#include <qelstorage/Git.h>

#include <qelcore/TestSink.h>

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qeltest {

inline std::string Hex(const git_oid& inID) { return qelstorage::git::OIDToImmutableString(&inID).c_str(); }

// Output of a command that must succeed, without its final line feed.
inline std::string MustRun(const std::string& inCommand) {
  CommandResult r = Run(inCommand);
  EXPECT_EQ(r.exitCode, 0) << inCommand << "\n" << r.output;
  if (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
  return r.output;
}

class GitRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qelstorage::git::Startup();
    mRepoPath = mTemp.Sub("repo.git");
    MustRun("git init -q --bare -b main " + ShellQuote(mRepoPath));
    mRepo = qelstorage::git::OpenRepository(mTemp.SubDir("repo.git"));
    ASSERT_TRUE(mRepo);
  }
  void TearDown() override {
    mRepo.reset();
    qelstorage::git::Shutdown();
  }
  // git with this repository as its git folder.
  std::string Git(const std::string& inArgs) { return MustRun("git --git-dir=" + ShellQuote(mRepoPath) + " " + inArgs); }
  // `git hash-object` of inBytes, through a file.
  std::string GitHashObject(const std::string& inBytes) {
    const std::string file = mTemp.Sub("hash-input");
    WriteFile(file, inBytes);
    return MustRun("git hash-object " + ShellQuote(file));
  }
  // The stored blob's bytes as git reads them.
  std::string GitCatBlob(const std::string& inID) {
    const std::string file = mTemp.Sub("cat-output");
    MustRun("git --git-dir=" + ShellQuote(mRepoPath) + " cat-file blob " + inID + " > " + ShellQuote(file));
    return ReadFile(file);
  }
  void ExpectFsckClean() { Git("fsck --strict --no-dangling"); }

  TempDir mTemp;
  std::string mRepoPath;
  qelstorage::git::RepoPtr mRepo;
};

// The messages and levels of the captured log records, in order.
inline std::vector<std::string> Messages(const qelcore::testing::CaptureSink& inSink) {
  std::vector<std::string> out;
  for (const auto& e : inSink.Logs()) out.push_back(std::to_string(e.level) + " " + e.message);
  return out;
}

}  // namespace qeltest
