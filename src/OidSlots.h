// Slots of an open-addressing table keyed by object id, shared by the rope
// object index and the object-data cache.
//
// A slot is one 64-bit word: the id's 32-bit hash above, the entry number + 1
// below, 0 for an empty slot. Slot counts are powers of two and the probe is
// linear, so a table is rehashed from the slots alone, without its entries.
#pragma once

#include <git2.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace qelstorage::git::oidslots {

// Ids are SHA-1 hashes already; folding the words and one multiply spreads
// even ids made by hand (tests, damaged files) over the whole table.
inline std::uint32_t Hash(const git_oid& inID) noexcept {
  std::uint64_t w0, w1;
  std::uint32_t w2;
  std::memcpy(&w0, inID.id, 8);
  std::memcpy(&w1, inID.id + 8, 8);
  std::memcpy(&w2, inID.id + 16, 4);
  return static_cast<std::uint32_t>(((w0 ^ (w1 * 0xC2B2AE3D27D4EB4Full) ^ w2) * 0x9E3779B97F4A7C15ull) >> 32);
}

// Moves every occupied slot of ioSlots (ioMask + 1 of them, none while ioMask
// is 0) into a new table of inCount slots, a power of two larger than the
// occupied count, and makes it the table.
inline void Rehash(std::unique_ptr<std::uint64_t[]>& ioSlots, std::size_t& ioMask, std::size_t inCount) {
  std::unique_ptr<std::uint64_t[]> slots(new std::uint64_t[inCount]());
  const std::size_t mask = inCount - 1;
  for (std::size_t i = 0; ioMask && i <= ioMask; ++i) {
    const std::uint64_t value = ioSlots[i];
    if (!value) continue;
    std::size_t slot = static_cast<std::uint32_t>(value >> 32) & mask;
    while (slots[slot]) slot = (slot + 1) & mask;
    slots[slot] = value;
  }
  ioSlots = std::move(slots);
  ioMask = mask;
}

}  // namespace qelstorage::git::oidslots
