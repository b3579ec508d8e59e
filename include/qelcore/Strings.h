// Text of the core layer: UTF-8 and UTF-16 strings on the recycling
// allocator, and the conversions between them.
//
// Invariants: conversions are lossless both ways. An unpaired UTF-16
// surrogate is carried in UTF-8 as its three-byte form (as WTF-8 does), so
// UTF-16 -> UTF-8 -> UTF-16 gives back the same units; bytes that are not
// UTF-8 at all become U+FFFD when converted to UTF-16.
#pragma once

#include <qelcore/Export.h>
#include <qelcore/Memory.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace qelcore {

using UTF8String = std::basic_string<char, std::char_traits<char>, allocator::STLAllocator<char>>;
using UTF16String = std::basic_string<char16_t, std::char_traits<char16_t>, allocator::STLAllocator<char16_t>>;

// Reads an unsigned decimal number from UTF-8 text: leading white space is
// skipped, digits are read up to the first non-digit. fail() when there was
// no digit or the number does not fit 64 bits.
class QELCORE_API iUTF8StringStream {
 public:
  iUTF8StringStream(const char* inData, std::size_t inLength) noexcept;
  explicit iUTF8StringStream(std::string_view inText) noexcept;
  iUTF8StringStream& operator>>(std::uint64_t& outValue) noexcept;
  bool fail() const noexcept { return mFailed; }
  explicit operator bool() const noexcept { return !mFailed; }

 private:
  std::string_view mText;
  std::size_t mPos = 0;
  bool mFailed = false;
};

namespace string {
QELCORE_API UTF8String UTF16to8(const char16_t* inText, std::size_t inLength);
QELCORE_API UTF8String UTF16to8(const UTF16String& inText);
QELCORE_API UTF16String UTF8to16(const char* inText, std::size_t inLength);
QELCORE_API UTF16String UTF8to16(std::string_view inText);
// std::string is taken to hold UTF-8.
QELCORE_API UTF16String StdToUTF16String(const std::string& inText);
QELCORE_API std::string UTF16toStdString(const UTF16String& inText);
QELCORE_API std::string UTF8toStdString(const UTF8String& inText);
QELCORE_API UTF16String AsciiToUTF16(const char* inText);  // null gives ""
// Puts inValues[0] in place of "@0", inValues[1] of "@1", and so on (up to
// "@9"); a marker without a value stays as it is.
QELCORE_API UTF16String ReplaceInString(const UTF16String& inTemplate, std::initializer_list<UTF16String> inValues);
QELCORE_API UTF8String ReplaceInString(std::string_view inTemplate, std::initializer_list<std::string_view> inValues);
}  // namespace string

}  // namespace qelcore
