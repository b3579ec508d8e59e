// Rope blocks assembled in memory from the block format's own pieces, for
// tests that need a block with one field altered, and the fuzz target's seeds.
#pragma once

#include "src/RopeUtils/RopeBlockFormat.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qeltest::rope {

using Bytes = std::vector<std::uint8_t>;
using qelstorage::git::RopeBackends::BlockSize;

inline void Append(Bytes& ioOut, const qelstorage::git::RopeBackends::VarInt& v) {
  ioOut.insert(ioOut.end(), v.begin(), v.end());
}
// The characters go in with no length and no terminator, so a caller that needs the length must
// write it first.
inline void Append(Bytes& ioOut, const std::string& s) { ioOut.insert(ioOut.end(), s.begin(), s.end()); }
// The two arguments must be different vectors, since inserting a vector's own range into itself is
// undefined.
inline void Append(Bytes& ioOut, const Bytes& b) { ioOut.insert(ioOut.end(), b.begin(), b.end()); }
inline void AppendVarInt(Bytes& ioOut, std::uint64_t inValue) {
  Append(ioOut, qelstorage::git::RopeBackends::MakeForwardVarInt(inValue));
}

// Marker, kind, sub, P (forward), payload, trailer rebuilt from P.
inline Bytes Block(std::uint8_t inKind, std::uint8_t inSub, const Bytes& inPayload) {
  using namespace qelstorage::git::RopeBackends;
  Bytes out(kBlockStartMarker.begin(), kBlockStartMarker.end());
  out.push_back(inKind);
  out.push_back(inSub);
  // P counts the payload alone, without marker, kind, sub or trailer.
  AppendVarInt(out, inPayload.size());
  Append(out, inPayload);
  Append(out, TrailingBlockSize(inPayload.size()));
  return out;
}

// The uncompressed size is written as given and never compared with the stored bytes, so a test
// can make the two disagree; the stored size always follows inStored.
inline Bytes ObjectPayload(const Bytes& inID, BlockSize inUncompressedSize, const Bytes& inStored) {
  Bytes payload = inID;
  AppendVarInt(payload, inUncompressedSize);
  AppendVarInt(payload, inStored.size());
  Append(payload, inStored);
  return payload;
}
inline Bytes ObjectBlock(const Bytes& inID, BlockSize inUncompressedSize, const Bytes& inStored,
                         std::uint8_t inType = 3) {
  return Block(0, inType, ObjectPayload(inID, inUncompressedSize, inStored));
}
// Each text follows its own length: "HEAD" to "refs/heads/main" gives 4, the name, 15, the target.
inline Bytes SymbolicPayload(const std::string& inName, const std::string& inTarget) {
  Bytes payload;
  AppendVarInt(payload, inName.size());
  Append(payload, inName);
  AppendVarInt(payload, inTarget.size());
  Append(payload, inTarget);
  return payload;
}
// Unlike the symbolic form, the target has no length before it and simply ends the payload.
inline Bytes DirectPayload(const std::string& inName, const Bytes& inTarget) {
  Bytes payload;
  AppendVarInt(payload, inName.size());
  Append(payload, inName);
  Append(payload, inTarget);
  return payload;
}
inline Bytes DeletionPayload(const std::string& inName) {
  Bytes payload;
  AppendVarInt(payload, inName.size());
  Append(payload, inName);
  return payload;
}

// The parentheses matter: Bytes{20, inByte} would be a vector of two bytes.
inline Bytes ID(std::uint8_t inByte) { return Bytes(20, inByte); }

}  // namespace qeltest::rope
