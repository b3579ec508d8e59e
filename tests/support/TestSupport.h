// Helpers shared by every test: temporary folders, running the command-line
// tools that check our results (git, sqlite3, unzip), and small file I/O.
#pragma once

#include <qelcore/Files.h>
#include <qelcore/Strings.h>

#include <gtest/gtest.h>

#include <string>

namespace qeltest {

// A fresh folder below the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return mPath; }
  std::string Sub(const std::string& inName) const { return mPath + "/" + inName; }
  qelcore::filesupport::Dir Dir() const;
  qelcore::filesupport::Dir SubDir(const std::string& inName) const;

 private:
  std::string mPath;
};

struct CommandResult {
  int exitCode = -1;
  std::string output;  // standard output and standard error together
};
// Runs inCommand with /bin/sh; the environment of the test process (HOME points
// at the test's temporary home). Every helper that runs a tool goes through
// here: a program the shell cannot find fails the test, naming it.
CommandResult Run(const std::string& inCommand);
// The output of a command that must succeed: a non-zero exit fails the test
// with the command and what it printed.
std::string OutputOf(const std::string& inCommand);
// Single-quotes a text for the shell.
std::string ShellQuote(const std::string& inText);

std::string ReadFile(const std::string& inPath);
void WriteFile(const std::string& inPath, const std::string& inBytes);

qelcore::UTF16String U16(const std::string& inUTF8);

// "address" or "thread" in a sanitizer build, else nullptr.
const char* SanitizerInBuild();

}  // namespace qeltest

// Skips the current test in a sanitizer build, saying why: for a test that
// measures memory or time, or forks and counts descriptors, which the
// sanitizer's own shadow memory, threads and descriptors would falsify.
#define QEL_SKIP_IN_SANITIZER_BUILD(inWhy)                                                   \
  do {                                                                                        \
    if (const char* sanitizer_ = ::qeltest::SanitizerInBuild())                               \
      GTEST_SKIP() << "not run under the " << sanitizer_ << " sanitizer: " << (inWhy);       \
  } while (0)
