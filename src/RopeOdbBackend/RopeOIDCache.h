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
//    queries (table lookups only), exclusive for everything else. The methods
//    that take a ScopedWriteLockWrapper neither take nor check the lock; the
//    holder is the caller's proof. Order: this lock first, then the
//    object-data cache's mutex or the file writer's mutex, never the reverse.
//    The id-ordered side index's own mutex is innermost: nothing is locked
//    while it is held.
//  - The table is a hash table (ids are hashes); id order, which only
//    abbreviated ids need, comes from a side index made when first asked for.
//    Entries are numbered in 32 bits: about four billion per open file.
#pragma once

#include "src/OidSlots.h"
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
#include <climits>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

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
  // the object-data cache: inBytes when the caller has them (a write does),
  // else decoded from the stored bytes. When that fails the new entry is
  // withdrawn again before the error passes on.
  bool CacheOid(const WriteLock& inLock, const git_oid* inOID, std::size_t inUncompressedSize, git_object_t inType,
                std::size_t inStoredSize, const void* inStoredBytes, OffsetInFile inOffset,
                const qelcore::ConstRecycledMemoryPtr& inBytes = {});
  // Records the offset of an entry's block ("UpdateOffset can't find entry to
  // update" for an absent id).
  void UpdateOffset(const WriteLock& inLock, const git_oid* inOID, OffsetInFile inOffset);
  // Removes an entry, if there is one; the caller holds the exclusive lock.
  void EraseOid(const git_oid* inOID);
  // Makes room for inMore entries beyond those there, so a scan that can tell
  // about how many objects a file holds does not grow the table step by step.
  // Never shrinks.
  void Reserve(const WriteLock& inLock, std::size_t inMore);
  // Takes ioFresh's entries in place of this index's, for a file that was
  // read again from its start; ioFresh gets the old ones. Objects of this
  // process that have no block (written to a read-only file) are carried
  // over first. inLock holds this index's lock; ioFresh is the caller's own,
  // used by no other thread. Strong guarantee.
  void TakeEntriesOf(const WriteLock& inLock, RopeOIDCache& ioFresh);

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
  // One entry in 40 bytes. Sizes of 4 GiB and more live out of line in
  // mLargeSizes (both fields then read kOutOfLine); a withdrawn entry keeps
  // its place with the type kErased, so entry numbers never move.
  struct Entry {
    OffsetInFile mDataOffsetInFile;
    git_oid mID;
    std::uint32_t mSize;
    std::uint32_t mStoredSize;
    std::int8_t mType;
  };
  static_assert(sizeof(git_oid) == 20 && sizeof(Entry) == 40, "entries are packed to 40 bytes");
  static constexpr std::uint32_t kOutOfLine = 0xFFFFFFFFu;
  static constexpr std::int8_t kErased = INT8_MIN;
  // Entries live in chunks that never move, so growth copies no entry.
  static constexpr unsigned kChunkBits = 10;
  static constexpr std::uint32_t kChunkSize = 1u << kChunkBits;
  static constexpr std::uint32_t kNoEntry = 0xFFFFFFFFu;

  Entry& At(std::uint32_t inEntry) const noexcept { return mChunks[inEntry >> kChunkBits][inEntry & (kChunkSize - 1)]; }
  static std::uint32_t Hash(const git_oid& inID) noexcept { return oidslots::Hash(inID); }
  static bool SameID(const git_oid& a, const git_oid& b) noexcept { return std::memcmp(a.id, b.id, 20) == 0; }
  // The entry number of an id, or kNoEntry; outSlot, when given, receives its
  // slot, or the empty slot that ends the probe when the id is absent.
  std::uint32_t Find(const git_oid& inID, std::size_t* outSlot = nullptr) const noexcept;
  std::uint32_t FindHashed(const git_oid& inID, std::uint32_t inHash, std::size_t* outSlot) const noexcept;
  OIDData Load(std::uint32_t inEntry) const;
  // Appends an entry for an id that is not indexed; strong guarantee.
  // inHash and inSlot, when the slot is known, are what FindHashed gave for the id.
  std::uint32_t Insert(const git_oid& inID, std::uint64_t inSize, git_object_t inType, std::uint64_t inStoredSize,
                       OffsetInFile inOffset, std::uint32_t inHash, std::size_t inSlot = kNoSlot);
  void EraseAt(std::size_t inSlot);
  void Grow(std::size_t inSlotCount = 0);
  static constexpr std::size_t kNoSlot = ~std::size_t(0);

  // Slots of an open-addressing table with linear probing: 0 is empty, else
  // the id's hash in the upper half and its entry number + 1 in the lower.
  std::unique_ptr<std::uint64_t[]> mSlots;
  std::size_t mMask = 0;     // slot count - 1; the table holds no slots while mMask is 0
  std::size_t mLive = 0;     // entries in the table
  std::uint32_t mEntries = 0;  // entries made, withdrawn ones included
  std::vector<std::unique_ptr<Entry[]>> mChunks;
  std::unordered_map<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>> mLargeSizes;

  // Abbreviated ids: entry numbers in id order, covering the entries made
  // before mSortedEntries, built on the first such query and merged with the
  // newer ones once they grow too many to scan. Prefix queries hold only the
  // shared lock, so this has its own mutex; entries are made under the
  // exclusive lock, which no prefix query overlaps.
  mutable std::mutex mSortedMutex;
  mutable std::vector<std::uint32_t> mSorted;
  mutable std::uint32_t mSortedEntries = 0;

  mutable Mutex mMutex;
  std::shared_ptr<ObjectDataCache> mObjectDataCache;
};

}  // namespace qelstorage::git::RopeBackends
