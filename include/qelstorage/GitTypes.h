// Vocabulary types of the git layer: owning handles of libgit2 objects, the
// texts that name entries, paths, branches, revisions and ids, the identity
// that commit writing hands to libgit2, the payload list of a first commit,
// and the tree-builder node.
//
// Invariants:
//  - A Wrap<T> owns at most one libgit2 object; ownership moves, it is never
//    shared, and the destructor frees it with the matching libgit2 call.
//  - An empty shared pointer means "no object" and is the failure value of
//    every operation that returns a handle.
//  - The all-zero id is the failure value of every operation returning an id.
//  - A Signature's embedded git_signature points at the characters of its own
//    mName and mEmail (interned texts, so the very characters it was made
//    from); its time is fixed when it is made.
//  - These types hold no process-wide state and take no lock.
#pragma once

#include <qelstorage/Export.h>

#include <qelcore/ImmutableString.h>
#include <qelcore/Memory.h>

#include <git2.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace qelstorage::git {

template <class T>
struct WrapFree;
template <>
struct WrapFree<git_repository> {
  static void Free(git_repository* p) { git_repository_free(p); }
};
template <>
struct WrapFree<git_tree> {
  static void Free(git_tree* p) { git_tree_free(p); }
};
template <>
struct WrapFree<git_treebuilder> {
  static void Free(git_treebuilder* p) { git_treebuilder_free(p); }
};
template <>
struct WrapFree<git_odb> {
  static void Free(git_odb* p) { git_odb_free(p); }
};
template <>
struct WrapFree<git_refdb> {
  static void Free(git_refdb* p) { git_refdb_free(p); }
};

// Owns one libgit2 object. Callers hand &mGitObj to the libgit2 call that fills it.
template <class T>
class Wrap {
 public:
  T* mGitObj = nullptr;

  Wrap() noexcept = default;
  explicit Wrap(T* inObject) noexcept : mGitObj(inObject) {}
  Wrap(const Wrap&) = delete;
  Wrap& operator=(const Wrap&) = delete;
  Wrap(Wrap&& inOther) noexcept : mGitObj(inOther.mGitObj) { inOther.mGitObj = nullptr; }
  // Frees what this wrapper holds, then takes the other's object.
  Wrap& operator=(Wrap&& inOther) noexcept {
    if (this != &inOther) {
      WrapFree<T>::Free(mGitObj);
      mGitObj = inOther.mGitObj;
      inOther.mGitObj = nullptr;
    }
    return *this;
  }
  ~Wrap() { WrapFree<T>::Free(mGitObj); }  // libgit2's free calls ignore null

  operator T*() const noexcept { return mGitObj; }
};

using RepoPtr = std::shared_ptr<Wrap<git_repository>>;
using TreePtr = std::shared_ptr<Wrap<git_tree>>;
using TreeBuilderPtr = std::shared_ptr<Wrap<git_treebuilder>>;
using ODBPtr = std::shared_ptr<Wrap<git_odb>>;

class Commit {
 public:
  explicit Commit(git_commit* inCommit) noexcept : mCommit(inCommit) {}
  Commit(const Commit&) = delete;
  Commit& operator=(const Commit&) = delete;
  ~Commit() { git_commit_free(mCommit); }
  explicit operator bool() const noexcept { return mCommit != nullptr; }
  operator git_commit*() const noexcept { return mCommit; }
  operator const git_object*() const noexcept { return reinterpret_cast<const git_object*>(mCommit); }
  git_commit* Get() const noexcept { return mCommit; }

 private:
  git_commit* mCommit;
};

class Blob {
 public:
  explicit Blob(git_blob* inBlob) noexcept : mBlob(inBlob) {}
  Blob(const Blob&) = delete;
  Blob& operator=(const Blob&) = delete;
  ~Blob() { git_blob_free(mBlob); }
  explicit operator bool() const noexcept { return mBlob != nullptr; }
  operator git_blob*() const noexcept { return mBlob; }
  git_blob* Get() const noexcept { return mBlob; }
  const void* Buffer() const noexcept { return git_blob_rawcontent(mBlob); }
  git_object_size_t Size() const noexcept { return git_blob_rawsize(mBlob); }

 private:
  git_blob* mBlob;
};

using CommitPtr = std::shared_ptr<Commit>;
using BlobPtr = std::shared_ptr<Blob>;

// A tree entry name, a slash-separated path, a branch or a revision.
using ODBName = qelcore::utility::ImmutableString;
// An object id as 40 lowercase hexadecimal characters; null on failure.
using ODBHash = qelcore::utility::ImmutableString;

using qelcore::allocator::ConstRecycledMemoryPtr;

inline git_oid ZeroOID() noexcept {
  git_oid id;
  std::memset(&id, 0, sizeof(id));
  return id;
}

inline ODBHash OIDToImmutableString(const git_oid* inOID) {
  char text[GIT_OID_HEXSZ + 1];
  git_oid_tostr(text, sizeof(text), inOID);
  return qelcore::utility::ImmutableString::Create(text);
}

// Author or committer identity as commit writing hands it to libgit2.
class Signature {
 public:
  qelcore::utility::ImmutableString mName;
  qelcore::utility::ImmutableString mEmail;
  git_signature mGitSignature;

  Signature(const qelcore::utility::ImmutableString& inName, const qelcore::utility::ImmutableString& inEmail)
      : mName(inName), mEmail(inEmail) {
    Fill();
  }
  // The provider is called once; only its name and e-mail are kept, the time is taken anew.
  explicit Signature(const std::function<Signature()>& inProvider) : Signature(FromProvider(inProvider)) {}

  // Copies point at their own strings' characters, which are the same shared
  // characters; the time is kept.
  Signature(const Signature& inOther) : mName(inOther.mName), mEmail(inOther.mEmail) {
    mGitSignature = inOther.mGitSignature;
    mGitSignature.name = const_cast<char*>(mName.c_str());
    mGitSignature.email = const_cast<char*>(mEmail.c_str());
  }
  Signature& operator=(const Signature& inOther) {
    if (this != &inOther) {
      mName = inOther.mName;
      mEmail = inOther.mEmail;
      mGitSignature = inOther.mGitSignature;
      mGitSignature.name = const_cast<char*>(mName.c_str());
      mGitSignature.email = const_cast<char*>(mEmail.c_str());
    }
    return *this;
  }

  operator const git_signature*() const noexcept { return &mGitSignature; }
  const git_signature& operator*() const noexcept { return mGitSignature; }
  const git_signature* operator->() const noexcept { return &mGitSignature; }

 private:
  struct ProviderResult {
    qelcore::utility::ImmutableString name, email;
  };
  static ProviderResult FromProvider(const std::function<Signature()>& inProvider) {
    Signature s = inProvider();
    return {s.mName, s.mEmail};
  }
  Signature(const ProviderResult& inResult) : mName(inResult.name), mEmail(inResult.email) { Fill(); }
  void Fill() {
    std::memset(&mGitSignature, 0, sizeof(mGitSignature));
    mGitSignature.name = const_cast<char*>(mName.c_str());
    mGitSignature.email = const_cast<char*>(mEmail.c_str());
    mGitSignature.when.time = static_cast<git_time_t>(std::time(nullptr));
  }
};

// Files of a first commit's root tree, in the caller's order. A pair with an
// empty buffer pointer is skipped; a buffer with a null data address is 0 bytes.
using ODBPayload = std::pair<qelcore::utility::ImmutableString, ConstRecycledMemoryPtr>;
using ODBPayloadVector = std::vector<ODBPayload, qelcore::allocator::STLAllocator<ODBPayload>>;

struct TreeBuilderNode;
using TreeBuilderNodePtr = std::shared_ptr<TreeBuilderNode>;

// One directory of a tree being built in memory.
struct TreeBuilderNode {
  using ChildMap = std::map<ODBName, TreeBuilderNodePtr, std::less<ODBName>,
                            qelcore::allocator::STLAllocator<std::pair<const ODBName, TreeBuilderNodePtr>>>;
  TreePtr mBaseTree;            // the directory before the change; empty for a new one
  TreeBuilderPtr mTreeBuilder;  // seeded from mBaseTree; empty when libgit2 refused to make it
  git_oid mOID = ZeroOID();     // the tree written by the last finalisation; zero when it ended empty or failed
  ChildMap mChildren;           // subdirectories being built; finalisation empties it

  // Children go first, then the builder, then the base tree (reverse of
  // declaration order). The children are released without recursion, so a
  // tree of any depth can be dropped on a thread with a small stack.
  QELSTORAGE_API ~TreeBuilderNode();
};

}  // namespace qelstorage::git
