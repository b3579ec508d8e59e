// What the rope file says about one object: the object index's entry, and what
// the block parser hands on for an object block. It sits here, below the file
// and the backends, because the parser makes it and the object index keeps it.
//
// Invariants:
//  - mDataOffsetInFile is the offset of the object's first stored byte, or
//    kInvalidOffset while the object has no block yet.
//  - mStoredSize equals mUncompressedSize for objects of up to kRawObjectLimit
//    bytes (stored raw); larger ones are stored as one compressed frame that
//    declares mUncompressedSize. The parser lets no other entry through.
#pragma once

#include "src/RopeUtils/RopeBlockFormat.h"

#include <git2.h>

#include <cstdint>

namespace qelstorage::git::RopeBackends {

struct OIDData {
  BlockSize mUncompressedSize = 0;
  OffsetInFile mDataOffsetInFile = kInvalidOffset;
  BlockSize mStoredSize = 0;
  // The block's sub byte, 0 to 255 as the file holds it: git's types are 1 to
  // 4, and a git_object_t cannot hold the other values without undefined
  // behaviour, so the byte is kept and whoever hands it to libgit2 converts it.
  std::uint8_t mType = 0;
};

}  // namespace qelstorage::git::RopeBackends
