// Internal interface between the tree builders and the tree-builder nodes:
// the one road by which a builder's entries become a tree object.
//
// Invariants: the empty tree is never written here; an empty builder gives the
// all-zero id without touching the object database. No entry name that git
// cannot read back as the same name (cut short, or cut at a zero byte)
// reaches a tree object.
#pragma once

#include <qelstorage/GitTypes.h>

#include <git2.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace qelstorage::git::detail {

// Outcome of writing one builder.
enum class TreeWriteStatus {
  kWritten,  // the id of the written tree
  kEmpty,    // no entries: nothing written, all-zero id
  kFailed,   // no builder, or libgit2 refused the write (recorded): all-zero id
};

// Writes inBuilder's entries as a tree; outOID is all zero unless kWritten.
// With inODB (the object database of the builder's own repository) the tree
// is serialised here and written with git_odb_write: the same bytes, sorted
// as git sorts them, as git_treebuilder_write makes with its formatted
// printing, at a fraction of its cost for the small trees of a deep project.
TreeWriteStatus WriteTreeBuilderNode(const TreeBuilderPtr& inBuilder, git_oid& outOID, git_odb* inODB = nullptr);

// libgit2 keeps an entry name's length in 16 bits: a longer name would be
// cut short in the tree object it writes.
inline constexpr std::size_t kMaxEntryNameLength = 65535;

// Why inName cannot be one entry of a tree (empty, ".", "..", ".git" in any
// case, holding a '/' or a zero byte, or longer than kMaxEntryNameLength);
// null when it can.
const char* EntryNameFault(std::string_view inName);

// True when libgit2 is handed inName whole: no longer than
// kMaxEntryNameLength (libgit2 would cut it short in the tree) and without a
// zero byte (libgit2 takes the name as a C string, so "x\0one" would be
// entered as "x"). Otherwise false and a level-4 record: "Tree entry name too
// long" or "Tree entry name holds a zero byte". Every other name libgit2
// refuses itself, with its own record.
bool CheckEntryName(const ODBName& inName);

// The first inLimit bytes of a name or path for a record, each zero byte
// written as "\0", so the record shows the whole name that was refused.
std::string ShownName(std::string_view inName, std::size_t inLimit);

}  // namespace qelstorage::git::detail
