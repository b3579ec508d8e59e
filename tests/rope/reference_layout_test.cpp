// References as git keeps them: every case runs on a plain bare repository
// (libgit2's file backend) and on a rope repository, and the rope one must
// answer as the plain one does.
//  - A deletion through a handle whose reference has moved since its lookup
//    fails with GIT_EMODIFIED and leaves the newer value; one whose reference
//    is gone fails with GIT_ENOTFOUND; a deletion by name deletes.
//  - A name that has an existing reference as a folder, or that is a folder
//    of existing references, is refused with the file backend's code, and
//    the rope file is left as it was.
#include "rope/RopeRepoSupport.h"

#include <qelstorage/Git.h>
#include <qelstorage/RopeBackends.h>

#include <git2.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qeltest {
namespace {

namespace rb = qelstorage::git::RopeBackends;
using qelcore::filesupport::Dir;
using qelcore::filesupport::File;
using qelstorage::git::RepoPtr;

struct Store {
  RepoPtr repo;
  rb::BinderP binder;  // rope only
  git_oid one{}, two{};
  std::string ropePath;
};

class ReferenceLayout : public RopeGitTest {
 protected:
  // A plain bare repository and a rope one, each with two blobs.
  std::vector<Store> MakeStores(const std::string& inName) {
    std::vector<Store> stores(2);
    git_repository* plain = nullptr;
    EXPECT_EQ(git_repository_init(&plain, mTemp.Sub(inName + "-plain.git").c_str(), 1), 0);
    stores[0].repo = std::make_shared<qelstorage::git::Wrap<git_repository>>(plain);
    const std::string gitDir = mTemp.Sub(inName + "-rope.git");
    rb::OpenRepository(Dir(U16(gitDir)), File(), stores[1].binder, stores[1].repo);
    stores[1].ropePath = gitDir + "/projectdata.rope";
    for (Store& store : stores) {
      EXPECT_EQ(qelstorage::git::WriteBlob(store.repo, "one", 3, store.one), 0);
      EXPECT_EQ(qelstorage::git::WriteBlob(store.repo, "two", 3, store.two), 0);
    }
    return stores;
  }
};

int CreateDirect(Store& ioStore, const char* inName, const git_oid& inTarget, int inForce = 0,
                 git_reference** outRef = nullptr) {
  git_reference* ref = nullptr;
  git_error_clear();
  const int result = git_reference_create(&ref, ioStore.repo->mGitObj, inName, &inTarget, inForce, nullptr);
  if (outRef) {
    *outRef = ref;
  } else {
    git_reference_free(ref);
  }
  return result;
}

int CreateSymbolic(Store& ioStore, const char* inName, const char* inTarget, int inForce = 0,
                   git_reference** outRef = nullptr) {
  git_reference* ref = nullptr;
  git_error_clear();
  const int result = git_reference_symbolic_create(&ref, ioStore.repo->mGitObj, inName, inTarget, inForce, nullptr);
  if (outRef) {
    *outRef = ref;
  } else {
    git_reference_free(ref);
  }
  return result;
}

// "" when missing, else the id or "-> target".
std::string ValueOf(Store& inStore, const char* inName) {
  git_reference* ref = nullptr;
  if (git_reference_lookup(&ref, inStore.repo->mGitObj, inName) != 0) return "";
  const std::string value = git_reference_type(ref) == GIT_REFERENCE_DIRECT
                                ? std::string(git_oid_tostr_s(git_reference_target(ref)))
                                : "-> " + std::string(git_reference_symbolic_target(ref));
  git_reference_free(ref);
  return value;
}

TEST_F(ReferenceLayout, AStaleDeletionLeavesTheNewerValue) {
  struct Case {
    const char* name;
    // Makes the reference, returns the handle to delete with, changes it after.
    git_reference* (*prepare)(Store&);
    int expected;
    bool deleted;
  };
  const Case cases[] = {
      {"direct, moved to another id",
       [](Store& s) {
         git_reference* h = nullptr;
         CreateDirect(s, "refs/heads/x", s.one, 0, &h);
         CreateDirect(s, "refs/heads/x", s.two, 1);
         return h;
       },
       GIT_EMODIFIED, false},
      {"symbolic, moved to another target",
       [](Store& s) {
         git_reference* h = nullptr;
         CreateSymbolic(s, "refs/heads/x", "refs/heads/a", 0, &h);
         CreateSymbolic(s, "refs/heads/x", "refs/heads/b", 1);
         return h;
       },
       GIT_EMODIFIED, false},
      {"symbolic, now direct",
       [](Store& s) {
         git_reference* h = nullptr;
         CreateSymbolic(s, "refs/heads/x", "refs/heads/a", 0, &h);
         CreateDirect(s, "refs/heads/x", s.one, 1);
         return h;
       },
       GIT_EMODIFIED, false},
      {"direct, now symbolic",
       [](Store& s) {
         git_reference* h = nullptr;
         CreateDirect(s, "refs/heads/x", s.one, 0, &h);
         CreateSymbolic(s, "refs/heads/x", "refs/heads/a", 1);
         return h;
       },
       GIT_EMODIFIED, false},
      {"unchanged",
       [](Store& s) {
         git_reference* h = nullptr;
         CreateDirect(s, "refs/heads/x", s.one, 0, &h);
         return h;
       },
       0, true},
      {"deleted meanwhile",
       [](Store& s) {
         git_reference* h = nullptr;
         CreateDirect(s, "refs/heads/x", s.one, 0, &h);
         EXPECT_EQ(git_reference_remove(s.repo->mGitObj, "refs/heads/x"), 0);
         return h;
       },
       GIT_ENOTFOUND, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Store> stores = MakeStores("stale" + std::to_string(n++));
    for (Store& store : stores) {
      SCOPED_TRACE(store.binder ? "rope" : "plain");
      git_reference* handle = c.prepare(store);
      ASSERT_NE(handle, nullptr);
      const std::string newer = ValueOf(store, "refs/heads/x");
      const std::string fileBefore = store.binder ? ReadFile(store.ropePath) : "";
      git_error_clear();
      EXPECT_EQ(git_reference_delete(handle), c.expected);
      if (c.expected == GIT_EMODIFIED) {
        ASSERT_NE(git_error_last(), nullptr);
        EXPECT_STREQ(git_error_last()->message, "old reference value does not match");
      }
      git_reference_free(handle);
      EXPECT_EQ(ValueOf(store, "refs/heads/x"), c.deleted ? "" : newer);
      if (store.binder && c.expected != 0) {
        EXPECT_EQ(ReadFile(store.ropePath), fileBefore) << "nothing written";
      }
    }
    // The rope file says what the index said.
    const std::string ropeValue = ValueOf(stores[1], "refs/heads/x");
    const std::string gitDir = mTemp.Sub("stale" + std::to_string(n - 1) + "-rope.git");
    stores[1].binder.reset();
    stores[1].repo.reset();
    Store reopened;
    rb::OpenRepository(Dir(U16(gitDir)), File(), reopened.binder, reopened.repo);
    EXPECT_EQ(ValueOf(reopened, "refs/heads/x"), ropeValue);
  }

  // By name, with no old value: deleted, whatever it holds.
  std::vector<Store> stores = MakeStores("byname");
  for (Store& store : stores) {
    CreateDirect(store, "refs/heads/x", store.one);
    CreateDirect(store, "refs/heads/x", store.two, 1);
    EXPECT_EQ(git_reference_remove(store.repo->mGitObj, "refs/heads/x"), 0);
    EXPECT_EQ(ValueOf(store, "refs/heads/x"), "");
  }
}

TEST_F(ReferenceLayout, ANameCannotBeAReferenceAndAFolder) {
  struct Case {
    const char* existing;
    const char* wanted;
    int expected;  // what libgit2's file backend answers
  };
  const Case cases[] = {
      {"refs/heads/a", "refs/heads/a/b", GIT_ERROR},
      {"refs/heads/a", "refs/heads/a/b/c", GIT_ERROR},
      {"refs/heads/c/d", "refs/heads/c", GIT_EDIRECTORY},
      {"refs/heads/c/d/e", "refs/heads/c", GIT_EDIRECTORY},
      {"refs/heads/c/d", "refs/heads", GIT_EDIRECTORY},
      // Names that only share a beginning are no folders of each other.
      {"refs/heads/ab", "refs/heads/a", 0},
      {"refs/heads/a", "refs/heads/ab/c", 0},
      {"refs/heads/a-b/c", "refs/heads/a", 0},
      {"refs/heads/a", "refs/heads/a0/c", 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (const bool symbolic : {false, true}) {
      for (const int force : {0, 1}) {
        SCOPED_TRACE(std::string(c.existing) + " then " + c.wanted + (symbolic ? " symbolic" : " direct") +
                     (force ? " forced" : ""));
        std::vector<Store> stores = MakeStores("folder" + std::to_string(n++));
        for (Store& store : stores) {
          SCOPED_TRACE(store.binder ? "rope" : "plain");
          ASSERT_EQ(CreateDirect(store, c.existing, store.one), 0);
          const std::string fileBefore = store.binder ? ReadFile(store.ropePath) : "";
          const int result = symbolic ? CreateSymbolic(store, c.wanted, c.existing, force)
                                      : CreateDirect(store, c.wanted, store.two, force);
          EXPECT_EQ(result, c.expected);
          EXPECT_EQ(ValueOf(store, c.wanted) != "", c.expected == 0);
          EXPECT_EQ(ValueOf(store, c.existing), git_oid_tostr_s(&store.one));
          if (store.binder && c.expected != 0) {
        EXPECT_EQ(ReadFile(store.ropePath), fileBefore) << "nothing written";
      }
        }
      }
    }
  }
}

}  // namespace
}  // namespace qeltest
