// The rope file's block format, written down once: the block writer and the
// block parser both take every byte value, offset and size rule from here.
//
// A rope file is a sequence of self-delimiting blocks and nothing else (no
// header, no table, no footer); the first block starts at offset 0, each one
// where the previous one ends, and blocks are only ever appended. An empty
// file is a rope file without blocks.
//
//  offset      width  field
//  0           4      magic "Rope"                      52 6F 70 65
//  4           1      major version '1'                 31
//  5           1      minor version '0'                 30
//  6           8      fixed bytes                       4C 4D 6D 04 C3 FF CF 09
//  14          1      kind  0 object | 1 reference | 2 reference deletion
//  15          1      sub   object: git type | reference: 1 direct, 2 symbolic | deletion: 0
//  16          v      P, the payload size, forward VarInt
//  16+v        P      payload, by kind (below)
//  16+v+P      t      trailing block size: backward VarInt of 16+v+P
//
//  object (kind 0)        20 id bytes | U fwd | S fwd | S stored bytes
//  reference (kind 1)     N fwd | N name bytes | sub 1: 20 target id bytes
//                                              | sub 2: T fwd | T target bytes
//  deletion (kind 2)      N fwd | N name bytes
//
// Invariants:
//  - Bytes 0 to 13 are the same 14-byte block start marker in every block;
//    the writer emits it from kBlockStartMarker in one piece.
//  - The trailing block size counts every byte of the block but its own, and
//    it is built from the canonical length of P's forward VarInt: a payload
//    size written in a longer form than needed fails the reader's trailing
//    check even when its value is right. That comparison is the only check of
//    P against the bytes the block really has; blocks carry no checksum.
//  - Names and symbolic targets are shorter than kRefTextLengthLimit (512)
//    bytes; a reader takes a longer length as damage before it reads a byte
//    of the text, so nothing may ever write one.
//  - Object data of up to kRawObjectLimit (512) bytes is stored raw (S = U);
//    from 513 bytes on it is the whole output of the core library's
//    compressed stream of flavour 2, even when that is not shorter. Readers
//    decide by U alone.
//  - Every block carries its own version bytes and is judged by them: a major
//    version other than '1' is not damage but a file too new to read; an
//    unknown kind is skipped by P when its minor version is above '0'.
#pragma once

#include "src/RopeUtils/VarInt.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace qelstorage::git::RopeBackends {

// A byte offset in the rope file, and a byte count in it.
using OffsetInFile = std::uint64_t;
using BlockSize = std::uint64_t;

// The offset of an object that has no block (yet).
inline constexpr OffsetInFile kInvalidOffset = ~OffsetInFile(0);

inline constexpr std::size_t kBlockStartMarkerSize = 14;
inline constexpr std::array<std::uint8_t, kBlockStartMarkerSize> kBlockStartMarker = {
    0x52, 0x6F, 0x70, 0x65,                          // "Rope"
    0x31,                                            // major version '1'
    0x30,                                            // minor version '0'
    0x4C, 0x4D, 0x6D, 0x04, 0xC3, 0xFF, 0xCF, 0x09,  // fixed bytes
};
inline constexpr std::size_t kMagicSize = 4;
inline constexpr std::size_t kMajorVersionIndex = 4;
inline constexpr std::size_t kMinorVersionIndex = 5;
inline constexpr std::size_t kFixedBytesIndex = 6;
inline constexpr std::size_t kFixedBytesSize = 8;
inline constexpr std::uint8_t kMajorVersion = 0x31;  // '1'
inline constexpr std::uint8_t kMinorVersion = 0x30;  // '0'

// Marker, kind byte and sub byte: what precedes the payload size.
inline constexpr std::size_t kBlockHeaderSize = kBlockStartMarkerSize + 2;

// Kind bytes (offset 14).
inline constexpr std::uint8_t kObjectBlockKind = 0;
inline constexpr std::uint8_t kReferenceBlockKind = 1;
inline constexpr std::uint8_t kReferenceDeletionBlockKind = 2;

// Sub bytes (offset 15) of reference and deletion blocks; an object block's
// sub byte is the object's git type.
inline constexpr std::uint8_t kDirectReferenceSubByte = 1;
inline constexpr std::uint8_t kSymbolicReferenceSubByte = 2;
inline constexpr std::uint8_t kDeletionSubByte = 0;

// Raw bytes of a git_oid.
inline constexpr std::size_t kObjectIdSize = 20;

// Names and symbolic targets must be shorter than this; a length of this or
// more in a block is damage.
inline constexpr std::size_t kRefTextLengthLimit = 512;
constexpr bool IsRefTextLengthAllowed(std::uint64_t inLength) noexcept { return inLength < kRefTextLengthLimit; }

// Objects of up to this many bytes are stored raw, larger ones compressed.
inline constexpr BlockSize kRawObjectLimit = 512;
constexpr bool IsStoredRaw(BlockSize inUncompressedSize) noexcept { return inUncompressedSize <= kRawObjectLimit; }

// Compression flavour of stored object data (one zstd frame).
inline constexpr int kObjectDataCompressionFlavour = 2;
// The zstd level objects are written at. Every level's frames decode alike,
// so this is a speed/size choice only: on a project's text (objects that
// differ, zstd 2-3x) level 1 writes about 1.4x as fast as zstd's default
// level 3 and makes the stored bytes about 5 % larger.
inline constexpr int kObjectDataCompressionLevel = 1;

// A block of an unknown kind (3 to 255) may be skipped by its payload size
// only when its minor version byte is above '0'; otherwise it is damage.
constexpr bool IsUnknownKindSkippable(std::uint8_t inMinorVersionByte) noexcept {
  return inMinorVersionByte > kMinorVersion;
}

// The version error of a block whose major version byte is not '1'; ^1 is the
// byte's value minus '0'.
inline constexpr const char* kFileVersionErrorKey =
    "$$$/qelstorage/fileVersionError=Project file block is too new (internal version ^1).";
constexpr int InternalVersionOfMajorVersionByte(std::uint8_t inByte) noexcept { return int(inByte) - 0x30; }

// Payload sizes P of the three kinds of block.
constexpr BlockSize ObjectPayloadSize(BlockSize inUncompressedSize, BlockSize inStoredSize) noexcept {
  return kObjectIdSize + VarIntLength(inUncompressedSize) + VarIntLength(inStoredSize) + inStoredSize;
}
constexpr BlockSize DirectReferencePayloadSize(BlockSize inNameLength) noexcept {
  return VarIntLength(inNameLength) + inNameLength + kObjectIdSize;
}
constexpr BlockSize SymbolicReferencePayloadSize(BlockSize inNameLength, BlockSize inTargetLength) noexcept {
  return VarIntLength(inNameLength) + inNameLength + VarIntLength(inTargetLength) + inTargetLength;
}
constexpr BlockSize DeletionPayloadSize(BlockSize inNameLength) noexcept {
  return VarIntLength(inNameLength) + inNameLength;
}

// 16 + v + P: the bytes of a block before its trailing block size, with v the
// canonical length of P's forward VarInt whatever form P was written in.
constexpr BlockSize BlockSizeBeforeTrailer(BlockSize inPayloadSize) noexcept {
  return kBlockHeaderSize + VarIntLength(inPayloadSize) + inPayloadSize;
}
// The exact bytes that must end a block of payload size P. The reader
// compares them; nothing decodes a backward VarInt.
constexpr VarInt TrailingBlockSize(BlockSize inPayloadSize) noexcept {
  return MakeBackwardVarInt(BlockSizeBeforeTrailer(inPayloadSize));
}
// The whole length of a block of payload size P.
constexpr BlockSize WholeBlockSize(BlockSize inPayloadSize) noexcept {
  return BlockSizeBeforeTrailer(inPayloadSize) + TrailingBlockSize(inPayloadSize).size();
}
// Where an object's stored bytes start, counted from its block's first byte.
constexpr BlockSize ObjectDataOffsetInBlock(BlockSize inUncompressedSize, BlockSize inStoredSize) noexcept {
  return kBlockHeaderSize + VarIntLength(ObjectPayloadSize(inUncompressedSize, inStoredSize)) + kObjectIdSize +
         VarIntLength(inUncompressedSize) + VarIntLength(inStoredSize);
}

}  // namespace qelstorage::git::RopeBackends
