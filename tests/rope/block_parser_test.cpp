// The block parser over blocks in memory: what each kind of block hands on,
// where the read position ends, which damage step each altered block takes
// (and where the reader stood then), the version error, the end of the data
// inside a block in both access modes, that nothing unsound reaches a
// callback, and what a block's head alone says of the block's length.
#include "src/RopeFile/RopeBlockParser.h"

#include "rope/MemoryBlockScanner.h"
#include "rope/RopeBlockBytes.h"

#include <qelstorage/RopeErrors.h>

#include <qelcore/Compression.h>
#include <qelcore/Diagnostics.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qeltest {
namespace {

using namespace qelstorage::git::RopeBackends;
using namespace qeltest::rope;

// The fixture's damage handler stands in for the damage handler of a rope
// file: it notes the call and raises, as that one does.
struct DamageRaised {};

struct Outcome {
  std::optional<BlockReadResult> result;
  bool damageError = false;        // the handler raised its error
  std::optional<int> versionError; // internal version of the version error
  int step = 0;
  OffsetInFile damageBlockStart = kInvalidOffset;
  OffsetInFile posAtDamage = kInvalidOffset;
  OffsetInFile posAfter = 0;
  std::vector<std::pair<git_oid, OIDData>> objects;
  std::vector<std::pair<std::string, RefData>> refs;
};

enum class Handler { kRaiseError, kRecover };

Outcome Parse(const Bytes& inBytes, bool inReadWrite = true, Handler inHandler = Handler::kRaiseError,
              OffsetInFile inStart = 0) {
  MemoryBlockScanner scanner(inBytes, inStart);
  Outcome out;
  const ObjectBlockCallback onObject = [&](const git_oid* id, const OIDData& d) { out.objects.emplace_back(*id, d); };
  const ReferenceBlockCallback onRef = [&](const std::string& n, const RefData& d) { out.refs.emplace_back(n, d); };
  const DamageHandler onDamage = [&](OffsetInFile inBlockStart, int inStep) {
    out.step = inStep;
    out.damageBlockStart = inBlockStart;
    out.posAtDamage = scanner.GetPosForNextBlockRead();
    if (inHandler == Handler::kRecover) throw RecoveredRopeFileEx();
    throw DamageRaised{};
  };
  try {
    out.result = ReadBlockIntoIndex(scanner, inReadWrite, onObject, onRef, onDamage);
  } catch (const DamageRaised&) {
    out.damageError = true;
  } catch (const qelcore::config::qel_exception& e) {
    EXPECT_EQ(e.Key(), "$$$/qelstorage/fileVersionError");
    EXPECT_EQ(e.DefaultText(), "Project file block is too new (internal version ^1).");
    EXPECT_EQ(e.Level(), 1);
    EXPECT_EQ(e.ID(), -1);
    out.versionError = std::get<int>(e.Values().at(0));
  }
  out.posAfter = scanner.GetPosForNextBlockRead();
  return out;
}

const Bytes kHeadBlock = Block(1, 2, SymbolicPayload("HEAD", "refs/heads/main"));

TEST(BlockParserTest, TheFirstBlockOfANewFile) {
  ASSERT_EQ(kHeadBlock.size(), 40u);
  const Outcome o = Parse(kHeadBlock);
  ASSERT_EQ(o.result, BlockReadResult::kBlockRead);
  ASSERT_EQ(o.refs.size(), 1u);
  EXPECT_EQ(o.refs[0].first, "HEAD");
  EXPECT_TRUE(o.refs[0].second == RefData(std::string("refs/heads/main")));
  EXPECT_EQ(o.posAfter, 40u);
  EXPECT_TRUE(o.objects.empty());
}

TEST(BlockParserTest, AtTheEndOfTheDataNothingIsRead) {
  for (const OffsetInFile start : {OffsetInFile(0), OffsetInFile(40)}) {
    const Outcome o = Parse(start ? kHeadBlock : Bytes(), true, Handler::kRaiseError, start);
    EXPECT_EQ(o.result, BlockReadResult::kCleanEndOfFile);
    EXPECT_EQ(o.posAfter, start);
    EXPECT_TRUE(o.refs.empty());
  }
}

TEST(BlockParserTest, EachKindHandsOnWhatItHolds) {
  const Bytes deletion = Block(2, 7, DeletionPayload("refs/heads/old"));  // a deletion's sub byte is not looked at
  const Bytes direct = Block(1, 1, DirectPayload("refs/heads/main", ID(0x42)));
  const Bytes name511 = Block(1, 2, SymbolicPayload(std::string(511, 'n'), "HEAD"));
  Outcome o = Parse(deletion);
  ASSERT_EQ(o.refs.size(), 1u);
  EXPECT_EQ(o.refs[0].first, "refs/heads/old");
  EXPECT_EQ(o.refs[0].second.mType, GIT_REFERENCE_INVALID);
  EXPECT_EQ(deletion.size(), 33u);

  o = Parse(direct);
  ASSERT_EQ(o.refs.size(), 1u);
  git_oid target;
  std::memset(target.id, 0x42, sizeof target.id);
  EXPECT_TRUE(o.refs[0].second == RefData(target));

  o = Parse(name511);
  ASSERT_EQ(o.refs.size(), 1u);
  EXPECT_EQ(o.refs[0].first.size(), 511u);

  // Objects: the data offset is the first stored byte, and the sub byte passes
  // on as the type unchecked.
  const struct {
    std::uint8_t sub;
    git_object_t type;
  } types[] = {{3, GIT_OBJECT_BLOB}, {0, git_object_t(0)}, {7, GIT_OBJECT_REF_DELTA}, {200, GIT_OBJECT_INVALID}};
  for (const auto [type, expectedType] : types) {
    const Bytes blob = {'h', 'e', 'l', 'l', 'o'};
    Bytes file = kHeadBlock;
    Append(file, ObjectBlock(ID(0x11), 5, blob, type));
    o = Parse(file, true, Handler::kRaiseError, 40);
    ASSERT_EQ(o.objects.size(), 1u);
    const OIDData& d = o.objects[0].second;
    EXPECT_EQ(d.mDataOffsetInFile, 40u + 41u);
    EXPECT_EQ(d.mUncompressedSize, 5u);
    EXPECT_EQ(d.mStoredSize, 5u);
    EXPECT_EQ(d.mType, expectedType);
    EXPECT_EQ(o.objects[0].first.id[0], 0x11);
    EXPECT_EQ(o.posAfter, 40u + 47u);
  }

  // A compressed object: the frame declares the object's size.
  const std::string text(513, 'z');
  const auto frame = qelcore::utility::CompressBytes(2, 0, text.data(), text.size());
  const Bytes stored(static_cast<const std::uint8_t*>(frame->data()),
                     static_cast<const std::uint8_t*>(frame->data()) + frame->size());
  o = Parse(ObjectBlock(ID(0x22), 513, stored));
  ASSERT_EQ(o.result, BlockReadResult::kBlockRead);
  ASSERT_EQ(o.objects.size(), 1u);
  EXPECT_EQ(o.objects[0].second.mStoredSize, stored.size());
  EXPECT_EQ(o.objects[0].second.mDataOffsetInFile, ObjectDataOffsetInBlock(513, stored.size()));
}

TEST(BlockParserTest, ANewerKindIsPassedOverAndTheNextBlockRead) {
  Bytes newer = Block(3, 0, Bytes(300, 0xEE));
  newer[kMinorVersionIndex] = '1';
  Bytes file = newer;
  Append(file, kHeadBlock);
  MemoryBlockScanner scanner(file);
  std::vector<std::string> names;
  const ObjectBlockCallback onObject = [](const git_oid*, const OIDData&) { FAIL(); };
  const ReferenceBlockCallback onRef = [&](const std::string& n, const RefData&) { names.push_back(n); };
  const DamageHandler onDamage = [](OffsetInFile, int) { throw DamageRaised{}; };
  EXPECT_EQ(ReadBlockIntoIndex(scanner, true, onObject, onRef, onDamage), BlockReadResult::kBlockRead);
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(scanner.GetPosForNextBlockRead(), newer.size());
  EXPECT_EQ(ReadBlockIntoIndex(scanner, true, onObject, onRef, onDamage), BlockReadResult::kBlockRead);
  EXPECT_EQ(names, std::vector<std::string>{"HEAD"});
  EXPECT_EQ(ReadBlockIntoIndex(scanner, true, onObject, onRef, onDamage), BlockReadResult::kCleanEndOfFile);
}

TEST(BlockParserTest, TheMajorVersionByteDecidesReadability) {
  const struct {
    std::uint8_t byte;
    int internalVersion;
  } cases[] = {{'2', 2}, {'0', 0}, {0xFF, 0xFF - 0x30}};
  for (const auto& c : cases) {
    for (const bool readWrite : {true, false}) {
      Bytes block = kHeadBlock;
      block[kMajorVersionIndex] = c.byte;
      const Outcome o = Parse(block, readWrite);
      ASSERT_TRUE(o.versionError) << int(c.byte);
      EXPECT_EQ(*o.versionError, c.internalVersion);
      EXPECT_EQ(o.step, 0) << "no damage handler";
      EXPECT_TRUE(o.refs.empty());
    }
  }
  // Any minor version byte is fine in the three known kinds.
  for (const std::uint8_t minor : {std::uint8_t(0), std::uint8_t('0'), std::uint8_t('9'), std::uint8_t(0xFF)}) {
    Bytes block = kHeadBlock;
    block[kMinorVersionIndex] = minor;
    EXPECT_EQ(Parse(block).result, BlockReadResult::kBlockRead);
  }
}

// Each altered block, the step it takes, and where the reader stood when the
// damage handler was called (counted from the block start).
TEST(BlockParserTest, DamageTakesTheStepOfTheFirstFailedCheck) {
  const auto alter = [](Bytes b, std::size_t at, std::uint8_t v) {
    b[at] = v;
    return b;
  };
  Bytes longPayloadSize(kBlockStartMarker.begin(), kBlockStartMarker.end());
  longPayloadSize.push_back(1);
  longPayloadSize.push_back(2);
  Append(longPayloadSize, Bytes{0x02, 0x00, 0x16});  // 22 in a longer form than needed
  Append(longPayloadSize, SymbolicPayload("HEAD", "refs/heads/main"));
  longPayloadSize.push_back(16 + 3 + 22);  // a trailer that counts the bytes as written

  const Bytes blob = {1, 2, 3, 4, 5};
  Bytes rawSizesDiffer = Block(0, 3, ObjectPayload(ID(1), 4, blob));  // S = 5, U = 4
  const std::string text(600, 'q');
  const auto frame = qelcore::utility::CompressBytes(2, 0, text.data(), text.size());
  const Bytes stored(static_cast<const std::uint8_t*>(frame->data()),
                     static_cast<const std::uint8_t*>(frame->data()) + frame->size());
  const Bytes frameSizeDiffers = ObjectBlock(ID(1), 601, stored);
  const Bytes notAFrame = ObjectBlock(ID(1), 513, Bytes(40, 0x00));

  Bytes newerKindOldMinor = Block(3, 0, Bytes(8, 0));
  Bytes withTrailerAltered = kHeadBlock;
  withTrailerAltered.back() ^= 0x01;
  Bytes payloadOneMore = kHeadBlock;
  payloadOneMore[16] = 23;
  Bytes payloadOneLess = kHeadBlock;
  payloadOneLess[16] = 21;

  const struct {
    const char* name;
    Bytes block;
    DamageStep step;
    OffsetInFile pos;  // read position at the handler, from the block start
    // Step 6 has three checks; the noted condition tells which one fired.
    const char* condition = nullptr;
  } cases[] = {
      {"magic", alter(kHeadBlock, 0, 'r'), DamageStep::kMagic, 14},
      {"fixed bytes", alter(kHeadBlock, 13, 0x08), DamageStep::kFixedBytes, 14},
      {"name of 512 bytes", Block(1, 2, SymbolicPayload(std::string(512, 'n'), "HEAD")), DamageStep::kRefTextTooLong,
       16 + 3 + 3},
      {"target of 512 bytes", Block(1, 2, SymbolicPayload("HEAD", std::string(512, 't'))),
       DamageStep::kRefTextTooLong, 16 + 3 + 2 + 4 + 3},
      {"deletion name of 512 bytes", Block(2, 0, DeletionPayload(std::string(512, 'n'))),
       DamageStep::kRefTextTooLong, 16 + 3 + 3},
      {"reference sub byte 0", alter(kHeadBlock, 15, 0), DamageStep::kReferenceSubByte, 17 + 2 + 4},
      {"reference sub byte 3", alter(kHeadBlock, 15, 3), DamageStep::kReferenceSubByte, 17 + 2 + 4},
      {"sub byte 3 and a name of 512: the length first", Block(1, 3, SymbolicPayload(std::string(512, 'n'), "H")),
       DamageStep::kRefTextTooLong, 16 + 3 + 3},
      {"newer kind, minor version '0'", newerKindOldMinor, DamageStep::kUnknownKindNotSkippable, 16 + 2},
      {"payload size one more", payloadOneMore, DamageStep::kTrailingBlockSize, 40},
      {"payload size one less", payloadOneLess, DamageStep::kTrailingBlockSize, 40},
      {"trailer altered", withTrailerAltered, DamageStep::kTrailingBlockSize, 40, "expected"},
      {"payload size in a longer form", longPayloadSize, DamageStep::kTrailingBlockSize, 42},
      {"raw stored size differs from the size", rawSizesDiffer, DamageStep::kTrailingBlockSize, 17 + 20 + 2 + 2,
       "mStoredSize == inData.mUncompressedSize"},
      {"frame declares another size", frameSizeDiffers, DamageStep::kTrailingBlockSize,
       ObjectDataOffsetInBlock(601, stored.size()) + std::min(stored.size(), kFrameHeaderMaxSize), "declared"},
      {"stored bytes are no frame", notAFrame, DamageStep::kTrailingBlockSize,
       ObjectDataOffsetInBlock(513, 40) + kFrameHeaderMaxSize, "hasSize"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // After a sound block, so the block start is not 0.
    Bytes file = kHeadBlock;
    Append(file, c.block);
    for (const Handler handler : {Handler::kRaiseError, Handler::kRecover}) {
      ClearLastDamageCheck();
      const Outcome o = Parse(file, true, handler, 40);
      EXPECT_EQ(o.step, static_cast<int>(c.step));
      EXPECT_EQ(o.damageBlockStart, 40u);
      EXPECT_EQ(o.posAtDamage, 40u + c.pos);
      ASSERT_TRUE(LastDamageCheck());
      EXPECT_EQ(LastDamageCheck()->step, c.step);
      if (c.condition) {
        EXPECT_NE(std::string(LastDamageCheck()->condition).find(c.condition), std::string::npos)
            << LastDamageCheck()->condition;
      }
      EXPECT_TRUE(o.refs.empty() && o.objects.empty()) << "nothing of a damaged block is handed on";
      if (handler == Handler::kRecover) {
        EXPECT_EQ(o.result, BlockReadResult::kRecoveredFileByTruncation);
      } else {
        EXPECT_TRUE(o.damageError);
      }
    }
  }
}

// The data ends inside a block: in a file open read-only the block may still
// be being written (a partial block, no handler); read-write it is damage
// step 7. Sizes that point past the end are the same case, however large.
TEST(BlockParserTest, TheDataEndingInsideABlock) {
  Bytes hugeStored = Block(0, 3, ObjectPayload(ID(1), 513, Bytes(30, 0)));
  // A stored size of 2^64 - 1: the skip must neither wrap nor be attempted.
  Bytes wrap(kBlockStartMarker.begin(), kBlockStartMarker.end());
  wrap.push_back(0);
  wrap.push_back(3);
  AppendVarInt(wrap, 40);
  Append(wrap, ID(1));
  AppendVarInt(wrap, ~std::uint64_t(0));
  AppendVarInt(wrap, ~std::uint64_t(0));
  Bytes newerHuge(kBlockStartMarker.begin(), kBlockStartMarker.end());
  newerHuge[kMinorVersionIndex] = '1';
  newerHuge.push_back(9);
  newerHuge.push_back(0);
  AppendVarInt(newerHuge, ~std::uint64_t(0) - 3);

  std::vector<std::pair<std::string, Bytes>> cases;
  for (std::size_t cut = 1; cut < kHeadBlock.size(); ++cut)
    cases.emplace_back("HEAD cut at " + std::to_string(cut), Bytes(kHeadBlock.begin(), kHeadBlock.begin() + cut));
  const Bytes blob5 = ObjectBlock(ID(1), 5, {1, 2, 3, 4, 5});
  cases.emplace_back("object without its last stored byte and trailer", Bytes(blob5.begin(), blob5.end() - 2));
  cases.emplace_back("stored size past the end", Bytes(hugeStored.begin(), hugeStored.begin() + 50));
  cases.emplace_back("stored size of 2^64 - 1", wrap);
  cases.emplace_back("newer kind skipping 2^64 - 4", newerHuge);
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    Bytes file = kHeadBlock;
    Append(file, bytes);
    const Outcome readOnly = Parse(file, false, Handler::kRaiseError, 40);
    EXPECT_EQ(readOnly.result, BlockReadResult::kPartialBlock);
    EXPECT_EQ(readOnly.step, 0);
    const Outcome readWrite = Parse(file, true, Handler::kRecover, 40);
    EXPECT_EQ(readWrite.result, BlockReadResult::kRecoveredFileByTruncation);
    EXPECT_EQ(readWrite.step, static_cast<int>(DamageStep::kEndOfFileInBlock));
    EXPECT_EQ(readWrite.damageBlockStart, 40u);
    EXPECT_TRUE(readOnly.refs.empty() && readOnly.objects.empty() && readWrite.refs.empty() &&
                readWrite.objects.empty());
  }
}

TEST(BlockParserTest, FailuresOfTheCallbacksAndTheHandlerPassOn) {
  MemoryBlockScanner scanner(kHeadBlock);
  const ObjectBlockCallback none;
  const ReferenceBlockCallback throwing = [](const std::string&, const RefData&) {
    throw std::runtime_error("index full");
  };
  const DamageHandler onDamage = [](OffsetInFile, int) { throw DamageRaised{}; };
  EXPECT_THROW(ReadBlockIntoIndex(scanner, true, none, throwing, onDamage), std::runtime_error);
  EXPECT_EQ(scanner.GetPosForNextBlockRead(), 40u) << "the callback runs after the whole block was read";

  const ReferenceBlockCallback empty;
  scanner.SetPos(0);
  EXPECT_THROW(ReadBlockIntoIndex(scanner, true, none, empty, onDamage), std::bad_function_call);

  // A handler that returns would let a damaged block through: the parser stops.
  Bytes damaged = kHeadBlock;
  damaged[0] = 'X';
  MemoryBlockScanner bad(damaged);
  const DamageHandler returning = [](OffsetInFile, int) {};
  const ReferenceBlockCallback onRef = [](const std::string&, const RefData&) { FAIL(); };
  EXPECT_THROW(ReadBlockIntoIndex(bad, true, none, onRef, returning), std::logic_error);
}

// What a block's head says of the block's length, read from its first bytes
// alone (as a file cut inside the block holds them): the whole length when
// the payload size is what the kind's fields account for; nothing when a
// field disagrees, when the bytes end before the accounting fields, or for a
// kind whose payload nothing accounts for. The payload is never looked at:
// a stored object holding block markers (a copy of a rope file) is judged
// by its head like any other.
TEST(BlockParserTest, TheLengthASoundBlockHeadDeclares) {
  Bytes noise(70000);
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  for (std::size_t at = 100; at + kHeadBlock.size() < noise.size(); at += 9000)
    std::copy(kHeadBlock.begin(), kHeadBlock.end(), noise.begin() + static_cast<std::ptrdiff_t>(at));
  const auto frame = qelcore::utility::CompressBytes(2, 0, noise.data(), noise.size());
  const Bytes compressed(static_cast<const std::uint8_t*>(frame->data()),
                         static_cast<const std::uint8_t*>(frame->data()) + frame->size());
  ASSERT_NE(std::search(compressed.begin(), compressed.end(), kBlockStartMarker.begin(), kBlockStartMarker.end()),
            compressed.end())
      << "the fixture's stored bytes hold a block marker";
  const Bytes bigObject = ObjectBlock(ID(0x33), noise.size(), compressed);
  Bytes rawStored = kHeadBlock;
  rawStored.resize(300, 7);
  const Bytes rawObject = ObjectBlock(ID(0x44), 300, rawStored);
  const Bytes rawMismatch = ObjectBlock(ID(1), 9, Bytes(10, 1));
  const Bytes direct = Block(1, 1, DirectPayload("refs/heads/main", ID(9)));
  const Bytes deletion = Block(2, 0, DeletionPayload("refs/heads/gone"));
  Bytes newer = Block(3, 0, Bytes(30, 1));
  newer[kMinorVersionIndex] = '1';
  Bytes minorNine = direct;
  minorNine[kMinorVersionIndex] = '9';  // the minor version is not checked for known kinds

  const auto altered = [](Bytes inBlock, std::size_t inAt, std::uint8_t inByte) {
    inBlock[inAt] = inByte;
    return inBlock;
  };
  // P one more than the fields account for, with its trailer rebuilt.
  const auto longerP = [](const Bytes& inBlock) {
    std::uint64_t p = 0;
    const std::size_t v = DecodeForwardVarInt(inBlock.data() + 16, inBlock.size() - 16, p);
    Bytes out(inBlock.begin(), inBlock.begin() + 16);
    AppendVarInt(out, p + 1);
    out.insert(out.end(), inBlock.begin() + 16 + static_cast<std::ptrdiff_t>(v), inBlock.end());
    return out;
  };
  const std::size_t bigHead = ObjectDataOffsetInBlock(noise.size(), compressed.size());

  const struct {
    const char* name;
    Bytes block;
    std::size_t keep;  // bytes of the block that the file holds
    std::optional<BlockSize> length;
  } cases[] = {
      {"HEAD block, whole", kHeadBlock, kHeadBlock.size(), kHeadBlock.size()},
      {"HEAD block, cut in its target", kHeadBlock, 30, kHeadBlock.size()},
      {"HEAD block, cut before its target length", kHeadBlock, 22, std::nullopt},
      {"direct reference, cut after its name length", direct, 18, direct.size()},
      {"deletion, cut after its name length", deletion, 18, deletion.size()},
      {"minor version 9", minorNine, 20, direct.size()},
      {"large object with markers inside, cut after its frame header", bigObject, bigHead + 18, bigObject.size()},
      {"large object with markers inside, cut far inside", bigObject, bigObject.size() / 2, bigObject.size()},
      {"large object with markers inside, cut before its trailer", bigObject, bigObject.size() - 1, bigObject.size()},
      {"large object, cut inside its frame header", bigObject, bigHead + 3, std::nullopt},
      {"large object, cut inside its id", bigObject, 30, std::nullopt},
      {"raw object holding a block, cut inside it", rawObject, 120, rawObject.size()},
      {"only the marker", kHeadBlock, 14, std::nullopt},
      {"payload size one more than the fields", longerP(bigObject), bigHead + 100, std::nullopt},
      {"raw object whose stored size is not its size", rawMismatch, rawMismatch.size(), std::nullopt},
      {"compressed frame declaring another size", ObjectBlock(ID(0x33), noise.size() + 1, compressed), 200,
       std::nullopt},
      {"magic altered", altered(bigObject, 0, 'X'), 200, std::nullopt},
      {"fixed bytes altered", altered(bigObject, 9, 0), 200, std::nullopt},
      {"major version 2", altered(bigObject, kMajorVersionIndex, '2'), 200, std::nullopt},
      {"reference sub byte 3", altered(direct, 15, 3), direct.size(), std::nullopt},
      {"name length 512", Block(2, 0, DeletionPayload(std::string(512, 'n'))), 30, std::nullopt},
      {"newer kind: nothing accounts for its payload", newer, newer.size(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.keep, c.block.size());
    EXPECT_EQ(DeclaredLengthOfSoundBlockHead(c.block.data(), c.keep), c.length);
  }
  EXPECT_EQ(DeclaredLengthOfSoundBlockHead(nullptr, 0), std::nullopt);
}

}  // namespace
}  // namespace qeltest
