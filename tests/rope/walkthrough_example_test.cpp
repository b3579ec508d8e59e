// The rope walk-through as the README runs it: it ends well, its reader saw
// the writer's new blob only after the change check, the second writer was
// refused, and git accepts the repository it exported with both commits.
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <string>

namespace qeltest {
namespace {

TEST(RopeWalkthroughExample, RunsAndExportsWhatGitReads) {
  // Built beside the tests: build/tests/<this> and build/examples/rope_walkthrough.
  const boost::filesystem::path example =
      boost::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "examples" / "rope_walkthrough";
  if (!boost::filesystem::exists(example)) GTEST_SKIP() << "examples not built";
  TempDir temp;
  const std::string folder = temp.Sub("project.git");
  const CommandResult r = qeltest::Run(ShellQuote(example.string()) + " " + ShellQuote(folder));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("seen before the check: no; check read blocks: yes; seen after: yes"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("a second writer is refused: file writer flock error"), std::string::npos) << r.output;
  const std::string exported = folder + "-export.git";
  const CommandResult fsck = qeltest::Run("git -C " + ShellQuote(exported) + " fsck --strict --no-dangling 2>&1");
  EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
  EXPECT_EQ(qeltest::Run("git -C " + ShellQuote(exported) + " log --format=%s main").output, "Second commit\nFirst commit\n");
  // The rope repository's own folder passes git's check on its skeleton.
  EXPECT_EQ(qeltest::Run("git -C " + ShellQuote(folder) + " fsck --strict 2>&1").exitCode, 0);
}

}  // namespace
}  // namespace qeltest
