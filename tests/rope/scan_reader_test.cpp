// The scan reader: refills land on the alignment with at least 128 KiB, reads
// inside the scan buffer are served from it, the end of data stops scans, a
// read the file cannot cover raises the end-of-file error without moving, and
// data reads return exactly the bytes asked for at any offset.
#include "rope/RopeTestSupport.h"

#include "src/RopeFile/RopeFileReader.h"

#include <qelcore/TestSink.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace qeltest {
namespace {

using qelstorage::git::RopeBackends::kScanBufferSize;
using qelstorage::git::RopeBackends::RopeFileReader;
using qelcore::testing::CaptureSink;

constexpr std::uint64_t kBigFile = 400000;

class ScanReaderTest : public ::testing::Test {
 protected:
  std::string MakeFile(const std::string& inName, std::uint64_t inSize) {
    const std::string path = mDir.Sub(inName);
    WriteFile(path, Pattern(0, inSize));
    return path;
  }
  // A scan read that must deliver the file's own bytes.
  static void ExpectScan(RopeFileReader& ioReader, std::uint64_t inSize) {
    const std::uint64_t at = ioReader.GetPosForNextBlockRead();
    std::vector<std::uint8_t> bytes(inSize);
    bool nothing = false;
    ioReader.ReadBlockForIndex(inSize, bytes.data(), &nothing);
    EXPECT_FALSE(nothing);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), Pattern(at, inSize)) << "at " << at;
    EXPECT_EQ(ioReader.GetPosForNextBlockRead(), at + inSize);
  }
  TempDir mDir;
};

TEST_F(ScanReaderTest, EmptyFileReportsNothingReadWithoutAnyRead) {
  const std::string path = MakeFile("empty.rope", 0);
  RopeFileReader reader(FileAt(path));
  EXPECT_EQ(reader.GetEndOfData(), 0u);
  std::uint8_t bytes[14];
  bool nothing = false;
  // A core read at 0 of an empty file would raise; nothing may be read.
  reader.ReadBlockForIndex(14, bytes, &nothing);
  EXPECT_TRUE(nothing);
  EXPECT_EQ(reader.GetPosForNextBlockRead(), 0u);
  EXPECT_EQ(reader.GetScanBufferForTesting(), nullptr);
}

// The refill arithmetic at the alignments the core layer may report,
// including one that is not a power of two.
TEST_F(ScanReaderTest, RefillsStartOnTheAlignmentAndServeReadsInsideTheBuffer) {
  for (const std::uint64_t alignment : {1u, 3000u, 4096u}) {
    SCOPED_TRACE("alignment " + std::to_string(alignment));
    ScopedAlignment scoped(alignment);
    RopeFileReader reader(FileAt(MakeFile("big.rope", kBigFile)));
    ASSERT_EQ(reader.GetAlignment(), alignment);
    ASSERT_EQ(reader.GetEndOfData(), kBigFile);

    ExpectScan(reader, 14);
    ASSERT_NE(reader.GetScanBufferForTesting(), nullptr);
    EXPECT_EQ(reader.GetScanBufferForTesting()->mStart, 0u);
    EXPECT_EQ(reader.GetScanBufferForTesting()->mSize, kScanBufferSize);

    // Inside the buffer: no refill.
    reader.SetPosForNextBlockRead(131000);
    ExpectScan(reader, 14);
    EXPECT_EQ(reader.GetScanBufferForTesting()->mStart, 0u);

    // Crossing its end: a refill from the largest multiple not above the position.
    reader.SetPosForNextBlockRead(131065);
    ExpectScan(reader, 14);
    EXPECT_EQ(reader.GetScanBufferForTesting()->mStart, 131065 - 131065 % alignment);
    EXPECT_EQ(reader.GetScanBufferForTesting()->mSize, kScanBufferSize);

    // Larger than the buffer: one read covering it all; the buffer keeps its start.
    reader.SetPosForNextBlockRead(150001);
    ExpectScan(reader, 200000);
    EXPECT_EQ(reader.GetScanBufferForTesting()->mStart, 150001 - 150001 % alignment);
    EXPECT_EQ(reader.GetScanBufferForTesting()->mSize, kScanBufferSize);

    // Near the end of the file the buffer holds what is left.
    reader.SetPosForNextBlockRead(kBigFile - 10);
    ExpectScan(reader, 10);
    const std::uint64_t start = (kBigFile - 10) - (kBigFile - 10) % alignment;
    EXPECT_EQ(reader.GetScanBufferForTesting()->mStart, start);
    EXPECT_EQ(reader.GetScanBufferForTesting()->mSize, kBigFile - start);
  }
}

TEST_F(ScanReaderTest, ReadsInsideTheBufferCostNoCoreRead) {
  // Bytes changed on disk after the refill are not seen: they came from the buffer.
  const std::string path = MakeFile("first.rope", 40);
  RopeFileReader reader(FileAt(path));
  ExpectScan(reader, 14);
  WriteFile(path, std::string(40, 'x'));
  for (const std::uint64_t n : {2u, 1u, 4u, 15u, 3u, 1u}) ExpectScan(reader, n);
  ASSERT_EQ(reader.GetPosForNextBlockRead(), 40u);
  std::uint8_t bytes[14];
  bool nothing = false;
  reader.ReadBlockForIndex(14, bytes, &nothing);
  EXPECT_TRUE(nothing);
  EXPECT_EQ(reader.GetPosForNextBlockRead(), 40u);
  EXPECT_EQ(reader.GetScanBufferForTesting(), nullptr) << "the buffer is released at the end of data";
}

TEST_F(ScanReaderTest, TheEndOfDataIsTheSizeWhenTheReaderWasMade) {
  const std::string path = MakeFile("grows.rope", 40);
  RopeFileReader reader(FileAt(path));
  WriteFile(path, Pattern(0, 100));
  // A read that begins before the end of data and runs beyond it gets the new bytes...
  reader.SetPosForNextBlockRead(30);
  ExpectScan(reader, 14);
  // ... but a scan never starts at or beyond it.
  std::uint8_t bytes[14];
  bool nothing = false;
  reader.ReadBlockForIndex(14, bytes, &nothing);
  EXPECT_TRUE(nothing);
  EXPECT_EQ(reader.GetPosForNextBlockRead(), 44u);
}

// A read that the file's bytes cannot cover raises the end-of-file error, both
// when the scan buffer holds its start and when nothing is buffered, and
// leaves the position where it was so the caller knows the block's start.
TEST_F(ScanReaderTest, AReadRunningPastTheFileRaisesEndOfFileAndDoesNotMove) {
  const std::string path = MakeFile("cut.rope", 50);
  for (const bool buffered : {true, false}) {
    SCOPED_TRACE(buffered ? "start inside the buffer" : "nothing buffered");
    RopeFileReader reader(FileAt(path));
    if (buffered) ExpectScan(reader, 14);
    reader.SetPosForNextBlockRead(40);
    std::vector<std::uint8_t> bytes(14, 0xAA);
    EXPECT_THROW(reader.ReadBlockForIndex(14, bytes.data(), nullptr), qelcore::filesupport::eof_error);
    EXPECT_EQ(reader.GetPosForNextBlockRead(), 40u);
    EXPECT_EQ(bytes, std::vector<std::uint8_t>(14, 0xAA)) << "nothing is copied";
    ExpectScan(reader, 10);  // what is there can still be read
  }
  // The file cut short behind the reader's back: a read past the new end.
  RopeFileReader reader(FileAt(path));
  WriteFile(path, Pattern(0, 20));
  reader.SetPosForNextBlockRead(30);
  std::uint8_t bytes[4];
  EXPECT_THROW(reader.ReadBlockForIndex(4, bytes, nullptr), qelcore::filesupport::eof_error);
  EXPECT_EQ(reader.GetPosForNextBlockRead(), 30u);
}

TEST_F(ScanReaderTest, MisuseIsReportedAndCarriedOut) {
  RopeFileReader reader(FileAt(MakeFile("ten.rope", 10)));
  CaptureSink sink;
  reader.SetPosForNextBlockRead(0);  // the same position: fine
  EXPECT_TRUE(sink.Assertions().empty());
  reader.SetPosForNextBlockRead(8);
  reader.SetPosForNextBlockRead(4);
  ASSERT_EQ(sink.Assertions().size(), 1u);
  EXPECT_EQ(sink.Assertions()[0].text, "inStart >= GetPosForNextBlockRead()");
  EXPECT_EQ(reader.GetPosForNextBlockRead(), 4u);

  sink.Clear();
  reader.SetPosForNextBlockRead(10);
  bool nothing = false;
  reader.ReadBlockForIndex(0, nullptr, &nothing);
  ASSERT_EQ(sink.Assertions().size(), 1u);
  EXPECT_EQ(sink.Assertions()[0].text, "!(nothingReadP0 && inSize == 0)");
  EXPECT_TRUE(nothing) << "at the end of data the flag is set all the same";
}

TEST_F(ScanReaderTest, SkippingPastSixtyFourBitsStopsAtTheEnd) {
  RopeFileReader reader(FileAt(MakeFile("skip.rope", 10)));
  reader.SetPosForNextBlockRead(5);
  EXPECT_TRUE(reader.SkipBytes(3));
  EXPECT_EQ(reader.GetPosForNextBlockRead(), 8u);
  EXPECT_FALSE(reader.SkipBytes(~std::uint64_t(0)));
  EXPECT_EQ(reader.GetPosForNextBlockRead(), ~std::uint64_t(0));
  std::uint8_t byte = 0;
  bool nothing = false;
  reader.ReadBlockForIndex(1, &byte, &nothing);
  EXPECT_TRUE(nothing);
}

// Data reads: exactly the bytes asked for, at any offset and alignment,
// without touching the scan state; beyond the end of data too.
TEST_F(ScanReaderTest, DataReadsReturnExactlyTheBytesAskedFor) {
  const struct {
    std::uint64_t offset, size;
  } cases[] = {{5000, 30}, {0, 1}, {4095, 2}, {4096, 4096}, {2999, 3002}, {131071, 200000}, {kBigFile - 1, 1}};
  for (const std::uint64_t alignment : {1u, 3000u, 4096u}) {
    ScopedAlignment scoped(alignment);
    const std::string path = MakeFile("data.rope", kBigFile);
    RopeFileReader reader(FileAt(path));
    reader.SetPosForNextBlockRead(7);
    for (const auto& c : cases) {
      SCOPED_TRACE("alignment " + std::to_string(alignment) + ", " + std::to_string(c.size) + " bytes at " +
                   std::to_string(c.offset));
      const qelcore::ConstRecycledMemoryPtr data = reader.ReadDataAtOffset(c.offset, c.size);
      ASSERT_NE(data, nullptr);
      ASSERT_EQ(data->size(), c.size);
      EXPECT_EQ(std::string(static_cast<const char*>(data->data()), data->size()), Pattern(c.offset, c.size));
    }
    EXPECT_EQ(reader.GetPosForNextBlockRead(), 7u);
    EXPECT_EQ(reader.GetScanBufferForTesting(), nullptr);

    // Appended after the reader was made: still delivered.
    WriteFile(path, Pattern(0, kBigFile + 100));
    const qelcore::ConstRecycledMemoryPtr late = reader.ReadDataAtOffset(kBigFile + 10, 90);
    ASSERT_EQ(late->size(), 90u);
    EXPECT_EQ(std::string(static_cast<const char*>(late->data()), 90), Pattern(kBigFile + 10, 90));
  }
}

TEST_F(ScanReaderTest, DataReadsTheFileCannotCoverRaiseEndOfFile) {
  RopeFileReader reader(FileAt(MakeFile("short.rope", 100)));
  EXPECT_THROW(reader.ReadDataAtOffset(90, 11), qelcore::filesupport::eof_error);
  EXPECT_THROW(reader.ReadDataAtOffset(100, 1), qelcore::filesupport::eof_error);
  EXPECT_THROW(reader.ReadDataAtOffset(5000, 1), qelcore::filesupport::eof_error);
  // An empty object is an empty buffer, wherever it lies.
  for (const std::uint64_t at : {0u, 100u, 4096u}) {
    const qelcore::ConstRecycledMemoryPtr empty = reader.ReadDataAtOffset(at, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->size(), 0u);
  }
}

TEST_F(ScanReaderTest, OpensAFileThatNoOneMayWrite) {
  const std::string path = MakeFile("locked.rope", 40);
  ScopedImmutable immutable(path);
  if (!immutable.Ok()) GTEST_SKIP() << "the file system has no immutable files";
  ASSERT_LT(::open(path.c_str(), O_RDWR | O_CLOEXEC), 0) << "the file must refuse writing";
  RopeFileReader reader(FileAt(path));
  ExpectScan(reader, 40);
  EXPECT_EQ(reader.ReadDataAtOffset(1, 5)->size(), 5u);
}

}  // namespace
}  // namespace qeltest
