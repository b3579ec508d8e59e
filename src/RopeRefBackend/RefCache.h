// The reference index of an open rope repository: every reference by full
// name, in memory. libgit2 never reads references from disk in a rope
// repository; the reference backend answers from here, and every accepted
// write or deletion changes the index before its block is appended.
//
// Invariants:
//  - The map holds values of type 1 (direct) and 2 (symbolic) only; a value
//    of type 0 asks for removal and is never stored.
//  - Every name and symbolic target in the map is shorter than 512 bytes, so
//    each one can be written as a block that the next open reads back; longer
//    ones are refused before anything changes (GIT_EINVALIDSPEC).
//  - Every method holds the recursive mutex for its whole body (60000 ms
//    limit, its own signature as the holder's name);
//    ValidateAndUpdateReference holds it from its read of the current value to
//    the end of its change, so check and change are one step. No other lock of
//    the store is taken under it: blocks are appended after it is released.
//  - No name is both a reference and a folder of references: git's own file
//    layout cannot hold that, so an export to a plain repository could not.
//    A write of "a/b" beside "a", or of "a" beside "a/b", is refused as
//    libgit2's file backend refuses it (-1, and GIT_EDIRECTORY for refs
//    beneath the name), before anything changes. Replaying the file does not
//    check this: what a file holds is read as it is.
//  - Replaying the file is forgiving where the file cannot be wrong in a way
//    that matters: a deletion of a name the index lacks is traced, not fatal.
#pragma once

#include "src/RopeUtils/RefData.h"

#include <qelcore/Memory.h>
#include <qelcore/Threads.h>

#include <git2.h>
#include <git2/sys/refs.h>

#include <list>
#include <map>
#include <string>
#include <utility>

namespace qelstorage::git::RopeBackends {

// A new libgit2 reference named inName with inData's value; it belongs to the
// caller. Null when libgit2 cannot allocate it; type 0 raises.
git_reference* AllocGitReference(const RefData& inData, const char* inName);

class RefCache {
 public:
  using IterItems = std::list<std::pair<RefName, RefData>,
                              qelcore::allocator::STLAllocator<std::pair<RefName, RefData>>>;

  RefCache();
  ~RefCache();
  RefCache(const RefCache&) = delete;
  RefCache& operator=(const RefCache&) = delete;

  // True with the value copied out; false, *outData untouched, when absent.
  bool ReadReference(const RefName& inName, RefData* outData) const;
  // One change read from the rope file: store the value, or remove for type 0.
  void UpdateReference(const RefName& inName, const RefData& inData);
  // The checks and the change of one libgit2 write; true when the stored value
  // changed. GitError -12 (name or target too long), -4 (exists, no force),
  // -1 (an existing reference names a folder of this name), -23 (references
  // exist beneath this name), -15 (old value does not match).
  bool ValidateAndUpdateReference(const git_reference* inRef, int inForce, const git_oid* inOldP0,
                                  const char* inOldTargetP0);
  // Removes a reference that must exist (std::runtime_error otherwise).
  // Given an old id or old target (libgit2's deletion through a handle), it
  // removes the reference only while it holds that value, checked and
  // removed in one step: GitError -15 when it holds another, -3 when it is
  // gone (an all-zero old id checks nothing), as libgit2's file backend.
  void DeleteReference(const RefName& inName, const git_oid* inOldP0 = nullptr,
                       const char* inOldTargetP0 = nullptr);
  // Takes ioFresh's references in place of these (ioFresh gets the old
  // ones), for a file read again from its start.
  void TakeReferencesOf(RefCache& ioFresh);
  // Appends a copy of every reference whose name begins with inPrefix, in name order.
  void GatherMatchingRefs(const std::string& inPrefix, IterItems* inOutIterItemsP) const;

 private:
  using Map = std::map<RefName, RefData, std::less<RefName>,
                       qelcore::allocator::STLAllocator<std::pair<const RefName, RefData>>>;

  // Raises the file backend's error when the name and an existing reference
  // are folder and file of each other. Called with mMutex held.
  void RefuseFolderConflict(const RefName& inName) const;

  Map mMap;
  mutable qelcore::threads::RecursiveMutex mMutex;
};

}  // namespace qelstorage::git::RopeBackends
