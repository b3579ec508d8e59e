// The object-data cache (see include/qelstorage/ObjectDataCache.h).
//
// The process-wide pointer is read once per object index and written by the
// host before it opens repositories; a small mutex makes an ill-timed install
// harmless instead of a torn shared pointer. It is never destroyed before
// other static objects need it: it is destroyed with them, and an installed
// cache then lives on only through the references that remain.
#include <qelstorage/ObjectDataCache.h>

#include "src/OidSlots.h"

#include <cstring>
#include <stdexcept>

namespace qelstorage::git {

ObjectDataCache::~ObjectDataCache() = default;

BasicObjectDataCache::BasicObjectDataCache() = default;

// The entries go first, releasing every stored buffer, then the mutex.
BasicObjectDataCache::~BasicObjectDataCache() = default;

using oidslots::Hash;

BasicObjectDataCache::Entry* BasicObjectDataCache::Find(const git_oid& inID, std::uint32_t inHash) const noexcept {
  if (!mMask) return nullptr;
  for (std::size_t slot = inHash & mMask;; slot = (slot + 1) & mMask) {
    const std::uint64_t value = mSlots[slot];
    if (!value) return nullptr;
    if (static_cast<std::uint32_t>(value >> 32) != inHash) continue;
    Entry& entry = At(static_cast<std::uint32_t>(value) - 1);
    if (std::memcmp(entry.mID.id, inID.id, GIT_OID_RAWSZ) == 0) return &entry;
  }
}

void BasicObjectDataCache::Grow() { oidslots::Rehash(mSlots, mMask, mMask ? (mMask + 1) * 2 : 64); }

void BasicObjectDataCache::SetObjectData(const git_oid* inOID, const qelcore::ConstRecycledMemoryPtr& inData) {
  const std::uint32_t hash = Hash(*inOID);
  std::lock_guard<std::mutex> lock(mMutex);
  if (Entry* entry = Find(*inOID, hash)) {
    // A replaced buffer is released here, under the mutex.
    entry->mData = inData;
    return;
  }
  if (mEntries >= 0xFFFFFFFEu) throw std::length_error("qelstorage: the object-data cache is full");
  // Everything that can fail comes first, so a failure leaves the cache as it was.
  if (!mMask || (mEntries + 1) * 4 > (mMask + 1) * 3) Grow();
  if ((mEntries & (kChunkSize - 1)) == 0 && (mEntries >> kChunkBits) == mChunks.size()) {
    mChunks.reserve(mChunks.size() + 1);
    mChunks.emplace_back(new Entry[kChunkSize]);
  }
  const std::size_t number = mEntries;
  Entry& entry = At(number);
  entry.mID = *inOID;
  entry.mData = inData;
  std::size_t slot = hash & mMask;
  while (mSlots[slot]) slot = (slot + 1) & mMask;
  mSlots[slot] = (static_cast<std::uint64_t>(hash) << 32) | (number + 1);
  ++mEntries;
}

qelcore::ConstRecycledMemoryPtr BasicObjectDataCache::GetObjectData(const git_oid* inOID) {
  const std::uint32_t hash = Hash(*inOID);
  std::lock_guard<std::mutex> lock(mMutex);
  const Entry* entry = Find(*inOID, hash);
  return entry ? entry->mData : qelcore::ConstRecycledMemoryPtr();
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
