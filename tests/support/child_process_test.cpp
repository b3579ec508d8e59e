// The judge of how a test's child process ended: a table of endings (clean,
// failed, crashed, killed by the test or not, a sanitizer report printed with
// a clean exit, a report cut short by the kill) and whether each fails the
// test that started the child, showing what the child printed.
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <unistd.h>

namespace qeltest {
namespace {

constexpr const char* kEnding = "QEL_CHILD_ENDING";
constexpr int kReportFd = 3;

// Runs in the child only: ends the way the parent asked.
TEST(ChildEnding, Run) {
  const char* ending = std::getenv(kEnding);
  if (!ending) GTEST_SKIP() << "run by ChildProcessTest in a child process";
  const std::string how(ending);
  std::fprintf(stderr, "child says: %s\n", ending);
  std::fflush(stderr);
  if (how == "status3") std::_Exit(3);
  if (how == "abort") std::abort();
  if (how == "report") std::fprintf(stderr, "==1==ERROR: AddressSanitizer: heap-use-after-free on address 0x1\n");
  if (how == "ubsan") std::fprintf(stderr, "a.cpp:1:2: runtime error: load of value 99\n");
  if (how == "failure") ADD_FAILURE() << "an assertion failed in the child";
  if (how == "wait" || how == "report-then-wait") {
    if (how == "report-then-wait") std::fprintf(stderr, "WARNING: ThreadSanitizer: data race (pid=1)\n");
    std::fflush(stderr);
    (void)!::write(kReportFd, "ready\n", 6);
    char c;
    (void)!::read(0, &c, 1);  // until killed, or until the parent closes our input
  }
}

struct Ending {
  const char* how;
  bool kill;         // the test kills the child once it is ready
  bool mayBeKilled;  // ExpectCleanEnd's argument
  bool clean;        // what ExpectCleanEnd must find
};

class ChildProcessTest : public ::testing::TestWithParam<Ending> {};

TEST_P(ChildProcessTest, EndingIsJudged) {
  const Ending& ending = GetParam();
  TempDir temp;
  ChildProcess::Options options;
  options.env = {std::string(kEnding) + "=" + ending.how, "TMPDIR=" + temp.path()};
  options.pipeInput = true;
  options.reportFd = kReportFd;
  ChildProcess child("ChildEnding.Run", options);
  ASSERT_TRUE(child.Started());
  std::string line;
  if (std::string(ending.how).find("wait") != std::string::npos) {
    ASSERT_TRUE(child.ReadLine(line));
    EXPECT_EQ(line, "ready");
    if (ending.kill)
      child.Kill(SIGKILL);
    else
      child.CloseInput();
  }
  if (ending.clean) {
    EXPECT_TRUE(child.ExpectCleanEnd(ending.mayBeKilled));
  } else {
    bool judged = true;
    EXPECT_NONFATAL_FAILURE(judged = child.ExpectCleanEnd(ending.mayBeKilled), "child says: ");
    EXPECT_FALSE(judged);
  }
  EXPECT_NE(child.Output().find(std::string("child says: ") + ending.how), std::string::npos) << child.Output();
}

INSTANTIATE_TEST_SUITE_P(Table, ChildProcessTest,
                         ::testing::Values(Ending{"wait", false, false, true},             // input closed, exit 0
                                           Ending{"wait", true, true, true},               // killed by the test
                                           Ending{"wait", true, false, false},             // killed, not allowed
                                           Ending{"status3", false, true, false},          // non-zero exit
                                           Ending{"abort", false, true, false},            // a signal not ours
                                           Ending{"failure", false, false, false},         // a failed assertion
                                           Ending{"report", false, false, false},          // report, exit 0
                                           Ending{"ubsan", false, false, false},           // report, exit 0
                                           Ending{"report-then-wait", true, true, false}),  // report, then our kill
                         [](const auto& inInfo) {
                           std::string name = std::string(inInfo.param.how) + (inInfo.param.kill ? "_killed" : "") +
                                              (inInfo.param.mayBeKilled ? "_mayBeKilled" : "");
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

// A child still running when its object goes is killed and reaped, never left behind.
TEST(ChildProcessLifetime, DestructionKillsARunningChild) {
  TempDir temp;
  ChildProcess::Options options;
  options.env = {std::string(kEnding) + "=wait", "TMPDIR=" + temp.path()};
  options.pipeInput = true;
  options.reportFd = kReportFd;
  pid_t pid = -1;
  {
    ChildProcess child("ChildEnding.Run", options);
    std::string line;
    ASSERT_TRUE(child.ReadLine(line));
    pid = child.Pid();
  }
  EXPECT_EQ(::kill(pid, 0), -1) << "the child is gone, reaped";
}

}  // namespace
}  // namespace qeltest
