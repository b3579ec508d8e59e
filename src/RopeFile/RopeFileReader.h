// The read side of a rope file: scan reads for the block parser, through a
// 128 KiB scan buffer, and data reads of one object's stored bytes.
//
// Invariants:
//  - The reader only reads: its SyncReader is opened read-only whatever the
//    rope file's access mode, so a project on read-only media opens.
//  - The reader reads the one file it opened: device and inode come from its
//    own descriptor, and its end of data is that file's size (fstat), never
//    the size of whatever the path names by then.
//  - The end of data is the file's size when the reader was made and never
//    moves; a scan read that starts at or beyond it delivers nothing and, when
//    asked, says so. Data reads are not bound by it (objects appended later
//    lie beyond it).
//  - While a scan buffer exists, its first mSize bytes are the file bytes from
//    mStart on as the last refill read them; the empty buffer (mStart all
//    ones, mSize 0) holds nothing. A read is served from the buffer only when
//    it lies wholly inside it; otherwise one aligned core read of at least
//    kScanBufferSize bytes refills it.
//  - A read either delivers all of its bytes or raises, leaving the read
//    position and the scan buffer as they were: a failed core read raises
//    std::runtime_error with the result code; a read that the file's bytes
//    cannot cover (the file ends inside it) raises
//    qelcore::filesupport::eof_error. No byte is ever copied from outside the
//    buffer that a core read returned.
//  - The scan state (buffer, read position) belongs to the one scanning
//    thread. A data read changes nothing in the reader and shares only the
//    SyncReader (which reads with pread) with a scan on another thread.
#pragma once

#include "src/RopeFile/RopeBlockParser.h"
#include "src/RopeUtils/RopeBlockFormat.h"

#include <qelcore/Files.h>
#include <qelcore/Memory.h>

#include <cstdint>
#include <memory>

namespace qelstorage::git::RopeBackends {

// Capacity of the scan buffer and the least count of a refill.
inline constexpr std::uint64_t kScanBufferSize = 131072;

// The scanning side of the reader: buffer, read position and end of data.
class IndexScanner {
 public:
  struct ScanBuffer {
    qelcore::filesupport::FileOffset mStart = ~qelcore::filesupport::FileOffset(0);
    std::uint64_t mSize = 0;
    std::shared_ptr<qelcore::allocator::RecycledMemory> mMemory;
  };

  // Scan read of inSize bytes into buffer at the read position. At or beyond
  // the end of data nothing is copied, the position stays, the scan buffer is
  // released and *nothingReadP0 (when given) becomes true; the caller presets
  // it to false.
  void ReadBlock(BlockSize inSize, std::uint8_t* buffer, bool* nothingReadP0);
  // Replaces the scan buffer's contents with the first kScanBufferSize bytes
  // (at most) of a core read's buffer that starts at inStart.
  void AddToScanBuffer(qelcore::filesupport::FileOffset inStart, const qelcore::ConstRecycledMemoryPtr& inMemory);

  OffsetInFile GetPosForNextBlockRead() const noexcept { return mPosForNextBlockRead; }
  // Moving back is misuse: reported, then done.
  void SetPosForNextBlockRead(OffsetInFile inStart);
  // Passes over inCount bytes without reading them (stored bytes, unknown
  // payloads). A sum beyond 64 bits stops at the largest offset, which lies
  // past any end of data, so the next scan read delivers nothing; false then.
  bool SkipBytes(BlockSize inCount) noexcept;

  std::uint64_t GetEndOfData() const noexcept { return mEndOfData; }
  std::uint64_t GetAlignment() const noexcept { return mAlignment; }
  // The device and inode of the file this reader has open, from its own
  // descriptor (so they name the file it reads, whatever the path names now).
  std::uint64_t GetDevice() const noexcept { return mDevice; }
  std::uint64_t GetInode() const noexcept { return mInode; }
  bool IsSameFileAs(const IndexScanner& inOther) const noexcept {
    return mDevice == inOther.mDevice && mInode == inOther.mInode;
  }
  // For tests: the scan buffer, or null.
  const ScanBuffer* GetScanBufferForTesting() const noexcept { return mScanBuffer.get(); }

 protected:
  explicit IndexScanner(const qelcore::filesupport::File& inFile);
  ~IndexScanner();
  IndexScanner(const IndexScanner&) = delete;
  IndexScanner& operator=(const IndexScanner&) = delete;

  // The aligned core read of both roads: the single range from the largest
  // multiple of the alignment not above inOffset to the smallest one not
  // below inOffset + inCount. Core exceptions (eof_error) pass on.
  int ReadAlignedRange(qelcore::filesupport::FileOffset inOffset, std::uint64_t inCount,
                       qelcore::filesupport::ReadResultMap& outData) const;

  qelcore::filesupport::File mFile;
  qelcore::filesupport::SyncReaderPtr mSyncReader;
  std::uint64_t mAlignment = 1;
  std::unique_ptr<ScanBuffer> mScanBuffer;
  OffsetInFile mPosForNextBlockRead = 0;
  std::uint64_t mEndOfData = 0;
  std::uint64_t mDevice = 0;
  std::uint64_t mInode = 0;
};

class RopeFileReader : public IndexScanner {
 public:
  // Opens the file read-only and takes its size as the end of data. Reads
  // nothing. Raises when the file cannot be opened or its size not be had.
  explicit RopeFileReader(const qelcore::filesupport::File& inFile);
  ~RopeFileReader();

  // Scan read (see IndexScanner::ReadBlock); a flag with a count of 0 is
  // misuse, reported and then carried out.
  void ReadBlockForIndex(BlockSize inSize, std::uint8_t* buffer, bool* nothingReadP0);

  // The inSize stored bytes at inOffset, without a copy (the result keeps the
  // core read's buffer alive). Not bound by the end of data. Raises eof_error
  // when the file does not hold all inSize bytes. A count of 0 gives an empty
  // buffer without reading.
  qelcore::ConstRecycledMemoryPtr ReadDataAtOffset(const qelcore::filesupport::FileOffset inOffset,
                                                   const qelcore::filesupport::FileSize inSize) const;

  using IndexScanner::ReadAlignedRange;
};

// The reader's scanning side as the block parser sees it: scan reads at the
// read position and skips, up to the reader's end of data.
class RopeFileBlockScanner : public BlockScanner {
 public:
  explicit RopeFileBlockScanner(RopeFileReader& inReader) noexcept : mReader(inReader) {}
  void ReadBlockForIndex(BlockSize inSize, std::uint8_t* outBuffer) override {
    mReader.ReadBlock(inSize, outBuffer, nullptr);
  }
  OffsetInFile GetPosForNextBlockRead() const override { return mReader.GetPosForNextBlockRead(); }
  void SkipBytes(BlockSize inCount) override { mReader.SkipBytes(inCount); }
  OffsetInFile GetEndOfData() const override { return mReader.GetEndOfData(); }

 private:
  RopeFileReader& mReader;
};

}  // namespace qelstorage::git::RopeBackends
