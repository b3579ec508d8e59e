// The block format: VarInt encodings, block layout and sizes byte for byte,
// the raw-or-compressed rule, and the trailing check that ties the payload
// size to its shortest form.
#include "src/RopeUtils/RopeBlockFormat.h"

#include <qelcore/Compression.h>
#include <qelcore/Memory.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace qeltest {
namespace {

using namespace qelstorage::git::RopeBackends;
using Bytes = std::vector<std::uint8_t>;

Bytes B(const VarInt& v) { return Bytes(v.begin(), v.end()); }

Bytes Hex(const std::string& inHex) {
  Bytes out;
  for (std::size_t i = 0; i < inHex.size();) {
    if (inHex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoul(inHex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

void Append(Bytes& ioOut, const VarInt& v) { ioOut.insert(ioOut.end(), v.begin(), v.end()); }
void Append(Bytes& ioOut, const std::string& s) { ioOut.insert(ioOut.end(), s.begin(), s.end()); }
void Append(Bytes& ioOut, const Bytes& b) { ioOut.insert(ioOut.end(), b.begin(), b.end()); }

// A block assembled the way the writer does it, from this header's pieces only.
Bytes Block(std::uint8_t inKind, std::uint8_t inSub, BlockSize inPayloadSize, const Bytes& inPayload) {
  Bytes out(kBlockStartMarker.begin(), kBlockStartMarker.end());
  out.push_back(inKind);
  out.push_back(inSub);
  Append(out, MakeForwardVarInt(inPayloadSize));
  Append(out, inPayload);
  Append(out, TrailingBlockSize(inPayloadSize));
  return out;
}

Bytes ObjectBlock(const Bytes& inID, const Bytes& inData) {
  Bytes payload = inID;
  Append(payload, MakeForwardVarInt(inData.size()));
  Append(payload, MakeForwardVarInt(inData.size()));
  Append(payload, inData);
  return Block(kObjectBlockKind, 3, ObjectPayloadSize(inData.size(), inData.size()), payload);
}

// The reader's trailing check on a whole block in memory: P decoded in
// whatever form it was written, then the bytes after the payload compared
// with the ones rebuilt from P.
bool TrailingCheckPasses(const Bytes& inBlock) {
  std::uint64_t payload = 0;
  std::size_t v = DecodeForwardVarInt(inBlock.data() + kBlockHeaderSize, inBlock.size() - kBlockHeaderSize, payload);
  if (v == 0) return false;
  const std::size_t trailerAt = kBlockHeaderSize + v + payload;
  const VarInt expected = TrailingBlockSize(payload);
  if (trailerAt + expected.size() > inBlock.size()) return false;
  return Bytes(inBlock.begin() + trailerAt, inBlock.begin() + trailerAt + expected.size()) == B(expected);
}

TEST(VarIntTest, TheTableOfForwardAndBackwardForms) {
  const struct {
    std::uint64_t value;
    const char* forward;
    const char* backward;
  } cases[] = {
      {0, "00", "00"},
      {1, "01 01", "01 01"},
      {8, "01 08", "08 01"},
      {9, "09", "09"},
      {255, "FF", "FF"},
      {256, "02 01 00", "00 01 02"},
      {512, "02 02 00", "00 02 02"},
      {513, "02 02 01", "01 02 02"},
      {65536, "03 01 00 00", "00 00 01 03"},
      {std::uint64_t(1) << 32, "05 01 00 00 00 00", "00 00 00 00 01 05"},
      {~std::uint64_t(0), "08 FF FF FF FF FF FF FF FF", "FF FF FF FF FF FF FF FF 08"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(B(MakeForwardVarInt(c.value)), Hex(c.forward));
    EXPECT_EQ(B(MakeBackwardVarInt(c.value)), Hex(c.backward));
  }
  // The encoders are usable at compile time, for the writer's constants.
  static_assert(MakeForwardVarInt(300).size() == 3 && MakeForwardVarInt(300)[2] == 0x2C);
}

TEST(VarIntTest, EveryByteValueAndASpreadToTheLargestRoundTrip) {
  std::vector<std::uint64_t> values;
  for (std::uint64_t x = 0; x <= 255; ++x) values.push_back(x);
  // Both sides of every byte boundary, then random values of every width.
  for (int bits = 8; bits < 64; ++bits) {
    const std::uint64_t p = std::uint64_t(1) << bits;
    values.insert(values.end(), {p - 1, p, p + 1});
  }
  values.push_back(~std::uint64_t(0));
  std::mt19937_64 random(11);
  for (int bits = 9; bits <= 64; ++bits)
    for (int i = 0; i < 20; ++i) values.push_back(random() >> (64 - bits));

  for (std::uint64_t x : values) {
    SCOPED_TRACE(x);
    const VarInt forward = MakeForwardVarInt(x);
    const VarInt backward = MakeBackwardVarInt(x);
    ASSERT_GE(forward.size(), 1u);
    ASSERT_LE(forward.size(), kMaxVarIntStorageByteSize);
    EXPECT_EQ(forward.size(), VarIntLength(x));
    Bytes reversed = B(forward);
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(B(backward), reversed);

    std::uint64_t decoded = 0;
    EXPECT_EQ(DecodeForwardVarInt(forward.data(), forward.size(), decoded), forward.size());
    EXPECT_EQ(decoded, x);

    // One byte for 0 and 9..255, two for 1..8, otherwise a count byte and the
    // significant bytes; a first byte of 1 to 8 is always a count.
    std::size_t significant = 0;
    for (std::uint64_t rest = x; rest != 0; rest >>= 8) ++significant;
    const std::size_t expected = x == 0 || (x >= 9 && x <= 255) ? 1 : x <= 8 ? 2 : significant + 1;
    EXPECT_EQ(forward.size(), expected);
    EXPECT_EQ(IsVarIntCountByte(forward[0]), forward.size() > 1);
    if (forward.size() > 1) {
      EXPECT_EQ(forward[0], forward.size() - 1);
    }
  }
}

TEST(VarIntTest, DecodingAcceptsLeadingZerosAndRefusesTruncation) {
  std::uint64_t value = 0;
  const Bytes longForm = Hex("02 00 05");
  EXPECT_EQ(DecodeForwardVarInt(longForm.data(), longForm.size(), value), 3u);
  EXPECT_EQ(value, 5u);

  const Bytes cut = Hex("03 01 00");
  EXPECT_EQ(DecodeForwardVarInt(cut.data(), cut.size(), value), 0u);
  EXPECT_EQ(DecodeForwardVarInt(cut.data(), 0, value), 0u);
}

TEST(BlockFormatTest, TheFourWorkedExamplesByteForByte) {
  const std::string marker = "52 6F 70 65 31 30 4C 4D 6D 04 C3 FF CF 09 ";
  const std::string name14 = "refs/heads/abc";
  ASSERT_EQ(name14.size(), 14u);
  Bytes id(kObjectIdSize);
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xA0 + i);
  Bytes blob300(300);
  for (std::size_t i = 0; i < blob300.size(); ++i) blob300[i] = static_cast<std::uint8_t>(i * 7);

  // 1. HEAD -> refs/heads/main, the first block of a new rope file.
  {
    const std::string head = "HEAD", target = "refs/heads/main";
    Bytes payload;
    Append(payload, MakeForwardVarInt(head.size()));
    Append(payload, head);
    Append(payload, MakeForwardVarInt(target.size()));
    Append(payload, target);
    const BlockSize p = SymbolicReferencePayloadSize(head.size(), target.size());
    EXPECT_EQ(p, 22u);
    const Bytes block = Block(kReferenceBlockKind, kSymbolicReferenceSubByte, p, payload);
    EXPECT_EQ(block, Hex(marker + "01 02 16 01 04 48 45 41 44 0F 72 65 66 73 2F 68 65 61 64 73 2F 6D 61 69 6E 27"));
    EXPECT_EQ(block.size(), 40u);
    EXPECT_EQ(WholeBlockSize(p), 40u);
  }
  // 2. Deletion of a 14-byte name.
  {
    Bytes payload;
    Append(payload, MakeForwardVarInt(name14.size()));
    Append(payload, name14);
    const BlockSize p = DeletionPayloadSize(name14.size());
    EXPECT_EQ(p, 15u);
    Bytes expected = Hex(marker + "02 00 0F 0E");
    Append(expected, name14);
    expected.push_back(0x20);
    EXPECT_EQ(Block(kReferenceDeletionBlockKind, kDeletionSubByte, p, payload), expected);
    EXPECT_EQ(expected.size(), 33u);
    EXPECT_EQ(WholeBlockSize(p), 33u);
  }
  // 3. A blob of 5 bytes; its data starts 41 bytes into the block.
  {
    const Bytes data = {'h', 'e', 'l', 'l', 'o'};
    Bytes expected = Hex(marker + "00 03 1D");
    Append(expected, id);
    Append(expected, Hex("01 05 01 05"));
    Append(expected, data);
    expected.push_back(0x2E);
    EXPECT_EQ(ObjectBlock(id, data), expected);
    EXPECT_EQ(expected.size(), 47u);
    EXPECT_EQ(ObjectPayloadSize(5, 5), 29u);
    EXPECT_EQ(ObjectDataOffsetInBlock(5, 5), 41u);
  }
  // 4. A blob of 300 bytes: two-byte sizes, a three-byte trailer, data at 45.
  {
    Bytes expected = Hex(marker + "00 03 02 01 46");
    Append(expected, id);
    Append(expected, Hex("02 01 2C 02 01 2C"));
    Append(expected, blob300);
    Append(expected, Hex("59 01 02"));
    EXPECT_EQ(ObjectBlock(id, blob300), expected);
    EXPECT_EQ(expected.size(), 348u);
    EXPECT_EQ(ObjectPayloadSize(300, 300), 326u);
    EXPECT_EQ(WholeBlockSize(326), 348u);
    EXPECT_EQ(ObjectDataOffsetInBlock(300, 300), 45u);
    EXPECT_TRUE(TrailingCheckPasses(expected));
  }
  // A direct reference: N, the name and 20 id bytes.
  EXPECT_EQ(DirectReferencePayloadSize(15), 1u + 15u + 20u);
}

TEST(BlockFormatTest, ObjectsUpTo512BytesAreRawFrom513Compressed) {
  EXPECT_TRUE(IsStoredRaw(0));
  EXPECT_TRUE(IsStoredRaw(512));
  EXPECT_FALSE(IsStoredRaw(513));
  // 512 raw: S = U = 512, both written 02 02 00.
  const Bytes block = ObjectBlock(Bytes(kObjectIdSize, 0x11), Bytes(512, 'x'));
  const std::size_t sizesAt = kBlockHeaderSize + VarIntLength(ObjectPayloadSize(512, 512)) + kObjectIdSize;
  EXPECT_EQ(Bytes(block.begin() + sizesAt, block.begin() + sizesAt + 6), Hex("02 02 00 02 02 00"));
  EXPECT_TRUE(TrailingCheckPasses(block));

  // 513 bytes that do not compress: the stored form is the compressed
  // stream's whole output even though it is longer, and it gives the bytes back.
  Bytes data(513);
  std::mt19937 random(3);
  for (auto& b : data) b = static_cast<std::uint8_t>(random());
  qelcore::utility::CompressedStream stream(kObjectDataCompressionFlavour, 0);
  ASSERT_TRUE(stream.PushBytes(data.data(), static_cast<std::uint32_t>(data.size())));
  qelcore::ConstRecycledMemoryPtr stored = stream.GetCompressedData();
  ASSERT_TRUE(stored);
  EXPECT_GT(stored->size(), 513u);
  EXPECT_EQ(ObjectPayloadSize(513, stored->size()), kObjectIdSize + 3 + VarIntLength(stored->size()) + stored->size());
  auto back = qelcore::allocator::RecycledMemory::Create(513);
  ASSERT_TRUE(
      qelcore::utility::DecompressRecycledMemoryIntoPreallocatedBuffer(stored, kObjectDataCompressionFlavour, back));
  const auto* p = static_cast<const std::uint8_t*>(back->data());
  EXPECT_EQ(Bytes(p, p + back->size()), data);
}

TEST(BlockFormatTest, APayloadSizeInALongerFormFailsTheTrailingCheck) {
  // Worked example 1, its P of 22 written 02 00 16 and its trailer counting
  // the bytes actually written (16 + 3 + 22 = 41): the value reads as 22, but
  // the trailer rebuilt from 22 is 27, not 29.
  const Bytes sound = Hex(
      "52 6F 70 65 31 30 4C 4D 6D 04 C3 FF CF 09 01 02 16 01 04 48 45 41 44 0F 72 65 66 73 2F 68 65 61 64 73 2F 6D "
      "61 69 6E 27");
  ASSERT_TRUE(TrailingCheckPasses(sound));
  Bytes longer(sound.begin(), sound.begin() + kBlockHeaderSize);
  Append(longer, Hex("02 00 16"));
  longer.insert(longer.end(), sound.begin() + kBlockHeaderSize + 1, sound.end() - 1);
  Append(longer, MakeBackwardVarInt(16 + 3 + 22));
  std::uint64_t p = 0;
  EXPECT_EQ(DecodeForwardVarInt(longer.data() + kBlockHeaderSize, 3, p), 3u);
  EXPECT_EQ(p, 22u);
  EXPECT_EQ(B(TrailingBlockSize(22)), Hex("27"));
  EXPECT_EQ(longer.back(), 0x29);
  EXPECT_FALSE(TrailingCheckPasses(longer));

  // A payload size one off either way fails too.
  for (std::uint8_t wrong : {21, 23}) {
    Bytes b = sound;
    b[kBlockHeaderSize] = wrong;
    EXPECT_FALSE(TrailingCheckPasses(b)) << int(wrong);
  }
}

TEST(BlockFormatTest, VersionKindAndLengthRules) {
  EXPECT_EQ(InternalVersionOfMajorVersionByte('2'), 2);
  EXPECT_EQ(InternalVersionOfMajorVersionByte('0'), 0);
  EXPECT_EQ(InternalVersionOfMajorVersionByte(kMajorVersion), 1);
  EXPECT_EQ(kBlockStartMarker[kMajorVersionIndex], kMajorVersion);
  EXPECT_EQ(kBlockStartMarker[kMinorVersionIndex], kMinorVersion);
  EXPECT_EQ(std::string(kBlockStartMarker.begin(), kBlockStartMarker.begin() + 9), "Rope10LMm");

  const struct {
    std::uint8_t minor;
    bool skippable;
  } kinds[] = {{0x00, false}, {'0', false}, {'1', true}, {0xFF, true}};
  for (const auto& k : kinds) EXPECT_EQ(IsUnknownKindSkippable(k.minor), k.skippable) << int(k.minor);

  EXPECT_TRUE(IsRefTextLengthAllowed(0));
  EXPECT_TRUE(IsRefTextLengthAllowed(511));
  EXPECT_FALSE(IsRefTextLengthAllowed(512));
  EXPECT_FALSE(IsRefTextLengthAllowed(~std::uint64_t(0)));
  EXPECT_EQ(kInvalidOffset, ~std::uint64_t(0));
}

}  // namespace
}  // namespace qeltest
