// The block parser: reads one block at the scanner's read position, checks it
// whole and only then hands what it holds to the object or the reference
// callback. It is where damage in a rope file is found.
//
// Invariants:
//  - No callback runs for a block until every byte of it, its trailing block
//    size included, has been read and found consistent; a block that fails a
//    check never reaches an index.
//  - Every damage check goes through QS_ROPE_DAMAGE_CHECK with its step
//    (DamageCheck.h); the damage handler must raise. Its RecoveredRopeFileEx
//    becomes kRecoveredFileByTruncation; any other exception leaves the parser.
//  - Nothing is read, skipped or copied beyond the scanner's end of data, and
//    no offset sum can wrap: a field, name, stored size or skip that would run
//    past the end is the end of the file inside a block (damage step 7 in a
//    file open read-write, kPartialBlock otherwise), as is the core reader's
//    end-of-file error.
//  - An object entry handed on is one a reader can serve without reading past
//    its stored bytes: a raw object's stored size equals its size, and a
//    compressed object's frame declares its size. Only the frame header (at
//    most kFrameHeaderMaxSize bytes) of a compressed object is read; other
//    stored bytes and unknown payloads are passed over by the read position.
//  - The parser keeps nothing between calls and takes no lock; calls for one
//    scanner must not overlap.
#pragma once

#include "src/RopeUtils/DamageCheck.h"
#include "src/RopeUtils/OIDData.h"
#include "src/RopeUtils/RefData.h"
#include "src/RopeUtils/RopeBlockFormat.h"

#include <git2.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qelstorage::git::RopeBackends {

enum class BlockReadResult : int {
  kBlockRead = 0,                   // one whole block read and checked; its callback, if any, called
  kCleanEndOfFile = 1,              // no byte left where the next block would start; nothing read
  kPartialBlock = 2,                // the data ends inside the block of a file not open read-write
  kRecoveredFileByTruncation = 3,   // a damage step ended in a repair by truncation
};

// The scanning side of a rope file's reader, as the parser needs it.
class BlockScanner {
 public:
  virtual ~BlockScanner();
  // Copies the next inSize bytes into outBuffer and advances the position.
  // Called only for bytes that lie before the end of data. May raise
  // qelcore::filesupport::eof_error when the file has become shorter.
  virtual void ReadBlockForIndex(BlockSize inSize, std::uint8_t* outBuffer) = 0;
  virtual OffsetInFile GetPosForNextBlockRead() const = 0;
  // Passes over inCount bytes; called only when they lie before the end of data.
  virtual void SkipBytes(BlockSize inCount) = 0;
  virtual OffsetInFile GetEndOfData() const = 0;
};

using ObjectBlockCallback = std::function<void(const git_oid*, const OIDData&)>;
using ReferenceBlockCallback = std::function<void(const std::string&, const RefData&)>;
// Given the block start and the damage step; must raise (RecoveredRopeFileEx
// after a repair, the damage error otherwise).
using DamageHandler = std::function<void(OffsetInFile, int)>;

// The largest zstd frame header: all a parser reads of a compressed object.
inline constexpr std::size_t kFrameHeaderMaxSize = 18;

// The most bytes a block's head takes: marker, kind, sub, payload size, and
// the fields that account for the payload (a symbolic reference's name and
// target length are the longest).
inline constexpr std::size_t kLongestBlockHead =
    kBlockHeaderSize + kMaxVarIntStorageByteSize + kMaxVarIntStorageByteSize + kRefTextLengthLimit +
    kMaxVarIntStorageByteSize;

// The whole length that a block declares, read from its head (inBytes, its
// first inCount bytes, which may end anywhere), when the head is sound: the
// marker (minor version aside), a kind of 0, 1 or 2, and a payload size that
// the kind's own fields account for exactly (an object's id, sizes and
// stored bytes, with a raw object's stored size its size and a compressed
// frame declaring it; a reference's name and target, within their limits).
// Empty when any field disagrees, when the bytes end before the fields that
// account for the payload, and for other kinds, whose payload nothing
// accounts for. The payload itself is never looked at: whatever it holds, a
// sound head tells where the block ends.
std::optional<BlockSize> DeclaredLengthOfSoundBlockHead(const std::uint8_t* inBytes, std::size_t inCount) noexcept;

// Reads one block. inReadWrite: the rope file is open read-write, so an end of
// the data inside a block is damage rather than a block still being written.
BlockReadResult ReadBlockIntoIndex(BlockScanner& ioScanner, bool inReadWrite, const ObjectBlockCallback& inOnObject,
                                   const ReferenceBlockCallback& inOnReference, const DamageHandler& inOnDamage);

}  // namespace qelstorage::git::RopeBackends
