// JSON text of a byte string.
//
// Invariant: the result is always valid UTF-8 and a valid JSON string. Input
// is decoded as strict UTF-8 (no overlong forms, no encoded surrogates, nothing
// above U+10FFFF); each maximal ill-formed subsequence becomes one U+FFFD, the
// replacement practice Unicode recommends, so a truncated sequence costs one
// replacement and not one per byte.
#include <qelcore/Diagnostics.h>

namespace qelcore::serialization {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Length of the well-formed sequence at inText[inPos], or 0 when it is
// ill-formed; *outConsumed is then the length of the maximal subpart to replace.
std::size_t WellFormedLength(std::string_view inText, std::size_t inPos, std::size_t* outConsumed) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(inText[i]); };
  const unsigned char lead = byte(inPos);
  std::size_t length = 0;
  unsigned char secondLow = 0x80, secondHigh = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) secondLow = 0xA0;   // overlong below U+0800
    if (lead == 0xED) secondHigh = 0x9F;  // surrogates U+D800..U+DFFF
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) secondLow = 0x90;   // overlong below U+10000
    if (lead == 0xF4) secondHigh = 0x8F;  // above U+10FFFF
  } else {
    *outConsumed = 1;
    return 0;
  }
  std::size_t i = 1;
  for (; i < length && inPos + i < inText.size(); ++i) {
    const unsigned char c = byte(inPos + i);
    const unsigned char low = i == 1 ? secondLow : 0x80;
    const unsigned char high = i == 1 ? secondHigh : 0xBF;
    if (c < low || c > high) break;
  }
  if (i == length) return length;
  *outConsumed = i;
  return 0;
}

}  // namespace

UTF8String GetJSONUTF8String(std::string_view inText) {
  static constexpr char kHex[] = "0123456789abcdef";
  UTF8String out;
  out.reserve(inText.size() + 2);
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < inText.size()) {
    const unsigned char c = static_cast<unsigned char>(inText[pos]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++pos;
      continue;
    }
    std::size_t consumed = 0;
    const std::size_t length = WellFormedLength(inText, pos, &consumed);
    if (length) {
      out.append(inText.data() + pos, length);
      pos += length;
    } else {
      out += kReplacement;
      pos += consumed;
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace qelcore::serialization
