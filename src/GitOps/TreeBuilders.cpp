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
#include "src/GitOps/TreeBuilders.h"

#include <qelstorage/Git.h>

#include "src/GitCall.h"
#include "src/GitHandles.h"

#include <memory>

namespace qelstorage::git {

namespace detail {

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
  // No builder to take the entry: do not leave a blob nobody refers to.
  if (!detail::Holds(inBuilder)) return false;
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
