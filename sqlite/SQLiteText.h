// Small text helpers shared by the SQLite access layer's records.
//
// Invariant: never reads past inMaxBytes, nor past the first NUL; a null
// pointer gives the empty text. The view points into the caller's bytes.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace qelstorage::sqlite::details {

inline std::string_view TextUpToNul(const char* inText, std::size_t inMaxBytes) {
  if (!inText) return {};
  const void* nul = std::memchr(inText, '\0', inMaxBytes);
  return std::string_view(inText, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - inText) : inMaxBytes);
}

// An SQLite-style length: negative means "up to the first NUL".
inline std::string_view TextUpToNul(const char* inText, int inLength) {
  if (!inText) return {};
  return inLength < 0 ? std::string_view(inText) : TextUpToNul(inText, static_cast<std::size_t>(inLength));
}

}  // namespace qelstorage::sqlite::details
