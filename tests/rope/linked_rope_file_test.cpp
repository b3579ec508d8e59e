// A rope file that is a symbolic link is refused, read-write and read-only,
// with an error that says so, before anything changes: the link stays a
// link, its target keeps its bytes (a damaged one is not repaired), no copy
// and no lock file appear. A lock file name that is a link is never followed.
// A link put at the path of an open rope file is refused by the change check.
#include "rope/RopeRepoSupport.h"

#include <qelstorage/Git.h>
#include <qelstorage/RopeBackends.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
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

// The path of an open rope file replaced by a link: the change check
// refuses it with the opening's error, and the opener keeps what it had
// (its indexes, its reader, its two numbers): it never serves the linked
// file's objects. So for a pipe or a folder in its place (a reader's
// opening would wait on a pipe for ever). With the file put back, the check
// goes on as before.
TEST_F(LinkedRopeFile, AChangeCheckRefusesALinkAndKeepsItsState) {
  // Two projects; this one's objects, the other's, and the other's file.
  const auto makeProject = [&](const std::string& inDir, const std::string& inPrefix) {
    std::vector<std::pair<std::string, std::string>> objects;
    rb::BinderP binder;
    RepoPtr repo;
    rb::OpenRepository(Dir(U16(inDir)), File(), binder, repo);
    git_oid id{};
    for (int i = 0; i < 4; ++i) {
      const std::string bytes = inPrefix + std::string(static_cast<std::size_t>(i) * 700, 'x');
      EXPECT_EQ(qelstorage::git::WriteBlob(repo, bytes.data(), bytes.size(), id), 0);
      objects.emplace_back(git_oid_tostr_s(&id), bytes);
    }
    git_reference* ref = nullptr;
    EXPECT_EQ(git_reference_create(&ref, repo->mGitObj, ("refs/heads/" + inPrefix).c_str(), &id, 1, nullptr), 0);
    git_reference_free(ref);
    return objects;
  };
  const auto blobBytes = [](const RepoPtr& inRepo, const std::string& inID) -> std::string {
    qelstorage::git::BlobPtr blob =
        qelstorage::git::GetBlob(inRepo, qelcore::utility::ImmutableString::Create(inID.c_str()));
    return blob ? std::string(static_cast<const char*>(blob->Buffer()), blob->Size()) : "<missing>";
  };
  const auto hasBranch = [](const RepoPtr& inRepo, const char* inName) {
    git_reference* ref = nullptr;
    const bool found = git_reference_lookup(&ref, inRepo->mGitObj, inName) == 0;
    git_reference_free(ref);
    return found;
  };

  struct Case {
    const char* name;
    Access access;
    // A link to "other" (the other project's file), "own" (this file,
    // moved), "damaged" or "missing"; or a "pipe" or "folder" in its place.
    const char* target;
    const char* error;
  };
  const Case cases[] = {
      {"read-only, a link to another project's file", Access::kReadOnly, "other", "is a symbolic link"},
      {"read-only, a link to its own file, moved", Access::kReadOnly, "own", "is a symbolic link"},
      {"read-only, a link to a damaged file", Access::kReadOnly, "damaged", "is a symbolic link"},
      {"read-only, a dangling link", Access::kReadOnly, "missing", "is a symbolic link"},
      {"read-only, a pipe", Access::kReadOnly, "pipe", "expected a file at"},
      {"read-only, a folder", Access::kReadOnly, "folder", "expected a file at"},
      {"read-write, a link to another project's file", Access::kReadWrite, "other", "is a symbolic link"},
      {"read-write, a pipe", Access::kReadWrite, "pipe", "expected a file at"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = mTemp.Sub("swap" + std::to_string(n++));
    const std::string gitDir = root + "/project.git", otherDir = root + "/other.git";
    const auto mine = makeProject(gitDir, "mine");
    const auto theirs = makeProject(otherDir, "theirs");
    const std::string path = gitDir + "/projectdata.rope", moved = root + "/moved.rope";
    const std::string damaged = root + "/damaged.rope";
    WriteFile(damaged, ReadFile(otherDir + "/projectdata.rope") + "Rope10");

    rb::BinderP binder;
    RepoPtr repo;
    if (c.access == Access::kReadWrite) {
      rb::OpenRepository(Dir(U16(gitDir)), File(), binder, repo);
    } else {
      repo = qelstorage::git::OpenRepository(Dir(U16(gitDir)));
      binder = rb::ConstructBinderAndSetBackends(repo, c.access);
    }
    const std::uint64_t known = binder->mKnownFileSize, next = binder->mNextBlockOffset;

    fs::rename(path, moved);
    const std::string target = std::string(c.target) == "other" ? otherDir + "/projectdata.rope"
                               : std::string(c.target) == "own" ? moved
                               : std::string(c.target) == "damaged" ? damaged
                                                                    : root + "/missing.rope";
    if (std::string(c.target) == "pipe") {
      ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    } else if (std::string(c.target) == "folder") {
      fs::create_directory(path);
    } else {
      fs::create_symlink(target, path);
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        rb::CheckForFileChangesOnDisk(binder);
        ADD_FAILURE() << "the change check went through";
      } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      }
      EXPECT_EQ(binder->mKnownFileSize, known);
      EXPECT_EQ(binder->mNextBlockOffset, next);
      for (const auto& [id, bytes] : mine) EXPECT_EQ(blobBytes(repo, id), bytes);
      for (const auto& [id, bytes] : theirs) EXPECT_EQ(blobBytes(repo, id), "<missing>");
      EXPECT_TRUE(hasBranch(repo, "refs/heads/mine"));
      EXPECT_FALSE(hasBranch(repo, "refs/heads/theirs"));
    }
    EXPECT_EQ(fs::symlink_status(path).type(), std::string(c.target) == "pipe"     ? fs::file_type::fifo
                                               : std::string(c.target) == "folder" ? fs::file_type::directory
                                                                                   : fs::file_type::symlink)
        << "what stands at the path stays as it is";

    // The file back in its place: nothing new to read.
    fs::remove(path);
    fs::rename(moved, path);
    EXPECT_FALSE(rb::CheckForFileChangesOnDisk(binder));
    for (const auto& [id, bytes] : mine) EXPECT_EQ(blobBytes(repo, id), bytes);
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
