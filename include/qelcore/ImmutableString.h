// Interned, immutable UTF-8 text.
//
// Invariants:
//  - Equal texts share one copy of their characters, however they were made;
//    so equality and ordering are by that copy's address (cheap and total),
//    and two strings of equal text are one key in an ordered map.
//  - The null string (default-constructed, or made from empty text) has
//    length 0 and its c_str() is the shared empty text sNullString, never null.
//  - Copies share the characters (reference counted); creation is thread-safe
//    and a text is freed when its last string goes.
#pragma once

#include <qelcore/Export.h>
#include <qelcore/Strings.h>

#include <cstddef>
#include <functional>
#include <string_view>

namespace qelcore::utility {

class QELCORE_API ImmutableString {
 public:
  struct Rep;  // the interned text: reference count, length, characters

  ImmutableString() noexcept : mRep(nullptr) {}
  ImmutableString(const ImmutableString& inOther) noexcept;
  ImmutableString(ImmutableString&& inOther) noexcept : mRep(inOther.mRep) { inOther.mRep = nullptr; }
  ImmutableString& operator=(const ImmutableString& inOther) noexcept;
  ImmutableString& operator=(ImmutableString&& inOther) noexcept;
  ~ImmutableString();

  // Copies the characters (a null pointer or length 0 gives the null string).
  static ImmutableString Create(const char* inText);
  static ImmutableString Create(const unsigned char* inText, std::size_t inLength);
  static ImmutableString Create(const char* inText, std::size_t inLength);
  static ImmutableString Create(std::string_view inText);

  const char* c_str() const noexcept;
  std::size_t size() const noexcept;
  std::size_t length() const noexcept { return size(); }
  bool empty() const noexcept { return mRep == nullptr; }
  bool IsNull() const noexcept { return mRep == nullptr; }
  std::string_view view() const noexcept { return std::string_view(c_str(), size()); }
  UTF8String ToUTF8() const { return UTF8String(c_str(), size()); }

  friend bool operator==(const ImmutableString& a, const ImmutableString& b) noexcept { return a.mRep == b.mRep; }
  friend bool operator!=(const ImmutableString& a, const ImmutableString& b) noexcept { return a.mRep != b.mRep; }
  // Order of the interned copies' addresses: stable for the life of the texts, not alphabetical.
  friend bool operator<(const ImmutableString& a, const ImmutableString& b) noexcept {
    return std::less<const Rep*>()(a.mRep, b.mRep);
  }
  std::size_t Hash() const noexcept { return std::hash<const Rep*>()(mRep); }

  static const char sNullString[1];

 private:
  explicit ImmutableString(Rep* inRep) noexcept : mRep(inRep) {}
  Rep* mRep;
};

}  // namespace qelcore::utility

namespace qelcore {
using utility::ImmutableString;
}

template <>
struct std::hash<qelcore::utility::ImmutableString> {
  std::size_t operator()(const qelcore::utility::ImmutableString& s) const noexcept { return s.Hash(); }
};
