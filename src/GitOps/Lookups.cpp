// Finding commits, trees and blobs by id, by path below a tree, and by revision.
//
// Invariants:
//  - No state, no lock, no cache: each lookup asks libgit2, so copies of one
//    RepoPtr may be used by many threads at once.
//  - A returned handle always holds an object of its own; every failure gives
//    the empty handle (the all-zero id for a tree entry).
//  - A path that names nothing is an expected miss (level 7); an entry of the
//    wrong kind and a failed libgit2 call are failures (level 4); empty inputs
//    of the lookups by path are answered without a record.
//  - A path or revision holding a zero byte is refused before libgit2 sees
//    it: libgit2 reads a C string, so "d\0x" would find "d" and "main\0x"
//    would be "main". No tree entry can hold such a name, so a path is a
//    miss; a revision is a failure.
//  - The trees of a commit or a revision and the commits found by id are made
//    in one block with their count on the recycling allocator; blobs and the
//    trees of GetTree come from the ordinary heap.
#include <qelstorage/Git.h>

#include "src/GitCall.h"
#include "src/GitHandles.h"
#include "src/GitOps/TreeBuilders.h"

#include <qelcore/Strings.h>

#include <cstdint>
#include <memory>
#include <string_view>

namespace qelstorage::git {

namespace {

using detail::Holds;
using detail::MakeRecycled;
using detail::RawRepo;

// The id in inText, or false after a record whose arg1 is the text.
bool ParseOID(const ODBHash& inText, git_oid& outOID) {
  return QS_GIT_CALL_ARG(inText.c_str(), git_oid_fromstr(&outOID, inText.c_str())) == 0;
}

// Exactly 40 hexadecimal digits. git_oid_fromstr reads only the first 40
// characters, so "<id>~1" would parse as <id> and lose its suffix.
bool IsFullHexID(const ODBName& inText) {
  if (inText.size() != GIT_OID_HEXSZ) return false;
  for (char c : inText.view()) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Looks an object of one type up by the id in inText; Handle owns the result.
template <class Handle, class Object>
Handle LookupByID(const RepoPtr& inRepo, const ODBHash& inText,
                  int (*inLookup)(Object**, git_repository*, const git_oid*), bool inRecycled) {
  git_oid id;
  if (!ParseOID(inText, id)) return Handle();
  Object* object = nullptr;
  if (QS_GIT_CALL(inLookup(&object, RawRepo(inRepo), &id)) != 0) return Handle();
  using Owner = typename Handle::element_type;
  return inRecycled ? MakeRecycled<Owner>(object) : std::make_shared<Owner>(object);
}

// How much of a refused path or revision a record shows.
constexpr std::size_t kShownPath = 256;

// The id of the entry at inName below inTree when it has type inType; the
// all-zero id for every miss.
git_oid GetTreeEntryOID(const RepoPtr& inRepo, const TreePtr& inTree, const ODBName& inName, git_object_t inType) {
  git_oid id = ZeroOID();
  if (!Holds(inRepo) || !Holds(inTree) || inName.empty()) return id;
  if (inName.view().find('\0') != std::string_view::npos) {
    QS_RECORD(7, "Unable to find tree entry", {"name", detail::ShownName(inName.view(), kShownPath)},
              {"error", std::int64_t{GIT_ERROR_INVALID}});
    return id;
  }

  git_tree_entry* entry = nullptr;
  if (QS_GIT_CLEARED(git_tree_entry_bypath(&entry, inTree->mGitObj, inName.c_str())) != 0) {
    QS_RECORD(7, "Unable to find tree entry", {"name", inName.c_str()},
              {"error", std::int64_t{detail::GetLastGitError().klass}});
    return id;
  }
  const git_object_t type = git_tree_entry_type(entry);
  if (type == inType)
    id = *git_tree_entry_id(entry);
  else
    QS_RECORD(4, "Wrong tree entry type", {"name", inName.c_str()}, {"haveType", std::int64_t{type}},
              {"expectedType", std::int64_t{inType}});
  git_tree_entry_free(entry);
  return id;
}

// The object of type inType at inPath below inTree.
template <class Handle, class Object>
Handle LookupByPath(const RepoPtr& inRepo, const TreePtr& inTree, const ODBName& inPath, git_object_t inType,
                    int (*inLookup)(Object**, git_repository*, const git_oid*)) {
  const git_oid id = GetTreeEntryOID(inRepo, inTree, inPath, inType);
  if (git_oid_is_zero(&id)) return Handle();
  Object* object = nullptr;
  if (QS_GIT_CALL(inLookup(&object, inRepo->mGitObj, &id)) != 0) return Handle();
  return std::make_shared<typename Handle::element_type>(object);
}

}  // namespace

CommitPtr GetCommit(const RepoPtr& inRepo, const ODBHash& inOID) {
  return LookupByID<CommitPtr>(inRepo, inOID, &git_commit_lookup, true);
}

TreePtr GetTreeAtCommit(const CommitPtr& inCommit) {
  if (!Holds(inCommit)) return TreePtr();
  git_tree* tree = nullptr;
  if (QS_GIT_CALL(git_commit_tree(&tree, *inCommit)) != 0) return TreePtr();
  return MakeRecycled<Wrap<git_tree>>(tree);
}

TreePtr GetTreeAtRevision(const RepoPtr& inRepo, const ODBName& inRevision) {
  git_repository* repo = RawRepo(inRepo);
  if (const std::size_t zero = inRevision.view().find('\0'); zero != std::string_view::npos) {
    QS_RECORD(4, "Revision holds a zero byte", {"revision", detail::ShownName(inRevision.view(), kShownPath)},
              {"at", std::uint64_t{zero}});
    return TreePtr();
  }

  // A full id names the commit itself; the revision parser is not asked.
  if (IsFullHexID(inRevision)) {
    git_oid id;
    git_oid_fromstr(&id, inRevision.c_str());  // cannot fail on 40 hexadecimal digits
    git_commit* commit = nullptr;
    if (QS_GIT_CALL(git_commit_lookup(&commit, repo, &id)) != 0) return TreePtr();
    return GetTreeAtCommit(MakeRecycled<Commit>(commit));
  }

  // Anything else goes to the revision parser, peeled to a tree.
  qelcore::UTF8String peeled(inRevision.c_str(), inRevision.size());
  peeled += "^{tree}";
  git_object* object = nullptr;
  if (QS_GIT_CALL_ARG(peeled.c_str(), git_revparse_single(&object, repo, peeled.c_str())) != 0) return TreePtr();
  TreePtr tree;
  git_tree* own = nullptr;
  if (QS_GIT_CALL(git_tree_lookup(&own, repo, git_tree_id(reinterpret_cast<const git_tree*>(object)))) == 0)
    tree = MakeRecycled<Wrap<git_tree>>(own);
  git_object_free(object);
  return tree;
}

BlobPtr GetBlob(const RepoPtr& inRepo, const TreePtr& inTree, const ODBName& inPath) {
  return LookupByPath<BlobPtr>(inRepo, inTree, inPath, GIT_OBJECT_BLOB, &git_blob_lookup);
}

BlobPtr GetBlob(const RepoPtr& inRepo, const ODBHash& inOID) {
  return LookupByID<BlobPtr>(inRepo, inOID, &git_blob_lookup, false);
}

TreePtr GetTree(const RepoPtr& inRepo, const TreePtr& inTree, const ODBName& inPath) {
  return LookupByPath<TreePtr>(inRepo, inTree, inPath, GIT_OBJECT_TREE, &git_tree_lookup);
}

TreePtr GetTree(const RepoPtr& inRepo, const ODBHash& inOID) {
  return LookupByID<TreePtr>(inRepo, inOID, &git_tree_lookup, false);
}

}  // namespace qelstorage::git
