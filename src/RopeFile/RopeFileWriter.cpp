// The block writer: the writer object, and RopeFile's operations that build
// one block each (see RopeFileWriter.h for the writer's invariants).
//
// Failure design: a block is refused or written whole. Everything that can
// refuse it (a type that is no byte, a stored size, name or target the
// format cannot hold, a reference that is neither direct nor symbolic) is
// checked while the block is built in memory, before the writer's mutex is
// taken and before any byte reaches the file. What fails after that (the
// write or its flush) is undone by cutting the file back to the block's
// start, so the file never holds a partial block in front of a later sound
// one. The writer stays usable after a refused or undone block.
#include "src/RopeFile/RopeFileWriter.h"

#include "common/Diagnostics.h"
#include "src/RopeFile/RopeFile.h"

#include <qelcore/Diagnostics.h>
#include <qelcore/FileIO.h>
#include <qelcore/Strings.h>

#include <boost/numeric/conversion/cast.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace qelstorage::git::RopeBackends {

namespace io = qelcore::filesupport::io;

namespace {

int LastError() { return errno ? errno : EIO; }

// The bytes of one block, built whole before the writer sees them. The
// payload size is known up front, so the buffer is allocated once.
class BlockBuilder {
 public:
  BlockBuilder(std::uint8_t inKind, std::uint8_t inSub, BlockSize inPayloadSize)
      : mPayloadSize(inPayloadSize),
        mMemory(qelcore::allocator::RecycledMemory::Create(WholeBlockSize(inPayloadSize))) {
    if (!mMemory || !mMemory->data()) throw std::bad_alloc();
    mBytes = static_cast<std::uint8_t*>(mMemory->data());
    AppendBytes(kBlockStartMarker.data(), kBlockStartMarker.size());
    mBytes[mSize++] = inKind;
    mBytes[mSize++] = inSub;
    AppendVarInt(MakeForwardVarInt(inPayloadSize));
  }

  void AppendVarInt(const VarInt& v) {
    QEL_ASSERT(v.size() > 0 && v.size() <= kMaxVarIntStorageByteSize);
    AppendBytes(v.data(), v.size());
  }
  void AppendBytes(const void* inBytes, std::size_t inCount) {
    if (inCount == 0) return;
    // The sizes were computed from the same numbers; never run past them.
    if (inCount > mMemory->size() - mSize) throw std::logic_error("rope block larger than its computed size");
    std::memcpy(mBytes + mSize, inBytes, inCount);
    mSize += inCount;
  }
  void AppendString(const std::string& inText) { AppendBytes(inText.data(), inText.size()); }

  // Appends the trailing block size; the bytes are then the whole block.
  const std::uint8_t* Finish() {
    const BlockSize totalSize = BlockSizeBeforeTrailer(mPayloadSize);
    QEL_ASSERT(totalSize == mSize);
    AppendVarInt(MakeBackwardVarInt(totalSize));
    return mBytes;
  }
  std::size_t size() const noexcept { return mSize; }

 private:
  BlockSize mPayloadSize;
  qelcore::RecycledMemoryPtr mMemory;
  std::uint8_t* mBytes = nullptr;
  std::size_t mSize = 0;
};

// A name or symbolic target the parser would take for damage is never written.
void CheckRefText(const char* inWhat, std::size_t inLength) {
  if (!IsRefTextLengthAllowed(inLength))
    throw std::length_error(std::string("Rope reference ") + inWhat + " of " + std::to_string(inLength) +
                            " bytes is too long (at most " + std::to_string(kRefTextLengthLimit - 1) +
                            " bytes are stored)");
}

}  // namespace

void ThrowRopeFileError(const char* inOperation, int inCode, const qelcore::filesupport::File& inFile) {
  char text[256] = {};
  // The GNU strerror_r may return a static text instead of filling the buffer.
  const char* systemText = strerror_r(inCode, text, sizeof text);
  throw std::runtime_error(std::string("file writer ") + inOperation + " error " + std::to_string(inCode) + " (" +
                           systemText + ") with file '" + qelcore::string::UTF16toStdString(inFile.FullPath()) +
                           "'.");
}

// ---------------------------------------------------------------- RopeFileLock

std::string RopeFileLock::LockPathFor(const qelcore::filesupport::File& inRopeFile) {
  return qelcore::string::UTF16toStdString(inRopeFile.FullPath()) + ".lock";
}

RopeFileLock::RopeFileLock(const qelcore::filesupport::File& inRopeFile) : mPath(LockPathFor(inRopeFile)) {
  for (;;) {
    // No link is followed: the lock file is ours to create and remove.
    const int fd = ::open(mPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) ThrowRopeFileError("fopen", LastError(), inRopeFile);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = LastError();
      ::close(fd);
      ThrowRopeFileError("flock", error, inRopeFile);
    }
    // The lock counts only while the name still holds this file: a holder
    // that closed removed it first, and a later opener may have made another.
    struct stat held, named;
    if (::fstat(fd, &held) != 0) {
      const int error = LastError();
      ::close(fd);
      ThrowRopeFileError("fopen", error, inRopeFile);
    }
    if (::lstat(mPath.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
      mFD = fd;
      return;
    }
    ::close(fd);
  }
}

RopeFileLock::~RopeFileLock() {
  if (mFD < 0) return;
  // Removed while held, so no opener can take a lock on a name that is going.
  ::unlink(mPath.c_str());
  ::close(mFD);
}

// ---------------------------------------------------------------- RopeFileWriter

RopeFileWriter::RopeFileWriter(const qelcore::filesupport::File& inFile) : mName("file writer"), mFile(inFile) {
  const std::string path = qelcore::string::UTF16toStdString(mFile.FullPath());
  errno = 0;
  // Never through a link (a repair would put a regular file in its place),
  // and never inherited by the host's child processes.
  const int opened = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (opened < 0) ThrowFileError("fopen", LastError());
  mStream = ::fdopen(opened, "ab");
  if (!mStream) {
    const int error = LastError();
    ::close(opened);
    ThrowFileError("fopen", error);
  }
  const int fd = ::fileno(mStream);
  // One writer per file, in this process or any other: two would interleave
  // blocks at ends each tracks for itself. flock, not fcntl, so that a second
  // writer of this process is refused as well. Held until the stream closes.
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = LastError();
    std::fclose(mStream);
    mStream = nullptr;
    ThrowFileError("flock", error);
  }
  if (std::fseek(mStream, 0, SEEK_END) != 0) {
    const int error = LastError();
    std::fclose(mStream);
    mStream = nullptr;
    ThrowFileError("constructor fseek", error);
  }
  const off_t end = ::ftello(mStream);
  if (end < 0) {
    const int error = LastError();
    std::fclose(mStream);
    mStream = nullptr;
    ThrowFileError("ftell", error);
  }
  mEnd = static_cast<OffsetInFile>(end);
}

RopeFileWriter::~RopeFileWriter() {
  if (!mStream) return;
  std::FILE* stream = mStream;
  mStream = nullptr;
  // The handle is printed before it is closed: afterwards it is no pointer.
  char handle[32];
  std::snprintf(handle, sizeof handle, "%p", static_cast<void*>(stream));
  errno = 0;
  if (std::fclose(stream) != 0) {
    const std::string line = "error " + std::to_string(LastError()) + " closing file descriptor " + handle;
    QS_TRACE_ONLY(5, line);
  }
}

OffsetInFile RopeFileWriter::AppendBlock(const std::uint8_t* inBytes, std::size_t inCount) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (mBroken) ThrowFileError("truncate", mBrokenCode);
  const OffsetInFile start = mEnd;
  errno = 0;
  if (io::Write(mStream, inBytes, inCount) != inCount) {
    const int error = LastError();
    CutBack(start);
    ThrowFileError("fwrite", error);
  }
  errno = 0;
  if (io::Flush(mStream) != 0) {
    const int error = LastError();
    CutBack(start);
    ThrowFileError("fflush", error);
  }
  mEnd = start + inCount;
  return start;
}

void RopeFileWriter::CutBack(OffsetInFile inStart) {
  errno = 0;
  if (io::Truncate(mStream, inStart) == 0) return;
  mBroken = true;
  mBrokenCode = LastError();
  QS_RECORD(3, "Rope file writer cannot cut back a failed block and refuses further blocks",
            {"offset", inStart}, {"error", std::int64_t(mBrokenCode)},
            {"file", qelcore::string::UTF16toStdString(mFile.FullPath())});
}

void RopeFileWriter::Flush() {
  std::lock_guard<std::mutex> lock(mMutex);
  errno = 0;
  if (io::Flush(mStream) != 0) ThrowFileError("fflush", LastError());
}

OffsetInFile RopeFileWriter::GetCurPos() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mEnd;
}

bool RopeFileWriter::IsBroken() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mBroken;
}

void RopeFileWriter::ThrowFileError(const char* inOperation, int inCode) const {
  char text[256] = {};
  // The GNU strerror_r may return a static text instead of filling the buffer.
  const char* systemText = strerror_r(inCode, text, sizeof text);
  throw std::runtime_error(mName + " " + inOperation + " error " + std::to_string(inCode) + " (" + systemText +
                           ") with file '" + qelcore::string::UTF16toStdString(mFile.FullPath()) + "'.");
}

// ---------------------------------------------------------------- RopeFile's block operations

OffsetInFile RopeFile::WriteObjectBlock(const git_oid& inOID, BlockSize inUncompressedSize, git_object_t inType,
                                        BlockSize inStoredSize, const void* inStoredBytes) {
  // Refusals first: nothing is written for a block the format cannot hold.
  const std::uint8_t type = boost::numeric_cast<std::uint8_t>(static_cast<int>(inType));
  (void)boost::numeric_cast<std::uint32_t>(inStoredSize);
  if (inStoredSize && !inStoredBytes) throw std::invalid_argument("Rope object block without its stored bytes");
  RequireWriter();

  const VarInt uncompressed = MakeForwardVarInt(inUncompressedSize);
  const VarInt stored = MakeForwardVarInt(inStoredSize);
  const BlockSize payloadSize = ObjectPayloadSize(inUncompressedSize, inStoredSize);
  BlockBuilder block(kObjectBlockKind, type, payloadSize);
  block.AppendBytes(inOID.id, kObjectIdSize);
  block.AppendVarInt(uncompressed);
  block.AppendVarInt(stored);
  const std::size_t dataOffsetInBlock = block.size();
  block.AppendBytes(inStoredBytes, inStoredSize);
  const std::uint8_t* bytes = block.Finish();
  return mOutputP0->AppendBlock(bytes, block.size()) + dataOffsetInBlock;
}

void RopeFile::WriteReferenceBlock(const git_reference* inReference) {
  if (!inReference) throw std::invalid_argument("Rope reference block without a reference");
  const char* name = git_reference_name(inReference);
  switch (git_reference_type(inReference)) {
    case GIT_REFERENCE_DIRECT: {
      const git_oid* target = git_reference_target(inReference);
      if (!target) break;
      WriteDirectReferenceBlock(name, *target);
      return;
    }
    case GIT_REFERENCE_SYMBOLIC: {
      const char* target = git_reference_symbolic_target(inReference);
      if (!target) break;
      WriteSymbolicReferenceBlock(name, target);
      return;
    }
    default:
      break;
  }
  throw std::runtime_error("Rope RefData: bad ref type");
}

void RopeFile::WriteDirectReferenceBlock(const char* inName, const git_oid& inTarget) {
  const std::string name(inName ? inName : "");
  CheckRefText("name", name.size());
  RequireWriter();
  const VarInt nameLength = MakeForwardVarInt(name.size());
  BlockBuilder block(kReferenceBlockKind, kDirectReferenceSubByte, DirectReferencePayloadSize(name.size()));
  block.AppendVarInt(nameLength);
  block.AppendString(name);
  block.AppendBytes(inTarget.id, kObjectIdSize);
  const std::uint8_t* bytes = block.Finish();
  mOutputP0->AppendBlock(bytes, block.size());
}

void RopeFile::WriteSymbolicReferenceBlock(const char* inName, const char* inTarget) {
  const std::string name(inName ? inName : "");
  const std::string target(inTarget ? inTarget : "");
  CheckRefText("name", name.size());
  CheckRefText("target", target.size());
  RequireWriter();
  const VarInt nameLength = MakeForwardVarInt(name.size());
  const VarInt targetLength = MakeForwardVarInt(target.size());
  BlockBuilder block(kReferenceBlockKind, kSymbolicReferenceSubByte,
                     SymbolicReferencePayloadSize(name.size(), target.size()));
  block.AppendVarInt(nameLength);
  block.AppendString(name);
  block.AppendVarInt(targetLength);
  block.AppendString(target);
  const std::uint8_t* bytes = block.Finish();
  mOutputP0->AppendBlock(bytes, block.size());
}

void RopeFile::WriteReferenceDeletionBlock(const char* inName) {
  const std::string name(inName ? inName : "");
  CheckRefText("name", name.size());
  RequireWriter();
  const VarInt nameLength = MakeForwardVarInt(name.size());
  BlockBuilder block(kReferenceDeletionBlockKind, kDeletionSubByte, DeletionPayloadSize(name.size()));
  block.AppendVarInt(nameLength);
  block.AppendString(name);
  const std::uint8_t* bytes = block.Finish();
  mOutputP0->AppendBlock(bytes, block.size());
}

void RopeFile::Flush() {
  if (mOutputP0) mOutputP0->Flush();
}

OffsetInFile RopeFile::GetWriterEnd() const {
  RequireWriter();
  return mOutputP0->GetCurPos();
}

void RopeFile::RequireWriter() const {
  if (!mOutputP0)
    throw std::logic_error("Rope file '" + qelcore::string::UTF16toStdString(mFile.FullPath()) +
                           "' is not open for writing");
}

}  // namespace qelstorage::git::RopeBackends
