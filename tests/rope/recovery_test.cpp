// Damage handling: when a damaged file may be repaired, the damaged-block
// error's values, the damaged copy's name, and the repair on real files: the
// rope file cut to the damaged block, the copy byte-identical to the damaged
// file, never an overwritten copy, never a grown file; and which files the
// holder of the rope file's lock removes as dead repairs' leftovers.
#include "src/RopeFile/RopeFile.h"
#include "src/RopeFile/RopeFileRecovery.h"

#include "rope/RopeBlockBytes.h"

#include "support/TestSupport.h"

#include <qelstorage/Git.h>

#include <qelcore/Diagnostics.h>
#include <qelcore/TestSink.h>
#include <qelcore/Strings.h>

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <regex>
#include <set>
#include <string>

namespace qeltest {
namespace {

using namespace qelstorage::git::RopeBackends;
namespace fs = boost::filesystem;

TEST(RecoveryTest, TheDamagedCopysName) {
  EXPECT_EQ(DamagedCopyName(4096, "2024-03-05T14.07.09+0100", 0),
            "projectdata-damaged-at-4096-on-2024-03-05T14.07.09+0100.rope");
  EXPECT_EQ(DamagedCopyName(0, "T", 0), "projectdata-damaged-at-0-on-T.rope");
  EXPECT_EQ(DamagedCopyName(18446744073709551615ull, "T", 2), "projectdata-damaged-at-18446744073709551615-on-T-3.rope");
  // The time in local time with its zone offset.
  const std::string text = DamagedCopyTimeText(std::time(nullptr));
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d\.\d\d\.\d\d[+-]\d{4})"))) << text;
}

TEST(RecoveryTest, WhenADamagedFileIsRepaired) {
  const qelcore::UTF16String path = U16("/p/projectdata.rope");
  const struct {
    const char* name;
    OffsetInFile position;
    std::optional<std::uint64_t> size;
    OffsetInFile cut;
    bool readOnly;
    bool repairable;
    float percent;
  } cases[] = {
      {"exactly 5 %", 50, 1000, 40, false, true, 5.0f},
      {"4.9 %", 49, 1000, 40, false, false, 4.9f},
      {"read-only at 99 %", 990, 1000, 980, true, false, 99.0f},
      {"all read, block at the end", 1000, 1000, 999, false, true, 100.0f},
      {"cut at the end would grow nothing", 1000, 1000, 1000, false, false, 100.0f},
      {"position unknown", kInvalidOffset, 1000, 40, false, false, -1.0f},
      {"size unknown", 500, std::nullopt, 40, false, false, -1.0f},
      {"empty file", 0, 0, 0, false, false, -1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DamageReport r = AssessDamage(path, c.position, c.size, c.cut, c.readOnly);
    EXPECT_EQ(r.mRepairable, c.repairable);
    EXPECT_FLOAT_EQ(r.mPercent, c.percent);
    EXPECT_EQ(r.mPosition, c.position);
  }
}

TEST(RecoveryTest, TheDamagedBlockErrorNamesFileShareOffsetAndStep) {
  const DamageReport r = AssessDamage(U16("/p/projectdata.rope"), 49, 1000, 40, false);
  try {
    ThrowDamagedBlockError(r, 6);
    FAIL() << "returned";
  } catch (const qelcore::config::qel_exception& e) {
    EXPECT_EQ(e.Key(), "$$$/qelstorage/damagedRopeBlockError");
    EXPECT_EQ(e.DefaultText(),
              "Project file ^[^1^] could not be opened because of damage found after successfully reading ^2% (offset "
              "^3, step ^4).");
    EXPECT_EQ(e.Level(), 1);
    EXPECT_EQ(e.ID(), 6);
    ASSERT_EQ(e.Values().size(), 4u);
    EXPECT_EQ(std::get<qelcore::UTF16String>(e.Values()[0]), U16("/p/projectdata.rope"));
    EXPECT_FLOAT_EQ(static_cast<float>(std::get<double>(e.Values()[1])), 4.9f);
    EXPECT_EQ(std::get<std::uint64_t>(e.Values()[2]), 49u) << "the reader's position, not the block start";
    EXPECT_EQ(std::get<int>(e.Values()[3]), 6);
  }
}

std::string Content(std::size_t inSize) {
  std::string s(inSize, '\0');
  for (std::size_t i = 0; i < inSize; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

std::set<std::string> Names(const std::string& inFolder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(inFolder)) out.insert(e.path().filename().string());
  return out;
}

TEST(RecoveryTest, TheRepairCutsAndPreserves) {
  TempDir temp;
  for (const std::string ropeName : {"projectdata.rope", "rope"}) {
    SCOPED_TRACE(ropeName);
    const std::string folder = temp.Sub(ropeName + ".d");
    fs::create_directories(folder);
    const std::string rope = folder + "/" + ropeName;
    const std::string damaged = Content(5000);
    WriteFile(rope, damaged);

    const std::time_t now = std::time(nullptr);
    const RepairResult first = PreserveDamagedFileAndCut(rope, 4096, now);
    EXPECT_EQ(ReadFile(rope), damaged.substr(0, 4096));
    EXPECT_EQ(ReadFile(first.mCopyPath), damaged);
    EXPECT_EQ(fs::path(first.mCopyPath).parent_path(), fs::path(folder));
    EXPECT_EQ(fs::path(first.mCopyPath).filename().string(),
              "projectdata-damaged-at-4096-on-" + DamagedCopyTimeText(now) + ".rope");
    EXPECT_FLOAT_EQ(first.mPercentCut, (5000.0f - 4096.0f) * 100.0f / 5000.0f);

    // Damage again at the same offset in the same second: a second copy, the
    // first one kept as it was.
    WriteFile(rope, damaged);
    const RepairResult second = PreserveDamagedFileAndCut(rope, 4096, now);
    EXPECT_NE(second.mCopyPath, first.mCopyPath);
    EXPECT_EQ(ReadFile(first.mCopyPath), damaged);
    EXPECT_EQ(ReadFile(second.mCopyPath), damaged);
    EXPECT_EQ(ReadFile(rope), damaged.substr(0, 4096));
    // Nothing else is left in the folder (no temporary file).
    EXPECT_EQ(Names(folder).size(), 3u);

    // A cut at the start leaves an empty rope file.
    WriteFile(rope, damaged);
    PreserveDamagedFileAndCut(rope, 0, now + 1);
    EXPECT_EQ(fs::file_size(rope), 0u);
  }
}

TEST(RecoveryTest, ARepairNeverGrowsTheFileOrLosesIt) {
  TempDir temp;
  const std::string rope = temp.Sub("projectdata.rope");
  WriteFile(rope, Content(100));
  for (const OffsetInFile cut : {OffsetInFile(100), OffsetInFile(101), kInvalidOffset}) {
    EXPECT_THROW(PreserveDamagedFileAndCut(rope, cut, std::time(nullptr)), std::runtime_error);
    EXPECT_EQ(ReadFile(rope), Content(100));
    EXPECT_EQ(Names(temp.path()), std::set<std::string>{"projectdata.rope"});
  }
  try {
    PreserveDamagedFileAndCut(temp.Sub("missing.rope"), 0, std::time(nullptr));
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("rope file repair open error 2 ("), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("missing.rope'."), std::string::npos) << e.what();
  }
}

// What the holder of a rope file's lock removes as left behind by dead
// repairs: regular files of exactly the repair's temporary name pattern for
// that rope file's name, and nothing else beside them.
TEST(RecoveryTest, OnlyARepairsLeftoversAreRemoved) {
  EXPECT_EQ(RepairTemporaryName("projectdata.rope", 4242, 7), ".projectdata.rope.repair-4242-7");
  enum class Kind { kFile, kFolder, kLink };
  const struct {
    const char* name;
    Kind kind;
    bool removedForDefault;  // by the holder of "projectdata.rope"
    bool removedForRope;     // by the holder of "rope"
  } cases[] = {
      {".projectdata.rope.repair-123-0", Kind::kFile, true, false},
      {".projectdata.rope.repair-4294967295-17", Kind::kFile, true, false},
      {".rope.repair-9-2", Kind::kFile, false, true},
      {".projectdata.rope.repair-123-0.keep", Kind::kFile, false, false},
      {".projectdata.rope.repair-123-", Kind::kFile, false, false},
      {".projectdata.rope.repair--0", Kind::kFile, false, false},
      {".projectdata.rope.repair-12a-0", Kind::kFile, false, false},
      {".projectdata.rope.repair-1-2-3", Kind::kFile, false, false},
      {"projectdata.rope.repair-123-0", Kind::kFile, false, false},
      {".projectdata.rope.repair123-0", Kind::kFile, false, false},
      {"projectdata-damaged-at-40-on-2024-03-05T14.07.09+0100.rope", Kind::kFile, false, false},
      {"projectdata.rope", Kind::kFile, false, false},
      {"projectdata.rope.lock", Kind::kFile, false, false},
      // The right name, but no file a repair makes.
      {".projectdata.rope.repair-5-0", Kind::kFolder, false, false},
      {".projectdata.rope.repair-6-0", Kind::kLink, false, false},
  };
  TempDir temp;
  for (const std::string ropeName : {"projectdata.rope", "rope"}) {
    SCOPED_TRACE(ropeName);
    const bool defaultName = ropeName == "projectdata.rope";
    const std::string folder = temp.Sub(ropeName + ".d");
    fs::create_directories(folder);
    WriteFile(folder + "/link-target", "not ours");
    std::size_t expected = 0;
    for (const auto& c : cases) {
      const std::string path = folder + "/" + c.name;
      if (c.kind == Kind::kFile) WriteFile(path, "bytes");
      if (c.kind == Kind::kFolder) fs::create_directory(path);
      if (c.kind == Kind::kLink) fs::create_symlink(folder + "/link-target", path);
      const bool removed = defaultName ? c.removedForDefault : c.removedForRope;
      expected += removed;
      EXPECT_EQ(IsRepairTemporaryName(ropeName, c.name), removed || (c.kind != Kind::kFile && defaultName)) << c.name;
    }
    EXPECT_EQ(RemoveRepairLeftovers(folder + "/" + ropeName), expected);
    for (const auto& c : cases) {
      const bool removed = defaultName ? c.removedForDefault : c.removedForRope;
      EXPECT_EQ(fs::exists(fs::symlink_status(folder + "/" + c.name)), !removed) << c.name;
    }
    EXPECT_EQ(ReadFile(folder + "/link-target"), "not ours");
  }
  // A folder that cannot be listed: nothing removed, nothing raised.
  EXPECT_EQ(RemoveRepairLeftovers(temp.Sub("missing/projectdata.rope")), 0u);
}

// Through a rope file: a damaged block late in a file open read-only only
// fails; read-write, the repair traces the step, hands out its result once,
// and the file keeps taking blocks at the cut.
class RopeFileDamageTest : public ::testing::Test {
 protected:
  void SetUp() override { qelstorage::git::Startup(); }
  void TearDown() override { qelstorage::git::Shutdown(); }

  // Sound blocks of about inSoundBytes, then one with its magic altered.
  static std::string DamagedFile(std::size_t inSoundBytes, std::size_t* outCut) {
    std::string bytes;
    while (bytes.size() < inSoundBytes) {
      const rope::Bytes b = rope::Block(1, 1, rope::DirectPayload("refs/heads/b" + std::to_string(bytes.size()), rope::ID(7)));
      bytes.append(b.begin(), b.end());
    }
    *outCut = bytes.size();
    rope::Bytes bad = rope::Block(1, 2, rope::SymbolicPayload("HEAD", "refs/heads/main"));
    bad[0] = 'X';
    bytes.append(bad.begin(), bad.end());
    return bytes;
  }
};

TEST_F(RopeFileDamageTest, ReadOnlyNeverRepairs) {
  TempDir temp;
  std::size_t cut = 0;
  const std::string damaged = DamagedFile(4000, &cut);
  WriteFile(temp.Sub("projectdata.rope"), damaged);
  RopeFile rope(temp.Dir(), qelcore::filesupport::Access::kReadOnly);
  rope.OpenForReading();
  OffsetInFile next = 0;
  int refs = 0;
  try {
    rope.ScanBlocks(next, [](const git_oid*, const OIDData&) {}, [&](const std::string&, const RefData&) { ++refs; });
    FAIL() << "no error";
  } catch (const qelcore::config::qel_exception& e) {
    EXPECT_EQ(e.Key(), "$$$/qelstorage/damagedRopeBlockError");
    EXPECT_EQ(std::get<std::uint64_t>(e.Values()[2]), cut + 14);
    EXPECT_EQ(std::get<int>(e.Values()[3]), 1);
    EXPECT_GT(std::get<double>(e.Values()[1]), 99.0);
  }
  EXPECT_EQ(next, 0u) << "a failed scan keeps its start";
  EXPECT_GT(refs, 0);
  EXPECT_EQ(ReadFile(temp.Sub("projectdata.rope")), damaged);
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 1);
}

TEST_F(RopeFileDamageTest, ARepairedFileKeepsTakingBlocks) {
  TempDir temp;
  std::size_t cut = 0;
  const std::string damaged = DamagedFile(4000, &cut);
  // The rope file under another name: the copy still takes the template's name.
  const qelcore::filesupport::File file(temp.Dir(), U16("rope"));
  WriteFile(temp.Sub("rope"), damaged);
  RopeFile rope(temp.Dir(), file, qelcore::filesupport::Access::kReadWrite);
  rope.OpenForWriting();
  rope.OpenForReading();
  OffsetInFile next = 0;
  qelcore::testing::CaptureSink sink;
  const int count =
      rope.ScanBlocks(next, [](const git_oid*, const OIDData&) {}, [](const std::string&, const RefData&) {});
  EXPECT_EQ(next, cut);
  EXPECT_GT(count, 0);
  bool traced = false;
  for (const auto& t : sink.Traces())
    traced |= t.text == "RopeFile::DamagedFileHandler invoked from 1 with inBlockStart = " + std::to_string(cut) + "\n";
  EXPECT_TRUE(traced);
  EXPECT_EQ(fs::file_size(temp.Sub("rope")), cut);

  float percent = 0;
  qelcore::UTF8String copy;
  ASSERT_TRUE(rope.GetRecoveryInfo(&percent, &copy));
  EXPECT_FLOAT_EQ(percent, static_cast<float>(damaged.size() - cut) * 100.0f / static_cast<float>(damaged.size()));
  const fs::path copyPath(std::string(copy.begin(), copy.end()));
  EXPECT_EQ(copyPath.parent_path(), fs::path(temp.path()));
  EXPECT_EQ(copyPath.filename().string().rfind("projectdata-damaged-at-" + std::to_string(cut) + "-on-", 0), 0u);
  EXPECT_EQ(ReadFile(copyPath.string()), damaged);
  EXPECT_FALSE(rope.GetRecoveryInfo(&percent, &copy));

  // The next scan finds the clean end at the cut; a new block goes there.
  EXPECT_EQ(rope.ScanBlocks(next, [](const git_oid*, const OIDData&) {}, [](const std::string&, const RefData&) {}), 0);
  git_oid id;
  std::memset(id.id, 0x33, sizeof id.id);
  rope.WriteDirectReferenceBlock("refs/heads/after", id);
  const std::string now = ReadFile(temp.Sub("rope"));
  ASSERT_GT(now.size(), cut);
  EXPECT_EQ(now.substr(0, cut), damaged.substr(0, cut));
  EXPECT_EQ(now.substr(cut, 4), "Rope");
}

}  // namespace
}  // namespace qeltest
