// The object index (see the header for its invariants and lock order).
//
// Failure design: reads copy only what the object-data cache really holds; a
// cached buffer of the wrong size is reported and refused rather than read
// past. A write's entry is made first (so a concurrent existence query, which
// waits for the exclusive hold to end, never sees a half-made object) and is
// withdrawn when anything after it fails. Growth allocates before it changes
// anything, so a failed allocation leaves the index as it was.
#include "src/RopeOdbBackend/RopeOIDCache.h"

#include "common/Diagnostics.h"

#include <qelcore/Compression.h>
#include <qelcore/Diagnostics.h>

#include <algorithm>
#include <utility>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

namespace qelstorage::git::RopeBackends {

RopeOIDCache::RopeOIDCache() {
  mObjectDataCache = GetGlobalObjectDataCache();
  if (!mObjectDataCache)
    mObjectDataCache = std::allocate_shared<BasicObjectDataCache>(qelcore::allocator::STLAllocator<BasicObjectDataCache>());
}

// The cache reference goes first, then the mutex, then the table.
RopeOIDCache::~RopeOIDCache() = default;

std::uint32_t RopeOIDCache::Find(const git_oid& inID, std::size_t* outSlot) const noexcept {
  std::size_t slot = kNoSlot;
  const std::uint32_t number = FindHashed(inID, Hash(inID), &slot);
  if (outSlot && number != kNoEntry) *outSlot = slot;
  return number;
}

std::uint32_t RopeOIDCache::FindHashed(const git_oid& inID, std::uint32_t hash, std::size_t* outSlot) const noexcept {
  if (!mMask) return kNoEntry;
  for (std::size_t slot = hash & mMask;; slot = (slot + 1) & mMask) {
    const std::uint64_t value = mSlots[slot];
    if (!value) {
      if (outSlot) *outSlot = slot;
      return kNoEntry;
    }
    if (static_cast<std::uint32_t>(value >> 32) != hash) continue;
    const std::uint32_t entry = static_cast<std::uint32_t>(value) - 1;
    if (!SameID(At(entry).mID, inID)) continue;
    if (outSlot) *outSlot = slot;
    return entry;
  }
}

OIDData RopeOIDCache::Load(std::uint32_t inEntry) const {
  const Entry& entry = At(inEntry);
  OIDData oidData;
  oidData.mDataOffsetInFile = entry.mDataOffsetInFile;
  oidData.mType = static_cast<git_object_t>(entry.mType);
  if (entry.mSize != kOutOfLine) {
    oidData.mUncompressedSize = entry.mSize;
    oidData.mStoredSize = entry.mStoredSize;
  } else {
    const auto& sizes = mLargeSizes.at(inEntry);
    oidData.mUncompressedSize = sizes.first;
    oidData.mStoredSize = sizes.second;
  }
  return oidData;
}

void RopeOIDCache::Grow(std::size_t inSlotCount) {
  oidslots::Rehash(mSlots, mMask, inSlotCount ? inSlotCount : mMask ? (mMask + 1) * 2 : 64);
}

void RopeOIDCache::Reserve(const WriteLock&, std::size_t inMore) {
  if (inMore > (std::size_t(1) << 32)) return;  // beyond what entry numbers can hold: grow as needed
  const std::size_t wanted = mLive + inMore;
  std::size_t count = 64;
  // The load Insert keeps: at most three quarters of the slots in use.
  while (count / 4 * 3 < wanted) count *= 2;
  if (count > mMask + 1 || !mMask) Grow(count);
}

std::uint32_t RopeOIDCache::Insert(const git_oid& inID, std::uint64_t inSize, git_object_t inType,
                                   std::uint64_t inStoredSize, OffsetInFile inOffset, std::uint32_t inHash,
                                   std::size_t inSlot) {
  if (mEntries == kNoEntry - 1) throw std::length_error("qelstorage: the object index is full");
  // Everything that can fail comes first. Growth moves the slots: the probe's slot no longer holds.
  if ((mLive + 1) * 4 > (mMask + 1) * 3 || !mMask) {
    Grow();
    inSlot = kNoSlot;
  }
  const std::uint32_t number = mEntries;
  if ((number & (kChunkSize - 1)) == 0 && (number >> kChunkBits) == mChunks.size()) {
    mChunks.reserve(mChunks.size() + 1);
    mChunks.emplace_back(new Entry[kChunkSize]);
  }
  const bool large = inSize >= kOutOfLine || inStoredSize >= kOutOfLine;
  if (large) mLargeSizes[number] = {inSize, inStoredSize};

  Entry& entry = At(number);
  entry.mDataOffsetInFile = inOffset;
  entry.mID = inID;
  entry.mSize = large ? kOutOfLine : static_cast<std::uint32_t>(inSize);
  entry.mStoredSize = large ? kOutOfLine : static_cast<std::uint32_t>(inStoredSize);
  entry.mType = static_cast<std::int8_t>(inType);
  std::size_t slot = inSlot;
  if (slot == kNoSlot)
    for (slot = inHash & mMask; mSlots[slot]; slot = (slot + 1) & mMask) {
    }
  mSlots[slot] = (static_cast<std::uint64_t>(inHash) << 32) | (number + 1);
  ++mEntries;
  ++mLive;
  return number;
}

// Backward-shift deletion: later slots of the same run move up, so no
// tombstone slows later lookups.
void RopeOIDCache::EraseAt(std::size_t inSlot) {
  const std::uint32_t number = static_cast<std::uint32_t>(mSlots[inSlot]) - 1;
  At(number).mType = kErased;
  mLargeSizes.erase(number);
  std::size_t hole = inSlot;
  for (std::size_t next = (hole + 1) & mMask; mSlots[next]; next = (next + 1) & mMask) {
    const std::size_t home = static_cast<std::uint32_t>(mSlots[next] >> 32) & mMask;
    // The slot may move into the hole unless its home lies cyclically in (hole, next].
    const bool stays = hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
    if (stays) continue;
    mSlots[hole] = mSlots[next];
    hole = next;
  }
  mSlots[hole] = 0;
  --mLive;
}

bool RopeOIDCache::ReadOid(const WriteLock&, git_odb_backend* inBackend, const git_oid* inOID, std::size_t* outSize,
                           git_object_t* outType, void** outData, OffsetInFile* outOffset,
                           BlockSize* outStoredSize) const {
  const std::uint32_t number = Find(*inOID);
  if (number == kNoEntry) return false;
  const OIDData oidData = Load(number);
  const std::size_t size = oidData.mUncompressedSize;
  *outSize = size;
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
  if (cachedSize < size)
    throw std::runtime_error("qelstorage: the object-data cache holds " + std::to_string(cachedSize) +
                             " bytes of an object of " + std::to_string(size));
  // libgit2 takes a zero-length object as a valid, empty block: never null.
  void* block = git_odb_backend_data_alloc(inBackend, size ? size : 1);
  if (!block) throw std::bad_alloc();
  if (size) std::memcpy(block, data->data(), size);
  *outData = block;
  return true;
}

bool RopeOIDCache::CacheOid(const WriteLock&, const git_oid* inOID, std::size_t inUncompressedSize,
                            git_object_t inType, std::size_t inStoredSize, const void* inStoredBytes,
                            OffsetInFile inOffset, const qelcore::ConstRecycledMemoryPtr& inBytes) {
  // One probe: it finds the id, or the empty slot its entry goes into.
  const std::uint32_t hash = Hash(*inOID);
  std::size_t slot = kNoSlot;
  const std::uint32_t existing = FindHashed(*inOID, hash, &slot);
  if (existing != kNoEntry) {
    QS_TRACE_ONLY(5, "OID didn't need updating; type: " + std::to_string(static_cast<int>(inType)) +
                         ", size: " + std::to_string(inUncompressedSize));
    const OIDData existingOidData = Load(existing);
    QEL_ASSERT(existingOidData.mUncompressedSize == inUncompressedSize);
    QEL_ASSERT(existingOidData.mType == inType);
    return false;
  }
  const std::uint32_t number = Insert(*inOID, inUncompressedSize, inType, inStoredSize, inOffset, hash, slot);
  // The scan enters objects without their bytes: they stay in the file.
  if (!inStoredBytes) return true;

  try {
    qelcore::ConstRecycledMemoryPtr buffer;
    if (inBytes) {
      // The writer's own bytes: nothing to decode.
      if (inBytes->size() != inUncompressedSize || (inUncompressedSize && !inBytes->data()))
        throw std::invalid_argument("qelstorage: an object of " + std::to_string(inUncompressedSize) +
                                    " bytes cached from " + std::to_string(inBytes->size()));
      buffer = inBytes;
    } else if (IsStoredRaw(inUncompressedSize)) {
      if (inStoredSize < inUncompressedSize)
        throw std::runtime_error("qelstorage: raw object of " + std::to_string(inUncompressedSize) +
                                 " bytes with only " + std::to_string(inStoredSize) + " stored bytes");
      buffer = qelcore::allocator::RecycledMemory::CreateCopy(inStoredBytes, inUncompressedSize);
      if (inUncompressedSize && (!buffer || !buffer->data())) throw std::bad_alloc();
    } else {
      qelcore::RecycledMemoryPtr decoded = qelcore::allocator::RecycledMemory::Create(inUncompressedSize);
      if (!decoded || !decoded->data()) throw std::bad_alloc();
      const qelcore::ConstRecycledMemoryPtr stored =
          qelcore::allocator::MakeBorrowedRecycledMemory(nullptr, inStoredBytes, inStoredSize);
      if (!qelcore::utility::DecompressRecycledMemoryIntoPreallocatedBuffer(
              stored, qelcore::utility::kCompressionFlavourZstd, decoded))
        throw std::runtime_error("DecompressRecycledMemoryIntoPreallocatedBuffer failed for ReadOid()");
      buffer = std::move(decoded);
    }
    mObjectDataCache->SetObjectData(inOID, buffer);
  } catch (...) {
    // An entry without its bytes would report an object that is nowhere.
    std::size_t slot = 0;
    if (Find(*inOID, &slot) == number) EraseAt(slot);
    throw;
  }
  return true;
}

void RopeOIDCache::UpdateOffset(const WriteLock&, const git_oid* inOID, OffsetInFile inOffset) {
  const std::uint32_t number = Find(*inOID);
  if (number == kNoEntry) throw std::runtime_error("UpdateOffset can't find entry to update");
  Entry& oidData = At(number);
  QEL_ASSERT_MSG(oidData.mDataOffsetInFile == kInvalidOffset, "not expected to set this field more than once");
  oidData.mDataOffsetInFile = inOffset;
}

void RopeOIDCache::EraseOid(const git_oid* inOID) {
  std::size_t slot = 0;
  if (Find(*inOID, &slot) != kNoEntry) EraseAt(slot);
}

void RopeOIDCache::TakeEntriesOf(const WriteLock&, RopeOIDCache& ioFresh) {
  // Everything that can fail happens in ioFresh, before this index changes.
  for (std::uint32_t number = 0; number < mEntries; ++number) {
    const Entry& entry = At(number);
    if (entry.mType == kErased || entry.mDataOffsetInFile != kInvalidOffset) continue;
    if (ioFresh.Find(entry.mID) != kNoEntry) continue;
    const OIDData data = Load(number);
    ioFresh.Insert(entry.mID, data.mUncompressedSize, data.mType, data.mStoredSize, kInvalidOffset, Hash(entry.mID));
  }
  std::swap(mSlots, ioFresh.mSlots);
  std::swap(mMask, ioFresh.mMask);
  std::swap(mLive, ioFresh.mLive);
  std::swap(mEntries, ioFresh.mEntries);
  std::swap(mChunks, ioFresh.mChunks);
  std::swap(mLargeSizes, ioFresh.mLargeSizes);
  // The side index numbers entries of the old table: made again when asked.
  std::lock_guard<std::mutex> sortedLock(mSortedMutex);
  mSorted.clear();
  mSortedEntries = 0;
}

bool RopeOIDCache::ReadHeader(const git_oid* inOID, std::size_t* outSize, git_object_t* outType) const {
  Mutex::ReadWrapper reader(mMutex);
  std::lock_guard<Mutex::ReadWrapper> lock(reader);
  const std::uint32_t number = Find(*inOID);
  if (number == kNoEntry) return false;
  const OIDData oidData = Load(number);
  *outSize = oidData.mUncompressedSize;
  *outType = oidData.mType;
  return true;
}

namespace {

// git_oid_cmp's order, three big-endian words at a time: git_oid_cmp is an
// out-of-line call to memcmp.
struct IDLess {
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

}  // namespace

int RopeOIDCache::FindByPrefix(const git_oid* inShortID, std::size_t inLength, git_oid* outID) const {
  Mutex::ReadWrapper reader(mMutex);
  std::lock_guard<Mutex::ReadWrapper> lock(reader);
  std::lock_guard<std::mutex> sortedLock(mSortedMutex);
  const IDLess less;
  const auto byID = [&](std::uint32_t a, std::uint32_t b) { return less(At(a).mID, At(b).mID); };
  // Entries made since the side index was sorted are scanned; once they are
  // more than a sixteenth of it, they are sorted and merged in, so a run of
  // queries costs O(log n) each, amortised, and a single one no full sort
  // more than needed.
  const std::uint32_t unsorted = mEntries - mSortedEntries;
  if (unsorted > 64 + mSortedEntries / 16) {
    std::vector<std::uint32_t> merged;
    merged.reserve(mEntries);
    merged = mSorted;
    for (std::uint32_t number = mSortedEntries; number < mEntries; ++number) merged.push_back(number);
    const auto middle = merged.begin() + static_cast<std::ptrdiff_t>(mSorted.size());
    std::sort(middle, merged.end(), byID);
    std::inplace_merge(merged.begin(), middle, merged.end(), byID);
    mSorted = std::move(merged);
    mSortedEntries = mEntries;
  }

  // libgit2 zeroes the digits after the prefix, so in id order the matches
  // follow the short id's lower bound.
  // Withdrawn entries are skipped: an id has at most one live entry.
  int matches = 0;
  git_oid first;
  const auto consider = [&](std::uint32_t inNumber) {
    const Entry& entry = At(inNumber);
    if (entry.mType == kErased || git_oid_ncmp(&entry.mID, inShortID, inLength) != 0) return;
    if (++matches == 1) first = entry.mID;
  };
  auto it = std::lower_bound(mSorted.begin(), mSorted.end(), *inShortID,
                             [&](std::uint32_t a, const git_oid& b) { return less(At(a).mID, b); });
  for (; it != mSorted.end() && matches < 2 && git_oid_ncmp(&At(*it).mID, inShortID, inLength) == 0; ++it)
    consider(*it);
  for (std::uint32_t number = mSortedEntries; number < mEntries && matches < 2; ++number) consider(number);
  if (matches == 0) return GIT_ENOTFOUND;
  if (matches > 1) return GIT_EAMBIGUOUS;
  *outID = first;
  return 0;
}

std::size_t RopeOIDCache::Count() const {
  Mutex::ReadWrapper reader(mMutex);
  std::lock_guard<Mutex::ReadWrapper> lock(reader);
  return mLive;
}

}  // namespace qelstorage::git::RopeBackends
