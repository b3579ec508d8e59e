// The object index of one open rope repository: for each object id its size,
// type, stored size and where its stored bytes lie in the rope file.
//
// Invariants:
//  - At most one entry per id; an entry keeps its size, stored size and type
//    for life, only its offset changes (kInvalidOffset until its block is in
//    the file; an object written to a read-only file keeps it for good).
//  - The index never holds object bytes: those are in the object-data cache
//    (objects written in this process) or in the file.
//  - An entry never hides a failure: CacheOid withdraws the entry it made when
//    filling the object-data cache fails, and the backend withdraws it when
//    its block cannot be appended, so a failed write can be made again.
//  - Lock: one MultiTenantRecursiveMutex, shared for header and existence
//    queries (map lookups only), exclusive for everything else. The methods
//    that take a ScopedWriteLockWrapper neither take nor check the lock; the
//    holder is the caller's proof. Order: this lock first, then the
//    object-data cache's mutex or the file writer's mutex, never the reverse.
#pragma once

#include "src/RopeUtils/OIDData.h"
#include "src/RopeUtils/RopeBlockFormat.h"

#include <qelstorage/ObjectDataCache.h>

#include <qelcore/Memory.h>
#include <qelcore/Threads.h>

#include <git2.h>
#include <git2/sys/odb_backend.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>

namespace qelstorage::git::RopeBackends {

class RopeOIDCache {
 public:
  using Mutex = qelcore::threads::MultiTenantRecursiveMutex;
  using WriteLock = Mutex::ScopedWriteLockWrapper;

  // Takes the installed object-data cache, or makes a private one.
  RopeOIDCache();
  ~RopeOIDCache();
  RopeOIDCache(const RopeOIDCache&) = delete;
  RopeOIDCache& operator=(const RopeOIDCache&) = delete;

  // True for an indexed id, with its size, type, offset and stored size, and
  // in *outData a copy of its bytes allocated for inBackend when the
  // object-data cache holds them (null otherwise: the caller reads the file).
  // False, every out-value untouched, for an id that is not indexed.
  bool ReadOid(const WriteLock& inLock, git_odb_backend* inBackend, const git_oid* inOID, std::size_t* outSize,
               git_object_t* outType, void** outData, OffsetInFile* outOffset, BlockSize* outStoredSize) const;
  // Makes a new entry; false when the id is indexed already (nothing
  // changes then). With stored bytes, the object's uncompressed bytes go into
  // the object-data cache; when that fails the new entry is withdrawn again
  // before the error passes on.
  bool CacheOid(const WriteLock& inLock, const git_oid* inOID, std::size_t inUncompressedSize, git_object_t inType,
                std::size_t inStoredSize, const void* inStoredBytes, OffsetInFile inOffset);
  // Records the offset of an entry's block ("UpdateOffset can't find entry to
  // update" for an absent id).
  void UpdateOffset(const WriteLock& inLock, const git_oid* inOID, OffsetInFile inOffset);
  // Removes an entry, if there is one; the caller holds the exclusive lock.
  void EraseOid(const git_oid* inOID);

  // The one indexed id that begins with the first inLength hexadecimal digits
  // of inShortID, under the shared lock: 0, GIT_ENOTFOUND or GIT_EAMBIGUOUS.
  int FindByPrefix(const git_oid* inShortID, std::size_t inLength, git_oid* outID) const;
  // Size and type of an indexed id, under the shared lock.
  bool ReadHeader(const git_oid* inOID, std::size_t* outSize, git_object_t* outType) const;

  Mutex& GetMutex() const noexcept { return mMutex; }
  const std::shared_ptr<ObjectDataCache>& GetObjectDataCache() const noexcept { return mObjectDataCache; }
  // The number of entries, under the shared lock (for tests).
  std::size_t Count() const;

 private:
  // git_oid_cmp's order (bytes compared front to back), as three big-endian
  // words: the scan of a large file spends most of its time in these
  // comparisons, and libgit2's comparison is an out-of-line call to memcmp.
  struct OIDLess {
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the word loads below are byte-swapped for little-endian hosts");
    static std::uint64_t Word(const unsigned char* inBytes) noexcept {
      std::uint64_t word;
      std::memcpy(&word, inBytes, sizeof word);
      return __builtin_bswap64(word);
    }
    static std::uint32_t Tail(const unsigned char* inBytes) noexcept {
      std::uint32_t word;
      std::memcpy(&word, inBytes + 16, sizeof word);
      return __builtin_bswap32(word);
    }
    bool operator()(const git_oid& a, const git_oid& b) const noexcept {
      const std::uint64_t a0 = Word(a.id), b0 = Word(b.id);
      if (a0 != b0) return a0 < b0;
      const std::uint64_t a1 = Word(a.id + 8), b1 = Word(b.id + 8);
      if (a1 != b1) return a1 < b1;
      return Tail(a.id) < Tail(b.id);
    }
  };
  using Map = std::map<git_oid, OIDData, OIDLess, qelcore::allocator::STLAllocator<std::pair<const git_oid, OIDData>>>;

  Map mMap;
  mutable Mutex mMutex;
  std::shared_ptr<ObjectDataCache> mObjectDataCache;
};

}  // namespace qelstorage::git::RopeBackends
