// A block scanner over bytes in memory, for parser tests and the fuzz target:
// the end of data is the end of the bytes, and every read or skip the parser
// makes is checked to lie inside them (a parser that reads past its end of
// data fails here, not only under a sanitizer).
#pragma once

#include "src/RopeFile/RopeBlockParser.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace qeltest {

class MemoryBlockScanner : public qelstorage::git::RopeBackends::BlockScanner {
 public:
  using BlockSize = qelstorage::git::RopeBackends::BlockSize;
  using OffsetInFile = qelstorage::git::RopeBackends::OffsetInFile;

  explicit MemoryBlockScanner(std::vector<std::uint8_t> inBytes, OffsetInFile inStart = 0)
      : mBytes(std::move(inBytes)), mPos(inStart) {}

  void ReadBlockForIndex(BlockSize inSize, std::uint8_t* outBuffer) override {
    if (mPos > mBytes.size() || inSize > mBytes.size() - mPos)
      throw std::logic_error("parser read past its end of data at " + std::to_string(mPos));
    if (inSize) std::memcpy(outBuffer, mBytes.data() + mPos, inSize);
    mPos += inSize;
  }
  OffsetInFile GetPosForNextBlockRead() const override { return mPos; }
  void SkipBytes(BlockSize inCount) override {
    if (mPos > mBytes.size() || inCount > mBytes.size() - mPos)
      throw std::logic_error("parser skipped past its end of data at " + std::to_string(mPos));
    mPos += inCount;
  }
  OffsetInFile GetEndOfData() const override { return mBytes.size(); }

  void SetPos(OffsetInFile inPos) { mPos = inPos; }
  const std::vector<std::uint8_t>& Bytes() const { return mBytes; }

 private:
  std::vector<std::uint8_t> mBytes;
  OffsetInFile mPos;
};

}  // namespace qeltest
