// See ChildProcess.h for the invariants.
#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

// Re-runs the test executable with a gtest filter through posix_spawn and watches the process
// until it ends. The constructor wires up the descriptors: output goes to an in-memory file, while
// input and report lines use optional pipes. Wait reaps the child once and keeps its status, which
// ExpectCleanEnd weighs together with the signal Kill recorded and a scan of the output. A child
// that failed to start keeps mPid at -1, and the other methods check for that before signalling or
// waiting.
extern char** environ;

namespace qeltest {

namespace {

// The first line of each sanitizer's report; a report cut short by a kill
// still holds it.
constexpr std::array<const char*, 6> kReportStarts = {
    "ERROR: AddressSanitizer", "ERROR: LeakSanitizer",  "WARNING: ThreadSanitizer",
    "ERROR: ThreadSanitizer",  ": runtime error: ",     "ERROR: UndefinedBehaviorSanitizer"};

// An entry without '=' is its own name, because substr clamps the npos count; "TMPDIR=/x" gives
// "TMPDIR".
std::string NameOf(const std::string& inAssignment) { return inAssignment.substr(0, inAssignment.find('=')); }

std::string Describe(int inStatus) {
  if (WIFEXITED(inStatus)) return "exited with status " + std::to_string(WEXITSTATUS(inStatus));
  if (WIFSIGNALED(inStatus)) return std::string("ended by signal ") + strsignal(WTERMSIG(inStatus));
  return "ended with wait status " + std::to_string(inStatus);
}

}  // namespace

// Markers are tried in table order, so with several reports the result need not be the earliest in
// the output.
std::string SanitizerReportIn(const std::string& inOutput) {
  for (const char* start : kReportStarts) {
    const std::size_t at = inOutput.find(start);
    if (at == std::string::npos) continue;
    const std::size_t lineStart = inOutput.rfind('\n', at);
    const std::size_t from = lineStart == std::string::npos ? 0 : lineStart + 1;
    // When the output was cut before a line feed, find gives npos and the huge count is clamped,
    // so the rest of the output is returned.
    return inOutput.substr(from, inOutput.find('\n', at) - from);
  }
  return "";
}

ChildProcess::ChildProcess(const std::string& inFilter, const Options& inOptions) {
  // The parent's environment, with the options' entries replacing same-named ones.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    bool replaced = false;
    for (const std::string& extra : inOptions.env) replaced = replaced || NameOf(extra) == NameOf(*e);
    if (!replaced) env.emplace_back(*e);
  }
  env.insert(env.end(), inOptions.env.begin(), inOptions.env.end());
  std::vector<char*> envp;
  // These pointers reach into env's strings, so env must not change or go away before posix_spawn
  // has run.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  mOutput = ::memfd_create("child-output", MFD_CLOEXEC);
  if (mOutput < 0) {
    ADD_FAILURE() << "memfd_create: " << std::strerror(errno);
    return;
  }
  int input[2] = {-1, -1}, reports[2] = {-1, -1};
  if (inOptions.pipeInput && ::pipe2(input, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2: " << std::strerror(errno);
  if (inOptions.reportFd >= 0 && ::pipe2(reports, O_CLOEXEC) != 0)
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);

  std::string self = "/proc/self/exe", filter = "--gtest_filter=" + inFilter;
  char* argv[] = {self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipes and the file are close-on-exec; dup2 clears that flag on the copies, so the child
  // keeps just the numbers assigned here.
  if (input[0] >= 0)
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, mOutput, 1);
  // Both descriptors share one file offset, so standard error lands after standard output instead
  // of overwriting it.
  posix_spawn_file_actions_adddup2(&actions, mOutput, 2);
  if (reports[1] >= 0) posix_spawn_file_actions_adddup2(&actions, reports[1], inOptions.reportFd);
  const int spawned = posix_spawn(&mPid, self.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number rather than setting errno.
  if (spawned != 0) {
    ADD_FAILURE() << "posix_spawn: " << std::strerror(spawned);
    mPid = -1;
  }
  if (input[0] >= 0) ::close(input[0]);
  // While the parent held this write end, ReadLine would never see end-of-file.
  if (reports[1] >= 0) ::close(reports[1]);
  mInput = input[1];
  mReports = reports[0];
}

ChildProcess::~ChildProcess() {
  if (mPid > 0 && !mWaited) {
    ::kill(mPid, SIGKILL);
    Wait();
  }
  for (int fd : {mOutput, mReports, mInput})
    if (fd >= 0) ::close(fd);
}

// One read may bring several lines or part of one: after "a\nb", this returns "a" and keeps "b"
// until its line feed arrives. A tail without a line feed is not returned.
bool ChildProcess::ReadLine(std::string& outLine) {
  for (;;) {
    const std::size_t end = mPending.find('\n');
    if (end != std::string::npos) {
      outLine = mPending.substr(0, end);
      mPending.erase(0, end + 1);
      return true;
    }
    char buffer[4096];
    const ssize_t n = mReports < 0 ? 0 : ::read(mReports, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    mPending.append(buffer, static_cast<std::size_t>(n));
  }
}

void ChildProcess::CloseInput() {
  if (mInput >= 0) ::close(mInput);
  mInput = -1;
}

void ChildProcess::Kill(int inSignal) {
  if (mPid <= 0 || mWaited) return;
  mSentSignal = inSignal;
  ::kill(mPid, inSignal);
}

// Input is closed only after the child has ended, so a child waiting for end-of-file needs
// CloseInput first.
int ChildProcess::Wait() {
  if (mPid <= 0) return -1;
  if (!mWaited) {
    while (::waitpid(mPid, &mStatus, 0) < 0 && errno == EINTR) {
    }
    mWaited = true;
    // A child that ended leaves its pipes at end-of-file; a reader never blocks on them.
    CloseInput();
  }
  return mStatus;
}

std::string ChildProcess::Output() const {
  std::string output;
  if (mOutput < 0) return output;
  char buffer[65536];
  for (off_t at = 0;;) {
    // pread leaves the offset alone; the child writes through the same one, so moving it would
    // misplace its later output.
    const ssize_t n = ::pread(mOutput, buffer, sizeof buffer, at);
    if (n <= 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  return output;
}

bool ChildProcess::ExpectCleanEnd(bool inMayBeKilled) {
  if (mPid <= 0) {
    ADD_FAILURE() << "the child process never started";
    return false;
  }
  // Waiting comes first so that the output read next includes the child's last words.
  const int status = Wait();
  const std::string output = Output();
  const bool exitedCleanly = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // Ending by another signal still fails: after Kill(SIGKILL), a SIGSEGV end is not accepted.
  const bool killedByUs = inMayBeKilled && mSentSignal != 0 && WIFSIGNALED(status) && WTERMSIG(status) == mSentSignal;
  const std::string report = SanitizerReportIn(output);
  if ((exitedCleanly || killedByUs) && report.empty()) return true;
  ADD_FAILURE() << "child process " << mPid << " " << Describe(status)
                << (report.empty() ? "" : ", with a sanitizer report: " + report) << "\n--- its output ---\n"
                << output << "--- end of its output ---";
  return false;
}

}  // namespace qeltest
