// The reference index (see RefCache.h).
#include "src/RopeRefBackend/RefCache.h"

#include "common/Diagnostics.h"
#include "src/RopeUtils/RopeBlockFormat.h"

#include <qelstorage/RopeErrors.h>

#include <qelcore/Diagnostics.h>

#include <cstring>
#include <stdexcept>

namespace qelstorage::git::RopeBackends {

namespace {

constexpr std::uint32_t kRefCacheLockLimitMs = 60000;

// Holds the index's recursive mutex for one method, released on every exit.
class ScopedRefCacheLock {
 public:
  ScopedRefCacheLock(qelcore::threads::RecursiveMutex& inMutex, const char* inHolder) : mMutex(inMutex) {
    mMutex.Lock(inHolder, kRefCacheLockLimitMs);
  }
  ~ScopedRefCacheLock() { mMutex.Unlock(); }
  ScopedRefCacheLock(const ScopedRefCacheLock&) = delete;
  ScopedRefCacheLock& operator=(const ScopedRefCacheLock&) = delete;

 private:
  qelcore::threads::RecursiveMutex& mMutex;
};

// The reader takes a name or target of 512 bytes or more as damage and cuts
// the file there, so such a text must never reach a block.
void RefuseTooLongText(const char* inWhat, const std::string& inText) {
  if (IsRefTextLengthAllowed(inText.size())) return;
  throw GitError(GIT_EINVALIDSPEC, std::string("qelstorage: Rope ") + inWhat + " of " +
                                       std::to_string(inText.size()) + " bytes is too long (at most " +
                                       std::to_string(kRefTextLengthLimit - 1) + ").");
}

}  // namespace

git_reference* AllocGitReference(const RefData& inData, const char* inName) {
  switch (inData.mType) {
    case GIT_REFERENCE_DIRECT:
      return git_reference__alloc(inName, &inData.mOID, nullptr);
    case GIT_REFERENCE_SYMBOLIC:
      return git_reference__alloc_symbolic(inName, inData.mTarget.c_str());
    default:
      throw std::runtime_error("Rope AllocGitReference: bad ref type");
  }
}

RefCache::RefCache() : mMutex(nullptr) {}
RefCache::~RefCache() = default;

bool RefCache::ReadReference(const RefName& inName, RefData* outData) const {
  ScopedRefCacheLock lock(mMutex, __PRETTY_FUNCTION__);
  auto it = mMap.find(inName);
  if (it == mMap.end()) return false;
  *outData = it->second;
  return true;
}

void RefCache::UpdateReference(const RefName& inName, const RefData& inData) {
  ScopedRefCacheLock lock(mMutex, __PRETTY_FUNCTION__);
  auto it = mMap.find(inName);
  if (inData.mType == GIT_REFERENCE_DIRECT || inData.mType == GIT_REFERENCE_SYMBOLIC) {
    if (it == mMap.end()) it = mMap.emplace(inName, RefData()).first;
    it->second = inData;
    return;
  }
  if (it != mMap.end()) {
    mMap.erase(it);
    return;
  }
  // A deletion of a name the index lacks leaves the index as the deletion
  // wants it; refusing it would make a sound file unopenable.
  QS_TRACE_ONLY(5, "qelstorage: Rope UpdateReference() can't find '" + inName + "' to delete it. Will continue unphased.");
}

// The old-value parameters keep libgit2's own names: the assertion below
// reports its expression as written.
bool RefCache::ValidateAndUpdateReference(const git_reference* inRef, int inForce, const git_oid* oldP0,
                                          const char* old_targetP0) {
  const RefName name = git_reference_name(inRef);
  ScopedRefCacheLock lock(mMutex, __PRETTY_FUNCTION__);

  RefuseTooLongText("reference name", name);
  if (git_reference_type(inRef) == GIT_REFERENCE_SYMBOLIC)
    RefuseTooLongText("symbolic target", git_reference_symbolic_target(inRef));

  RefData current;
  const bool found = ReadReference(name, &current);
  if (!inForce && found)
    throw GitError(GIT_EEXISTS, "qelstorage: Rope RefWrite() can't overwrite existing '" + name + "'.");

  // A new name only: an update adds no name to the layout.
  if (!found) RefuseFolderConflict(name);

  const RefData wanted(inRef);

  // Given both, the old id decides and the old target is not looked at.
  QEL_ASSERT(!(oldP0 && old_targetP0));
  if (oldP0 || old_targetP0) {
    bool matches = found;
    if (matches && oldP0)
      matches = current.mType == GIT_REFERENCE_DIRECT && git_oid_equal(oldP0, &current.mOID);
    else if (matches)
      matches = current.mType == GIT_REFERENCE_SYMBOLIC && std::strcmp(old_targetP0, current.mTarget.c_str()) == 0;
    if (!matches) throw GitError(GIT_EMODIFIED, "old Rope reference value does not match");
  }

  if (current == wanted) return false;
  UpdateReference(name, wanted);
  return true;
}

void RefCache::RefuseFolderConflict(const RefName& inName) const {
  // A reference whose name is a folder of this one: git's file for it stands
  // where this name needs a folder.
  for (std::size_t slash = inName.find('/'); slash != RefName::npos; slash = inName.find('/', slash + 1)) {
    const RefName folder = inName.substr(0, slash);
    if (mMap.count(folder))
      throw GitError(GIT_ERROR, "cannot create ref '" + inName + "': reference '" + folder +
                                    "' exists where its folder would be");
  }
  // References beneath this name: git's folder for them stands where this file would.
  const RefName beneath = inName + "/";
  const auto it = mMap.lower_bound(beneath);
  if (it != mMap.end() && it->first.compare(0, beneath.size(), beneath) == 0)
    throw GitError(GIT_EDIRECTORY, "cannot lock ref '" + inName + "', there are refs beneath that folder");
}

void RefCache::DeleteReference(const RefName& inName, const git_oid* inOldP0, const char* inOldTargetP0) {
  ScopedRefCacheLock lock(mMutex, __PRETTY_FUNCTION__);
  auto it = mMap.find(inName);
  if (inOldP0 && git_oid_is_zero(inOldP0)) inOldP0 = nullptr;
  if (it != mMap.end() && (inOldP0 || inOldTargetP0)) {
    const RefData& current = it->second;
    bool matches = true;
    if (inOldP0) matches = current.mType == GIT_REFERENCE_DIRECT && git_oid_equal(inOldP0, &current.mOID);
    if (matches && inOldTargetP0)
      matches = current.mType == GIT_REFERENCE_SYMBOLIC && std::strcmp(inOldTargetP0, current.mTarget.c_str()) == 0;
    if (!matches) throw GitError(GIT_EMODIFIED, "old reference value does not match");
  }
  if (it == mMap.end()) {
    if (inOldP0 || inOldTargetP0) throw GitError(GIT_ENOTFOUND, "reference '" + inName + "' not found");
    throw std::runtime_error("qelstorage: Rope DeleteReference() can't find '" + inName + "'.");
  }
  mMap.erase(it);
}

void RefCache::TakeReferencesOf(RefCache& ioFresh) {
  ScopedRefCacheLock lock(mMutex, __PRETTY_FUNCTION__);
  ScopedRefCacheLock freshLock(ioFresh.mMutex, __PRETTY_FUNCTION__);
  mMap.swap(ioFresh.mMap);
}

void RefCache::GatherMatchingRefs(const std::string& inPrefix, IterItems* inOutIterItemsP) const {
  ScopedRefCacheLock lock(mMutex, __PRETTY_FUNCTION__);
  QEL_ASSERT(inOutIterItemsP->empty());
  for (auto it = mMap.lower_bound(inPrefix); it != mMap.end() && it->first.compare(0, inPrefix.size(), inPrefix) == 0;
       ++it)
    inOutIterItemsP->emplace_back(it->first, it->second);
}

}  // namespace qelstorage::git::RopeBackends
