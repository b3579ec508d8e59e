// The rope file handle and the new-repository skeleton: which file a rope
// file names, the skeleton checked with git itself (the commit decompresses
// and hashes to its name, fsck passes), files that the skeleton must not
// replace, a rope file whose state cannot be examined, read-only use, and the
// recovery information handed out once.
#include "rope/RopeTestSupport.h"

#include "src/RopeFile/RopeFile.h"

#include <qelcore/TestSink.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>

namespace qeltest {
namespace {

using namespace qelstorage::git::RopeBackends;
using qelcore::filesupport::Access;

// The first two digits name the folder under objects/ and the rest name the file, as git lays out
// loose objects.
const std::string kCommitID = skeleton::kFirstCommitID;
// Byte-exact, because the commit's name is a hash over every byte. The lines come to 46 + 48 + 51
// + 1 + 26 = 172 bytes, the length that the object's header must carry. Changing a character here
// means a new kCommitID, and a new length if the count changes.
const std::string kCommitText =
    "tree 4b825dc642cb6eb9a060e54bf8d69288fbee4904\n"
    "author user <user@example.com> 1609488452 -0800\n"
    "committer user <user@example.com> 1609488452 -0800\n"
    "\n"
    ".FIRST COMMIT FOR VERSION.";

// GoogleTest builds a new fixture for each test, so no test sees another's folder or repositories.
class RopeFileTest : public ::testing::Test {
 protected:
  // A bare repository as git itself initialises one.
  std::string InitBare(const std::string& inName) {
    const std::string path = mDir.Sub(inName);
    const CommandResult init = qeltest::Run("git init -q --bare " + ShellQuote(path));
    // A fatal ASSERT cannot be used in a function that returns a value, so a failed init is
    // recorded here and the test goes on.
    EXPECT_EQ(init.exitCode, 0) << init.output;
    return path;
  }
  // inArgs goes to the shell unquoted, so a caller can pass several arguments or a pipe. The
  // --git-dir option then applies to the first command of the pipe alone.
  CommandResult Git(const std::string& inGitDir, const std::string& inArgs) {
    return qeltest::Run("git --git-dir=" + ShellQuote(inGitDir) + " " + inArgs);
  }
  TempDir mDir;
};

TEST_F(RopeFileTest, NamesTheDefaultOrTheGivenFile) {
  const RopeFile byDefault(mDir.Dir(), Access::kReadWrite);
  EXPECT_EQ(byDefault.GetFile().FullPath(), U16(mDir.Sub("projectdata.rope")));
  EXPECT_FALSE(byDefault.IsReadOnly());
  const RopeFile given(mDir.Dir(), FileAt(mDir.Sub("elsewhere/rope")), Access::kReadOnly);
  EXPECT_EQ(given.GetFile().FullPath(), U16(mDir.Sub("elsewhere/rope")));
  EXPECT_EQ(given.GetGitDir().FullPath(), U16(mDir.path()));
  EXPECT_TRUE(given.IsReadOnly());
  // Construction settles the path and the access mode but opens nothing; that takes one of the
  // Open calls or CreateAndOpen.
  EXPECT_FALSE(given.HasWriter());
  EXPECT_FALSE(given.HasReader());
}

TEST_F(RopeFileTest, TheSkeletonIsAValidRepositoryAtOneCommitOfTheEmptyTree) {
  const std::string gitDir = InitBare("repo.git");
  RopeFile rope(qelcore::filesupport::Dir(U16(gitDir)), Access::kReadWrite);
  rope.CreateAndOpen();
  EXPECT_TRUE(rope.HasWriter());
  EXPECT_TRUE(rope.HasReader());
  EXPECT_EQ(ReadFile(gitDir + "/projectdata.rope"), "") << "the first block is the caller's";
  // The reader was made on a file with no blocks yet, so a scan has nothing to visit.
  EXPECT_EQ(rope.GetReader()->GetEndOfData(), 0u);

  EXPECT_EQ(ReadFile(gitDir + "/HEAD"), "ref: refs/heads/main\n");
  EXPECT_EQ(ReadFile(gitDir + "/refs/heads/main"), kCommitID + "\n");
  // A symbolic ref to HEAD, which itself names main, so it reaches the commit in two steps and
  // follows HEAD if that moves.
  EXPECT_EQ(ReadFile(gitDir + "/refs/heads/v186_4.0"), "ref: HEAD\n");

  // The object file: one zlib stream of the loose object, named by its hash.
  const std::string objectPath = gitDir + "/objects/" + kCommitID.substr(0, 2) + "/" + kCommitID.substr(2);
  // A zlib header: 0x78 is deflate with a 32 KiB window, and 0x01 marks the fastest compression
  // level. The default level would give 0x78 0x9c.
  EXPECT_EQ(ReadFile(objectPath).substr(0, 2), std::string("\x78\x01", 2));
  // Python's zlib and hashlib check the file independently of both the library and git. The hash
  // covers the header as well as the text, and d[:11] is the ten characters of "commit 172" plus
  // the NUL that ends the header.
  const CommandResult hashed = qeltest::Run(
      "python3 -c 'import hashlib, sys, zlib; d = zlib.decompress(open(sys.argv[1], \"rb\").read()); "
      "sys.stdout.write(hashlib.sha1(d).hexdigest() + \" \" + repr(d[:11]))' " +
      ShellQuote(objectPath));
  ASSERT_EQ(hashed.exitCode, 0) << hashed.output;
  EXPECT_EQ(hashed.output, kCommitID + " b'commit 172\\x00'");

  const CommandResult text = Git(gitDir, "cat-file commit main");
  ASSERT_EQ(text.exitCode, 0) << text.output;
  EXPECT_EQ(text.output, kCommitText) << "no parent, the empty tree, no line feed after the message";
  // Without -w, hash-object computes the name and stores nothing, so the repository is unchanged
  // for the fsck below.
  const CommandResult rehashed = Git(gitDir, "cat-file commit main | git hash-object -t commit --stdin");
  EXPECT_EQ(rehashed.output, kCommitID + "\n");
  // The empty tree is there too, so git finds nothing missing.
  EXPECT_EQ(Git(gitDir, "cat-file -t 4b825dc642cb6eb9a060e54bf8d69288fbee4904").output, "tree\n");
  // With --strict, fsck also fails on faults it would otherwise report as warnings.
  const CommandResult fsck = Git(gitDir, "fsck --strict --no-progress");
  EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
  EXPECT_EQ(Git(gitDir, "rev-parse HEAD").output, kCommitID + "\n");
}

// Two repositories made the same way hold the same skeleton, and the same
// blocks written in another order make rope files of the same size.
TEST_F(RopeFileTest, RepositoriesMadeAlikeMatch) {
  const std::string a = InitBare("a.git");
  const std::string b = InitBare("b.git");
  RopeFile ropeA(qelcore::filesupport::Dir(U16(a)), FileAt(a + "/rope"), Access::kReadWrite);
  RopeFile ropeB(qelcore::filesupport::Dir(U16(b)), FileAt(b + "/rope"), Access::kReadWrite);
  ropeA.CreateAndOpen();
  ropeB.CreateAndOpen();
  // The cd keeps the paths relative, or a.git and b.git would make the listings differ, and sort
  // is needed because find promises no order. The listing compares names and sizes; the rope file
  // lies outside the three paths searched.
  const CommandResult filesA = qeltest::Run("cd " + ShellQuote(a) + " && find HEAD refs objects -type f | sort | xargs wc -c");
  const CommandResult filesB = qeltest::Run("cd " + ShellQuote(b) + " && find HEAD refs objects -type f | sort | xargs wc -c");
  EXPECT_EQ(filesA.output, filesB.output);

  git_oid id{};
  const std::string data = Pattern(0, 700);
  ropeA.WriteObjectBlock(id, 700, GIT_OBJECT_BLOB, 700, data.data());
  ropeA.WriteSymbolicReferenceBlock("HEAD", "refs/heads/main");
  ropeB.WriteSymbolicReferenceBlock("HEAD", "refs/heads/main");
  ropeB.WriteObjectBlock(id, 700, GIT_OBJECT_BLOB, 700, data.data());
  // Just the sizes are compared, since the two blocks lie in opposite order in the files.
  EXPECT_EQ(ReadFile(a + "/rope").size(), ReadFile(b + "/rope").size());
}

// What stands already is never truncated or replaced, HEAD excepted, which
// must name "main" whatever the initialisation wrote.
TEST_F(RopeFileTest, TheSkeletonLeavesExistingFilesAlone) {
  const std::string gitDir = InitBare("repo.git");
  const std::string objectDir = gitDir + "/objects/" + kCommitID.substr(0, 2);
  // A fresh repository has no such two-digit folder, so it is made by hand. The skeleton must also
  // cope with finding it there.
  ASSERT_EQ(::mkdir(objectDir.c_str(), 0777), 0);
  const std::string objectPath = objectDir + "/" + kCommitID.substr(2);
  // Deliberately not a zlib stream, so any rewrite by the skeleton would show.
  WriteFile(objectPath, "kept object");
  WriteFile(gitDir + "/refs/heads/main", "0123456789012345678901234567890123456789\n");
  WriteFile(gitDir + "/HEAD", "ref: refs/heads/master\n");

  RopeFile rope(qelcore::filesupport::Dir(U16(gitDir)), Access::kReadWrite);
  rope.CreateAndOpen();
  EXPECT_EQ(ReadFile(objectPath), "kept object");
  EXPECT_EQ(ReadFile(gitDir + "/refs/heads/main"), "0123456789012345678901234567890123456789\n");
  // Each file is decided on its own: this ref was missing, so it is written although main and the
  // object were kept.
  EXPECT_EQ(ReadFile(gitDir + "/refs/heads/v186_4.0"), "ref: HEAD\n");
  EXPECT_EQ(ReadFile(gitDir + "/HEAD"), "ref: refs/heads/main\n");
}

// A rope file whose state cannot be examined is an error, never "no file
// yet": nothing is created over it.
TEST_F(RopeFileTest, AnUnexaminableRopeFileIsAnError) {
  const std::string gitDir = InitBare("repo.git");
  WriteFile(mDir.Sub("plain"), "a file, not a folder");
  // The parent of this path is a regular file, so examining it fails with "not a directory" rather
  // than "no such file".
  RopeFile rope(qelcore::filesupport::Dir(U16(gitDir)), FileAt(mDir.Sub("plain/projectdata.rope")),
                Access::kReadWrite);
  EXPECT_THROW(rope.FileExists(), qelcore::config::qel_exception);
  // The exception must come before the first skeleton write, which the HEAD comparison below
  // checks.
  EXPECT_THROW(rope.CreateAndOpen(), qelcore::config::qel_exception);
  EXPECT_FALSE(rope.HasWriter());
  // The expected text comes from a second fresh init because the branch that git puts in HEAD
  // depends on its configuration.
  EXPECT_EQ(ReadFile(gitDir + "/HEAD"), qeltest::Run("git init -q --bare " + ShellQuote(mDir.Sub("fresh.git")) +
                                            " && cat " + ShellQuote(mDir.Sub("fresh.git/HEAD")))
                                            .output)
      << "no skeleton was written";

  RopeFile missing(qelcore::filesupport::Dir(U16(gitDir)), Access::kReadWrite);
  EXPECT_FALSE(missing.FileExists());
  WriteFile(gitDir + "/projectdata.rope", "");
  // The same object now answers differently, so the state is looked up at each call, and an empty
  // file counts as existing.
  EXPECT_TRUE(missing.FileExists());
}

// A project on read-only media opens for reading: nothing asks for write access.
TEST_F(RopeFileTest, AReadOnlyRopeFileOpensWithoutWriteAccess) {
  const std::string path = mDir.Sub("projectdata.rope");
  WriteFile(path, Pattern(0, 40));
  // Immutability refuses writing even to root, whom plain permission bits would not stop.
  ScopedImmutable immutable(path);
  if (!immutable.Ok()) GTEST_SKIP() << "the file system has no immutable files";
  RopeFile rope(mDir.Dir(), Access::kReadOnly);
  EXPECT_TRUE(rope.FileExists());
  rope.OpenForReading();
  EXPECT_EQ(rope.GetReader()->GetEndOfData(), 40u);
  // Bytes 3 to 12 of the 40. The expected pattern is taken from the same offset, so a read from
  // the wrong place would show.
  const qelcore::ConstRecycledMemoryPtr bytes = rope.ReadDataAtOffset(3, 10);
  EXPECT_EQ(std::string(static_cast<const char*>(bytes->data()), bytes->size()), Pattern(3, 10));
  // No writer was opened, and Flush must accept that.
  EXPECT_NO_THROW(rope.Flush());
}

TEST_F(RopeFileTest, MisuseIsReportedAndCarriedOut) {
  // The sink must stand before the first misuse, as it collects the failed assertions that the
  // test counts. The calls still do their work afterwards.
  qelcore::testing::CaptureSink sink;
  RopeFile readOnly(mDir.Dir(), FileAt(mDir.Sub("ro.rope")), Access::kReadOnly);
  readOnly.OpenForWriting();
  EXPECT_TRUE(readOnly.HasWriter());
  EXPECT_TRUE(FileAt(mDir.Sub("ro.rope")).Exists()) << "opening the writer creates the file";
  readOnly.OpenForReading();
  // Breaks two rules at once: the file is read-only, and a reader is already open where the writer
  // should come first. With the one from the first OpenForWriting, that makes three assertions.
  readOnly.OpenForWriting();
  const auto assertions = sink.Assertions();
  ASSERT_EQ(assertions.size(), 3u);
  EXPECT_EQ(assertions[0].text, "!IsReadOnly()");
  EXPECT_EQ(assertions[1].text, "!IsReadOnly()");
  EXPECT_EQ(assertions[2].text, "!mInputP0");

  sink.Clear();
  // The reader is opened first here, so no writer has created the file for it.
  WriteFile(mDir.Sub("rw.rope"), "");
  RopeFile readWrite(mDir.Dir(), FileAt(mDir.Sub("rw.rope")), Access::kReadWrite);
  readWrite.OpenForReading();
  // Write access is allowed this time, so the order of opening is the one rule broken.
  readWrite.OpenForWriting();
  ASSERT_EQ(sink.Assertions().size(), 1u);
  EXPECT_EQ(sink.Assertions()[0].text, "!mInputP0");
}

TEST_F(RopeFileTest, RecoveryInformationIsHandedOutOnce) {
  RopeFile rope(mDir.Dir(), Access::kReadWrite);
  // Sentinel values: a call that returns false must leave both outputs as they were.
  float percent = 7.0f;
  qelcore::UTF8String message = "untouched";
  EXPECT_FALSE(rope.GetRecoveryInfo(&percent, &message));
  EXPECT_EQ(percent, 7.0f);
  EXPECT_EQ(message, "untouched");
  rope.SetRecoveryInfo(42.5f, "/somewhere/projectdata-damaged-at-x.rope");
  EXPECT_TRUE(rope.GetRecoveryInfo(&percent, &message));
  // 42.5 is exact in a float, so plain equality holds.
  EXPECT_EQ(percent, 42.5f);
  EXPECT_EQ(message, "/somewhere/projectdata-damaged-at-x.rope");
  // The successful call above used the information up, so a caller that asks again does not report
  // the same repair twice.
  EXPECT_FALSE(rope.GetRecoveryInfo(&percent, &message));
}

}  // namespace
}  // namespace qeltest
