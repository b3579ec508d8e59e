// The rope file handle: opening its writer and reader, creating a new rope
// file with the loose skeleton of a new repository, and handing out the
// result of the last repair.
//
// Invariants (see also the header):
//  - The skeleton makes a git directory read without the rope backends show
//    branch "main" at one parentless commit of the empty tree, and pass git's
//    own consistency check (so the empty tree object is written as well). Its files are
//    created exclusively, so an existing object, branch or file of the
//    repository is never truncated or replaced; the one exception is HEAD,
//    which a new repository holds with the initialisation's default and which
//    is replaced atomically (written beside and renamed over, never deleted
//    first, so HEAD is never missing).
//  - Files are written in dependency order (tree, commit, "main", HEAD,
//    then "v186_4.0", which names HEAD), so a stop part-way leaves nothing
//    that points at what is not there.
//  - Every skeleton write is checked: a file that could not be made raises,
//    and the files already written stay.
#include "src/RopeFile/RopeFile.h"

#include "common/Diagnostics.h"
#include "src/RopeFile/RopeFileRecovery.h"
#include "src/RopeFile/RopeFileWriter.h"

#include <qelcore/Diagnostics.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace qelstorage::git::RopeBackends {

namespace skeleton {

// The commit text (lines joined by single line feeds, no line feed after the
// message) is
//   tree 4b825dc642cb6eb9a060e54bf8d69288fbee4904
//   author user <user@example.com> 1609488452 -0800
//   committer user <user@example.com> 1609488452 -0800
//
//   .FIRST COMMIT FOR VERSION.
// The id is the SHA-1 of "commit 172\0" followed by that text; the object file
// is that whole byte string as one zlib stream (header 78 01). Both were made
// ahead of time; the tests recompute them with git.
const char kFirstCommitID[41] = "330c1fbb360d219bbcfc02e2909d097108293587";

const std::uint8_t kFirstCommitObject[] = {
    0x78, 0x01, 0x8d, 0x8d, 0x41, 0x0a, 0xc2, 0x30, 0x10, 0x45, 0x5d, 0xf7, 0x14, 0x73, 0x01, 0xc3,
    0x34, 0x4c, 0xe2, 0x04, 0xa4, 0x08, 0x62, 0xa1, 0x8b, 0x5a, 0x68, 0x8b, 0xfb, 0x26, 0x9d, 0xa2,
    0x60, 0xa8, 0xd4, 0x14, 0x3c, 0xbe, 0xf5, 0x06, 0x6e, 0xfe, 0xe2, 0xf1, 0x1e, 0x3f, 0xcc, 0x31,
    0x3e, 0x12, 0xe4, 0x07, 0xbd, 0x4b, 0x8b, 0x08, 0x90, 0x67, 0x6d, 0xc6, 0x60, 0x49, 0x07, 0x6f,
    0xc5, 0xbb, 0x01, 0x2d, 0x8a, 0x21, 0x3f, 0xf1, 0x68, 0x9d, 0x66, 0x9e, 0xbc, 0x08, 0x39, 0xa4,
    0x6c, 0x58, 0xd3, 0x7d, 0x5e, 0x60, 0x7d, 0xcb, 0x02, 0xc7, 0xdf, 0x9e, 0xe4, 0x33, 0xc4, 0xd7,
    0x53, 0x54, 0x98, 0x63, 0x01, 0xb9, 0x45, 0x47, 0xcc, 0x64, 0x34, 0xec, 0x91, 0x11, 0xb3, 0x8d,
    0x6e, 0x47, 0x69, 0xb3, 0xff, 0x4e, 0x32, 0x55, 0x56, 0x6d, 0xd7, 0xc3, 0xb9, 0xa9, 0xeb, 0xaa,
    0x87, 0xb2, 0x69, 0xe1, 0x76, 0x69, 0xbb, 0xaa, 0xb9, 0xaa, 0x2f, 0x01, 0x8d, 0x36, 0x17,
};
const std::size_t kFirstCommitObjectSize = sizeof(kFirstCommitObject);

// The empty tree the commit names: "tree 0\0" as one zlib stream. Git knows
// this id without the object, but its consistency check does not: without
// the file the skeleton reads as a repository with a missing tree.
const char kEmptyTreeID[41] = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
const std::uint8_t kEmptyTreeObject[] = {0x78, 0x01, 0x2b, 0x29, 0x4a, 0x4d, 0x55, 0x30,
                                         0x60, 0x00, 0x00, 0x0a, 0x2c, 0x02, 0x01};
const std::size_t kEmptyTreeObjectSize = sizeof(kEmptyTreeObject);

}  // namespace skeleton

namespace {

using qelcore::filesupport::Dir;
using qelcore::filesupport::File;

std::string PathText(const qelcore::UTF16String& inPath) { return qelcore::string::UTF16toStdString(inPath); }

[[noreturn]] void ThrowSkeletonError(const qelcore::UTF16String& inPath, int inError) {
  char buffer[256] = {};
  const char* text = strerror_r(inError, buffer, sizeof buffer);
  throw std::runtime_error("rope skeleton: cannot write '" + PathText(inPath) + "': error " +
                           std::to_string(inError) + " (" + text + ")");
}

// A skeleton file, made only where nothing stands. An existing one is left as
// it is: with the same bytes it is already what the skeleton wants; with
// others it belongs to the repository, and the skeleton does not overwrite it.
void CreateSkeletonFile(const File& inFile, const void* inBytes, std::size_t inCount) {
  const int error = inFile.CreateExclusive(inBytes, inCount);
  if (error == 0) return;
  if (error != EEXIST) ThrowSkeletonError(inFile.FullPath(), error);
  QS_RECORD(5, "Rope skeleton file exists and is left as it is", {"path", PathText(inFile.FullPath())});
}

void ReplaceHead(const File& inHead, const char* inText) {
  qelcore::filesupport::OPlatformByteStream stream(inHead, qelcore::filesupport::OPlatformByteStream::kReplace);
  const bool written = stream.WriteBlock(inText, std::strlen(inText));
  if (!stream.Close() || !written) ThrowSkeletonError(inHead.FullPath(), errno ? errno : EIO);
}

// A loose object file "objects/xx/yyyy..." named by its id.
void CreateLooseObject(const Dir& inGitDir, const std::string& inID, const std::uint8_t* inBytes,
                       std::size_t inCount) {
  const Dir objectDir(inGitDir, qelcore::string::StdToUTF16String("objects/" + inID.substr(0, 2)));
  if (!objectDir.Create()) ThrowSkeletonError(objectDir.FullPath(), errno ? errno : EIO);
  CreateSkeletonFile(File(objectDir, qelcore::string::StdToUTF16String(inID.substr(2))), inBytes, inCount);
}

void WriteSkeleton(const Dir& inGitDir) {
  const std::string id(skeleton::kFirstCommitID);
  CreateLooseObject(inGitDir, skeleton::kEmptyTreeID, skeleton::kEmptyTreeObject, skeleton::kEmptyTreeObjectSize);
  CreateLooseObject(inGitDir, id, skeleton::kFirstCommitObject, skeleton::kFirstCommitObjectSize);

  const Dir heads(inGitDir, u"refs/heads");
  const std::string main = id + "\n";
  CreateSkeletonFile(File(heads, u"main"), main.data(), main.size());
  ReplaceHead(File(inGitDir, u"HEAD"), "ref: refs/heads/main\n");
  // After HEAD: it names HEAD, which until then names the initialisation's
  // unborn branch, and git's check refuses a branch that resolves to nothing.
  const char kVersionBranch[] = "ref: HEAD\n";
  CreateSkeletonFile(File(heads, u"v186_4.0"), kVersionBranch, sizeof kVersionBranch - 1);
}

}  // namespace

RopeFile::RopeFile(const Dir& inGitDir, qelcore::filesupport::Access inAccess)
    : mFile(inGitDir, kDefaultRopeFileName), mGitDir(inGitDir), mAccess(inAccess) {}

RopeFile::RopeFile(const Dir& inGitDir, const File& inRopeFile, qelcore::filesupport::Access inAccess)
    : mFile(inRopeFile), mGitDir(inGitDir), mAccess(inAccess) {}

RopeFile::~RopeFile() {
  // The writer closes first: its last block is in the file before the reader goes.
  mOutputP0.reset();
  mInputP0.reset();
  mWriterLock.reset();
}

void RopeFile::LockForWriting(std::unique_ptr<RopeFileLock> inHeld) {
  // Misuse on a read-only file is reported by the callers that write.
  if (mWriterLock) return;
  mWriterLock = inHeld ? std::move(inHeld) : std::make_unique<RopeFileLock>(mFile);
  // Every repair of this name runs under this lock: a repair's temporary
  // file found now was left by one whose process died.
  RemoveRepairLeftovers(PathText(mFile.FullPath()));
}

void RopeFile::RefuseLink() const {
  struct stat st;
  if (::lstat(PathText(mFile.FullPath()).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ThrowLinkRefusal();
}

void RopeFile::ThrowLinkRefusal() const {
  throw std::runtime_error("rope file '" + PathText(mFile.FullPath()) +
                           "' is a symbolic link; the rope store opens only the file itself, not a link to it");
}

bool RopeFile::FileExists() const { return mFile.CheckedExists(); }

void RopeFile::OpenForWriting() {
  QEL_ASSERT(!IsReadOnly());
  QEL_ASSERT(!mInputP0);
  LockForWriting();
  // The old writer lets go of its inode's lock before the new one takes it;
  // the name's lock stays held throughout.
  mOutputP0.reset();
  mOutputP0 = std::make_unique<RopeFileWriter>(mFile);
}

void RopeFile::OpenForReading() { mInputP0 = std::make_unique<RopeFileReader>(mFile); }

void RopeFile::CreateAndOpen(bool inWriteSkeleton) {
  if (FileExists()) qelcore::debug::ReportAssertion(__FILE__, __LINE__, __PRETTY_FUNCTION__, "!mFile.Exists()", "");
  OpenForWriting();
  mInputP0 = std::make_unique<RopeFileReader>(mFile);
  if (inWriteSkeleton) WriteSkeleton(mGitDir);
}

bool RopeFile::GetRecoveryInfo(float* outPercent, qelcore::UTF8String* outMessage) {
  if (mRecoveryMessage.empty()) return false;
  *outPercent = mRecoveryPercent;
  *outMessage = mRecoveryMessage;
  mRecoveryPercent = 0.0f;
  mRecoveryMessage.clear();
  return true;
}

void RopeFile::SetRecoveryInfo(float inPercent, const qelcore::UTF8String& inMessage) {
  mRecoveryPercent = inPercent;
  mRecoveryMessage = inMessage;
}

}  // namespace qelstorage::git::RopeBackends
