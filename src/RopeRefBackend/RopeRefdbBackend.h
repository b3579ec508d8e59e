// The rope store's libgit2 reference-database backend: lookups, existence
// tests, iteration, writes and deletions of a rope repository, answered from
// the reference index, each accepted change appended as one block.
//
// Invariants:
//  - The git_refdb_backend is the first member, so libgit2's pointer is the
//    backend's. Allocated with new, freed by RefFree once libgit2 owns it.
//  - Blocks reach the file in the order the index changed: every change of
//    the index and the append of its block happen under mChangeMutex, which
//    is taken before the writer's mutex and never after it (the index's own
//    mutex is taken and released inside, by each index call). When the
//    append fails, the index change is undone before the mutex is released,
//    so the index never holds a change the file lacks (read-only files
//    excepted: there the change lives in this process only).
//  - Lookups and iteration do not take mChangeMutex; an iterator works on
//    copies and takes no lock while it is walked.
//  - RefLookup, RefWrite and RefDel are exception barriers of class
//    GIT_ERROR_REFERENCE; RefIterator has a narrower one (any failure is -1
//    without an error text). The rope store keeps no reflogs and renames
//    nothing: those callbacks warn and, where libgit2 would read an output,
//    fail.
#pragma once

#include "src/RopeFile/RopeFile.h"
#include "src/RopeRefBackend/RefCache.h"

#include <git2.h>
#include <git2/sys/refdb_backend.h>

#include <memory>
#include <mutex>

namespace qelstorage::git::RopeBackends {

// The references an iterator hands out, copied when it was made.
struct RefIterState {
  RefCache::IterItems mItems;
  RefCache::IterItems::const_iterator mCursor;
};

struct RopeRefdbBackend {
  git_refdb_backend mParent;
  RopeFilePtr mRopeFile;
  RefCache mRefCache;
  std::mutex mChangeMutex;

  explicit RopeRefdbBackend(const RopeFilePtr& inRopeFile);
  RopeRefdbBackend(const RopeRefdbBackend&) = delete;
  RopeRefdbBackend& operator=(const RopeRefdbBackend&) = delete;

  static RopeRefdbBackend* From(git_refdb_backend* inBackend) noexcept {
    return reinterpret_cast<RopeRefdbBackend*>(inBackend);
  }

  // One reference change read from the rope file (type 0: a deletion).
  void UpdateReference(const RefName& inName, const RefData& inData);
  // Gives a new rope repository its "HEAD" (symbolic, to refs/heads/main)
  // and, when the file is writable, its first block.
  void WriteInitialHead();
  // Fills inOutState with the references that the glob selects: a null glob
  // or "*" every one, "prefix*" those whose names begin with the prefix, a
  // name without wildcards that reference alone. Other globs raise
  // std::runtime_error.
  static void GatherForGlob(RefIterState& inOutState, const char* inGlob, const RefCache& inRefCache);

  // Appends the block of a change made under mChangeMutex, undoing the change
  // (restoring inBefore, or removing the name when !inHadBefore) when the
  // append fails.
  template <class Append>
  void AppendOrUndo(const RefName& inName, bool inHadBefore, const RefData& inBefore, Append&& inAppend);
};

// Owns a backend until libgit2 takes it (git_refdb_set_backend succeeded).
struct RopeRefdbBackendDeleter {
  void operator()(RopeRefdbBackend* inBackend) const noexcept;
};
using RopeRefdbBackendPtr = std::unique_ptr<RopeRefdbBackend, RopeRefdbBackendDeleter>;

}  // namespace qelstorage::git::RopeBackends
