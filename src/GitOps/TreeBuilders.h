// Internal interface between the tree builders and the tree-builder nodes:
// the one road by which a builder's entries become a tree object.
//
// Invariant: the empty tree is never written here; an empty builder gives the
// all-zero id without touching the object database.
#pragma once

#include <qelstorage/GitTypes.h>

namespace qelstorage::git::detail {

// Outcome of writing one builder.
enum class TreeWriteStatus {
  kWritten,  // the id of the written tree
  kEmpty,    // no entries: nothing written, all-zero id
  kFailed,   // no builder, or libgit2 refused the write (recorded): all-zero id
};

// Writes inBuilder's entries as a tree; outOID is all zero unless kWritten.
TreeWriteStatus WriteTreeBuilderNode(const TreeBuilderPtr& inBuilder, git_oid& outOID);

}  // namespace qelstorage::git::detail
