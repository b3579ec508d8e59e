// The read side of a rope file (see the header for its invariants).
//
// Failure design: every road checks what the core read gave before touching
// it. A buffer that does not reach the last byte asked for means the file
// ends inside the read; that is the reader's end-of-file error, which the
// parser turns into a partial block (read-only) or damage (read-write), and
// never a copy from beyond the buffer. The assertions name the variables they
// test, so their texts read as the conditions they check.
#include "src/RopeFile/RopeFileReader.h"

#include "src/RopeFile/RopeFile.h"

#include <qelcore/Diagnostics.h>

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

namespace qelstorage::git::RopeBackends {

namespace {

using qelcore::ConstRecycledMemoryPtr;
using qelcore::filesupport::FileOffset;
using qelcore::filesupport::ReadResultMap;

constexpr std::uint64_t kMaxOffset = std::numeric_limits<std::uint64_t>::max();

[[noreturn]] void ThrowEndOfFile(const char* inWhat, FileOffset inOffset, std::uint64_t inCount,
                                 const qelcore::filesupport::File& inFile) {
  throw qelcore::filesupport::eof_error(std::string("rope ") + inWhat + " of " + std::to_string(inCount) +
                                        " bytes at " + std::to_string(inOffset) + " runs past the end of '" +
                                        qelcore::string::UTF16toStdString(inFile.FullPath()) + "'");
}

[[noreturn]] void ThrowReadFailure(int inResult) { throw std::runtime_error(std::to_string(inResult)); }

// Bytes of a core read's buffer that lie at or after inSkip.
std::uint64_t BytesFrom(const ConstRecycledMemoryPtr& inMemory, std::uint64_t inSkip) {
  if (!inMemory || !inMemory->data()) return 0;
  const std::uint64_t size = inMemory->size();
  return inSkip <= size ? size - inSkip : 0;
}

}  // namespace

// ---------------------------------------------------------------- IndexScanner

IndexScanner::IndexScanner(const qelcore::filesupport::File& inFile) : mFile(inFile) {
  // Read-only whatever the rope file's mode: the writer has its own descriptor.
  mSyncReader = qelcore::filesupport::SyncReader::Create(mFile, qelcore::filesupport::Access::kReadOnly);
  mAlignment = mSyncReader->GetAlignment();
  if (mAlignment == 0) mAlignment = 1;  // the core layer promises more; never divide by it
  // The open file's own size: the path may name another file by now. A size
  // that cannot be had is an error, never an empty file.
  if (!mSyncReader->GetOpenFileInfo(mDevice, mInode, mEndOfData))
    throw std::runtime_error("rope reader: cannot examine the open file '" +
                             qelcore::string::UTF16toStdString(mFile.FullPath()) + "'");
}

IndexScanner::~IndexScanner() = default;

int IndexScanner::ReadAlignedRange(FileOffset inOffset, std::uint64_t inCount, ReadResultMap& outData) const {
  const std::uint64_t start = inOffset - inOffset % mAlignment;
  // Sums that would pass 2^64 stop at the largest multiple of the alignment.
  const std::uint64_t lastMultiple = kMaxOffset - kMaxOffset % mAlignment;
  std::uint64_t end = lastMultiple;
  if (inCount <= kMaxOffset - inOffset) {
    const std::uint64_t e = inOffset + inCount;
    const std::uint64_t rem = e % mAlignment;
    if (rem == 0)
      end = e;
    else if (lastMultiple >= mAlignment && e - rem <= lastMultiple - mAlignment)
      end = e - rem + mAlignment;
  }
  qelcore::filesupport::ReadRequest request;
  request.ranges.push_back({start, end});
  return mSyncReader->Read(request, outData);
}

void IndexScanner::ReadBlock(BlockSize inSize, std::uint8_t* buffer, bool* nothingReadP0) {
  if (!mScanBuffer) {
    auto scanBuffer = std::make_unique<ScanBuffer>();
    scanBuffer->mMemory = qelcore::allocator::RecycledMemory::Create(kScanBufferSize);
    if (!scanBuffer->mMemory || !scanBuffer->mMemory->data()) throw std::bad_alloc();
    mScanBuffer = std::move(scanBuffer);
  }
  const OffsetInFile offset = mPosForNextBlockRead;
  if (offset >= mEndOfData) {
    if (nothingReadP0) *nothingReadP0 = true;
    mScanBuffer.reset();
    return;
  }
  if (inSize == 0) return;

  // Served from the scan buffer when the read lies wholly inside it.
  ScanBuffer& scan = *mScanBuffer;
  if (offset >= scan.mStart && offset - scan.mStart <= scan.mSize && inSize <= scan.mSize - (offset - scan.mStart)) {
    std::memcpy(buffer, static_cast<const std::uint8_t*>(scan.mMemory->data()) + (offset - scan.mStart), inSize);
    mPosForNextBlockRead = offset + inSize;
    return;
  }

  // Refill with one aligned core read of at least the buffer's capacity.
  ReadResultMap result;
  const int code = ReadAlignedRange(offset, inSize > kScanBufferSize ? inSize : kScanBufferSize, result);
  if (!qelcore::ResultSucceeded(code)) ThrowReadFailure(code);
  if (result.empty()) throw std::runtime_error("rope scan read: the core read returned no range");
  const FileOffset alignedOffset = result.begin()->first;
  const ConstRecycledMemoryPtr memory = result.begin()->second;
  QEL_ASSERT(alignedOffset <= offset);
  QEL_ASSERT(memory != nullptr);
  if (alignedOffset > offset || !memory)
    throw std::runtime_error("rope scan read: the core read does not hold offset " + std::to_string(offset));
  if (BytesFrom(memory, offset - alignedOffset) < inSize) ThrowEndOfFile("scan read", offset, inSize, mFile);

  std::memcpy(buffer, static_cast<const std::uint8_t*>(memory->data()) + (offset - alignedOffset), inSize);
  mPosForNextBlockRead = offset + inSize;
  AddToScanBuffer(alignedOffset, memory);
}

void IndexScanner::AddToScanBuffer(FileOffset inStart, const ConstRecycledMemoryPtr& inMemory) {
  QEL_ASSERT(mScanBuffer != nullptr);
  if (!mScanBuffer) return;
  ScanBuffer& scan = *mScanBuffer;
  const std::uint64_t have = BytesFrom(inMemory, 0);
  scan.mStart = inStart;
  scan.mSize = have < kScanBufferSize ? have : kScanBufferSize;
  if (scan.mSize) std::memcpy(scan.mMemory->data(), inMemory->data(), scan.mSize);
}

void IndexScanner::SetPosForNextBlockRead(OffsetInFile inStart) {
  QEL_ASSERT(inStart >= GetPosForNextBlockRead());
  mPosForNextBlockRead = inStart;
}

bool IndexScanner::SkipBytes(BlockSize inCount) noexcept {
  if (inCount > kMaxOffset - mPosForNextBlockRead) {
    mPosForNextBlockRead = kMaxOffset;
    return false;
  }
  mPosForNextBlockRead += inCount;
  return true;
}

// ---------------------------------------------------------------- RopeFileReader

RopeFileReader::RopeFileReader(const qelcore::filesupport::File& inFile) : IndexScanner(inFile) {}

RopeFileReader::~RopeFileReader() = default;

void RopeFileReader::ReadBlockForIndex(BlockSize inSize, std::uint8_t* buffer, bool* nothingReadP0) {
  QEL_ASSERT(!(nothingReadP0 && inSize == 0));
  ReadBlock(inSize, buffer, nothingReadP0);
}

ConstRecycledMemoryPtr RopeFileReader::ReadDataAtOffset(const FileOffset inOffset,
                                                        const qelcore::filesupport::FileSize inSize) const {
  // An empty object needs no read (and an aligned empty range is no range).
  if (inSize == 0) return qelcore::allocator::RecycledMemory::Create(0);
  ReadResultMap result;
  const int code = ReadAlignedRange(inOffset, inSize, result);
  if (!qelcore::ResultSucceeded(code)) ThrowReadFailure(code);
  if (result.empty()) throw std::runtime_error("rope data read: the core read returned no range");
  const FileOffset alignedOffset = result.begin()->first;
  const ConstRecycledMemoryPtr memory = result.begin()->second;
  QEL_ASSERT(alignedOffset <= inOffset);
  QEL_ASSERT(memory != nullptr);
  if (alignedOffset > inOffset || !memory)
    throw std::runtime_error("rope data read: the core read does not hold offset " + std::to_string(inOffset));
  // A short object would be handed on as if whole; the file ends inside it.
  if (BytesFrom(memory, inOffset - alignedOffset) < inSize) ThrowEndOfFile("data read", inOffset, inSize, mFile);
  return qelcore::allocator::MakeSubRangeOfRecycledMemory(memory, inOffset - alignedOffset, inSize);
}

// ---------------------------------------------------------------- RopeFile's reading operations

OffsetInFile RopeFile::GetPosForNextBlockRead() const { return mInputP0->GetPosForNextBlockRead(); }

void RopeFile::SetPosForNextBlockRead(OffsetInFile inStart) { mInputP0->SetPosForNextBlockRead(inStart); }

ConstRecycledMemoryPtr RopeFile::ReadDataAtOffset(qelcore::filesupport::FileOffset inOffset,
                                                  qelcore::filesupport::FileSize inSize) const {
  // A repair that could not reopen the file leaves it without a reader.
  if (!mInputP0)
    throw std::logic_error("Rope file '" + qelcore::string::UTF16toStdString(mFile.FullPath()) +
                           "' is not open for reading");
  return mInputP0->ReadDataAtOffset(inOffset, inSize);
}

}  // namespace qelstorage::git::RopeBackends
