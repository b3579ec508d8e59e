// VarInt: one unsigned 64-bit value of the rope file in encoded form, 1 to 9
// bytes, in two mirror-image forms.
//
//   backward form (read from its last byte towards its first) of x:
//     x == 0 or 9 <= x <= 255   x
//     1 <= x <= 8               x 01
//     x >= 256                  k bytes of x, least significant first, then k (2..8)
//   forward form (read from its first byte on): the backward form reversed,
//     so x | 01 x | k, then the k bytes most significant first.
//
// Invariants:
//  - A first byte (forward) or last byte (backward) of 1 to 8 is always a
//    count, never a value; that is why 1 to 8 take two bytes.
//  - Each value has exactly one encoding in each form, and the encoders below
//    produce it. Decoders accept a count with leading zero bytes; only the
//    payload size is tied to its shortest form, by the trailing block size.
//  - Everything here is a pure function on values: no allocation, no lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qelstorage::git::RopeBackends {

// The largest number of bytes a VarInt takes (a count byte and 8 value bytes).
inline constexpr std::size_t kMaxVarIntStorageByteSize = 9;

// The bytes of one encoded value, held inline: the writer builds several per
// block and none of them is worth a heap allocation.
class VarInt {
 public:
  constexpr VarInt() = default;

  constexpr std::size_t size() const noexcept { return mSize; }
  constexpr bool empty() const noexcept { return mSize == 0; }
  constexpr const std::uint8_t* data() const noexcept { return mBytes.data(); }
  constexpr const std::uint8_t* begin() const noexcept { return mBytes.data(); }
  constexpr const std::uint8_t* end() const noexcept { return mBytes.data() + mSize; }
  constexpr std::uint8_t operator[](std::size_t inIndex) const noexcept { return mBytes[inIndex]; }

  // Appends one byte; bytes beyond kMaxVarIntStorageByteSize are dropped (the
  // encoders never produce them).
  constexpr void push_back(std::uint8_t inByte) noexcept {
    if (mSize < kMaxVarIntStorageByteSize) mBytes[mSize++] = inByte;
  }

  friend constexpr bool operator==(const VarInt& a, const VarInt& b) noexcept {
    if (a.mSize != b.mSize) return false;
    for (std::size_t i = 0; i < a.mSize; ++i)
      if (a.mBytes[i] != b.mBytes[i]) return false;
    return true;
  }

 private:
  std::array<std::uint8_t, kMaxVarIntStorageByteSize> mBytes{};
  std::uint8_t mSize = 0;
};

// True for the bytes 1 to 8, which open (forward) or close (backward) a
// multi-byte encoding; every other byte stands for itself.
constexpr bool IsVarIntCountByte(std::uint8_t inByte) noexcept { return inByte >= 1 && inByte <= 8; }

constexpr VarInt MakeBackwardVarInt(std::uint64_t inValue) noexcept {
  VarInt v;
  if (inValue == 0 || (inValue >= 9 && inValue <= 255)) {
    v.push_back(static_cast<std::uint8_t>(inValue));
    return v;
  }
  if (inValue <= 8) {
    v.push_back(static_cast<std::uint8_t>(inValue));
    v.push_back(1);
    return v;
  }
  std::uint8_t count = 0;
  for (;;) {
    v.push_back(static_cast<std::uint8_t>(inValue & 0xFF));
    ++count;
    if (inValue < 256) break;
    inValue >>= 8;
  }
  v.push_back(count);
  return v;
}

constexpr VarInt MakeForwardVarInt(std::uint64_t inValue) noexcept {
  const VarInt backward = MakeBackwardVarInt(inValue);
  VarInt v;
  for (std::size_t i = backward.size(); i > 0; --i) v.push_back(backward[i - 1]);
  return v;
}

// Length of the forward (and backward) form of inValue, without building it.
constexpr std::size_t VarIntLength(std::uint64_t inValue) noexcept {
  if (inValue == 0 || (inValue >= 9 && inValue <= 255)) return 1;
  if (inValue <= 8) return 2;
  std::size_t bytes = 0;
  for (; inValue != 0; inValue >>= 8) ++bytes;
  return bytes + 1;
}

// The value of count bytes (at most 8) taken most significant first: the tail
// of a forward VarInt after its count byte.
constexpr std::uint64_t CombineBigEndian(const std::uint8_t* inBytes, std::size_t inCount) noexcept {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < inCount; ++i) value = (value << 8) | inBytes[i];
  return value;
}

// Decodes one forward VarInt at the start of inBytes (inAvailable bytes).
// Returns the bytes it took, or 0 when the encoding runs past inAvailable.
// Counts with leading zero bytes are accepted (02 00 05 is 5).
constexpr std::size_t DecodeForwardVarInt(const std::uint8_t* inBytes, std::size_t inAvailable,
                                          std::uint64_t& outValue) noexcept {
  if (inAvailable == 0) return 0;
  const std::uint8_t first = inBytes[0];
  if (!IsVarIntCountByte(first)) {
    outValue = first;
    return 1;
  }
  if (inAvailable < std::size_t(1) + first) return 0;
  outValue = CombineBigEndian(inBytes + 1, first);
  return std::size_t(1) + first;
}

}  // namespace qelstorage::git::RopeBackends
