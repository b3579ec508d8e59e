// The fuzz body over the block parser: any bytes as a whole rope file in
// memory, scanned to its end in both access modes. Shared by the libFuzzer
// target (its own build option) and the bounded run in the ordinary tests.
//
// What must hold for any input, checked here and not only by the sanitizers:
// the scan ends (every block read moves the position forward), the parser
// never reads past its end of data (the scanner refuses it), and everything
// handed on is servable: an object's stored bytes lie inside the data, a raw
// object's stored size is its size, names and targets are shorter than 512.
// And what a block's head alone says of its length (what the damage handler
// goes by for an unfinished last block) agrees with the parser: a sound head
// names the length of a block read whole, and the data ends inside the
// block exactly when that length runs past it.
#pragma once

#include "rope/MemoryBlockScanner.h"

#include <qelstorage/RopeErrors.h>

#include <qelcore/Diagnostics.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

namespace qeltest {

inline void FuzzCheck(bool inCondition, const char* inWhat) {
  if (inCondition) return;
  std::fprintf(stderr, "block parser fuzz: %s\n", inWhat);
  std::abort();
}

inline void FuzzBlockParserOnce(const std::uint8_t* inData, std::size_t inSize) {
  using namespace qelstorage::git::RopeBackends;
  struct Damage {};
  for (const bool readWrite : {true, false}) {
    MemoryBlockScanner scanner(std::vector<std::uint8_t>(inData, inData + inSize));
    const ObjectBlockCallback onObject = [&](const git_oid*, const OIDData& d) {
      FuzzCheck(d.mDataOffsetInFile <= inSize && d.mStoredSize <= inSize - d.mDataOffsetInFile,
                "stored bytes outside the data");
      FuzzCheck(!IsStoredRaw(d.mUncompressedSize) || d.mStoredSize == d.mUncompressedSize,
                "raw object whose stored size is not its size");
    };
    const ReferenceBlockCallback onRef = [&](const std::string& n, const RefData& d) {
      FuzzCheck(n.size() < kRefTextLengthLimit && d.mTarget.size() < kRefTextLengthLimit, "text of 512 bytes or more");
    };
    // The head of the block at inStart, in a buffer of its exact size (a
    // read past it is a sanitizer's finding), and whether it runs past the end.
    std::optional<BlockSize> declared;
    bool runsPast = false;
    const auto lookAtHead = [&](OffsetInFile inStart) {
      const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(inSize - inStart, kLongestBlockHead));
      const std::vector<std::uint8_t> head(inData + inStart, inData + inStart + count);
      declared = DeclaredLengthOfSoundBlockHead(head.data(), head.size());
      FuzzCheck(!declared || *declared > kBlockHeaderSize, "a sound head shorter than a block");
      runsPast = declared && *declared > inSize - inStart;
    };
    const DamageHandler onDamage = [&](OffsetInFile, int inStep) {
      FuzzCheck(inStep >= 1 && inStep <= 7, "damage step out of range");
      if (declared) FuzzCheck((inStep == 7) == runsPast, "a sound head disagrees with the end of the data");
      throw Damage{};
    };
    try {
      for (;;) {
        const OffsetInFile before = scanner.GetPosForNextBlockRead();
        declared.reset();
        runsPast = false;
        if (before < inSize) lookAtHead(before);
        const BlockReadResult r = ReadBlockIntoIndex(scanner, readWrite, onObject, onRef, onDamage);
        if (r != BlockReadResult::kBlockRead) {
          FuzzCheck(r == BlockReadResult::kCleanEndOfFile || (!readWrite && r == BlockReadResult::kPartialBlock),
                    "unexpected result");
          if (declared && r == BlockReadResult::kPartialBlock) FuzzCheck(runsPast, "a partial block a sound head ends");
          break;
        }
        FuzzCheck(scanner.GetPosForNextBlockRead() > before, "a block read that did not move forward");
        if (declared)
          FuzzCheck(scanner.GetPosForNextBlockRead() - before == *declared, "a sound head's length is not the block's");
      }
    } catch (const Damage&) {
    } catch (const qelcore::config::qel_exception&) {
      // the version error
    }
  }
}

}  // namespace qeltest
