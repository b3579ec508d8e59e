// The damage harness: a fixture rope file written by the library's own
// writer, with a table of its block boundaries, then damaged in every way a
// crash or a bad disk can: cut at every byte offset, and every bit flipped in
// turn. Each damaged copy is opened read-write and read-only as an open does,
// and each must end in a clean open, a repair, the version error or the
// damage error with the step its field gives; every block before the damage
// reaches the indexes intact, and nothing read back is wrong object bytes
// that git would accept.
#include "src/RopeFile/RopeBlockParser.h"
#include "src/RopeFile/RopeFile.h"
#include "src/RopeFile/RopeFileRecovery.h"

#include "rope/RopeBlockBytes.h"
#include "support/TestSupport.h"

#include <qelstorage/Git.h>
#include <qelstorage/RopeErrors.h>

#include <qelcore/Compression.h>
#include <qelcore/Diagnostics.h>
#include <qelcore/Files.h>
#include <qelcore/Strings.h>

#include <boost/filesystem.hpp>

#include <git2.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

// Under AddressSanitizer the harness also runs with a memory limit: a damaged
// size that made anything allocate its value would end the run.
extern "C" const char* __asan_default_options() { return "hard_rss_limit_mb=2048:allocator_may_return_null=0"; }

namespace qeltest {
namespace {

using namespace qelstorage::git::RopeBackends;
using namespace qeltest::rope;
namespace fs = boost::filesystem;
using qelcore::filesupport::Access;

// One block of the fixture: where it lies, and what it must hand on.
struct FixtureBlock {
  std::string what;
  OffsetInFile start = 0, end = 0;
  std::uint8_t kind = 0;
  // objects
  git_oid id{};
  git_object_t type = GIT_OBJECT_BLOB;
  std::string content;
  // references
  std::string name;
  RefData value;
};

struct Fixture {
  std::string bytes;
  std::vector<FixtureBlock> blocks;
  std::map<std::string, std::string> contentByID;  // hex id -> content
};

std::string Hex(const git_oid& inID) {
  char text[GIT_OID_HEXSZ + 1] = {};
  git_oid_tostr(text, sizeof text, &inID);
  return text;
}

// A large object that compresses well, so the fixture stays small enough to
// be cut at every byte.
std::string Compressible(std::size_t inSize) {
  std::string s;
  for (int line = 0; s.size() < inSize; ++line) s += "line " + std::to_string(line % 100) + " of the project\n";
  s.resize(inSize);
  return s;
}

Fixture MakeFixture(const TempDir& inTemp) {
  Fixture f;
  const std::string path = inTemp.Sub("fixture.rope");
  const qelcore::filesupport::Dir dir = inTemp.Dir();
  const qelcore::filesupport::File file(dir, U16("fixture.rope"));
  {
    RopeFile rope(dir, file, Access::kReadWrite);
    rope.OpenForWriting();
    const auto ref = [&](const std::string& what, const std::string& name, const RefData& value) {
      FixtureBlock b;
      b.what = what;
      b.start = rope.GetWriterEnd();
      b.name = name;
      b.value = value;
      if (value.mType == GIT_REFERENCE_SYMBOLIC) {
        b.kind = 1;
        rope.WriteSymbolicReferenceBlock(name.c_str(), value.mTarget.c_str());
      } else if (value.mType == GIT_REFERENCE_DIRECT) {
        b.kind = 1;
        rope.WriteDirectReferenceBlock(name.c_str(), value.mOID);
      } else {
        b.kind = 2;
        rope.WriteReferenceDeletionBlock(name.c_str());
      }
      b.end = rope.GetWriterEnd();
      f.blocks.push_back(b);
    };
    const auto object = [&](const std::string& what, const std::string& content, git_object_t type) {
      FixtureBlock b;
      b.what = what;
      b.kind = 0;
      b.type = type;
      b.content = content;
      EXPECT_EQ(git_odb_hash(&b.id, content.data(), content.size(), type), 0);
      b.start = rope.GetWriterEnd();
      if (IsStoredRaw(content.size())) {
        rope.WriteObjectBlock(b.id, content.size(), type, content.size(), content.data());
      } else {
        const auto frame = qelcore::utility::CompressBytes(2, 0, content.data(), content.size());
        rope.WriteObjectBlock(b.id, content.size(), type, frame->size(), frame->data());
      }
      b.end = rope.GetWriterEnd();
      f.contentByID[Hex(b.id)] = content;
      f.blocks.push_back(b);
      return b.id;
    };
    ref("HEAD", "HEAD", RefData(std::string("refs/heads/main")));
    const git_oid blob5 = object("blob of 5", "hello", GIT_OBJECT_BLOB);
    object("blob of 300", Compressible(300), GIT_OBJECT_BLOB);
    ref("main", "refs/heads/main", RefData(blob5));
    object("blob of 513", Compressible(513), GIT_OBJECT_BLOB);
    ref("topic", "refs/heads/topic", RefData(blob5));
    ref("topic deleted", "refs/heads/topic", RefData());
    object("blob of 200000", Compressible(200000), GIT_OBJECT_BLOB);
  }
  {
    // A block of a newer minor version, which this reader passes over.
    Bytes newer = Block(3, 0, Bytes(24, 0x5A));
    newer[kMinorVersionIndex] = '1';
    FixtureBlock b;
    b.what = "newer kind";
    b.kind = 3;
    b.start = fs::file_size(path);
    std::ofstream(path, std::ios::binary | std::ios::app).write(reinterpret_cast<const char*>(newer.data()),
                                                                  static_cast<std::streamsize>(newer.size()));
    b.end = b.start + newer.size();
    f.blocks.push_back(b);
  }
  {
    RopeFile rope(dir, file, Access::kReadWrite);
    rope.OpenForWriting();
    FixtureBlock b;
    b.what = "after the newer kind";
    b.kind = 1;
    b.start = rope.GetWriterEnd();
    b.name = "refs/heads/after";
    b.value = RefData(f.blocks[1].id);
    rope.WriteDirectReferenceBlock(b.name.c_str(), b.value.mOID);
    b.end = rope.GetWriterEnd();
    f.blocks.push_back(b);
  }
  f.bytes = ReadFile(path);
  return f;
}

// What one open of a damaged copy came to.
struct OpenOutcome {
  enum Kind { kClean, kRepaired, kPartial, kVersionError, kDamageError } kind = kClean;
  int step = 0;
  OffsetInFile damagedBlock = kInvalidOffset;
  OffsetInFile nextBlockOffset = 0;
  int blocksRead = 0;
  std::vector<std::pair<git_oid, OIDData>> objects;
  std::vector<std::pair<std::string, RefData>> refs;
  std::optional<float> recoveryPercent;
  std::string recoveryCopy;
  bool recoveryHandedOutTwice = false;
  std::vector<std::string> wrongObjects;  // objects git would accept with bytes that are not theirs
  std::string error;
};

// Reads one object's bytes back as the object backend will, and tells
// whether git would take wrong bytes for it: its hash must match its id, and
// then the bytes are the fixture's.
void CheckObjectBytes(RopeFile& ioRope, const Fixture& inFixture, const git_oid& inID, const OIDData& inData,
                      OpenOutcome& ioOut) {
  qelcore::ConstRecycledMemoryPtr stored;
  try {
    stored = ioRope.ReadDataAtOffset(inData.mDataOffsetInFile, inData.mStoredSize);
  } catch (const std::exception&) {
    return;  // a read error is no wrong bytes
  }
  std::string bytes;
  if (IsStoredRaw(inData.mUncompressedSize)) {
    bytes.assign(static_cast<const char*>(stored->data()), stored->size());
  } else {
    if (inData.mUncompressedSize > (std::uint64_t(64) << 20)) return;
    bytes.resize(inData.mUncompressedSize);
    if (!qelcore::utility::DecompressIntoPreallocatedBuffer(stored->data(), stored->size(), 2, bytes.data(),
                                                            bytes.size()))
      return;
  }
  git_oid hashed;
  if (inData.mType < GIT_OBJECT_COMMIT || inData.mType > GIT_OBJECT_TAG) return;  // git refuses the type
  if (git_odb_hash(&hashed, bytes.data(), bytes.size(), inData.mType) != 0) return;
  if (!git_oid_equal(&hashed, &inID)) return;  // git's hash check refuses it
  const auto it = inFixture.contentByID.find(Hex(inID));
  if (it == inFixture.contentByID.end() || it->second != bytes) ioOut.wrongObjects.push_back(Hex(inID));
}

OpenOutcome OpenCopy(const TempDir& inTemp, const Fixture& inFixture, const std::string& inBytes, Access inAccess) {
  // One folder serves many opens: it holds only this open's files.
  for (const auto& entry : fs::directory_iterator(inTemp.path())) fs::remove_all(entry.path());
  const std::string path = inTemp.Sub("projectdata.rope");
  WriteFile(path, inBytes);
  OpenOutcome out;
  RopeFile rope(inTemp.Dir(), inAccess);
  if (inAccess == Access::kReadWrite) rope.OpenForWriting();
  rope.OpenForReading();
  ClearLastDamageCheck();
  const ObjectBlockCallback onObject = [&](const git_oid* id, const OIDData& d) { out.objects.emplace_back(*id, d); };
  const ReferenceBlockCallback onRef = [&](const std::string& n, const RefData& d) { out.refs.emplace_back(n, d); };
  OffsetInFile next = 0;
  try {
    out.blocksRead = rope.ScanBlocks(next, onObject, onRef);
    out.nextBlockOffset = next;
  } catch (const qelcore::config::qel_exception& e) {
    out.error = e.what();
    if (e.Key() == "$$$/qelstorage/fileVersionError") {
      out.kind = OpenOutcome::kVersionError;
    } else if (e.Key() == "$$$/qelstorage/damagedRopeBlockError") {
      out.kind = OpenOutcome::kDamageError;
    } else {
      ADD_FAILURE() << "unexpected error " << e.what();
    }
  }
  if (const auto check = LastDamageCheck()) {
    out.step = static_cast<int>(check->step);
    out.damagedBlock = check->blockStart;
  }
  float percent = 0;
  qelcore::UTF8String message;
  if (rope.GetRecoveryInfo(&percent, &message)) {
    out.recoveryPercent = percent;
    out.recoveryCopy = qelcore::string::UTF8toStdString(message);
    out.recoveryHandedOutTwice = rope.GetRecoveryInfo(&percent, &message);
  }
  if (out.kind == OpenOutcome::kClean && out.step != 0) out.kind = OpenOutcome::kRepaired;
  if (out.kind == OpenOutcome::kClean && next < inBytes.size()) out.kind = OpenOutcome::kPartial;
  for (const auto& [id, data] : out.objects) CheckObjectBytes(rope, inFixture, id, data, out);
  return out;
}

// The blocks of the fixture that end at or before inOffset hand on exactly
// their own values, in order.
void ExpectBlocksBefore(const Fixture& inFixture, OffsetInFile inOffset, const OpenOutcome& inOut) {
  std::vector<const FixtureBlock*> objects, refs;
  for (const auto& b : inFixture.blocks) {
    if (b.end > inOffset) break;
    if (b.kind == 0) objects.push_back(&b);
    if (b.kind == 1 || b.kind == 2) refs.push_back(&b);
  }
  ASSERT_EQ(inOut.objects.size(), objects.size());
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const auto& [id, data] = inOut.objects[i];
    EXPECT_TRUE(git_oid_equal(&id, &objects[i]->id)) << objects[i]->what;
    EXPECT_EQ(data.mUncompressedSize, objects[i]->content.size()) << objects[i]->what;
    EXPECT_EQ(data.mType, objects[i]->type);
    EXPECT_EQ(data.mDataOffsetInFile,
              objects[i]->start + ObjectDataOffsetInBlock(data.mUncompressedSize, data.mStoredSize))
        << objects[i]->what;
    EXPECT_EQ(objects[i]->start + WholeBlockSize(ObjectPayloadSize(data.mUncompressedSize, data.mStoredSize)),
              objects[i]->end)
        << objects[i]->what;
  }
  ASSERT_EQ(inOut.refs.size(), refs.size());
  for (std::size_t i = 0; i < refs.size(); ++i) {
    EXPECT_EQ(inOut.refs[i].first, refs[i]->name);
    EXPECT_EQ(inOut.refs[i].second.mType, refs[i]->value.mType);
    if (refs[i]->value.mType != GIT_REFERENCE_INVALID) {
      EXPECT_TRUE(inOut.refs[i].second == refs[i]->value);
    }
  }
}

class DamageHarnessTest : public ::testing::Test {
 protected:
  void SetUp() override { qelstorage::git::Startup(); }
  void TearDown() override { qelstorage::git::Shutdown(); }
};

TEST_F(DamageHarnessTest, TheFixtureOpensWhole) {
  TempDir temp;
  const Fixture f = MakeFixture(temp);
  ASSERT_EQ(f.blocks.size(), 10u);
  for (std::size_t i = 1; i < f.blocks.size(); ++i) ASSERT_EQ(f.blocks[i].start, f.blocks[i - 1].end);
  ASSERT_EQ(f.blocks.back().end, f.bytes.size());
  ASSERT_EQ(f.blocks[0].end, 40u);
  for (const Access access : {Access::kReadWrite, Access::kReadOnly}) {
    TempDir open;
    const OpenOutcome o = OpenCopy(open, f, f.bytes, access);
    EXPECT_EQ(o.kind, OpenOutcome::kClean);
    EXPECT_EQ(o.blocksRead, 10);
    EXPECT_EQ(o.nextBlockOffset, f.bytes.size());
    ExpectBlocksBefore(f, f.bytes.size(), o);
    EXPECT_TRUE(o.wrongObjects.empty());
  }
}

// Cut at every byte offset, as a crash in the middle of a write leaves it.
TEST_F(DamageHarnessTest, CutAtEveryByte) {
  TempDir temp;
  const Fixture f = MakeFixture(temp);
  TempDir open;
  for (std::size_t cut = 0; cut <= f.bytes.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const std::string prefix = f.bytes.substr(0, cut);
    OffsetInFile boundary = 0;
    for (const auto& b : f.blocks)
      if (b.end <= cut) boundary = b.end;
    const bool atBoundary = boundary == cut;

    {  // read-only: every whole block, the file untouched, the partial block left for later
      const OpenOutcome o = OpenCopy(open, f, prefix, Access::kReadOnly);
      EXPECT_EQ(o.kind, atBoundary ? OpenOutcome::kClean : OpenOutcome::kPartial);
      EXPECT_EQ(o.nextBlockOffset, boundary);
      ExpectBlocksBefore(f, cut, o);
      EXPECT_EQ(ReadFile(open.Sub("projectdata.rope")), prefix);
      EXPECT_EQ(std::distance(fs::directory_iterator(open.path()), fs::directory_iterator()), 1);
    }
    {  // read-write: every whole block, then a repair to the last boundary
      const OpenOutcome o = OpenCopy(open, f, prefix, Access::kReadWrite);
      ExpectBlocksBefore(f, cut, o);
      EXPECT_TRUE(o.wrongObjects.empty());
      if (atBoundary) {
        EXPECT_EQ(o.kind, OpenOutcome::kClean);
        EXPECT_EQ(ReadFile(open.Sub("projectdata.rope")), prefix);
        EXPECT_FALSE(o.recoveryPercent);
        continue;
      }
      EXPECT_EQ(o.step, static_cast<int>(DamageStep::kEndOfFileInBlock));
      EXPECT_EQ(o.damagedBlock, boundary);
      if (static_cast<float>(boundary) / static_cast<float>(cut) * 100.0f >= 5.0f) {
        EXPECT_EQ(o.kind, OpenOutcome::kRepaired) << o.error;
      }
      if (o.kind == OpenOutcome::kRepaired) {
        EXPECT_EQ(o.nextBlockOffset, boundary);
        EXPECT_EQ(ReadFile(open.Sub("projectdata.rope")), f.bytes.substr(0, boundary));
        ASSERT_TRUE(o.recoveryPercent);
        EXPECT_FLOAT_EQ(*o.recoveryPercent, static_cast<float>(cut - boundary) * 100.0f / static_cast<float>(cut));
        EXPECT_EQ(ReadFile(o.recoveryCopy), prefix) << "the copy is the damaged file, byte for byte";
        EXPECT_EQ(fs::path(o.recoveryCopy).parent_path(), fs::path(open.path()));
        EXPECT_EQ(fs::path(o.recoveryCopy).filename().string().rfind("projectdata-damaged-at-" + std::to_string(boundary) + "-on-", 0), 0u);
        EXPECT_FALSE(o.recoveryHandedOutTwice);
      } else {
        EXPECT_EQ(o.kind, OpenOutcome::kDamageError);
        EXPECT_EQ(ReadFile(open.Sub("projectdata.rope")), prefix);
        EXPECT_FALSE(o.recoveryPercent);
      }
    }
  }
}

// The steps a flipped bit may take, by the field it lies in.
std::set<int> StepsForField(const FixtureBlock& inBlock, std::size_t inOffsetInBlock, bool& outMayBeClean,
                            bool& outVersionError) {
  outMayBeClean = false;
  outVersionError = false;
  if (inOffsetInBlock < 4) return {1};
  if (inOffsetInBlock == 4) {
    outVersionError = true;
    return {};
  }
  if (inOffsetInBlock == 5) {
    // Known kinds ignore the minor version; the newer kind is skipped only above '0'.
    outMayBeClean = true;
    return inBlock.kind == 3 ? std::set<int>{5} : std::set<int>{};
  }
  if (inOffsetInBlock < 14) return {2};
  // Kind, sub byte, sizes, names and data: whatever the changed value makes of
  // the block, the first failed check is one of these; bytes that no check
  // covers (ids, names, raw data, an object's type) read cleanly.
  outMayBeClean = true;
  return {3, 4, 5, 6, 7};
}

TEST_F(DamageHarnessTest, EveryBitFlipped) {
  TempDir temp;
  const Fixture f = MakeFixture(temp);
  std::map<int, int> outcomes;
  TempDir open;
  for (const auto& block : f.blocks) {
    for (OffsetInFile at = block.start; at < block.end; ++at) {
      for (int bit = 0; bit < 8; ++bit) {
        SCOPED_TRACE(block.what + ", byte " + std::to_string(at - block.start) + ", bit " + std::to_string(bit));
        std::string damaged = f.bytes;
        damaged[at] = static_cast<char>(damaged[at] ^ (1 << bit));
        const OpenOutcome o = OpenCopy(open, f, damaged, Access::kReadWrite);
        ++outcomes[o.kind];
        bool mayBeClean = false, versionError = false;
        const std::set<int> steps = StepsForField(block, at - block.start, mayBeClean, versionError);
        EXPECT_TRUE(o.wrongObjects.empty());
        switch (o.kind) {
          case OpenOutcome::kVersionError:
            EXPECT_TRUE(versionError);
            EXPECT_EQ(ReadFile(open.Sub("projectdata.rope")), damaged) << "never repaired";
            break;
          case OpenOutcome::kClean:
            EXPECT_TRUE(mayBeClean);
            break;
          case OpenOutcome::kRepaired:
          case OpenOutcome::kDamageError:
            EXPECT_TRUE(steps.count(o.step)) << "step " << o.step;
            EXPECT_EQ(o.damagedBlock, block.start) << "damage is found in the block that holds it";
            ExpectBlocksBefore(f, block.start, o);
            if (o.kind == OpenOutcome::kRepaired) {
              EXPECT_EQ(ReadFile(open.Sub("projectdata.rope")), f.bytes.substr(0, block.start));
              EXPECT_EQ(ReadFile(o.recoveryCopy), damaged);
            } else {
              EXPECT_EQ(ReadFile(open.Sub("projectdata.rope")), damaged);
            }
            break;
          case OpenOutcome::kPartial:
            ADD_FAILURE() << "a partial block in a file open read-write";
            break;
        }
      }
    }
  }
  // The harness exercised every outcome.
  EXPECT_GT(outcomes[OpenOutcome::kClean], 0);
  EXPECT_GT(outcomes[OpenOutcome::kRepaired], 0);
  EXPECT_GT(outcomes[OpenOutcome::kVersionError], 0);
  EXPECT_GT(outcomes[OpenOutcome::kDamageError], 0);
}

}  // namespace
}  // namespace qeltest
