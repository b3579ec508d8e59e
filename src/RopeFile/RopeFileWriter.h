// The write side of a rope file: appends whole blocks at the writer's own
// tracked end of the file.
//
// Invariants:
//  - The end is taken from the file once, when the writer is made, and then
//    grows only by the blocks this writer appended; block offsets come from
//    it, never from a stream position.
//  - A block reaches the file with one write at the end under mMutex, or not
//    at all: when any part of it fails, the file is cut back to the block's
//    start before the mutex is released. When even that fails, the writer
//    refuses every later block, so a partial block never stands before a
//    sound one (the next read-write open cuts it off as damage).
//  - Nothing is buffered between blocks: once AppendBlock returns, the block
//    is the operating system's and every reader of the file sees it. No sync
//    is made.
//  - File errors are std::runtime_error with the text
//    "file writer <operation> error <errno> (<system text>) with file '<path>'."
#pragma once

#include "src/RopeFile/RopeFileReader.h"

#include <qelcore/Files.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace qelstorage::git::RopeBackends {

class RopeFileWriter {
 public:
  // Opens the file for writing (created when missing) and takes its size as
  // the end. Raises the file error "fopen" when it cannot be opened and
  // "constructor fseek" when its size cannot be had.
  explicit RopeFileWriter(const qelcore::filesupport::File& inFile);
  // Closes the file; a failed close writes a level-5 trace line and no error.
  ~RopeFileWriter();
  RopeFileWriter(const RopeFileWriter&) = delete;
  RopeFileWriter& operator=(const RopeFileWriter&) = delete;

  // Appends the inCount bytes of one whole block and returns its start offset.
  // On failure the file is as it was before (or the writer is broken, see the
  // invariants) and the file error names the operation that failed.
  OffsetInFile AppendBlock(const std::uint8_t* inBytes, std::size_t inCount);
  // Takes the mutex, so it returns after a block being written has landed.
  void Flush();
  // The tracked end: where the next block starts.
  OffsetInFile GetCurPos() const;
  // True after a failed block could not be cut back off the file.
  bool IsBroken() const;

  [[noreturn]] void ThrowFileError(const char* inOperation, int inCode) const;

 private:
  std::string mName;
  qelcore::filesupport::File mFile;
  int mFD = -1;
  mutable std::mutex mMutex;
  OffsetInFile mEnd = 0;
  bool mBroken = false;
  int mBrokenCode = 0;
};

}  // namespace qelstorage::git::RopeBackends
