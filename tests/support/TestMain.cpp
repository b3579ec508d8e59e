// main() of every test executable. libgit2 reads the user's git configuration
// (init.defaultBranch, safe.directory, ...), so before anything else HOME and
// XDG_CONFIG_HOME point at a fresh temporary folder and the system
// configuration is switched off.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <stdexcept>
#include <string>

int main(int argc, char** argv) {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/qeltest-home-XXXXXX";
  if (!mkdtemp(templ.data())) return 2;
  setenv("HOME", templ.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (templ + "/.config").c_str(), 1);
  setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  setenv("GIT_AUTHOR_NAME", "qelstorage test", 1);
  setenv("GIT_AUTHOR_EMAIL", "test@example.invalid", 1);
  setenv("GIT_COMMITTER_NAME", "qelstorage test", 1);
  setenv("GIT_COMMITTER_EMAIL", "test@example.invalid", 1);

  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();

  boost::system::error_code ec;
  boost::filesystem::remove_all(templ, ec);
  return rc;
}
