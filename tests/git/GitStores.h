// The ways a test repository keeps its objects and references, behind one
// interface, so the git layer's behaviour suites run over each of them alike.
//
// A store owns one repository in the folder it is given. Open() gives a new
// handle on it; every handle sees the same objects and references. GitDir()
// gives a bare repository that git's own tools read, as up to date as the
// store: the store's folder when git can read that directly, otherwise a
// mirror that copies every object (read back under its own id) and every
// reference through libgit2 at each call.
//
// Adding a store: a GitStore subclass (here, or in a header included here)
//  - whose constructor makes a new repository in the folder it is given, with
//    HEAD naming an unborn branch and no commit;
//  - whose Open() gives a new handle with the store's backends attached;
//  - that overrides GitDir() to give its folder when git reads that folder
//    itself (the mirror needs the object backend's foreach otherwise), and
//    ReferenceFiles() when its references are git's reference files;
// and one line in GitStores() at the bottom, e.g.
//   {"rope", &MakeGitStore<RopeStore>},
// Every suite instantiated with QS_INSTANTIATE_OVER_GIT_STORES (GitFixture.h)
// then runs over it. Tests put their own failing backends in front of a store
// at kInFrontOfEveryStore; such a backend's finalisation stores the bytes with
// git_odb_write, so the store's object backend needs a write callback.
#pragma once

#include "git/MemoryOdb.h"
#include "git/TestBackend.h"
#include "support/TestSupport.h"

#include <qelstorage/Git.h>

#include <gtest/gtest.h>

#include <git2.h>
#include <git2/sys/odb_backend.h>
#include <git2/sys/repository.h>

#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qeltest {

namespace detail {

inline std::string OidHex(const git_oid& inOID) { return qelstorage::git::OIDToImmutableString(&inOID).c_str(); }

struct OidLess {
  bool operator()(const git_oid& a, const git_oid& b) const { return git_oid_cmp(&a, &b) < 0; }
};

// Every object id the object database lists, once.
inline std::set<git_oid, OidLess> ListObjects(git_odb* inODB) {
  std::set<git_oid, OidLess> ids;
  EXPECT_EQ(git_odb_foreach(
                inODB,
                [](const git_oid* inID, void* inIDs) {
                  static_cast<std::set<git_oid, OidLess>*>(inIDs)->insert(*inID);
                  return 0;
                },
                &ids),
            0);
  return ids;
}

// Copies what inTo lacks of inFrom's objects (each must read back under the id
// it is listed by), then makes inTo's references and HEAD those of inFrom.
inline void CopyRepository(git_repository* inFrom, git_repository* inTo) {
  git_odb* from = nullptr;
  git_odb* to = nullptr;
  ASSERT_EQ(git_repository_odb(&from, inFrom), 0);
  ASSERT_EQ(git_repository_odb(&to, inTo), 0);
  for (const git_oid& id : ListObjects(from)) {
    if (git_odb_exists(to, &id)) continue;
    git_odb_object* object = nullptr;
    if (git_odb_read(&object, from, &id) != 0) {
      ADD_FAILURE() << "the store lists " << OidHex(id) << " but cannot read it";
      continue;
    }
    git_oid written;
    EXPECT_EQ(git_odb_write(&written, to, git_odb_object_data(object), git_odb_object_size(object),
                            git_odb_object_type(object)),
              0);
    EXPECT_EQ(OidHex(written), OidHex(id)) << "the store keeps these bytes under a wrong id";
    git_odb_object_free(object);
  }
  git_odb_free(from);
  git_odb_free(to);

  std::vector<std::string> stale;
  git_reference_foreach_name(
      inTo, [](const char* inName, void* inNames) {
        static_cast<std::vector<std::string>*>(inNames)->push_back(inName);
        return 0;
      },
      &stale);
  for (const std::string& name : stale) EXPECT_EQ(git_reference_remove(inTo, name.c_str()), 0) << name;

  std::vector<git_reference*> references;
  EXPECT_EQ(git_reference_foreach(
                inFrom,
                [](git_reference* inReference, void* inList) {
                  static_cast<std::vector<git_reference*>*>(inList)->push_back(inReference);
                  return 0;
                },
                &references),
            0);
  git_reference* head = nullptr;
  if (git_reference_lookup(&head, inFrom, "HEAD") == 0) references.push_back(head);
  for (git_reference* reference : references) {
    git_reference* made = nullptr;
    const char* name = git_reference_name(reference);
    if (git_reference_type(reference) == GIT_REFERENCE_SYMBOLIC)
      EXPECT_EQ(git_reference_symbolic_create(&made, inTo, name, git_reference_symbolic_target(reference), 1, nullptr), 0)
          << name;
    else
      EXPECT_EQ(git_reference_create(&made, inTo, name, git_reference_target(reference), 1, nullptr), 0) << name;
    git_reference_free(made);
    git_reference_free(reference);
  }
}

}  // namespace detail

class GitStore {
 public:
  explicit GitStore(std::string inFolder) : mFolder(std::move(inFolder)) {}
  virtual ~GitStore() = default;
  GitStore(const GitStore&) = delete;
  GitStore& operator=(const GitStore&) = delete;

  // A new handle on this store's repository; null when it cannot be opened.
  virtual qelstorage::git::RepoPtr Open() = 0;

  // A bare repository git's own tools read, holding what the store holds now.
  virtual std::string GitDir() {
    const std::string mirror = mFolder + ".mirror";
    git_repository* to = nullptr;
    if (git_repository_open_bare(&to, mirror.c_str()) != 0) {
      EXPECT_EQ(git_repository_init(&to, mirror.c_str(), 1), 0);
    }
    qelstorage::git::RepoPtr from = Open();
    EXPECT_TRUE(from);
    if (from && to) detail::CopyRepository(from->mGitObj, to);
    git_repository_free(to);
    return mirror;
  }

  // The folder whose files git reads as this store's references ("" when its
  // references are no such files); for the cases that write those files.
  virtual std::string ReferenceFiles() const { return ""; }

 protected:
  // A new bare repository in mFolder, made by libgit2 (HEAD names "master").
  void InitFolder() {
    git_repository* repo = nullptr;
    EXPECT_EQ(git_repository_init(&repo, mFolder.c_str(), 1), 0) << mFolder;
    git_repository_free(repo);
  }
  git_repository* OpenFolder() const {
    git_repository* repo = nullptr;
    EXPECT_EQ(git_repository_open_bare(&repo, mFolder.c_str()), 0) << mFolder;
    return repo;
  }
  static qelstorage::git::RepoPtr Own(git_repository* inRepo) {
    return inRepo ? std::make_shared<qelstorage::git::Wrap<git_repository>>(inRepo) : qelstorage::git::RepoPtr();
  }

  const std::string mFolder;
};

// libgit2's own files: loose objects and reference files, opened by the layer.
class LooseStore : public GitStore {
 public:
  explicit LooseStore(std::string inFolder) : GitStore(std::move(inFolder)) { InitFolder(); }
  qelstorage::git::RepoPtr Open() override { return qelstorage::git::OpenRepository(qelcore::filesupport::Dir(U16(mFolder))); }
  std::string GitDir() override { return mFolder; }
  std::string ReferenceFiles() const override { return mFolder; }
};

// Objects in memory (the repository's only object database), references in
// the folder's files.
class MemoryStore : public GitStore {
 public:
  explicit MemoryStore(std::string inFolder) : GitStore(std::move(inFolder)) { InitFolder(); }
  qelstorage::git::RepoPtr Open() override {
    git_repository* repo = OpenFolder();
    git_odb* odb = nullptr;
    if (!repo || git_odb_new(&odb) != 0 || git_odb_add_backend(odb, mObjects.NewBackend(), 1) != 0 ||
        git_repository_set_odb(repo, odb) != 0) {
      ADD_FAILURE() << "memory store: cannot open " << mFolder;
      git_odb_free(odb);
      git_repository_free(repo);
      return {};
    }
    git_odb_free(odb);
    return Own(repo);
  }
  std::string ReferenceFiles() const override { return mFolder; }
  MemoryOdb& Objects() { return mObjects; }

 private:
  MemoryOdb mObjects;  // outlives every handle: the fixture drops its handles first
};

// Every write stream goes through the failing test backend (failing nothing
// unless told), which stores what it finalises in the loose files behind it.
class FailingStore : public GitStore {
 public:
  static constexpr int kStreamPriority = 100;  // above the loose files (1, packs 2)

  explicit FailingStore(std::string inFolder) : GitStore(std::move(inFolder)) { InitFolder(); }
  qelstorage::git::RepoPtr Open() override {
    git_repository* repo = OpenFolder();
    git_odb* odb = nullptr;
    if (!repo || git_repository_odb(&odb, repo) != 0 ||
        git_odb_add_backend(odb, &TestBackend::Create()->parent, kStreamPriority) != 0) {
      ADD_FAILURE() << "failing store: cannot open " << mFolder;
      git_odb_free(odb);
      git_repository_free(repo);
      return {};
    }
    git_odb_free(odb);
    return Own(repo);
  }
  std::string GitDir() override { return mFolder; }
  std::string ReferenceFiles() const override { return mFolder; }
};

}  // namespace qeltest

#include "rope/RopeGitStore.h"
#include "sqlitestore/SQLiteGitStore.h"

namespace qeltest {

struct GitStoreKind {
  const char* name;
  std::unique_ptr<GitStore> (*make)(const std::string& inFolder);
};

template <class Store>
std::unique_ptr<GitStore> MakeGitStore(const std::string& inFolder) {
  return std::make_unique<Store>(inFolder);
}

// Every store the behaviour suites run over, one line each.
inline const std::vector<GitStoreKind>& GitStores() {
  static const std::vector<GitStoreKind> kStores = {
      {"loose", &MakeGitStore<LooseStore>},
      {"memory", &MakeGitStore<MemoryStore>},
      {"failing", &MakeGitStore<FailingStore>},
      {"rope", &MakeGitStore<RopeStore>},
      {"sqlite", &MakeGitStore<SQLiteStore>},
  };
  return kStores;
}

inline const GitStoreKind& FindGitStore(const std::string& inName) {
  for (const GitStoreKind& kind : GitStores())
    if (inName == kind.name) return kind;
  throw std::invalid_argument("no git store named " + inName);
}

}  // namespace qeltest
