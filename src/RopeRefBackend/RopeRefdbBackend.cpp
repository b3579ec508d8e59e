// The rope reference backend (see the header for its invariants).
//
// Failure design: a change is checked and made in the index, then its block
// is appended, all under mChangeMutex; a failed append undoes the change, so
// what the process sees and what the next open reads agree, and two threads'
// blocks stand in the file in the order of their index changes. Callbacks
// whose output libgit2 would read after a 0 (rename, reflog read) fail with
// a negative result and an error text instead.
#include "src/RopeRefBackend/RopeRefdbBackend.h"

#include "common/Diagnostics.h"
#include "src/RopeUtils/ExceptionBarrier.h"

#include <qelcore/Diagnostics.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

namespace qelstorage::git::RopeBackends {

namespace {

void WarnUnexpectedCall(const char* inName) {
  QS_TRACE_ONLY(5, std::string("WARNING: unexpected call to ") + inName);
  qelcore::debug::BreakIntoDebuggerIfAttached();
}

// ---------------------------------------------------------------- iterator

struct RopeRefIterator {
  git_reference_iterator mParent;
  RefIterState* mState;
};

int RefIteratorNext(git_reference** outRef, git_reference_iterator* inIter) {
  *outRef = nullptr;
  RefIterState* state = reinterpret_cast<RopeRefIterator*>(inIter)->mState;
  if (!state || state->mCursor == state->mItems.end()) return GIT_ITEROVER;
  git_reference* ref = AllocGitReference(state->mCursor->second, state->mCursor->first.c_str());
  if (!ref) return -1;
  *outRef = ref;
  ++state->mCursor;
  return 0;
}

int RefIteratorNextName(const char** outName, git_reference_iterator* inIter) {
  *outName = nullptr;
  RefIterState* state = reinterpret_cast<RopeRefIterator*>(inIter)->mState;
  if (!state || state->mCursor == state->mItems.end()) return GIT_ITEROVER;
  *outName = state->mCursor->first.c_str();
  ++state->mCursor;
  return 0;
}

void RefIteratorFree(git_reference_iterator* inIter) {
  if (!inIter) return;
  auto* iter = reinterpret_cast<RopeRefIterator*>(inIter);
  delete iter->mState;
  std::free(iter);
}

// ---------------------------------------------------------------- callbacks

int RefLookup(git_reference** outRef, git_refdb_backend* inBackend, const char* inName) {
  if (outRef) *outRef = nullptr;
  return ReferenceCallbackBarrier([&]() -> int {
    RefData value;
    if (!RopeRefdbBackend::From(inBackend)->mRefCache.ReadReference(RefName(inName), &value)) return GIT_ENOTFOUND;
    if (outRef) {
      *outRef = AllocGitReference(value, inName);
      if (!*outRef) return -1;
    }
    return 0;
  });
}

int RefExists(int* outExists, git_refdb_backend* inBackend, const char* inName) {
  const int result = RefLookup(nullptr, inBackend, inName);
  if (result == GIT_ENOTFOUND) {
    *outExists = 0;
    return 0;
  }
  if (result < 0) return result;
  *outExists = 1;
  return 0;
}

int RefIterator(git_reference_iterator** outIter, git_refdb_backend* inBackend, const char* inGlob) {
  *outIter = nullptr;
  auto* iter = static_cast<RopeRefIterator*>(std::calloc(1, sizeof(RopeRefIterator)));
  if (!iter) return -1;
  iter->mParent.next = RefIteratorNext;
  iter->mParent.next_name = RefIteratorNextName;
  iter->mParent.free = RefIteratorFree;
  RefIterState* state = nullptr;
  try {
    state = new RefIterState();
    RopeRefdbBackend::GatherForGlob(*state, inGlob, RopeRefdbBackend::From(inBackend)->mRefCache);
  } catch (const std::exception&) {
    delete state;
    std::free(iter);
    return -1;
  }
  iter->mState = state;
  *outIter = &iter->mParent;
  return 0;
}

int RefWrite(git_refdb_backend* inBackend, const git_reference* inRef, int inForce, const git_signature*,
             const char*, const git_oid* inOld, const char* inOldTarget) {
  return ReferenceCallbackBarrier([&]() -> int {
    RopeRefdbBackend& backend = *RopeRefdbBackend::From(inBackend);
    std::lock_guard<std::mutex> change(backend.mChangeMutex);
    const RefName name(git_reference_name(inRef));
    RefData before;
    const bool hadBefore = backend.mRefCache.ReadReference(name, &before);
    // libgit2's convention (git_reference_create_matching): an all-zero old
    // id asks that the reference not exist yet. With the change mutex held
    // nothing can create it meanwhile, so that is a plain creation.
    if (inOld && git_oid_is_zero(inOld) && !hadBefore) {
      inOld = nullptr;
      inForce = 0;
    }
    if (!backend.mRefCache.ValidateAndUpdateReference(inRef, inForce ? 1 : 0, inOld, inOldTarget)) return 0;
    if (backend.mRopeFile->IsReadOnly()) return 0;
    backend.AppendOrUndo(name, hadBefore, before, [&] { backend.mRopeFile->WriteReferenceBlock(inRef); });
    return 0;
  });
}

int RefDel(git_refdb_backend* inBackend, const char* inName, const git_oid* inOld, const char* inOldTarget) {
  return ReferenceCallbackBarrier([&]() -> int {
    RopeRefdbBackend& backend = *RopeRefdbBackend::From(inBackend);
    std::lock_guard<std::mutex> change(backend.mChangeMutex);
    const RefName name(inName);
    RefData before;
    const bool hadBefore = backend.mRefCache.ReadReference(name, &before);
    // A deletion through a handle names the value it saw: a newer value stays.
    backend.mRefCache.DeleteReference(name, inOld, inOldTarget);
    if (backend.mRopeFile->IsReadOnly()) return 0;
    backend.AppendOrUndo(name, hadBefore, before,
                         [&] { backend.mRopeFile->WriteReferenceDeletionBlock(name.c_str()); });
    return 0;
  });
}

int RefRename(git_reference** outRef, git_refdb_backend*, const char*, const char*, int, const git_signature*,
              const char*) {
  WarnUnexpectedCall("RefRename");
  *outRef = nullptr;
  git_error_set_str(GIT_ERROR_REFERENCE, "qelstorage: rope repositories cannot rename references");
  return -1;
}

int RefHasLog(git_refdb_backend*, const char*) {
  WarnUnexpectedCall("RefHasLog");
  return 0;
}

int RefEnsureLog(git_refdb_backend*, const char*) {
  WarnUnexpectedCall("RefEnsureLog");
  return 0;
}

void RefFree(git_refdb_backend* inBackend) {
  if (!inBackend) return;
  delete RopeRefdbBackend::From(inBackend);
}

int RefReflogRead(git_reflog** outReflog, git_refdb_backend*, const char*) {
  WarnUnexpectedCall("RefReflogRead");
  *outReflog = nullptr;
  git_error_set_str(GIT_ERROR_REFERENCE, "qelstorage: rope repositories keep no reflogs");
  return GIT_ENOTFOUND;
}

int RefReflogWrite(git_refdb_backend*, git_reflog*) {
  WarnUnexpectedCall("RefReflogWrite");
  return 0;
}

int RefReflogRename(git_refdb_backend*, const char*, const char*) {
  WarnUnexpectedCall("RefReflogRename");
  return 0;
}

int RefReflogDelete(git_refdb_backend*, const char*) { return 0; }

}  // namespace

RopeRefdbBackend::RopeRefdbBackend(const RopeFilePtr& inRopeFile) : mParent{}, mRopeFile(inRopeFile) {
  const int result = git_refdb_init_backend(&mParent, GIT_REFDB_BACKEND_VERSION);
  if (result != 0) throw std::runtime_error("qelstorage: git_refdb_init_backend failed: " + std::to_string(result));
  mParent.exists = RefExists;
  mParent.lookup = RefLookup;
  mParent.iterator = RefIterator;
  mParent.write = RefWrite;
  mParent.rename = RefRename;
  mParent.del = RefDel;
  mParent.has_log = RefHasLog;
  mParent.ensure_log = RefEnsureLog;
  mParent.free = RefFree;
  mParent.reflog_read = RefReflogRead;
  mParent.reflog_write = RefReflogWrite;
  mParent.reflog_rename = RefReflogRename;
  mParent.reflog_delete = RefReflogDelete;
}

void RopeRefdbBackend::UpdateReference(const RefName& inName, const RefData& inData) {
  mRefCache.UpdateReference(inName, inData);
}

void RopeRefdbBackend::WriteInitialHead() {
  std::lock_guard<std::mutex> change(mChangeMutex);
  git_reference* head = AllocGitReference(RefData(std::string("refs/heads/main")), "HEAD");
  if (!head) throw std::bad_alloc();
  struct Free {
    git_reference* ref;
    ~Free() { git_reference_free(ref); }
  } release{head};
  if (!mRefCache.ValidateAndUpdateReference(head, 0, nullptr, nullptr)) return;
  if (mRopeFile->IsReadOnly()) return;
  AppendOrUndo(RefName("HEAD"), false, RefData(), [&] { mRopeFile->WriteReferenceBlock(head); });
}

template <class Append>
void RopeRefdbBackend::AppendOrUndo(const RefName& inName, bool inHadBefore, const RefData& inBefore,
                                    Append&& inAppend) {
  try {
    inAppend();
  } catch (...) {
    // Removing a name present now, or restoring a value: neither can fail
    // for want of the name.
    mRefCache.UpdateReference(inName, inHadBefore ? inBefore : RefData());
    throw;
  }
}

void RopeRefdbBackend::GatherForGlob(RefIterState& inOutState, const char* inGlob, const RefCache& inRefCache) {
  // libgit2 passes no glob when it wants every reference.
  std::string prefix;
  if (inGlob) {
    const std::string glob(inGlob);
    if (glob.find_first_of("?[]") != std::string::npos)
      throw std::runtime_error("qelstorage: unsupported Rope ref iterator glob");
    const std::size_t star = glob.find('*');
    if (star == std::string::npos && !glob.empty()) {
      // A glob without wildcards names one reference, as in git's own
      // matching: callers list a single name to tell "missing" from "unreadable".
      inRefCache.GatherMatchingRefs(glob, &inOutState.mItems);
      inOutState.mItems.remove_if([&](const auto& inItem) { return inItem.first != glob; });
      inOutState.mCursor = inOutState.mItems.begin();
      return;
    }
    if (star == std::string::npos || star != glob.size() - 1)
      throw std::runtime_error("qelstorage: unsupported number or position of Rope ref iterator glob wildcards");
    prefix = glob.substr(0, star);
  }
  inRefCache.GatherMatchingRefs(prefix, &inOutState.mItems);
  inOutState.mCursor = inOutState.mItems.begin();
}

void RopeRefdbBackendDeleter::operator()(RopeRefdbBackend* inBackend) const noexcept { delete inBackend; }

}  // namespace qelstorage::git::RopeBackends
