// The block parser (see RopeBlockParser.h).
//
// One call is one BlockParse on the caller's stack: the block start, the
// scanner and the handler; what the block hands on waits in a PreparedCall
// (no allocation for an object) until the trailer has been checked. The order of the
// checks is part of what the host sees (the damage error names the step), so
// it follows the block front to back and never checks a text's bytes before
// its length.
#include "src/RopeFile/RopeBlockParser.h"

#include "common/Diagnostics.h"
#include "src/RopeFile/RopeFile.h"

#include <qelstorage/RopeErrors.h>

#include <qelcore/Compression.h>
#include <qelcore/Diagnostics.h>
#include <qelcore/Files.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace qelstorage::git::RopeBackends {

BlockScanner::~BlockScanner() = default;

namespace {

// An object block's sub byte is its git type, unchecked; bytes above 7 lie
// outside what a git_object_t can hold and are no git type.
git_object_t ObjectTypeOfSubByte(std::uint8_t inSub) noexcept {
  return inSub <= 7 ? static_cast<git_object_t>(inSub) : GIT_OBJECT_INVALID;
}

// The data ends inside the block; raised by the end-of-data guard and treated
// like the core reader's end-of-file error.
struct EndOfDataInBlock {};

// What a sound block hands on, made before the trailing check and used after it.
struct PreparedCall {
  enum class Kind { kNone, kObject, kReference } mKind = Kind::kNone;
  git_oid mID{};
  OIDData mObject;
  std::string mName;
  RefData mValue;
};

class BlockParse {
 public:
  BlockParse(BlockScanner& ioScanner, const DamageHandler& inOnDamage)
      : mScanner(ioScanner), mOnDamage(inOnDamage), mBlockStart(ioScanner.GetPosForNextBlockRead()) {}

  OffsetInFile BlockStart() const noexcept { return mBlockStart; }

  // Raises EndOfDataInBlock unless inCount more bytes lie before the end of data.
  void Need(BlockSize inCount) const {
    const OffsetInFile pos = mScanner.GetPosForNextBlockRead();
    const OffsetInFile end = mScanner.GetEndOfData();
    if (pos > end || inCount > end - pos) throw EndOfDataInBlock{};
  }
  void Read(BlockSize inCount, std::uint8_t* outBuffer) {
    Need(inCount);
    mScanner.ReadBlockForIndex(inCount, outBuffer);
  }
  void Skip(BlockSize inCount) {
    Need(inCount);
    mScanner.SkipBytes(inCount);
  }
  // One forward VarInt; counts with leading zero bytes are accepted.
  std::uint64_t ReadVarInt() {
    std::uint8_t first = 0;
    Read(1, &first);
    if (!IsVarIntCountByte(first)) return first;
    std::array<std::uint8_t, kMaxVarIntStorageByteSize> bytes{};
    Read(first, bytes.data());
    return CombineBigEndian(bytes.data(), first);
  }
  // A name or symbolic target: its length is checked before any byte is read.
  std::string ReadRefText() {
    const std::uint64_t length = ReadVarInt();
    QS_ROPE_DAMAGE_CHECK(IsRefTextLengthAllowed(length), DamageStep::kRefTextTooLong, mBlockStart, mOnDamage);
    std::array<std::uint8_t, kRefTextLengthLimit> text;
    Read(length, text.data());
    return std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(length));
  }

  [[noreturn]] void VersionError(std::uint8_t inMajorVersionByte) {
    qelcore::config::ThrowError(1, kFileVersionErrorKey, 0, -1, true,
                                InternalVersionOfMajorVersionByte(inMajorVersionByte), {}, {}, {});
  }

  // Steps 2 to 9 of one block into ioCall.
  void Parse(PreparedCall& ioCall) {
    std::array<std::uint8_t, kBlockStartMarkerSize> marker;
    Read(kBlockStartMarkerSize, marker.data());
    QS_ROPE_DAMAGE_CHECK(std::equal(marker.begin(), marker.begin() + kMagicSize, kBlockStartMarker.begin()),
                         DamageStep::kMagic, mBlockStart, mOnDamage);
    if (marker[kMajorVersionIndex] != kMajorVersion) VersionError(marker[kMajorVersionIndex]);
    QS_ROPE_DAMAGE_CHECK(std::equal(marker.begin() + kFixedBytesIndex, marker.end(),
                                    kBlockStartMarker.begin() + kFixedBytesIndex),
                         DamageStep::kFixedBytes, mBlockStart, mOnDamage);
    const std::uint8_t minorVersion = marker[kMinorVersionIndex];

    std::array<std::uint8_t, 2> kindAndSub;
    Read(2, kindAndSub.data());
    const std::uint8_t kind = kindAndSub[0], sub = kindAndSub[1];
    const BlockSize payloadSize = ReadVarInt();

    switch (kind) {
      case kObjectBlockKind: {
        Read(kObjectIdSize, ioCall.mID.id);
        OIDData& data = ioCall.mObject;
        data.mUncompressedSize = ReadVarInt();
        data.mStoredSize = ReadVarInt();
        data.mDataOffsetInFile = mScanner.GetPosForNextBlockRead();
        data.mType = ObjectTypeOfSubByte(sub);
        CheckStoredSizes(data);
        ioCall.mKind = PreparedCall::Kind::kObject;
        break;
      }
      case kReferenceBlockKind: {
        ioCall.mName = ReadRefText();
        if (sub == kDirectReferenceSubByte) {
          git_oid target;
          Read(kObjectIdSize, target.id);
          ioCall.mValue = RefData(target);
        } else if (sub == kSymbolicReferenceSubByte) {
          ioCall.mValue = RefData(ReadRefText());
        } else {
          QS_ROPE_DAMAGE(DamageStep::kReferenceSubByte, "sub == 1 || sub == 2", mBlockStart, mOnDamage);
        }
        ioCall.mKind = PreparedCall::Kind::kReference;
        break;
      }
      case kReferenceDeletionBlockKind: {
        // The sub byte of a deletion is not looked at; the value of type 0 removes.
        ioCall.mName = ReadRefText();
        ioCall.mKind = PreparedCall::Kind::kReference;
        break;
      }
      default:
        // A kind of a newer minor version: passed over whole, still checked by its trailer.
        QS_ROPE_DAMAGE_CHECK(IsUnknownKindSkippable(minorVersion), DamageStep::kUnknownKindNotSkippable, mBlockStart,
                             mOnDamage);
        Skip(payloadSize);
        break;
    }

    CheckTrailingBlockSize(payloadSize);
  }

 private:
  // Passes over the stored bytes, checking that a reader can serve them: raw
  // data is exactly the object; a compressed frame declares the object's size,
  // so no reader allocates a size the frame will not fill.
  void CheckStoredSizes(const OIDData& inData) {
    if (IsStoredRaw(inData.mUncompressedSize)) {
      QS_ROPE_DAMAGE_CHECK(inData.mStoredSize == inData.mUncompressedSize, DamageStep::kTrailingBlockSize,
                           mBlockStart, mOnDamage);
      Skip(inData.mStoredSize);
      return;
    }
    Need(inData.mStoredSize);
    const std::size_t headerSize =
        static_cast<std::size_t>(std::min<BlockSize>(inData.mStoredSize, kFrameHeaderMaxSize));
    std::array<std::uint8_t, kFrameHeaderMaxSize> header{};
    Read(headerSize, header.data());
    std::uint64_t declared = 0;
    const bool hasSize = qelcore::utility::GetDeclaredContentSize(header.data(), headerSize,
                                                                  kObjectDataCompressionFlavour, declared);
    QS_ROPE_DAMAGE_CHECK(hasSize && declared == inData.mUncompressedSize, DamageStep::kTrailingBlockSize, mBlockStart,
                         mOnDamage);
    Skip(inData.mStoredSize - headerSize);
  }

  // The trailer is rebuilt from P with P's canonical length and compared
  // byte for byte; it is never decoded.
  void CheckTrailingBlockSize(BlockSize inPayloadSize) {
    const VarInt expected = TrailingBlockSize(inPayloadSize);
    std::array<std::uint8_t, kMaxVarIntStorageByteSize> trailer{};
    Read(expected.size(), trailer.data());
    QS_ROPE_DAMAGE_CHECK(std::equal(expected.begin(), expected.end(), trailer.begin()),
                         DamageStep::kTrailingBlockSize, mBlockStart, mOnDamage);
  }

  BlockScanner& mScanner;
  const DamageHandler& mOnDamage;
  const OffsetInFile mBlockStart;
};

// The head of one block in memory, read front to back; every read says
// whether the bytes held what it asked for.
class HeadBytes {
 public:
  HeadBytes(const std::uint8_t* inBytes, std::size_t inCount) noexcept : mBytes(inBytes), mCount(inCount) {}
  std::size_t At() const noexcept { return mAt; }
  const std::uint8_t* Here() const noexcept { return mBytes + mAt; }
  std::size_t Left() const noexcept { return mCount - mAt; }
  bool Skip(std::uint64_t inCount) noexcept {
    if (inCount > Left()) return false;
    mAt += static_cast<std::size_t>(inCount);
    return true;
  }
  bool VarInt(std::uint64_t& outValue) noexcept {
    const std::size_t taken = DecodeForwardVarInt(Here(), Left(), outValue);
    mAt += taken;
    return taken != 0;
  }

 private:
  const std::uint8_t* mBytes;
  std::size_t mCount;
  std::size_t mAt = 0;
};

}  // namespace

std::optional<BlockSize> DeclaredLengthOfSoundBlockHead(const std::uint8_t* inBytes, std::size_t inCount) noexcept {
  HeadBytes head(inBytes, inCount);
  if (head.Left() < kBlockHeaderSize) return std::nullopt;
  if (!std::equal(kBlockStartMarker.begin(), kBlockStartMarker.begin() + kMagicSize, inBytes) ||
      inBytes[kMajorVersionIndex] != kMajorVersion ||
      !std::equal(kBlockStartMarker.begin() + kFixedBytesIndex, kBlockStartMarker.end(), inBytes + kFixedBytesIndex))
    return std::nullopt;
  const std::uint8_t kind = inBytes[kBlockStartMarkerSize], sub = inBytes[kBlockStartMarkerSize + 1];
  head.Skip(kBlockHeaderSize);
  std::uint64_t payloadSize = 0;
  if (!head.VarInt(payloadSize)) return std::nullopt;
  const std::size_t payloadStart = head.At();

  // The payload bytes the kind's fields account for.
  std::uint64_t accounted = 0;
  switch (kind) {
    case kObjectBlockKind: {
      std::uint64_t uncompressed = 0, stored = 0;
      if (!head.Skip(kObjectIdSize) || !head.VarInt(uncompressed) || !head.VarInt(stored)) return std::nullopt;
      if (IsStoredRaw(uncompressed)) {
        if (stored != uncompressed) return std::nullopt;
      } else {
        std::uint64_t declared = 0;
        const std::size_t headerSize = static_cast<std::size_t>(
            std::min<std::uint64_t>({stored, kFrameHeaderMaxSize, static_cast<std::uint64_t>(head.Left())}));
        if (!qelcore::utility::GetDeclaredContentSize(head.Here(), headerSize, kObjectDataCompressionFlavour,
                                                      declared) ||
            declared != uncompressed)
          return std::nullopt;
      }
      if (stored > std::numeric_limits<std::uint64_t>::max() - head.At() - kMaxVarIntStorageByteSize)
        return std::nullopt;
      accounted = head.At() - payloadStart + stored;
      break;
    }
    case kReferenceBlockKind:
    case kReferenceDeletionBlockKind: {
      std::uint64_t nameLength = 0;
      if (!head.VarInt(nameLength) || !IsRefTextLengthAllowed(nameLength)) return std::nullopt;
      if (kind == kReferenceDeletionBlockKind) {
        accounted = head.At() - payloadStart + nameLength;
      } else if (sub == kDirectReferenceSubByte) {
        accounted = head.At() - payloadStart + nameLength + kObjectIdSize;
      } else if (sub == kSymbolicReferenceSubByte) {
        std::uint64_t targetLength = 0;
        if (!head.Skip(nameLength) || !head.VarInt(targetLength) || !IsRefTextLengthAllowed(targetLength))
          return std::nullopt;
        accounted = head.At() - payloadStart + targetLength;
      } else {
        return std::nullopt;
      }
      break;
    }
    default:
      return std::nullopt;
  }
  if (accounted != payloadSize) return std::nullopt;
  return payloadStart + payloadSize + TrailingBlockSize(payloadSize).size();
}

BlockReadResult ReadBlockIntoIndex(BlockScanner& ioScanner, bool inReadWrite, const ObjectBlockCallback& inOnObject,
                                   const ReferenceBlockCallback& inOnReference, const DamageHandler& inOnDamage) {
  BlockParse parse(ioScanner, inOnDamage);
  if (parse.BlockStart() >= ioScanner.GetEndOfData()) return BlockReadResult::kCleanEndOfFile;

  bool endOfDataInBlock = false;
  PreparedCall call;
  try {
    parse.Parse(call);
  } catch (const RecoveredRopeFileEx&) {
    return BlockReadResult::kRecoveredFileByTruncation;
  } catch (const EndOfDataInBlock&) {
    endOfDataInBlock = true;
  } catch (const qelcore::filesupport::eof_error&) {
    endOfDataInBlock = true;
  }
  if (endOfDataInBlock) {
    // A file open read-only may be growing under another writer: the block is
    // not damage yet, and the caller starts there next time.
    if (!inReadWrite) return BlockReadResult::kPartialBlock;
    try {
      QS_ROPE_DAMAGE(DamageStep::kEndOfFileInBlock, "the data ends inside the block", parse.BlockStart(), inOnDamage);
    } catch (const RecoveredRopeFileEx&) {
      return BlockReadResult::kRecoveredFileByTruncation;
    }
  }
  switch (call.mKind) {
    case PreparedCall::Kind::kObject:
      inOnObject(&call.mID, call.mObject);
      break;
    case PreparedCall::Kind::kReference:
      inOnReference(call.mName, call.mValue);
      break;
    case PreparedCall::Kind::kNone:
      break;
  }
  return BlockReadResult::kBlockRead;
}

// The reader is replaced by a repair while the parser unwinds; the scanner
// over the old one is not touched again after the damage handler raised.
RopeFile::BlockReadResult RopeFile::ReadBlockIntoIndex(const ObjectBlockCallback& inOnObject,
                                                       const ReferenceBlockCallback& inOnReference) {
  RopeFileBlockScanner scanner(*mInputP0);
  const DamageHandler onDamage = [this](OffsetInFile inBlockStart, int inStep) {
    HandleDamagedFileAndThrow(inBlockStart, inStep);
  };
  return RopeBackends::ReadBlockIntoIndex(scanner, mAccess == qelcore::filesupport::Access::kReadWrite, inOnObject,
                                          inOnReference, onDamage);
}

int RopeFile::ScanBlocks(OffsetInFile& ioNextBlockOffset, const ObjectBlockCallback& inOnObject,
                         const ReferenceBlockCallback& inOnReference) {
  qelcore::debug::GlobalTimeMeasurement::BeginMeasurement("RopeReading", "Starting first block read", true, 1000);
  // A scan that raises still ends its measurement.
  struct EndMeasurement {
    bool mDone = false;
    ~EndMeasurement() {
      if (!mDone) qelcore::debug::GlobalTimeMeasurement::EndMeasurement("RopeReading", "Finished all block reads", true);
    }
  } measurement;

  SetPosForNextBlockRead(ioNextBlockOffset);
  int count = -1;
  BlockReadResult result;
  OffsetInFile blockStart;
  do {
    blockStart = GetPosForNextBlockRead();
    result = ReadBlockIntoIndex(inOnObject, inOnReference);
    ++count;
  } while (result == BlockReadResult::kBlockRead);

  if (result == BlockReadResult::kPartialBlock) {
    // The block may still be being written by another process: the next scan
    // starts with it.
    QS_TRACE_ONLY(5, "stopped by partial block #" + std::to_string(count) + " while reading into index.");
    ioNextBlockOffset = blockStart;
  } else {
    QEL_ASSERT(result == RopeFile::BlockReadResult::kCleanEndOfFile ||
               result == RopeFile::BlockReadResult::kRecoveredFileByTruncation);
    // After a repair this is the cut, in the new reader.
    ioNextBlockOffset = GetPosForNextBlockRead();
  }
  measurement.mDone = true;
  qelcore::debug::GlobalTimeMeasurement::EndMeasurement("RopeReading", "Finished all block reads", true);
  return count;
}

}  // namespace qelstorage::git::RopeBackends
