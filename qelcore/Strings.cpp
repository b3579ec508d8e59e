// UTF-8 / UTF-16 conversions and small text helpers.
//
// Invariants:
//  - UTF-16 -> UTF-8 never loses a unit: a surrogate pair becomes one 4-byte
//    sequence, an unpaired surrogate its own 3-byte form (WTF-8).
//  - UTF-8 -> UTF-16 accepts those 3-byte surrogate forms back, so the round
//    trip from UTF-16 is exact. Any other ill-formed input becomes U+FFFD, one
//    per maximal ill-formed subpart (the Unicode recommendation), and decoding
//    resumes at the first byte not consumed.
#include <qelcore/Strings.h>

#include <cstring>

namespace qelcore {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// The set is fixed to these six ASCII characters, so the result does not depend on the locale, and
// bytes of 0x80 and above never count as space.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Picks the shortest form for the code and does not reject surrogates: 0xD800 falls in the
// three-byte branch and becomes ED A0 80. The callers keep the code at or below 0x10FFFF.
void AppendUTF8(UTF8String& ioOut, std::uint32_t inCode) {
  if (inCode < 0x80) {
    ioOut.push_back(static_cast<char>(inCode));
  } else if (inCode < 0x800) {
    ioOut.push_back(static_cast<char>(0xC0 | (inCode >> 6)));
    ioOut.push_back(static_cast<char>(0x80 | (inCode & 0x3F)));
  } else if (inCode < 0x10000) {
    ioOut.push_back(static_cast<char>(0xE0 | (inCode >> 12)));
    ioOut.push_back(static_cast<char>(0x80 | ((inCode >> 6) & 0x3F)));
    ioOut.push_back(static_cast<char>(0x80 | (inCode & 0x3F)));
  } else {
    ioOut.push_back(static_cast<char>(0xF0 | (inCode >> 18)));
    ioOut.push_back(static_cast<char>(0x80 | ((inCode >> 12) & 0x3F)));
    ioOut.push_back(static_cast<char>(0x80 | ((inCode >> 6) & 0x3F)));
    ioOut.push_back(static_cast<char>(0x80 | (inCode & 0x3F)));
  }
}

void AppendUTF16(UTF16String& ioOut, std::uint32_t inCode) {
  if (inCode < 0x10000) {
    ioOut.push_back(static_cast<char16_t>(inCode));
  } else {
    // Taking off 0x10000 leaves at most 20 bits, ten for each half: 0x1F600 leaves 0xF600, which
    // gives D83D and DE00.
    inCode -= 0x10000;
    ioOut.push_back(static_cast<char16_t>(0xD800 | (inCode >> 10)));
    ioOut.push_back(static_cast<char16_t>(0xDC00 | (inCode & 0x3FF)));
  }
}

// Puts inValues[d] in place of each "@d"; one pass, so inserted values are not scanned.
template <class Out, class In, class Value>
Out ReplaceMarkers(const In& inTemplate, std::initializer_list<Value> inValues) {
  Out out;
  out.reserve(inTemplate.size());
  const Value* values = inValues.begin();
  for (std::size_t i = 0; i < inTemplate.size(); ++i) {
    const auto c = inTemplate[i];
    if (c == '@' && i + 1 < inTemplate.size() && inTemplate[i + 1] >= '0' && inTemplate[i + 1] <= '9') {
      // Just one digit is read, so "@12" is value 1 followed by a literal "2". A digit with no
      // matching value leaves the marker in the text as it stands.
      const std::size_t index = static_cast<std::size_t>(inTemplate[i + 1] - '0');
      if (index < inValues.size()) {
        out.append(values[index].data(), values[index].size());
        // Moves to the digit; the loop's own increment then passes it.
        ++i;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

iUTF8StringStream::iUTF8StringStream(const char* inData, std::size_t inLength) noexcept
    : mText(inData ? std::string_view(inData, inLength) : std::string_view()) {}

iUTF8StringStream::iUTF8StringStream(std::string_view inText) noexcept : mText(inText) {}

// Failure is sticky: once a read fails, later ones return at once with 0 and leave the position
// alone. A sign is not a digit, so "-5" fails, while "12ab" yields 12 and stops at the "a".
iUTF8StringStream& iUTF8StringStream::operator>>(std::uint64_t& outValue) noexcept {
  outValue = 0;
  if (mFailed) return *this;
  while (mPos < mText.size() && IsSpace(mText[mPos])) ++mPos;
  std::uint64_t value = 0;
  bool anyDigit = false;
  bool overflow = false;
  for (; mPos < mText.size() && mText[mPos] >= '0' && mText[mPos] <= '9'; ++mPos) {
    anyDigit = true;
    const std::uint64_t digit = static_cast<std::uint64_t>(mText[mPos] - '0');
    // The builtins store the wrapped result, so the flag must outlive the loop. Digits are still
    // consumed after an overflow, which leaves the position behind the whole number. For
    // 18446744073709551616 the last addition overflows.
    if (__builtin_mul_overflow(value, std::uint64_t(10), &value) || __builtin_add_overflow(value, digit, &value))
      overflow = true;
  }
  if (!anyDigit || overflow)
    mFailed = true;
  else
    outValue = value;
  return *this;
}

namespace string {

UTF8String UTF16to8(const char16_t* inText, std::size_t inLength) {
  UTF8String out;
  if (!inText) return out;
  out.reserve(inLength);
  for (std::size_t i = 0; i < inLength; ++i) {
    std::uint32_t unit = inText[i];
    // The bound is tested before the next unit is read, so a high surrogate at the very end is
    // encoded alone.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < inLength && inText[i + 1] >= 0xDC00 && inText[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      unit = 0x10000 + ((unit - 0xD800) << 10) + (inText[i + 1] - 0xDC00);
      ++i;
    }
    AppendUTF8(out, unit);
  }
  return out;
}

UTF8String UTF16to8(const UTF16String& inText) { return UTF16to8(inText.data(), inText.size()); }

UTF16String UTF8to16(const char* inText, std::size_t inLength) {
  UTF16String out;
  if (!inText) return out;
  // Enough for any input, since no byte yields more than one unit: four bytes make at most two.
  out.reserve(inLength);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(inText);
  std::size_t i = 0;
  while (i < inLength) {
    const unsigned char lead = p[i];
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    }
    std::size_t need;      // continuation bytes after the lead
    unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
    std::uint32_t code;
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
      code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      code = lead & 0x0F;
      if (lead == 0xE0) lo = 0xA0;  // no overlong forms; ED's surrogates are kept (WTF-8)
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      code = lead & 0x07;
      // F0 with a lower second byte would encode a code below 0x10000, and F4 with one above 8F a
      // code past 0x10FFFF.
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    } else {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::size_t got = 0;
    for (; got < need && j < inLength; ++got, ++j) {
      const unsigned char c = p[j];
      const unsigned char min = got == 0 ? lo : 0x80;
      const unsigned char max = got == 0 ? hi : 0xBF;
      // The offending byte is not consumed and is decoded afresh as a lead: E2 82 41 gives U+FFFD,
      // then "A".
      if (c < min || c > max) break;
      code = (code << 6) | (c & 0x3F);
    }
    if (got == need)
      AppendUTF16(out, code);
    else
      out.push_back(kReplacement);
    // At least the lead has been consumed here, so the loop always advances.
    i = j;
  }
  return out;
}

UTF16String UTF8to16(std::string_view inText) { return UTF8to16(inText.data(), inText.size()); }

UTF16String StdToUTF16String(const std::string& inText) { return UTF8to16(inText.data(), inText.size()); }

std::string UTF16toStdString(const UTF16String& inText) {
  const UTF8String utf8 = UTF16to8(inText);
  return std::string(utf8.data(), utf8.size());
}

std::string UTF8toStdString(const UTF8String& inText) { return std::string(inText.data(), inText.size()); }

// Decodes full UTF-8, not just ASCII, up to the first NUL; null gives an empty string.
UTF16String AsciiToUTF16(const char* inText) {
  if (!inText) return UTF16String();
  return UTF8to16(inText, std::strlen(inText));
}

UTF16String ReplaceInString(const UTF16String& inTemplate, std::initializer_list<UTF16String> inValues) {
  return ReplaceMarkers<UTF16String>(inTemplate, inValues);
}

// The values are copied into the result, so their views need to stay valid only during the call.
UTF8String ReplaceInString(std::string_view inTemplate, std::initializer_list<std::string_view> inValues) {
  return ReplaceMarkers<UTF8String>(inTemplate, inValues);
}

}  // namespace string

}  // namespace qelcore
