// The object index (see the header for its invariants and lock order).
//
// Failure design: reads copy only what the object-data cache really holds; a
// cached buffer of the wrong size is reported and refused rather than read
// past. A write's entry is made first (so a concurrent existence query, which
// waits for the exclusive hold to end, never sees a half-made object) and is
// withdrawn when anything after it fails.
#include "src/RopeOdbBackend/RopeOIDCache.h"

#include "common/Diagnostics.h"

#include <qelcore/Compression.h>
#include <qelcore/Diagnostics.h>

#include <cstring>
#include <iterator>
#include <new>
#include <stdexcept>
#include <string>

namespace qelstorage::git::RopeBackends {

RopeOIDCache::RopeOIDCache() {
  mObjectDataCache = GetGlobalObjectDataCache();
  if (!mObjectDataCache)
    mObjectDataCache = std::allocate_shared<BasicObjectDataCache>(qelcore::allocator::STLAllocator<BasicObjectDataCache>());
}

// The cache reference goes first, then the mutex, then the map.
RopeOIDCache::~RopeOIDCache() = default;

bool RopeOIDCache::ReadOid(const WriteLock&, git_odb_backend* inBackend, const git_oid* inOID, std::size_t* outSize,
                           git_object_t* outType, void** outData, OffsetInFile* outOffset,
                           BlockSize* outStoredSize) const {
  const auto found = mMap.find(*inOID);
  if (found == mMap.end()) return false;
  const OIDData& oidData = found->second;
  *outSize = oidData.mUncompressedSize;
  *outType = oidData.mType;
  *outOffset = oidData.mDataOffsetInFile;
  *outStoredSize = oidData.mStoredSize;

  const qelcore::ConstRecycledMemoryPtr data = mObjectDataCache->GetObjectData(inOID);
  if (!data) {
    *outData = nullptr;
    return true;
  }
  const std::size_t cachedSize = data->data() ? data->size() : 0;
  QEL_ASSERT(cachedSize == oidData.mUncompressedSize);
  // Only a host's cache could hand back a short buffer; never read past it.
  if (cachedSize < oidData.mUncompressedSize)
    throw std::runtime_error("qelstorage: the object-data cache holds " + std::to_string(cachedSize) +
                             " bytes of an object of " + std::to_string(oidData.mUncompressedSize));
  // libgit2 takes a zero-length object as a valid, empty block: never null.
  void* block = git_odb_backend_data_alloc(inBackend, oidData.mUncompressedSize ? oidData.mUncompressedSize : 1);
  if (!block) throw std::bad_alloc();
  if (oidData.mUncompressedSize) std::memcpy(block, data->data(), oidData.mUncompressedSize);
  *outData = block;
  return true;
}

bool RopeOIDCache::CacheOid(const WriteLock&, const git_oid* inOID, std::size_t inUncompressedSize,
                            git_object_t inType, std::size_t inStoredSize, const void* inStoredBytes,
                            OffsetInFile inOffset) {
  OIDData entry;
  entry.mUncompressedSize = inUncompressedSize;
  entry.mDataOffsetInFile = inOffset;
  entry.mStoredSize = inStoredSize;
  entry.mType = inType;
  const auto [it, inserted] = mMap.emplace(*inOID, entry);
  if (!inserted) {
    const OIDData& existingOidData = it->second;
    QS_TRACE_ONLY(5, "OID didn't need updating; type: " + std::to_string(static_cast<int>(inType)) +
                         ", size: " + std::to_string(inUncompressedSize));
    QEL_ASSERT(existingOidData.mUncompressedSize == inUncompressedSize);
    QEL_ASSERT(existingOidData.mType == inType);
    return false;
  }
  // The scan enters objects without their bytes: they stay in the file.
  if (!inStoredBytes) return true;

  try {
    qelcore::RecycledMemoryPtr buffer;
    if (IsStoredRaw(inUncompressedSize)) {
      if (inStoredSize < inUncompressedSize)
        throw std::runtime_error("qelstorage: raw object of " + std::to_string(inUncompressedSize) +
                                 " bytes with only " + std::to_string(inStoredSize) + " stored bytes");
      buffer = qelcore::allocator::RecycledMemory::CreateCopy(inStoredBytes, inUncompressedSize);
      if (inUncompressedSize && (!buffer || !buffer->data())) throw std::bad_alloc();
    } else {
      buffer = qelcore::allocator::RecycledMemory::Create(inUncompressedSize);
      if (!buffer || !buffer->data()) throw std::bad_alloc();
      const qelcore::ConstRecycledMemoryPtr stored =
          qelcore::allocator::MakeBorrowedRecycledMemory(nullptr, inStoredBytes, inStoredSize);
      if (!qelcore::utility::DecompressRecycledMemoryIntoPreallocatedBuffer(
              stored, qelcore::utility::kCompressionFlavourZstd, buffer))
        throw std::runtime_error("DecompressRecycledMemoryIntoPreallocatedBuffer failed for ReadOid()");
    }
    mObjectDataCache->SetObjectData(inOID, buffer);
  } catch (...) {
    // An entry without its bytes would report an object that is nowhere.
    mMap.erase(it);
    throw;
  }
  return true;
}

void RopeOIDCache::UpdateOffset(const WriteLock&, const git_oid* inOID, OffsetInFile inOffset) {
  const auto found = mMap.find(*inOID);
  if (found == mMap.end()) throw std::runtime_error("UpdateOffset can't find entry to update");
  OIDData& oidData = found->second;
  QEL_ASSERT_MSG(oidData.mDataOffsetInFile == kInvalidOffset, "not expected to set this field more than once");
  oidData.mDataOffsetInFile = inOffset;
}

void RopeOIDCache::EraseOid(const git_oid* inOID) { mMap.erase(*inOID); }

bool RopeOIDCache::ReadHeader(const git_oid* inOID, std::size_t* outSize, git_object_t* outType) const {
  Mutex::ReadWrapper reader(mMutex);
  std::lock_guard<Mutex::ReadWrapper> lock(reader);
  const auto found = mMap.find(*inOID);
  if (found == mMap.end()) return false;
  *outSize = found->second.mUncompressedSize;
  *outType = found->second.mType;
  return true;
}

int RopeOIDCache::FindByPrefix(const git_oid* inShortID, std::size_t inLength, git_oid* outID) const {
  Mutex::ReadWrapper reader(mMutex);
  std::lock_guard<Mutex::ReadWrapper> lock(reader);
  // libgit2 zeroes the digits after the prefix, so the first match is at the
  // lower bound and every match follows it.
  auto it = mMap.lower_bound(*inShortID);
  if (it == mMap.end() || git_oid_ncmp(&it->first, inShortID, inLength) != 0) return GIT_ENOTFOUND;
  const auto next = std::next(it);
  if (next != mMap.end() && git_oid_ncmp(&next->first, inShortID, inLength) == 0) return GIT_EAMBIGUOUS;
  *outID = it->first;
  return 0;
}

std::size_t RopeOIDCache::Count() const {
  Mutex::ReadWrapper reader(mMutex);
  std::lock_guard<Mutex::ReadWrapper> lock(reader);
  return mMap.size();
}

}  // namespace qelstorage::git::RopeBackends
