// A reference's value as the rope store keeps it: in a reference block, in the
// reference index and in what the block parser hands on. It sits here, below
// the file and the backends, because the writer, the parser and the index all
// speak it.
//
// Invariants:
//  - mType says which field holds the value: 1 direct (mOID), 2 symbolic
//    (mTarget); the other field is zero or empty. Type 0 holds no value: it
//    stands for the deletion of a reference.
//  - Two values compare by type and then by their own field only; values of
//    type 0 cannot be compared (std::runtime_error).
#pragma once

#include <git2.h>

#include <string>

namespace qelstorage::git::RopeBackends {

// A full reference name such as "HEAD" or "refs/heads/main", compared byte by byte.
using RefName = std::string;

struct RefData {
  git_reference_t mType = GIT_REFERENCE_INVALID;
  git_oid mOID{};
  std::string mTarget;

  RefData() = default;
  explicit RefData(const git_oid& inOID) : mType(GIT_REFERENCE_DIRECT), mOID(inOID) {}
  explicit RefData(const std::string& inTarget) : mType(GIT_REFERENCE_SYMBOLIC), mTarget(inTarget) {}
  // "Rope RefData: bad ref type" for a reference neither direct nor symbolic.
  explicit RefData(const git_reference* inRef);

  bool operator==(const RefData& inOther) const;
};

}  // namespace qelstorage::git::RopeBackends
