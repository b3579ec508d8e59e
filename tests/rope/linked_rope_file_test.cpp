// A rope file that is a symbolic link is refused, read-write and read-only,
// with an error that says so, before anything changes: the link stays a
// link, its target keeps its bytes (a damaged one is not repaired), no copy
// and no lock file appear. A lock file name that is a link is never followed.
#include "rope/RopeRepoSupport.h"

#include <qelstorage/Git.h>
#include <qelstorage/RopeBackends.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include <unistd.h>

namespace qeltest {
namespace {

namespace fs = std::filesystem;
namespace rb = qelstorage::git::RopeBackends;
using qelcore::filesupport::Access;
using qelcore::filesupport::Dir;
using qelcore::filesupport::File;
using qelstorage::git::RepoPtr;

// Every entry under inFolder: a link's target text, a file's bytes.
std::map<std::string, std::string> Snapshot(const std::string& inFolder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(inFolder)) {
    if (entry.is_symlink())
      out[entry.path().string()] = "-> " + fs::read_symlink(entry.path()).string();
    else if (entry.is_regular_file())
      out[entry.path().string()] = ReadFile(entry.path().string());
  }
  return out;
}

class LinkedRopeFile : public RopeGitTest {};

TEST_F(LinkedRopeFile, ALinkIsRefusedBeforeAnythingChanges) {
  // A sound rope file, and one whose last block is unfinished.
  const std::string source = mTemp.Sub("source.git");
  {
    rb::BinderP binder;
    RepoPtr repo;
    rb::OpenRepository(Dir(U16(source)), File(), binder, repo);
    git_oid id;
    ASSERT_EQ(qelstorage::git::WriteBlob(repo, "payload", 7, id), 0);
  }
  const std::string sound = ReadFile(source + "/projectdata.rope");
  const std::string damaged = sound + sound.substr(0, sound.size() / 3);

  struct Case {
    const char* name;
    const char* target;  // under the "elsewhere" folder; null: a link to nothing
    const std::string* bytes;
  };
  const Case cases[] = {{"sound target", "project.rope", &sound},
                        {"damaged target", "project.rope", &damaged},
                        {"dangling link", nullptr, nullptr}};
  int n = 0;
  for (const Case& c : cases) {
    for (const Access access : {Access::kReadWrite, Access::kReadOnly}) {
      SCOPED_TRACE(std::string(c.name) + (access == Access::kReadWrite ? ", read-write" : ", read-only"));
      const std::string root = mTemp.Sub("case" + std::to_string(n++));
      const std::string gitDir = root + "/project.git";
      const std::string elsewhere = root + "/elsewhere";
      fs::create_directories(elsewhere);
      ASSERT_EQ(qeltest::Run("cp -r " + ShellQuote(source) + " " + ShellQuote(gitDir)).exitCode, 0);
      fs::remove(gitDir + "/projectdata.rope");
      const std::string target = elsewhere + "/" + (c.target ? c.target : "missing.rope");
      if (c.bytes) WriteFile(target, *c.bytes);
      fs::create_symlink(target, gitDir + "/projectdata.rope");
      const auto before = Snapshot(root);

      try {
        rb::BinderP binder;
        RepoPtr repo;
        if (access == Access::kReadWrite) {
          rb::OpenRepository(Dir(U16(gitDir)), File(), binder, repo);
        } else {
          repo = qelstorage::git::OpenRepository(Dir(U16(gitDir)));
          binder = rb::ConstructBinderAndSetBackends(repo, access);
        }
        ADD_FAILURE() << "a linked rope file was opened";
      } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("is a symbolic link"), std::string::npos) << e.what();
      }
      EXPECT_EQ(Snapshot(root), before);
    }
  }
}

TEST_F(LinkedRopeFile, ALockFileNameThatIsALinkIsNotFollowed) {
  const std::string gitDir = mTemp.Sub("project.git");
  {
    rb::BinderP binder;
    RepoPtr repo;
    rb::OpenRepository(Dir(U16(gitDir)), File(), binder, repo);
  }
  const std::string target = mTemp.Sub("not-ours");
  fs::create_symlink(target, gitDir + "/projectdata.rope.lock");
  rb::BinderP binder;
  RepoPtr repo;
  try {
    rb::OpenRepository(Dir(U16(gitDir)), File(), binder, repo);
    ADD_FAILURE() << "opened through a linked lock file";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("file writer fopen error " + std::to_string(ELOOP), 0), 0u) << e.what();
  }
  EXPECT_FALSE(fs::exists(target)) << "the link's target was created";
  EXPECT_TRUE(fs::is_symlink(gitDir + "/projectdata.rope.lock"));
}

}  // namespace
}  // namespace qeltest
