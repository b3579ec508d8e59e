// Tree builders: one libgit2 git_treebuilder per TreeBuilderPtr, seeded from
// an existing tree (or a subtree of it) or from nothing, filled by name, and
// written into the repository's object database.
//
// Invariants:
//  - Nothing here takes a lock or keeps state; a builder is used by one thread
//    at a time, different builders of one repository may be used at once.
//  - An empty handle (or one holding no libgit2 object) is answered with the
//    failure value (empty handle, false, all-zero id) and no record: the
//    failure that left it empty has been recorded where it happened.
//  - A builder keeps its entries after being written, so it can be grown and
//    written again.
//  - A name of more than 65535 bytes never reaches libgit2, which would cut
//    it short in the tree; no blob is written for it.
#include "src/GitOps/TreeBuilders.h"

#include <qelstorage/Git.h>

#include "src/GitCall.h"
#include "src/GitHandles.h"

#include <cstdint>
#include <memory>
#include <string_view>

namespace qelstorage::git {

namespace detail {

const char* EntryNameFault(std::string_view inName) {
  if (inName.empty()) return "empty";
  if (inName == "." || inName == "..") return "dot";
  // git refuses ".git" in any case: on a case-insensitive disk it is the repository.
  if (inName.size() == 4 && inName[0] == '.' && (inName[1] | 0x20) == 'g' && (inName[2] | 0x20) == 'i' &&
      (inName[3] | 0x20) == 't')
    return "repository folder";
  if (inName.find('/') != std::string_view::npos) return "slash";
  if (inName.size() > kMaxEntryNameLength) return "too long";
  return nullptr;
}

bool CheckEntryNameLength(const ODBName& inName) {
  if (inName.length() <= kMaxEntryNameLength) return true;
  // Too long for a tree is too long for a record as well: its start names it.
  constexpr std::size_t kShown = 256;
  QS_RECORD(4, "Tree entry name too long", {"name", inName.view().substr(0, kShown)},
            {"length", std::uint64_t{inName.length()}});
  return false;
}

TreeWriteStatus WriteTreeBuilderNode(const TreeBuilderPtr& inBuilder, git_oid& outOID) {
  outOID = ZeroOID();
  if (!Holds(inBuilder)) return TreeWriteStatus::kFailed;
  if (git_treebuilder_entrycount(inBuilder->mGitObj) == 0) return TreeWriteStatus::kEmpty;

  git_oid written;
  if (QS_GIT_CALL(git_treebuilder_write(&written, inBuilder->mGitObj)) != 0) return TreeWriteStatus::kFailed;
  outOID = written;
  return TreeWriteStatus::kWritten;
}

}  // namespace detail

TreeBuilderPtr CreateTreeBuilder(const RepoPtr& inRepo, const TreePtr& inTree) {
  return CreateSubTreeBuilder(inRepo, inTree, ODBName());
}

TreeBuilderPtr CreateSubTreeBuilder(const RepoPtr& inRepo, const TreePtr& inTree, const ODBName& inPath) {
  if (!detail::Holds(inRepo)) return TreeBuilderPtr();

  TreePtr base = inTree;
  if (detail::Holds(inTree) && inPath.length() > 0) base = GetTree(inRepo, inTree, inPath);

  TreeBuilderPtr builder = detail::MakeRecycled<Wrap<git_treebuilder>>();
  if (QS_GIT_CALL(git_treebuilder_new(&builder->mGitObj, inRepo->mGitObj, base ? base->mGitObj : nullptr)) != 0)
    return TreeBuilderPtr();
  return builder;
}

bool TreeBuilderInsert(const TreeBuilderPtr& inBuilder, const ODBName& inName, git_oid inOID,
                       git_filemode_t inMode) {
  if (!detail::Holds(inBuilder)) return false;
  // libgit2 takes an overlong name and writes a corrupt tree later; every
  // other name it cannot take it refuses here itself, with its own record.
  if (!detail::CheckEntryNameLength(inName)) return false;
  return QS_GIT_CALL(git_treebuilder_insert(nullptr, inBuilder->mGitObj, inName.c_str(), &inOID, inMode)) == 0;
}

bool TreeBuilderInsertBinary(const TreeBuilderPtr& inBuilder, const ODBName& inName, git_oid inOID) {
  return TreeBuilderInsert(inBuilder, inName, inOID, GIT_FILEMODE_BLOB);
}

bool TreeBuilderInsertSubTree(const TreeBuilderPtr& inBuilder, const ODBName& inName, git_oid inOID) {
  return TreeBuilderInsert(inBuilder, inName, inOID, GIT_FILEMODE_TREE);
}

bool TreeBuilderInsertBuffer(const RepoPtr& inRepo, const TreeBuilderPtr& inBuilder, const ODBName& inName,
                             const void* inData, std::size_t inSize) {
  // No builder to take the entry, or a name no tree can hold: do not leave a
  // blob nobody refers to.
  if (!detail::Holds(inBuilder) || !detail::CheckEntryNameLength(inName)) return false;
  // A failed write gives the zero id, which libgit2 refuses at the insert;
  // that refusal is the record and the result.
  const git_oid id = WriteBlob(inRepo, inData, inSize);
  return TreeBuilderInsert(inBuilder, inName, id, GIT_FILEMODE_BLOB);
}

git_oid FinalizeTreeBuilder(const TreeBuilderPtr& inBuilder) {
  git_oid id;
  detail::WriteTreeBuilderNode(inBuilder, id);
  return id;
}

}  // namespace qelstorage::git
