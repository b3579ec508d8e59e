// The fuzz body over the block parser: any bytes as a whole rope file in
// memory, scanned to its end in both access modes. Shared by the libFuzzer
// target (its own build option) and the bounded run in the ordinary tests.
//
// What must hold for any input, checked here and not only by the sanitizers:
// the scan ends (every block read moves the position forward), the parser
// never reads past its end of data (the scanner refuses it), and everything
// handed on is servable: an object's stored bytes lie inside the data, a raw
// object's stored size is its size, names and targets are shorter than 512.
#pragma once

#include "rope/MemoryBlockScanner.h"

#include <qelstorage/RopeErrors.h>

#include <qelcore/Diagnostics.h>

#include <cstdio>
#include <cstdlib>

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
    const DamageHandler onDamage = [](OffsetInFile, int inStep) {
      FuzzCheck(inStep >= 1 && inStep <= 7, "damage step out of range");
      throw Damage{};
    };
    try {
      for (;;) {
        const OffsetInFile before = scanner.GetPosForNextBlockRead();
        const BlockReadResult r = ReadBlockIntoIndex(scanner, readWrite, onObject, onRef, onDamage);
        if (r != BlockReadResult::kBlockRead) {
          FuzzCheck(r == BlockReadResult::kCleanEndOfFile || (!readWrite && r == BlockReadResult::kPartialBlock),
                    "unexpected result");
          break;
        }
        FuzzCheck(scanner.GetPosForNextBlockRead() > before, "a block read that did not move forward");
      }
    } catch (const Damage&) {
    } catch (const qelcore::config::qel_exception&) {
      // the version error
    }
  }
}

}  // namespace qeltest
