// The object-data cache (see include/qelstorage/ObjectDataCache.h).
//
// The process-wide pointer is read once per object index and written by the
// host before it opens repositories; a small mutex makes an ill-timed install
// harmless instead of a torn shared pointer. It is never destroyed before
// other static objects need it: it is destroyed with them, and an installed
// cache then lives on only through the references that remain.
#include <qelstorage/ObjectDataCache.h>

namespace qelstorage::git {

ObjectDataCache::~ObjectDataCache() = default;

BasicObjectDataCache::BasicObjectDataCache() = default;

// The map goes first, releasing every stored buffer, then the mutex.
BasicObjectDataCache::~BasicObjectDataCache() = default;

void BasicObjectDataCache::SetObjectData(const git_oid* inOID, const qelcore::ConstRecycledMemoryPtr& inData) {
  std::lock_guard<std::mutex> lock(mMutex);
  // A replaced buffer is released here, under the mutex.
  mMap[*inOID] = inData;
}

qelcore::ConstRecycledMemoryPtr BasicObjectDataCache::GetObjectData(const git_oid* inOID) {
  std::lock_guard<std::mutex> lock(mMutex);
  auto it = mMap.find(*inOID);
  return it == mMap.end() ? qelcore::ConstRecycledMemoryPtr() : it->second;
}

namespace {
std::mutex sGlobalObjectDataCacheMutex;
std::shared_ptr<ObjectDataCache> sGlobalObjectDataCache;
}  // namespace

void InstallGlobalObjectDataCache(const std::shared_ptr<ObjectDataCache>& inCache) {
  std::shared_ptr<ObjectDataCache> previous;
  {
    std::lock_guard<std::mutex> lock(sGlobalObjectDataCacheMutex);
    previous = std::exchange(sGlobalObjectDataCache, inCache);
  }
  // The previous cache may be the last reference: destroy it outside the lock.
}

std::shared_ptr<ObjectDataCache> GetGlobalObjectDataCache() {
  std::lock_guard<std::mutex> lock(sGlobalObjectDataCacheMutex);
  return sGlobalObjectDataCache;
}

}  // namespace qelstorage::git
