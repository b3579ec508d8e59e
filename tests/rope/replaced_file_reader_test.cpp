// A read-only reader whose rope file is replaced under it: a writer's repair
// renames a new file over the name, or someone copies another rope file over
// it in place. After the change check the reader reads only the file it
// indexed: every object it reports present reads back byte for byte, also
// with libgit2's strict hash verification off (so a wrong byte would reach
// the host), also to a thread reading while the check swaps files, and the
// references are the new file's. Its own executable:
// hash verification is process-wide.
#include "rope/RopeRepoSupport.h"

#include <qelstorage/Git.h>
#include <qelstorage/RopeBackends.h>

#include <git2.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <unistd.h>

namespace qeltest {
namespace {

namespace rb = qelstorage::git::RopeBackends;
using qelcore::filesupport::Access;
using qelcore::filesupport::Dir;
using qelcore::filesupport::File;
using qelstorage::git::RepoPtr;

// Raw and compressed, compressible and not.
std::string Payload(unsigned inSeed, int inIndex) {
  std::mt19937 random(inSeed * 7919u + static_cast<unsigned>(inIndex));
  static const std::size_t kSizes[] = {0, 1, 100, 512, 513, 4000, 70000, 262144};
  const std::size_t size = kSizes[static_cast<std::size_t>(inIndex) % (sizeof kSizes / sizeof kSizes[0])];
  std::string bytes(size, '\0');
  const bool noise = random() % 2;
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = noise ? static_cast<char>(random()) : static_cast<char>('a' + (i / 64 + inSeed + inIndex) % 26);
  return bytes;
}

using Objects = std::map<std::string, std::string>;  // id -> bytes

// Writes inCount payloads of inSeed and points inBranch at the last one.
void WriteSome(const RepoPtr& inRepo, unsigned inSeed, int inCount, const char* inBranch, Objects& ioObjects) {
  git_oid id{};
  for (int i = 0; i < inCount; ++i) {
    const std::string bytes = Payload(inSeed, i);
    ASSERT_EQ(qelstorage::git::WriteBlob(inRepo, bytes.data(), bytes.size(), id), 0);
    ioObjects[git_oid_tostr_s(&id)] = bytes;
  }
  git_reference* ref = nullptr;
  ASSERT_EQ(git_reference_create(&ref, inRepo->mGitObj, inBranch, &id, 1, nullptr), 0);
  git_reference_free(ref);
}

std::string Target(const RepoPtr& inRepo, const char* inBranch) {
  git_reference* ref = nullptr;
  if (git_reference_lookup(&ref, inRepo->mGitObj, inBranch) != 0) return "";
  const std::string id = git_oid_tostr_s(git_reference_target(ref));
  git_reference_free(ref);
  return id;
}

// Every object of inKnown the reader reports present reads back as written;
// returns how many were present.
int ExpectPresentObjectsReadBack(const RepoPtr& inRepo, const Objects& inKnown) {
  git_odb* odb = nullptr;
  EXPECT_EQ(git_repository_odb(&odb, inRepo->mGitObj), 0);
  int present = 0;
  for (const auto& [text, bytes] : inKnown) {
    git_oid id;
    git_oid_fromstr(&id, text.c_str());
    if (!git_odb_exists(odb, &id)) continue;
    ++present;
    git_odb_object* object = nullptr;
    git_error_clear();
    const int read = git_odb_read(&object, odb, &id);
    EXPECT_EQ(read, 0) << text << " is reported present and cannot be read: "
                       << (git_error_last() ? git_error_last()->message : "");
    if (read == 0) {
      EXPECT_EQ(Bytes(git_odb_object_data(object), git_odb_object_size(object)), bytes) << text;
    }
    git_odb_object_free(object);
  }
  git_odb_free(odb);
  return present;
}

class ReplacedFileReader : public RopeGitTest {
 protected:
  void TearDown() override {
    git_libgit2_opts(GIT_OPT_ENABLE_STRICT_HASH_VERIFICATION, 1);
    RopeGitTest::TearDown();
  }
};

// A writer restarted after a crash repairs the file (a new file under the
// name) and writes on while a reader has the old one open.
TEST_F(ReplacedFileReader, AReaderFollowsAWritersRepair) {
  for (const bool strict : {true, false}) {
    SCOPED_TRACE(strict ? "strict hash verification" : "no hash verification");
    ASSERT_EQ(git_libgit2_opts(GIT_OPT_ENABLE_STRICT_HASH_VERIFICATION, strict ? 1 : 0), 0);
    const std::string gitDir = mTemp.Sub(strict ? "strict.git" : "lax.git");
    const std::string path = gitDir + "/projectdata.rope";
    Objects before, after;
    {
      rb::BinderP binder;
      RepoPtr repo;
      rb::OpenRepository(Dir(U16(gitDir)), File(), binder, repo);
      WriteSome(repo, 1, 16, "refs/heads/one", before);
      // The last block cut in half: a writer killed inside it.
      const std::uint64_t sound = ReadFile(path).size();
      Objects cut;
      WriteSome(repo, 9, 8, "refs/heads/cut", cut);
      binder.reset();
      repo.reset();
      ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(sound + (ReadFile(path).size() - sound) / 2)), 0);
      before.insert(cut.begin(), cut.end());  // some are whole in the file: the reader may see those
    }

    RepoPtr reader = qelstorage::git::OpenRepository(Dir(U16(gitDir)));
    rb::BinderP readerBinder = rb::ConstructBinderAndSetBackends(reader, Access::kReadOnly);
    EXPECT_GE(ExpectPresentObjectsReadBack(reader, before), 16);

    rb::BinderP writerBinder;
    RepoPtr writer;
    rb::OpenRepository(Dir(U16(gitDir)), File(), writerBinder, writer);
    float percent = 0;
    qelcore::UTF8String copy;
    ASSERT_TRUE(rb::CheckForRecoveryInfo(writerBinder, &percent, &copy)) << "the writer's open repairs";
    WriteSome(writer, 2, 24, "refs/heads/one", after);
    WriteSome(writer, 3, 2, "refs/heads/two", after);

    {
      // Another thread reads through the reader's object backend while the
      // check swaps files: whatever it finds has the bytes it was written with.
      std::atomic<bool> stop{false};
      std::atomic<int> reads{0}, wrong{0};
      git_odb_backend* backend = &readerBinder->mOdbBackendP->mParent;
      std::thread other([&] {
        while (!stop.load() || reads.load() == 0) {
          for (const auto& [text, bytes] : before) {
            git_oid id;
            git_oid_fromstr(&id, text.c_str());
            void* data = nullptr;
            std::size_t size = 0;
            git_object_t type = GIT_OBJECT_INVALID;
            if (backend->read(&data, &size, &type, backend, &id) != 0) continue;
            if (Bytes(data, size) != bytes) ++wrong;
            ++reads;
            git_odb_backend_data_free(backend, data);
          }
        }
      });
      EXPECT_TRUE(rb::CheckForFileChangesOnDisk(readerBinder));
      stop = true;
      other.join();
      EXPECT_EQ(wrong.load(), 0) << "of " << reads.load() << " reads";
    }
    Objects all = before;
    all.insert(after.begin(), after.end());
    ExpectPresentObjectsReadBack(reader, all);
    EXPECT_EQ(ExpectPresentObjectsReadBack(reader, after), static_cast<int>(after.size()))
        << "everything the writer wrote is there";
    EXPECT_EQ(Target(reader, "refs/heads/one"), Target(writer, "refs/heads/one"));
    EXPECT_EQ(Target(reader, "refs/heads/two"), Target(writer, "refs/heads/two"));
    EXPECT_EQ(readerBinder->mNextBlockOffset, ReadFile(path).size());

    // Later appends to the new file arrive as appends.
    Objects later;
    WriteSome(writer, 4, 8, "refs/heads/three", later);
    EXPECT_TRUE(rb::CheckForFileChangesOnDisk(readerBinder));
    EXPECT_EQ(ExpectPresentObjectsReadBack(reader, later), static_cast<int>(later.size()));
    EXPECT_EQ(Target(reader, "refs/heads/three"), Target(writer, "refs/heads/three"));
    EXPECT_FALSE(rb::CheckForFileChangesOnDisk(readerBinder));
  }
}

// Another rope file copied over the reader's file in place (same inode,
// shorter than what the reader indexed), or renamed over it (another inode,
// longer): the reader reads the new file from its start.
TEST_F(ReplacedFileReader, AReaderFollowsAFileCopiedOrMovedOverIt) {
  ASSERT_EQ(git_libgit2_opts(GIT_OPT_ENABLE_STRICT_HASH_VERIFICATION, 0), 0);
  struct Case {
    const char* name;
    int otherCount;   // objects in the other file
    bool inPlace;     // cp over the file, else rename over it
  };
  for (const Case& c : {Case{"copied in place, shorter", 3, true}, Case{"renamed over, longer", 40, false}}) {
    SCOPED_TRACE(c.name);
    const std::string gitDir = mTemp.Sub(std::string(c.inPlace ? "copied" : "renamed") + ".git");
    const std::string otherDir = mTemp.Sub(std::string(c.inPlace ? "copied" : "renamed") + "-other.git");
    Objects mine, other;
    std::string otherTarget;
    for (const auto& [dir, seed, count, objects] :
         {std::make_tuple(gitDir, 5u, 20, &mine), std::make_tuple(otherDir, 6u, c.otherCount, &other)}) {
      rb::BinderP binder;
      RepoPtr repo;
      rb::OpenRepository(Dir(U16(dir)), File(), binder, repo);
      WriteSome(repo, seed, count, "refs/heads/one", *objects);
      if (objects == &other) otherTarget = Target(repo, "refs/heads/one");
    }
    RepoPtr reader = qelstorage::git::OpenRepository(Dir(U16(gitDir)));
    rb::BinderP binder = rb::ConstructBinderAndSetBackends(reader, Access::kReadOnly);
    EXPECT_EQ(ExpectPresentObjectsReadBack(reader, mine), static_cast<int>(mine.size()));
    // An object written through the read-only reader lives in this process
    // only; it stays across the replacement.
    Objects own;
    const std::string ownBytes = "written through the reader, " + std::string(c.name);
    git_oid ownID;
    ASSERT_EQ(qelstorage::git::WriteBlob(reader, ownBytes.data(), ownBytes.size(), ownID), 0);
    own[git_oid_tostr_s(&ownID)] = ownBytes;

    const std::string path = gitDir + "/projectdata.rope";
    if (c.inPlace) {
      ASSERT_EQ(qeltest::Run("cp " + ShellQuote(otherDir + "/projectdata.rope") + " " + ShellQuote(path)).exitCode, 0);
    } else {
      ASSERT_EQ(qeltest::Run("cp " + ShellQuote(otherDir + "/projectdata.rope") + " " + ShellQuote(path + ".new") +
                    " && mv " + ShellQuote(path + ".new") + " " + ShellQuote(path))
                    .exitCode,
                0);
    }
    EXPECT_TRUE(rb::CheckForFileChangesOnDisk(binder));
    Objects all = mine;
    all.insert(other.begin(), other.end());
    ExpectPresentObjectsReadBack(reader, all);
    EXPECT_EQ(ExpectPresentObjectsReadBack(reader, other), static_cast<int>(other.size()));
    EXPECT_EQ(ExpectPresentObjectsReadBack(reader, own), 1);
    EXPECT_EQ(binder->mOdbBackendP->mIndex.Count(), other.size() + 1) << "the old file's objects are gone";
    EXPECT_EQ(Target(reader, "refs/heads/one"), otherTarget);
  }
}

}  // namespace
}  // namespace qeltest
