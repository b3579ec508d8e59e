#include "support/TestSupport.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <vector>

namespace qeltest {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/qeltest-XXXXXX";
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  mPath = templ;
}

TempDir::~TempDir() {
  boost::system::error_code ec;
  // Tests may leave read-only files behind; make them removable first.
  Run("chmod -R u+rwX " + ShellQuote(mPath) + " 2>/dev/null");
  boost::filesystem::remove_all(mPath, ec);
}

qelcore::filesupport::Dir TempDir::Dir() const { return qelcore::filesupport::Dir(U16(mPath)); }
qelcore::filesupport::Dir TempDir::SubDir(const std::string& inName) const {
  return qelcore::filesupport::Dir(U16(Sub(inName)));
}

namespace {

// The programs the shell reported it could not find. dash says
// "sh: 1: NAME: not found", bash "sh: line 1: NAME: command not found"; a
// program missing anywhere in a pipeline shows here even when the last one
// succeeds.
std::vector<std::string> MissingPrograms(const std::string& inOutput) {
  static const std::regex notFound(R"(^(?:/bin/)?sh: (?:line )?\d+: (.+?): (?:command )?not found$)");
  std::vector<std::string> names;
  std::istringstream lines(inOutput);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_match(line, match, notFound)) names.push_back(match[1]);
  }
  return names;
}

}  // namespace

CommandResult Run(const std::string& inCommand) {
  CommandResult result;
  std::string full = inCommand + " 2>&1";
  FILE* pipe = popen(full.c_str(), "r");
  if (!pipe) {
    ADD_FAILURE() << "cannot start /bin/sh for: " << inCommand;
    return result;
  }
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), n);
  int status = pclose(pipe);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;

  // A missing tool must fail the test by its name, not as odd output: its
  // caller would otherwise read the shell's complaint as the tool's answer.
  std::vector<std::string> missing = MissingPrograms(result.output);
  if (missing.empty() && result.exitCode == 127) {
    // The command sent its own standard error elsewhere; 127 is the shell's
    // "not found", and the first word is the tool in every helper here.
    missing.push_back(inCommand.substr(0, inCommand.find(' ')));
  }
  for (const std::string& name : missing)
    ADD_FAILURE() << "the tool '" << name << "' is not installed (scripts/setup installs every tool the tests run); "
                  << "command: " << inCommand;
  return result;
}

std::string OutputOf(const std::string& inCommand) {
  CommandResult result = Run(inCommand);
  EXPECT_EQ(result.exitCode, 0) << inCommand << "\n" << result.output;
  return result.output;
}

const char* SanitizerInBuild() {
  // GCC names the sanitizer in a macro; clang answers __has_feature.
#if defined(__SANITIZE_ADDRESS__)
  return "address";
#elif defined(__SANITIZE_THREAD__)
  return "thread";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return "address";
#elif __has_feature(thread_sanitizer)
  return "thread";
#else
  return nullptr;
#endif
#else
  return nullptr;
#endif
}

std::string ShellQuote(const std::string& inText) {
  std::string out = "'";
  for (char c : inText) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string ReadFile(const std::string& inPath) {
  std::ifstream in(inPath, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& inPath, const std::string& inBytes) {
  std::ofstream out(inPath, std::ios::binary | std::ios::trunc);
  out.write(inBytes.data(), static_cast<std::streamsize>(inBytes.size()));
  if (!out) throw std::runtime_error("cannot write " + inPath);
}

qelcore::UTF16String U16(const std::string& inUTF8) {
  // Test paths are plain; a direct widening keeps this helper independent of
  // the conversions under test for ASCII, and the core conversion covers the rest.
  return qelcore::string::UTF8to16(inUTF8);
}

}  // namespace qeltest
