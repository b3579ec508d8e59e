// The process-wide object-data cache: the uncompressed bytes of git objects by
// object id, so an object written in this process reads back without touching
// or decompressing its rope file.
//
// Invariants:
//  - A cache knows ids and byte buffers only, no rope file: one cache may
//    serve every rope repository of the process.
//  - Buffers are shared, never copied or changed; the data is the object's
//    content without git's header, and its size is the object's size.
//  - BasicObjectDataCache holds its mutex for the whole of each call and calls
//    nothing outside itself meanwhile (but the allocator), so it is always the
//    innermost lock; callers hold their object index's lock, never the reverse.
//    It keeps every entry until it is destroyed: no removal, no eviction.
//  - The library never installs a cache. An object index takes the installed
//    one when it is made and keeps it for life, or makes a private
//    BasicObjectDataCache when none is installed. Install before opening rope
//    repositories; installing later changes only indexes made afterwards.
#pragma once

#include <qelstorage/Export.h>

#include <qelcore/Memory.h>

#include <git2.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>
#include <utility>

namespace qelstorage::git {

// A host may implement this; it is then called from libgit2's callback
// threads, concurrently for different repositories, with an object index lock
// held, and must be safe under such calls.
class QELSTORAGE_API ObjectDataCache {
 public:
  // Stores inData for the id, replacing what was stored for it before.
  virtual void SetObjectData(const git_oid* inOID, const qelcore::ConstRecycledMemoryPtr& inData) = 0;
  // The data stored for the id, or an empty pointer.
  virtual qelcore::ConstRecycledMemoryPtr GetObjectData(const git_oid* inOID) = 0;
  virtual ~ObjectDataCache();
};

// One mutex and one hash table by id, without eviction.
class QELSTORAGE_API BasicObjectDataCache : public ObjectDataCache {
 public:
  BasicObjectDataCache();
  ~BasicObjectDataCache() override;
  BasicObjectDataCache(const BasicObjectDataCache&) = delete;
  BasicObjectDataCache& operator=(const BasicObjectDataCache&) = delete;
  void SetObjectData(const git_oid* inOID, const qelcore::ConstRecycledMemoryPtr& inData) override;
  qelcore::ConstRecycledMemoryPtr GetObjectData(const git_oid* inOID) override;

 private:
  struct Entry {
    git_oid mID;
    qelcore::ConstRecycledMemoryPtr mData;
  };
  // Entries live in chunks that never move, so growth rehashes only the
  // 8-byte slots and copies no entry.
  static constexpr unsigned kChunkBits = 10;
  static constexpr std::size_t kChunkSize = std::size_t(1) << kChunkBits;

  Entry& At(std::size_t inEntry) const noexcept { return mChunks[inEntry >> kChunkBits][inEntry & (kChunkSize - 1)]; }
  // The entry of an id, or null.
  Entry* Find(const git_oid& inID, std::uint32_t inHash) const noexcept;
  void Grow();

  std::mutex mMutex;
  // Open addressing with linear probing: 0 is empty, else the id's hash in
  // the upper half and its entry number + 1 in the lower.
  std::unique_ptr<std::uint64_t[]> mSlots;
  std::size_t mMask = 0;  // slot count - 1; no slots while 0
  std::size_t mEntries = 0;
  std::vector<std::unique_ptr<Entry[]>> mChunks;
};

// Replaces the process-wide cache (an empty pointer uninstalls it).
QELSTORAGE_API void InstallGlobalObjectDataCache(const std::shared_ptr<ObjectDataCache>& inCache);
// The process-wide cache, empty when none is installed.
QELSTORAGE_API std::shared_ptr<ObjectDataCache> GetGlobalObjectDataCache();

}  // namespace qelstorage::git
