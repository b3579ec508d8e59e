// The write side of a rope file: appends whole blocks at the writer's own
// tracked end of the file.
//
// Invariants:
//  - The end is taken from the file once, when the writer is made, and then
//    grows only by the blocks this writer appended; block offsets come from
//    it, never from a stream position read while a block is half written.
//  - A block reaches the file with one write and one flush at the end under
//    mMutex, or not at all: the caller builds it whole in memory first, and
//    when the write or the flush fails the file is cut back to the block's
//    start before the mutex is released. When even the cut fails, the writer
//    refuses every later block, so a partial block never stands before a
//    sound one (the next read-write open cuts it off as damage, and nothing
//    after it is lost).
//  - Nothing is buffered between blocks: once AppendBlock returns, the block
//    is the operating system's and every reader of the file sees it. No sync
//    is made; durability is the host's flush.
//  - Every write, flush and cut goes through the core layer's io calls, so
//    fault tests reach each of them.
//  - The writer holds an exclusive advisory lock (flock) on the file from
//    its opening to its closing: a second writer of the same file, in this
//    process or another, is refused with the file error "flock".
//  - That lock belongs to one inode, and a repair puts a new inode under the
//    file's name. The exclusion of the name is RopeFileLock's: an exclusive
//    flock on "<rope file>.lock" beside it, which no repair replaces, held by
//    the rope file from before its first read of a read-write open (so before
//    any repair is decided) until its writer and reader are gone. Its holder
//    removes the lock file while still holding it; an opener that got the
//    lock on a file that is no longer the one at the name lets go and tries
//    again, so two openers never both hold "the" lock. A refused opener
//    creates nothing: the lock file stands while it is held.
//  - File errors are std::runtime_error with the text
//    "file writer <operation> error <errno> (<system text>) with file '<path>'."
#pragma once

#include "src/RopeUtils/RopeBlockFormat.h"

#include <qelcore/Files.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace qelstorage::git::RopeBackends {

// The file error text of the writer, for errors raised beside it.
[[noreturn]] void ThrowRopeFileError(const char* inOperation, int inCode, const qelcore::filesupport::File& inFile);

// The exclusion of one rope file's name for one writer (see the invariants).
class RopeFileLock {
 public:
  // Takes the lock or raises the file error "flock" (another writer holds
  // the name) or "fopen" (the lock file cannot be opened or examined).
  explicit RopeFileLock(const qelcore::filesupport::File& inRopeFile);
  // Removes the lock file, then lets go of the lock.
  ~RopeFileLock();
  RopeFileLock(const RopeFileLock&) = delete;
  RopeFileLock& operator=(const RopeFileLock&) = delete;

  // "<rope file>.lock".
  static std::string LockPathFor(const qelcore::filesupport::File& inRopeFile);

 private:
  std::string mPath;
  int mFD = -1;
};

class RopeFileWriter {
 public:
  // Opens the file for appending (created when missing) and takes its size as
  // the end. Raises the file error "fopen" when it cannot be opened, "flock"
  // when another writer holds the file, and "constructor fseek" or "ftell"
  // when its end cannot be found.
  explicit RopeFileWriter(const qelcore::filesupport::File& inFile);
  // Closes the file; a failed close writes a level-5 trace line and no error.
  ~RopeFileWriter();
  RopeFileWriter(const RopeFileWriter&) = delete;
  RopeFileWriter& operator=(const RopeFileWriter&) = delete;

  // Appends the inCount bytes of one whole block, flushes them and returns
  // the block's start offset. On failure the file is as it was before the
  // block (or the writer is broken, see the invariants) and the file error
  // names the operation that failed: "fwrite", "fflush", or "truncate" for a
  // writer that could not cut a failed block back off.
  OffsetInFile AppendBlock(const std::uint8_t* inBytes, std::size_t inCount);
  // Flushes the stream under the mutex, so it returns after a block being
  // written has landed. Raises the file error "fflush".
  void Flush();
  // The tracked end: where the next block starts.
  OffsetInFile GetCurPos() const;
  // True after a failed block could not be cut back off the file.
  bool IsBroken() const;

  [[noreturn]] void ThrowFileError(const char* inOperation, int inCode) const;

  // For tests of a failing close.
  std::FILE* GetStreamForTesting() const noexcept { return mStream; }

 private:
  // Cuts the file back to inStart after a failed block; on failure the
  // writer is broken. Called with mMutex held.
  void CutBack(OffsetInFile inStart);

  std::string mName;
  qelcore::filesupport::File mFile;
  std::FILE* mStream = nullptr;
  mutable std::mutex mMutex;
  OffsetInFile mEnd = 0;
  bool mBroken = false;
  int mBrokenCode = 0;
};

}  // namespace qelstorage::git::RopeBackends
