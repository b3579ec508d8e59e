// The block writer: blocks byte for byte at the right offsets, refusals that
// leave the file untouched, failed writes and flushes (through the core
// layer's fault seam) that leave the file as it was before the block, and
// blocks of several threads that never interleave.
#include "rope/RopeTestSupport.h"

#include "src/RopeFile/RopeFile.h"
#include "src/RopeFile/RopeFileWriter.h"

#include <qelcore/Compression.h>
#include <qelcore/FileIO.h>
#include <qelcore/TestSink.h>

#include <git2/sys/refs.h>

#include <boost/numeric/conversion/cast.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qeltest {
namespace {

using namespace qelstorage::git::RopeBackends;
using qelcore::filesupport::Access;
namespace io = qelcore::filesupport::io;

std::string Hex(const std::string& inHex) {
  std::string out;
  for (std::size_t i = 0; i < inHex.size();) {
    if (inHex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoul(inHex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

const std::string kMarker = Hex("52 6F 70 65 31 30 4C 4D 6D 04 C3 FF CF 09");

git_oid OidOf(std::uint8_t inSeed) {
  git_oid oid;
  for (int i = 0; i < 20; ++i) oid.id[i] = static_cast<unsigned char>(inSeed + i);
  return oid;
}
std::string OidBytes(const git_oid& inOid) { return std::string(reinterpret_cast<const char*>(inOid.id), 20); }

// The blocks of the format's worked examples, as the format gives them.
std::string HeadBlock() {
  return kMarker + Hex("01 02 16 01 04") + "HEAD" + Hex("0F") + "refs/heads/main" + Hex("27");
}
std::string FiveByteBlobBlock(const git_oid& inOid, const std::string& inData) {
  return kMarker + Hex("00 03 1D") + OidBytes(inOid) + Hex("01 05 01 05") + inData + Hex("2E");
}

struct GitRef {
  explicit GitRef(git_reference* inRef) : ref(inRef) {}
  ~GitRef() { git_reference_free(ref); }
  git_reference* ref;
};

class BlockWriterTest : public ::testing::Test {
 protected:
  // libgit2 allocates references only once started.
  static void SetUpTestSuite() { git_libgit2_init(); }
  static void TearDownTestSuite() { git_libgit2_shutdown(); }

  // A rope file at inName in the test folder, open for writing and reading.
  std::unique_ptr<RopeFile> Open(const std::string& inName = "projectdata.rope") {
    auto rope = std::make_unique<RopeFile>(mDir.Dir(), FileAt(mDir.Sub(inName)), Access::kReadWrite);
    rope->OpenForWriting();
    rope->OpenForReading();
    return rope;
  }
  std::string Bytes(const std::string& inName = "projectdata.rope") { return ReadFile(mDir.Sub(inName)); }
  std::string ErrorText(const char* inOperation, int inCode, const std::string& inName = "projectdata.rope") {
    return std::string("file writer ") + inOperation + " error " + std::to_string(inCode) + " (" +
           std::strerror(inCode) + ") with file '" + mDir.Sub(inName) + "'.";
  }
  TempDir mDir;
};

// The worked examples of the format byte for byte, one after the other, each
// complete in the file (for another reader) as soon as its call returns.
TEST_F(BlockWriterTest, WritesTheFormatsBlocksByteForByte) {
  auto rope = Open();
  const git_oid blobId = OidOf(0x10);
  const std::string head = HeadBlock();
  const std::string blob5 = FiveByteBlobBlock(blobId, "hello");
  const std::string deletion = kMarker + Hex("02 00 0F 0E") + "refs/heads/abc" + Hex("20");
  const std::string data300 = Pattern(0, 300);
  const std::string blob300 =
      kMarker + Hex("00 03 02 01 46") + OidBytes(blobId) + Hex("02 01 2C 02 01 2C") + data300 + Hex("59 01 02");
  const git_oid target = OidOf(0x80);
  const std::string direct = kMarker + Hex("01 01 24 0F") + "refs/heads/main" + OidBytes(target) + Hex("35");
  ASSERT_EQ(head.size(), 40u);
  ASSERT_EQ(deletion.size(), 33u);

  rope->WriteSymbolicReferenceBlock("HEAD", "refs/heads/main");
  EXPECT_EQ(Bytes(), head);
  EXPECT_EQ(rope->WriteObjectBlock(blobId, 5, GIT_OBJECT_BLOB, 5, "hello"), 40u + 41u);
  EXPECT_EQ(Bytes(), head + blob5);
  rope->WriteReferenceDeletionBlock("refs/heads/abc");
  EXPECT_EQ(rope->WriteObjectBlock(blobId, 300, GIT_OBJECT_BLOB, 300, data300.data()), 40u + 47u + 33u + 45u);
  rope->WriteDirectReferenceBlock("refs/heads/main", target);
  EXPECT_EQ(Bytes(), head + blob5 + deletion + blob300 + direct);
  EXPECT_EQ(rope->GetWriterEnd(), Bytes().size());
}

TEST_F(BlockWriterTest, LibgitReferencesGiveTheSameBlocks) {
  const git_oid target = OidOf(0x80);
  GitRef symbolic(git_reference__alloc_symbolic("HEAD", "refs/heads/main"));
  GitRef direct(git_reference__alloc("refs/heads/main", &target, nullptr));
  auto rope = Open();
  rope->WriteReferenceBlock(symbolic.ref);
  rope->WriteReferenceBlock(direct.ref);
  EXPECT_EQ(Bytes(), HeadBlock() + kMarker + Hex("01 01 24 0F") + "refs/heads/main" + OidBytes(target) + Hex("35"));
}

// The first block of a new writer starts at the file's size, whatever the
// stream's position would say.
TEST_F(BlockWriterTest, ANewWriterAppendsAtTheFilesSize) {
  for (const std::uint64_t size : {0u, 1u, 40u, 5000u}) {
    SCOPED_TRACE("existing file of " + std::to_string(size) + " bytes");
    const std::string existing = Pattern(0, size);
    WriteFile(mDir.Sub("grown.rope"), existing);
    auto rope = Open("grown.rope");
    EXPECT_EQ(rope->GetWriterEnd(), size);
    EXPECT_EQ(rope->WriteObjectBlock(OidOf(1), 5, GIT_OBJECT_BLOB, 5, "hello"), size + 41);
    EXPECT_EQ(Bytes("grown.rope"), existing + FiveByteBlobBlock(OidOf(1), "hello"));
  }
}

// What the format cannot hold is refused before a byte is written, and the
// writer goes on writing.
TEST_F(BlockWriterTest, RefusedBlocksLeaveTheFileUntouched) {
  auto rope = Open();
  rope->WriteSymbolicReferenceBlock("HEAD", "refs/heads/main");
  const std::string before = Bytes();
  const std::string longName(512, 'n');
  const std::string longestName = "refs/" + std::string(506, 'n');
  ASSERT_EQ(longestName.size(), 511u);
  const char stored[] = "x";
  const git_oid target = OidOf(1);
  GitRef direct(git_reference__alloc(longName.c_str(), &target, nullptr));

  EXPECT_THROW(rope->WriteObjectBlock(OidOf(1), 1, static_cast<git_object_t>(-1), 1, stored),
               boost::numeric::negative_overflow);
  EXPECT_THROW(rope->WriteObjectBlock(OidOf(1), 1, static_cast<git_object_t>(256), 1, stored),
               boost::numeric::positive_overflow);
  // Never read: the size is refused first.
  EXPECT_THROW(rope->WriteObjectBlock(OidOf(1), 1, GIT_OBJECT_BLOB, std::uint64_t(1) << 32, stored),
               boost::numeric::positive_overflow);
  EXPECT_THROW(rope->WriteSymbolicReferenceBlock(longName.c_str(), "refs/heads/main"), std::length_error);
  EXPECT_THROW(rope->WriteSymbolicReferenceBlock("HEAD", longName.c_str()), std::length_error);
  EXPECT_THROW(rope->WriteReferenceDeletionBlock(longName.c_str()), std::length_error);
  EXPECT_THROW(rope->WriteReferenceBlock(direct.ref), std::length_error);
  EXPECT_EQ(Bytes(), before);

  rope->WriteReferenceDeletionBlock(longestName.c_str());
  EXPECT_EQ(Bytes().size(), before.size() + 16 + 3 + 514 + 3);
}

// A failed write or flush, at any block size and however much of the block
// reached the file, leaves the file as it was before the block; the error
// names the operation, the system error and the file; the next block lands
// where the failed one would have, and the file reads back whole.
TEST_F(BlockWriterTest, AFailedBlockLeavesTheFileAsItWas) {
  const struct {
    io::CallKind kind;
    io::FaultMode mode;
    int error;
    const char* operation;
  } faults[] = {
      {io::CallKind::kWrite, io::FaultMode::kFail, ENOSPC, "fwrite"},
      {io::CallKind::kWrite, io::FaultMode::kPartial, ENOSPC, "fwrite"},  // a short write
      {io::CallKind::kWrite, io::FaultMode::kFail, EIO, "fwrite"},
      {io::CallKind::kFlush, io::FaultMode::kFail, ENOSPC, "fflush"},
      {io::CallKind::kFlush, io::FaultMode::kPartial, EIO, "fflush"},  // the bytes were on their way
  };
  // Small blocks stay in the stream's buffer until the flush; large ones go
  // to the file in the write itself.
  for (const std::uint64_t size : {5u, 300000u}) {
    for (const auto& fault : faults) {
      SCOPED_TRACE(std::string(fault.operation) + (fault.mode == io::FaultMode::kPartial ? " partial" : " fail") +
                   " errno " + std::to_string(fault.error) + ", stored size " + std::to_string(size));
      const std::string name = "fault.rope";
      std::remove(mDir.Sub(name).c_str());
      // A real object's stored bytes: raw, or one compressed frame (of bytes
      // that do not compress, so the block stays large).
      std::string data = Pattern(3, size);
      std::uint64_t u = size;
      if (!IsStoredRaw(size)) {
        std::mt19937 random(5);
        for (char& c : data) c = static_cast<char>(random());
        const qelcore::ConstRecycledMemoryPtr frame =
            qelcore::utility::CompressBytes(qelcore::utility::kCompressionFlavourZstd, 0, data.data(), data.size());
        data.assign(static_cast<const char*>(frame->data()), frame->size());
      }
      std::string expected;
      {
        auto rope = Open(name);
        rope->WriteSymbolicReferenceBlock("HEAD", "refs/heads/main");
        expected = Bytes(name);
        try {
          io::ScopedFault armed({fault.kind, 1, fault.error, fault.mode, false});
          rope->WriteObjectBlock(OidOf(2), u, GIT_OBJECT_BLOB, data.size(), data.data());
          ADD_FAILURE() << "the block was written";
        } catch (const std::runtime_error& e) {
          EXPECT_EQ(e.what(), ErrorText(fault.operation, fault.error, name));
        }
        EXPECT_EQ(Bytes(name), expected);
        EXPECT_EQ(rope->GetWriterEnd(), expected.size());
        EXPECT_EQ(rope->WriteObjectBlock(OidOf(3), u, GIT_OBJECT_BLOB, data.size(), data.data()),
                  expected.size() + ObjectDataOffsetInBlock(u, data.size()));
        rope->WriteReferenceDeletionBlock("refs/heads/abc");
      }
      // Reopened: the sound blocks follow one another.
      auto reopened = Open(name);
      const std::string bytes = Bytes(name);
      const std::uint64_t dataAt = expected.size() + ObjectDataOffsetInBlock(u, data.size());
      ASSERT_EQ(bytes.size(), expected.size() + WholeBlockSize(ObjectPayloadSize(u, data.size())) + 33);
      EXPECT_EQ(bytes.substr(expected.size(), 14), kMarker);
      const qelcore::ConstRecycledMemoryPtr read = reopened->ReadDataAtOffset(dataAt, data.size());
      EXPECT_EQ(std::string(static_cast<const char*>(read->data()), read->size()), data);
      EXPECT_EQ(bytes.substr(bytes.size() - 33, 14), kMarker);
      // The block parser reads the three blocks whole and finds no damage.
      RopeFileBlockScanner scanner(*reopened->GetReader());
      std::vector<std::string> parsed;
      BlockReadResult result;
      do {
        result = ReadBlockIntoIndex(
            scanner, true,
            [&](const git_oid*, const OIDData& inData) {
              parsed.push_back("object " + std::to_string(inData.mUncompressedSize));
            },
            [&](const std::string& inName, const RefData&) { parsed.push_back(inName); },
            [](OffsetInFile inAt, int inStep) {
              throw std::runtime_error("damage step " + std::to_string(inStep) + " at " + std::to_string(inAt));
            });
      } while (result == BlockReadResult::kBlockRead);
      EXPECT_EQ(result, BlockReadResult::kCleanEndOfFile);
      EXPECT_EQ(parsed, (std::vector<std::string>{"HEAD", "object " + std::to_string(u), "refs/heads/abc"}));
    }
  }
}

// When a failed block cannot even be cut back off, the writer refuses every
// later block, so nothing sound ever follows the partial one.
TEST_F(BlockWriterTest, AWriterThatCannotCutBackRefusesLaterBlocks) {
  auto rope = Open();
  rope->WriteSymbolicReferenceBlock("HEAD", "refs/heads/main");
  const std::string data = Pattern(0, 300000);
  {
    io::ScopedFault write({io::CallKind::kWrite, 1, ENOSPC, io::FaultMode::kPartial, false});
    io::FaultInjector::Arm({io::CallKind::kTruncate, 1, EIO, io::FaultMode::kFail, false});
    qelcore::testing::CaptureSink sink;
    try {
      rope->WriteObjectBlock(OidOf(2), data.size(), GIT_OBJECT_BLOB, data.size(), data.data());
      ADD_FAILURE() << "the block was written";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), ErrorText("fwrite", ENOSPC));
    }
    ASSERT_EQ(sink.Logs().size(), 1u);
    EXPECT_EQ(sink.Logs()[0].level, 3);
  }
  const std::string partial = Bytes();
  EXPECT_GT(partial.size(), 40u);
  for (int i = 0; i < 2; ++i) {
    try {
      rope->WriteReferenceDeletionBlock("refs/heads/gone");
      ADD_FAILURE() << "a block was written after a partial one";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), ErrorText("truncate", EIO));
    }
  }
  EXPECT_EQ(Bytes(), partial);
}

TEST_F(BlockWriterTest, ThreadsWriteWholeBlocksAtTheirOwnOffsets) {
  auto rope = Open();
  constexpr int kThreads = 4;
  constexpr int kBlocks = 200;
  std::vector<std::vector<std::pair<OffsetInFile, std::string>>> written(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kBlocks; ++i) {
        // Sizes differ by thread and block, across the one- to three-byte VarInts.
        const std::string data = Pattern(t * 1000 + i, 1 + (i * 37 + t * 101) % 700);
        written[t].emplace_back(
            rope->WriteObjectBlock(OidOf(t), data.size(), GIT_OBJECT_BLOB, data.size(), data.data()), data);
      }
    });
  for (auto& thread : threads) thread.join();

  const std::string bytes = Bytes();
  std::uint64_t total = 0;
  for (int t = 0; t < kThreads; ++t)
    for (const auto& [offset, data] : written[t]) {
      const std::uint64_t start = offset - ObjectDataOffsetInBlock(data.size(), data.size());
      ASSERT_EQ(bytes.substr(start, 14), kMarker);
      ASSERT_EQ(bytes.substr(start + 16 + VarIntLength(ObjectPayloadSize(data.size(), data.size())), 20),
                OidBytes(OidOf(static_cast<std::uint8_t>(t))));
      ASSERT_EQ(bytes.substr(offset, data.size()), data);
      total += WholeBlockSize(ObjectPayloadSize(data.size(), data.size()));
    }
  EXPECT_EQ(bytes.size(), total);
}

TEST_F(BlockWriterTest, FileErrorsAndMisuse) {
  // A folder that is not there: the open fails with the system's error.
  {
    RopeFile rope(mDir.Dir(), FileAt(mDir.Sub("missing/projectdata.rope")), Access::kReadWrite);
    try {
      rope.OpenForWriting();
      ADD_FAILURE() << "opened";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), ErrorText("fopen", ENOENT, "missing/projectdata.rope"));
    }
    EXPECT_FALSE(rope.HasWriter());
  }
  // Without a writer: a flush does nothing, a block is refused.
  {
    WriteFile(mDir.Sub("ro.rope"), HeadBlock());
    RopeFile rope(mDir.Dir(), FileAt(mDir.Sub("ro.rope")), Access::kReadOnly);
    rope.OpenForReading();
    EXPECT_NO_THROW(rope.Flush());
    EXPECT_THROW(rope.WriteReferenceDeletionBlock("refs/heads/x"), std::logic_error);
    EXPECT_EQ(Bytes("ro.rope"), HeadBlock());
  }
  // A flush that fails names itself.
  {
    auto rope = Open();
    io::ScopedFault flush({io::CallKind::kFlush, 1, EIO, io::FaultMode::kFail, false});
    try {
      rope->Flush();
      ADD_FAILURE() << "flushed";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), ErrorText("fflush", EIO));
    }
  }
  // A failing close: a trace line, no exception.
  {
    qelcore::testing::CaptureSink sink;
    auto writer = std::make_unique<RopeFileWriter>(FileAt(mDir.Sub("close.rope")));
    ::close(::fileno(writer->GetStreamForTesting()));
    EXPECT_NO_THROW(writer.reset());
    const auto traces = sink.Traces();
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ(traces[0].level, 5);
    EXPECT_EQ(traces[0].text.rfind("error " + std::to_string(EBADF) + " closing file descriptor 0x", 0), 0u)
        << traces[0].text;
  }
}

}  // namespace
}  // namespace qeltest
