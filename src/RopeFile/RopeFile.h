// The rope store's handle on one rope file: which file, which repository's
// git directory, the access mode, the writer and reader open on it, and what
// the last repair left for the host.
//
// Invariants:
//  - One RopeFile per open rope repository, shared (std::shared_ptr) by the
//    binder and both backends; it owns its writer and its reader alone.
//  - Read-only use never opens a writer through the entry points and never
//    asks the system for write access: the reader opens read-only.
//  - Opening, creating and repairing replace the writer and the reader
//    without a lock: nothing may read or write through the backends then.
//    Block writes serialise on the writer's own mutex. The one replacement
//    while others read is SwapReader, under the object index's lock.
//  - The destructor closes the writer before the reader goes, and lets go of
//    the name's lock last.
//  - A read-write rope file holds the name's lock (RopeFileLock) from its
//    first writer or repair to its end, across repairs: one writer per name.
//    Taking it removes what repairs of processes that died left behind.
//  - The loose skeleton (CreateAndOpen) never truncates or replaces a file
//    but HEAD, which it replaces atomically (never deleted first).
//
// The operations are defined beside the part they belong to: the block
// writing ones in RopeFileWriter.cpp, the reading ones in RopeFileReader.cpp,
// block parsing and scanning in RopeBlockParser.cpp, damage handling and
// repair in RopeFileRecovery.cpp, the rest (and the skeleton) in RopeFile.cpp.
#pragma once

#include "src/RopeFile/RopeBlockParser.h"
#include "src/RopeFile/RopeFileReader.h"

#include <qelcore/Files.h>
#include <qelcore/Memory.h>
#include <qelcore/Strings.h>

#include <git2.h>

#include <cstdint>
#include <memory>
#include <string>

namespace qelstorage::git::RopeBackends {

class RopeFileWriter;
class RopeFileLock;

// The default name of a rope file in its repository's git directory.
inline constexpr const char16_t kDefaultRopeFileName[] = u"projectdata.rope";

class RopeFile {
 public:
  using BlockReadResult = ::qelstorage::git::RopeBackends::BlockReadResult;

  // The file "projectdata.rope" in the git directory. Opens and tests nothing.
  RopeFile(const qelcore::filesupport::Dir& inGitDir, qelcore::filesupport::Access inAccess);
  // Any rope file; the skeleton still goes to inGitDir.
  RopeFile(const qelcore::filesupport::Dir& inGitDir, const qelcore::filesupport::File& inRopeFile,
           qelcore::filesupport::Access inAccess);
  ~RopeFile();
  RopeFile(const RopeFile&) = delete;
  RopeFile& operator=(const RopeFile&) = delete;

  bool IsReadOnly() const noexcept { return mAccess != qelcore::filesupport::Access::kReadWrite; }
  qelcore::filesupport::Access GetAccess() const noexcept { return mAccess; }
  const qelcore::filesupport::File& GetFile() const noexcept { return mFile; }
  const qelcore::filesupport::Dir& GetGitDir() const noexcept { return mGitDir; }
  // True when the rope file is there, false when it is missing; raises when
  // that cannot be told (a failed stat is never "no file yet").
  bool FileExists() const;

  // Takes the exclusion of the file's name for this writer (RopeFileLock),
  // when not held yet, and then removes the temporary files of earlier
  // repairs whose process died; raises the writer's "flock" error while
  // another opener holds it. Held until the rope file goes.
  // inHeld: a lock of this file's name that the caller took already (to make
  // the repository beside it); it becomes this rope file's.
  void LockForWriting(std::unique_ptr<RopeFileLock> inHeld = nullptr);
  bool HoldsWriterLock() const noexcept { return mWriterLock != nullptr; }
  // Raises, changing nothing, when the rope file is a symbolic link: a repair
  // would replace the link by a regular file, and the writer never follows one.
  void RefuseLink() const;
  // The error RefuseLink raises, for callers that have seen the link.
  [[noreturn]] void ThrowLinkRefusal() const;

  // Installs a new writer (the file is created when missing), after taking
  // the name's lock; a writer that was there is closed. Misuse (read-only, a reader already open) is
  // reported and carried out.
  void OpenForWriting();
  // Installs a new reader whose end of data is the file's size now.
  void OpenForReading();
  // A new repository: the empty rope file with its writer and reader, and the
  // loose skeleton in the git directory (first commit, "main" and "v186_4.0"
  // in refs/heads, HEAD). Raises when a skeleton file cannot be written.
  // Without inWriteSkeleton only the rope file is made: a repository that
  // already has its own HEAD and branches keeps them untouched.
  void CreateAndOpen(bool inWriteSkeleton = true);
  // Hands out the last repair's result once: false (outputs untouched) when
  // there is none.
  bool GetRecoveryInfo(float* outPercent, qelcore::UTF8String* outMessage);
  // Set by a repair: the share of the file kept and the damaged copy's path.
  void SetRecoveryInfo(float inPercent, const qelcore::UTF8String& inMessage);

  // ---- block writing (RopeFileWriter.cpp); each needs the writer.
  // Appends one object block; returns the offset of its first stored byte.
  OffsetInFile WriteObjectBlock(const git_oid& inOID, BlockSize inUncompressedSize, git_object_t inType,
                                BlockSize inStoredSize, const void* inStoredBytes);
  // Appends one reference block for a direct or symbolic reference.
  void WriteReferenceBlock(const git_reference* inReference);
  // The same from a name and its value, for callers without a git_reference.
  void WriteDirectReferenceBlock(const char* inName, const git_oid& inTarget);
  void WriteSymbolicReferenceBlock(const char* inName, const char* inTarget);
  // Appends one deletion block for the reference named inName.
  void WriteReferenceDeletionBlock(const char* inName);
  // Each block is flushed as it is written, so this only waits for a block
  // being written. Does nothing without a writer.
  void Flush();
  // The writer's tracked end of the file (where the next block starts).
  OffsetInFile GetWriterEnd() const;
  bool HasWriter() const noexcept { return mOutputP0 != nullptr; }

  // ---- reading (RopeFileReader.cpp); each needs the reader.
  OffsetInFile GetPosForNextBlockRead() const;
  void SetPosForNextBlockRead(OffsetInFile inStart);
  qelcore::ConstRecycledMemoryPtr ReadDataAtOffset(qelcore::filesupport::FileOffset inOffset,
                                                   qelcore::filesupport::FileSize inSize) const;
  RopeFileReader* GetReader() const noexcept { return mInputP0.get(); }
  // Puts inReader in the place of the reader and returns the old one, for a
  // file read again from its start. The caller holds the object index's
  // exclusive lock, under which every data read runs.
  std::unique_ptr<RopeFileReader> SwapReader(std::unique_ptr<RopeFileReader> inReader) noexcept {
    mInputP0.swap(inReader);
    return inReader;
  }
  bool HasReader() const noexcept { return mInputP0 != nullptr; }

  // ---- block parsing (RopeBlockParser.cpp); each needs the reader.
  // One block at the read position into the callbacks; a damaged block goes
  // to HandleDamagedFileAndThrow.
  BlockReadResult ReadBlockIntoIndex(const ObjectBlockCallback& inOnObject,
                                     const ReferenceBlockCallback& inOnReference);
  // Reads blocks from ioNextBlockOffset for as long as they are sound and
  // whole; ioNextBlockOffset becomes where the next scan starts (behind the
  // last block read, the start of a partial block, or the cut of a repair).
  // Returns the number of blocks read. Unrepaired damage, a newer version and
  // failed reads raise, leaving ioNextBlockOffset and what was indexed.
  int ScanBlocks(OffsetInFile& ioNextBlockOffset, const ObjectBlockCallback& inOnObject,
                 const ReferenceBlockCallback& inOnReference);

  // ---- damage handling (RopeFileRecovery.cpp).
  // Repairs the file and raises RecoveredRopeFileEx, or raises the
  // damaged-block error; never returns.
  [[noreturn]] void HandleDamagedFileAndThrow(OffsetInFile inBlockStart, int inStep);
  // Cuts the file back to the damaged block at inPositionOfFirstDamagedBlock,
  // the damaged file preserved beside it; a new writer (when one was open) and
  // a new reader positioned at the cut.
  void RecoverFile(OffsetInFile inPositionOfFirstDamagedBlock);

 private:
  // Block writes need the writer; a read-only rope file has none.
  void RequireWriter() const;

  qelcore::filesupport::File mFile;
  qelcore::filesupport::Dir mGitDir;
  qelcore::filesupport::Access mAccess;
  // Released last: the name stays excluded until writer and reader are gone.
  std::unique_ptr<RopeFileLock> mWriterLock;
  std::unique_ptr<RopeFileWriter> mOutputP0;
  std::unique_ptr<RopeFileReader> mInputP0;
  float mRecoveryPercent = 0.0f;
  qelcore::UTF8String mRecoveryMessage;
};

using RopeFilePtr = std::shared_ptr<RopeFile>;

// The loose skeleton's first commit and the empty tree it names: ids and
// object files' bytes (one zlib stream of "<type> <size>\0<content>" each),
// made ahead of time from the fixed text. For tests and for the entry
// points, which point "main" at the commit.
namespace skeleton {
extern const char kFirstCommitID[41];
extern const std::uint8_t kFirstCommitObject[];
extern const std::size_t kFirstCommitObjectSize;
extern const char kEmptyTreeID[41];
extern const std::uint8_t kEmptyTreeObject[];
extern const std::size_t kEmptyTreeObjectSize;
}  // namespace skeleton

}  // namespace qelstorage::git::RopeBackends
