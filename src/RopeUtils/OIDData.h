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

namespace qelstorage::git::RopeBackends {

struct OIDData {
  BlockSize mUncompressedSize = 0;
  OffsetInFile mDataOffsetInFile = kInvalidOffset;
  BlockSize mStoredSize = 0;
  // The block's sub byte. A git_object_t holds only the values 0 to 7 (more
  // would be undefined behaviour); the parser passes a larger byte, which no
  // git type has, as GIT_OBJECT_INVALID.
  git_object_t mType = GIT_OBJECT_INVALID;
};

}  // namespace qelstorage::git::RopeBackends
