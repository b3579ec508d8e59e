#include "support/TestSupport.h"

#include <boost/filesystem.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>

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

CommandResult Run(const std::string& inCommand) {
  CommandResult result;
  std::string full = inCommand + " 2>&1";
  FILE* pipe = popen(full.c_str(), "r");
  if (!pipe) return result;
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), n);
  int status = pclose(pipe);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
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
