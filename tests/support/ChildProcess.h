// A child process that runs one test of this same executable (a child mode
// selected by its gtest filter and environment), for tests that need a second
// process: a second opener, a writer to kill, a migration beside another.
//
// Invariants:
//  - The child's standard output and standard error go to one anonymous
//    in-memory file, kept until the object goes, so whatever it printed (a
//    failed assertion, a sanitizer report) can be shown when it misbehaved.
//  - ExpectCleanEnd is the one judge of how a child ended: exit status 0, or
//    the signal this test sent it when the test allows that, and in every
//    case no sanitizer report in what it printed (a report cut short by our
//    kill still fails). Every test that starts a child calls it, so a finding
//    inside a child fails the test that started it.
//  - The destructor kills and reaps a child still running: a failed
//    assertion in the parent never leaves a process behind.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace qeltest {

class ChildProcess {
 public:
  struct Options {
    // Added to (or replacing in) the parent's environment, "NAME=value".
    std::vector<std::string> env;
    // A pipe to the child's standard input; closing it (CloseInput) is an
    // end-of-file the child can wait for.
    bool pipeInput = false;
    // When not -1, the child gets the write end of a pipe as this descriptor,
    // and ReadLine reads its lines.
    int reportFd = -1;
  };

  // Starts /proc/self/exe --gtest_filter=inFilter.
  ChildProcess(const std::string& inFilter, const Options& inOptions);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return mPid > 0; }
  pid_t Pid() const { return mPid; }

  // The next line the child wrote on its report descriptor, without its line
  // feed, or false at the end of its reports.
  bool ReadLine(std::string& outLine);
  void CloseInput();

  // Sends inSignal and remembers it, so that ExpectCleanEnd accepts the child
  // ending by it.
  void Kill(int inSignal);
  // Waits for the child (once; later calls return the same status).
  int Wait();

  // What the child printed so far.
  std::string Output() const;
  // Waits, then fails the current test (non-fatally), showing the child's
  // output, unless the child exited with status 0 or, with inMayBeKilled,
  // ended by the signal Kill sent; and fails it when the output holds a
  // sanitizer report. Returns whether the child ended cleanly.
  bool ExpectCleanEnd(bool inMayBeKilled = false);

 private:
  pid_t mPid = -1;
  int mOutput = -1;   // the in-memory file holding the child's output
  int mReports = -1;  // read end of the report pipe
  int mInput = -1;    // write end of the input pipe
  int mSentSignal = 0;
  bool mWaited = false;
  int mStatus = 0;
  std::string mPending;  // report bytes read past the last line
};

// A sanitizer's report in a child's output ("" when there is none): the line
// that starts it.
std::string SanitizerReportIn(const std::string& inOutput);

}  // namespace qeltest
