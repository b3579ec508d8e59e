// The git layer's handle helpers, defined once for the layer and the stores:
// the raw repository behind a handle, handles made on the recycling
// allocator, and the test whether a handle holds an object at all.
//
// Invariants: nothing here records or locks. An empty shared pointer and a
// wrapper holding no libgit2 object are both "no object"; Holds is false for
// each, so a caller never hands null to a libgit2 call that would crash on it.
#pragma once

#include <qelstorage/GitTypes.h>

#include <qelcore/Memory.h>

#include <memory>
#include <utility>

namespace qelstorage::git::detail {

// The repository behind inRepo, or null. libgit2 answers null with
// GIT_EINVALID and an error of class GIT_ERROR_INVALID, which the standard
// record then names.
inline git_repository* RawRepo(const RepoPtr& inRepo) { return inRepo ? inRepo->mGitObj : nullptr; }

// A handle made in one block with its count on the recycling allocator.
template <class T, class... Args>
std::shared_ptr<T> MakeRecycled(Args&&... inArgs) {
  return std::allocate_shared<T>(qelcore::allocator::STLAllocator<T>(), std::forward<Args>(inArgs)...);
}

template <class T>
bool Holds(const std::shared_ptr<Wrap<T>>& inHandle) {
  return inHandle && inHandle->mGitObj;
}
inline bool Holds(const CommitPtr& inCommit) { return inCommit && *inCommit; }
inline bool Holds(const BlobPtr& inBlob) { return inBlob && *inBlob; }

}  // namespace qelstorage::git::detail
