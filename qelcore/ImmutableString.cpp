// The intern table of ImmutableString.
//
// Invariants and lock protocol:
//  - The table is split into kShardCount shards by the text's hash; each shard
//    has one mutex and a map from the text (a view of the Rep's own
//    characters) to its Rep. A Rep is in its shard's map exactly while its
//    count is above 0.
//  - Lookup and insertion add their reference under the shard's mutex.
//  - A copy adds its reference without the mutex: only a holder of a
//    reference copies, so the count is already above 0 and the Rep in the map.
//  - A release subtracts with a compare-and-swap while the count is above 1
//    (the Rep stays in any case). At 1 it takes the shard's mutex and then
//    subtracts; the thread that brings the count to 0 removes and frees the
//    Rep before unlocking. No lookup can find a Rep between those two steps,
//    because lookups need the same mutex.
//  - The table is never destroyed: strings held in static objects may be
//    released after this file's statics are gone.
#include <qelcore/ImmutableString.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

namespace qelcore::utility {

struct ImmutableString::Rep {
  std::atomic<std::size_t> refs;
  std::size_t length;
  std::size_t hash;
  char text[1];  // length characters and a terminating NUL; the block is sized for them
};

namespace {

using Rep = ImmutableString::Rep;

constexpr std::size_t kShardCount = 64;

struct alignas(64) Shard {
  std::mutex mutex;
  std::unordered_map<std::string_view, Rep*, std::hash<std::string_view>, std::equal_to<std::string_view>,
                     allocator::STLAllocator<std::pair<const std::string_view, Rep*>>>
      map;
};

Shard* Shards() {
  alignas(Shard) static unsigned char sStorage[sizeof(Shard) * kShardCount];
  static Shard* sShards = [] {
    Shard* shards = reinterpret_cast<Shard*>(sStorage);
    for (std::size_t i = 0; i < kShardCount; ++i) new (&shards[i]) Shard();
    return shards;
  }();
  return sShards;
}

// The shard index uses the high bits, the map's buckets the low ones.
Shard& ShardFor(std::size_t inHash) { return Shards()[(inHash >> 20) % kShardCount]; }

Rep* Intern(std::string_view inText) {
  const std::size_t hash = std::hash<std::string_view>()(inText);
  Shard& shard = ShardFor(hash);
  std::lock_guard<std::mutex> lock(shard.mutex);
  auto found = shard.map.find(inText);
  if (found != shard.map.end()) {
    found->second->refs.fetch_add(1, std::memory_order_relaxed);
    return found->second;
  }
  void* block = allocator::MemoryRecycler::Allocate(offsetof(Rep, text) + inText.size() + 1);
  if (!block) throw std::bad_alloc();
  Rep* rep = static_cast<Rep*>(block);
  new (&rep->refs) std::atomic<std::size_t>(1);
  rep->length = inText.size();
  rep->hash = hash;
  std::memcpy(rep->text, inText.data(), inText.size());
  rep->text[inText.size()] = '\0';
  try {
    shard.map.emplace(std::string_view(rep->text, rep->length), rep);
  } catch (...) {
    allocator::MemoryRecycler::Recycle(block);
    throw;
  }
  return rep;
}

void Retain(Rep* inRep) {
  if (inRep) inRep->refs.fetch_add(1, std::memory_order_relaxed);
}

void Release(Rep* inRep) {
  if (!inRep) return;
  std::size_t count = inRep->refs.load(std::memory_order_relaxed);
  while (count > 1) {
    if (inRep->refs.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel, std::memory_order_relaxed))
      return;
  }
  Shard& shard = ShardFor(inRep->hash);
  std::lock_guard<std::mutex> lock(shard.mutex);
  if (inRep->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  shard.map.erase(std::string_view(inRep->text, inRep->length));
  allocator::MemoryRecycler::Recycle(inRep);
}

}  // namespace

const char ImmutableString::sNullString[1] = "";

ImmutableString::ImmutableString(const ImmutableString& inOther) noexcept : mRep(inOther.mRep) { Retain(mRep); }

ImmutableString& ImmutableString::operator=(const ImmutableString& inOther) noexcept {
  Retain(inOther.mRep);  // first, so that self-assignment keeps the text alive
  Release(mRep);
  mRep = inOther.mRep;
  return *this;
}

ImmutableString& ImmutableString::operator=(ImmutableString&& inOther) noexcept {
  if (this != &inOther) {
    Release(mRep);
    mRep = inOther.mRep;
    inOther.mRep = nullptr;
  }
  return *this;
}

ImmutableString::~ImmutableString() { Release(mRep); }

ImmutableString ImmutableString::Create(std::string_view inText) {
  if (inText.empty()) return ImmutableString();
  return ImmutableString(Intern(inText));
}

ImmutableString ImmutableString::Create(const char* inText) {
  return inText ? Create(std::string_view(inText)) : ImmutableString();
}

ImmutableString ImmutableString::Create(const char* inText, std::size_t inLength) {
  return inText ? Create(std::string_view(inText, inLength)) : ImmutableString();
}

ImmutableString ImmutableString::Create(const unsigned char* inText, std::size_t inLength) {
  return Create(reinterpret_cast<const char*>(inText), inLength);
}

const char* ImmutableString::c_str() const noexcept { return mRep ? mRep->text : sNullString; }

std::size_t ImmutableString::size() const noexcept { return mRep ? mRep->length : 0; }

}  // namespace qelcore::utility
