// The rope store for the git layer's behaviour suites (see git/GitStores.h).
//
// The project is made as a host makes one, by the entry point, which creates
// the folder, the rope file, its skeleton and first HEAD block and installs
// the two rope backends in the repository it opens; the store keeps that
// repository (libgit2 frees the backends with it) and its binder. Handles do
// not open the project again: a second read-write opener of the file is
// refused, and each opener keeps indexes of its own, while the suites hold
// several handles at once that must see each other's writes. So each handle
// reaches the installed backends through small forwarding backends of its
// own. The forwarding object backend also lists the objects (from the rope
// file's blocks) for the suites' mirror, which the rope backend itself does
// not enumerate.
#pragma once

#include "rope/RopeRepoSupport.h"

#include <git2.h>
#include <git2/sys/odb_backend.h>
#include <git2/sys/refdb_backend.h>

#include <qelstorage/Git.h>
#include <qelstorage/RopeBackends.h>

#include <cstdlib>
#include <string>

namespace qeltest {

class RopeStore : public GitStore {
 public:
  explicit RopeStore(std::string inFolder) : GitStore(std::move(inFolder)) {
    rope::OpenRepository(qelcore::filesupport::Dir(U16(mFolder)), qelcore::filesupport::File(), mBinder, mHostRepo);
    // The suites expect HEAD on libgit2's default unborn branch, as the other
    // stores have it; moved the way a host would move it.
    qelstorage::git::RepoPtr repo = Open();
    git_reference* head = nullptr;
    EXPECT_EQ(git_reference_symbolic_create(&head, repo->mGitObj, "HEAD", "refs/heads/master", 1, nullptr), 0);
    git_reference_free(head);
  }

  qelstorage::git::RepoPtr Open() override {
    git_repository* repo = OpenFolder();
    git_odb* odb = nullptr;
    git_refdb* refdb = nullptr;
    // The rope backend alone: the skeleton's loose objects are for git's
    // tools on the folder, not part of what the store holds.
    bool ok = repo && git_odb_new(&odb) == 0 && git_odb_add_backend(odb, NewForwardingObjects(), 1000001) == 0 &&
              git_repository_set_odb(repo, odb) == 0 && git_refdb_new(&refdb, repo) == 0;
    if (ok) {
      git_refdb_backend* references = NewForwardingReferences();
      ok = git_refdb_set_backend(refdb, references) == 0;
      if (!ok) references->free(references);
    }
    if (ok) ok = git_repository_set_refdb(repo, refdb) == 0;
    git_refdb_free(refdb);
    git_odb_free(odb);
    if (!ok) {
      ADD_FAILURE() << "rope store: cannot open " << mFolder;
      git_repository_free(repo);
      return {};
    }
    return Own(repo);
  }

  const std::string& RopePath() const { return mRopePath; }

 private:
  struct ForwardingObjects {
    git_odb_backend parent;
    rope::RopeOdbBackend* target;
  };
  struct ForwardingStream {
    git_odb_stream parent;
    git_odb_stream* inner;
  };
  struct ForwardingReferences {
    git_refdb_backend parent;
    rope::RopeRefdbBackend* target;
  };
  static git_odb_backend* Objects(git_odb_backend* inBackend) {
    return &reinterpret_cast<ForwardingObjects*>(inBackend)->target->mParent;
  }
  static git_refdb_backend* References(git_refdb_backend* inBackend) {
    return &reinterpret_cast<ForwardingReferences*>(inBackend)->target->mParent;
  }

  git_odb_backend* NewForwardingObjects() {
    auto* forward = static_cast<ForwardingObjects*>(std::calloc(1, sizeof(ForwardingObjects)));
    git_odb_init_backend(&forward->parent, GIT_ODB_BACKEND_VERSION);
    forward->target = mBinder->mOdbBackendP;
    git_odb_backend& b = forward->parent;
    b.read = [](void** d, size_t* s, git_object_t* t, git_odb_backend* be, const git_oid* id) {
      return rope::RopeOdbRead(d, s, t, Objects(be), id);
    };
    b.read_prefix = [](git_oid* o, void** d, size_t* s, git_object_t* t, git_odb_backend* be, const git_oid* id,
                       size_t n) { return rope::RopeOdbReadPrefix(o, d, s, t, Objects(be), id, n); };
    b.exists_prefix = [](git_oid* o, git_odb_backend* be, const git_oid* id, size_t n) {
      return rope::RopeOdbExistsPrefix(o, Objects(be), id, n);
    };
    b.read_header = [](size_t* s, git_object_t* t, git_odb_backend* be, const git_oid* id) {
      return rope::RopeOdbReadHeader(s, t, Objects(be), id);
    };
    b.write = [](git_odb_backend* be, const git_oid* id, const void* d, size_t s, git_object_t t) {
      return rope::RopeOdbWrite(Objects(be), id, d, s, t);
    };
    // libgit2 reaches a stream's object database through its backend, so the
    // stream it is handed names this handle's backend and forwards the rest.
    b.writestream = [](git_odb_stream** out, git_odb_backend* be, git_object_size_t s, git_object_t t) {
      git_odb_stream* inner = nullptr;
      const int made = Objects(be)->writestream(&inner, Objects(be), s, t);
      if (made != 0) return made;
      auto* outer = static_cast<ForwardingStream*>(std::calloc(1, sizeof(ForwardingStream)));
      outer->parent = *inner;
      outer->parent.backend = be;
      outer->parent.write = [](git_odb_stream* st, const char* d, size_t n) {
        git_odb_stream* in = reinterpret_cast<ForwardingStream*>(st)->inner;
        return in->write(in, d, n);
      };
      outer->parent.finalize_write = [](git_odb_stream* st, const git_oid* id) {
        git_odb_stream* in = reinterpret_cast<ForwardingStream*>(st)->inner;
        return in->finalize_write(in, id);
      };
      outer->parent.free = [](git_odb_stream* st) {
        git_odb_stream* in = reinterpret_cast<ForwardingStream*>(st)->inner;
        in->free(in);
        std::free(st);
      };
      outer->inner = inner;
      *out = &outer->parent;
      return 0;
    };
    b.exists = [](git_odb_backend* be, const git_oid* id) { return rope::RopeOdbExists(Objects(be), id); };
    b.foreach = [](git_odb_backend* be, git_odb_foreach_cb cb, void* payload) {
      auto* forward = reinterpret_cast<ForwardingObjects*>(be);
      for (const WalkedBlock& block : WalkFile(
               qelcore::string::UTF16toStdString(forward->target->mRopeFile->GetFile().FullPath())))
        if (block.kind == rope::kObjectBlockKind)
          if (const int stop = cb(&block.oid, payload)) return stop;
      return 0;
    };
    b.free = [](git_odb_backend* be) { std::free(be); };
    return &b;
  }

  git_refdb_backend* NewForwardingReferences() {
    auto* forward = static_cast<ForwardingReferences*>(std::calloc(1, sizeof(ForwardingReferences)));
    git_refdb_init_backend(&forward->parent, GIT_REFDB_BACKEND_VERSION);
    forward->target = mBinder->mRefdbBackendP;
    git_refdb_backend& b = forward->parent;
    b.exists = [](int* e, git_refdb_backend* be, const char* n) { return References(be)->exists(e, References(be), n); };
    b.lookup = [](git_reference** r, git_refdb_backend* be, const char* n) {
      return References(be)->lookup(r, References(be), n);
    };
    b.iterator = [](git_reference_iterator** i, git_refdb_backend* be, const char* g) {
      return References(be)->iterator(i, References(be), g);
    };
    b.write = [](git_refdb_backend* be, const git_reference* r, int f, const git_signature* w, const char* m,
                 const git_oid* o, const char* ot) { return References(be)->write(References(be), r, f, w, m, o, ot); };
    b.rename = [](git_reference** r, git_refdb_backend* be, const char* o, const char* n, int f,
                  const git_signature* w, const char* m) {
      return References(be)->rename(r, References(be), o, n, f, w, m);
    };
    b.del = [](git_refdb_backend* be, const char* n, const git_oid* o, const char* ot) {
      return References(be)->del(References(be), n, o, ot);
    };
    b.has_log = [](git_refdb_backend* be, const char* n) { return References(be)->has_log(References(be), n); };
    b.ensure_log = [](git_refdb_backend* be, const char* n) { return References(be)->ensure_log(References(be), n); };
    b.reflog_read = [](git_reflog** l, git_refdb_backend* be, const char* n) {
      return References(be)->reflog_read(l, References(be), n);
    };
    b.reflog_write = [](git_refdb_backend* be, git_reflog* l) { return References(be)->reflog_write(References(be), l); };
    b.reflog_rename = [](git_refdb_backend* be, const char* o, const char* n) {
      return References(be)->reflog_rename(References(be), o, n);
    };
    b.reflog_delete = [](git_refdb_backend* be, const char* n) {
      return References(be)->reflog_delete(References(be), n);
    };
    b.free = [](git_refdb_backend* be) { std::free(be); };
    return &b;
  }

  std::string mRopePath = mFolder + "/projectdata.rope";
  // Outlive every handle: the fixture drops its handles first.
  qelstorage::git::RepoPtr mHostRepo;  // owns the rope backends
  rope::BinderP mBinder;
};

}  // namespace qeltest
