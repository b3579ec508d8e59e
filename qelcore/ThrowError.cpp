// The localisable error: "$$$/domain/key=default text" and up to four values.
//
// Invariants:
//  - Key() is everything before the first '=', DefaultText() everything after
//    it, markers untouched; what() is the default text with the markers
//    replaced, in one pass, so a value that itself holds "^2" or "@1" is
//    never replaced again.
//  - "^1".."^4" stand for the four values in every key; "@0" and "@1" for the
//    first two only in keys of the private domain ("$$$/private/...").
//    Markers of values beyond those stay as they are.
//  - A text without '=' has no default text; what() is then the key itself,
//    so the error still says what went wrong.
#include <qelcore/Diagnostics.h>

#include <charconv>
#include <string>
#include <string_view>

namespace qelcore::config {

namespace {

constexpr std::string_view kPrivatePrefix = "$$$/private/";

std::string FormatValue(const ReplacementValue& inValue) {
  struct Visitor {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(const UTF16String& inText) const {
      const UTF8String text = string::UTF16to8(inText);
      return std::string(text.data(), text.size());
    }
    std::string operator()(int inValue) const { return std::to_string(inValue); }
    std::string operator()(std::uint64_t inValue) const { return std::to_string(inValue); }
    std::string operator()(double inValue) const {
      char buffer[64];
      const auto result = std::to_chars(buffer, buffer + sizeof buffer, inValue);
      return std::string(buffer, result.ptr);
    }
  };
  return std::visit(Visitor{}, inValue);
}

}  // namespace

[[noreturn]] void ThrowError(int inLevel, const char* inKeyAndDefault, std::uint32_t inCode, int inID, bool inFlag,
                             ReplacementValue inValue1, ReplacementValue inValue2, ReplacementValue inValue3,
                             ReplacementValue inValue4) {
  const std::string_view whole = inKeyAndDefault ? inKeyAndDefault : "";
  const std::size_t equals = whole.find('=');
  std::string key(whole.substr(0, equals));
  std::string defaultText(equals == std::string_view::npos ? std::string_view() : whole.substr(equals + 1));

  std::vector<ReplacementValue> values{std::move(inValue1), std::move(inValue2), std::move(inValue3),
                                       std::move(inValue4)};
  std::string formatted[4];
  for (int i = 0; i < 4; ++i) formatted[i] = FormatValue(values[i]);
  const bool privateDomain = std::string_view(key).substr(0, kPrivatePrefix.size()) == kPrivatePrefix;

  std::string what;
  if (equals == std::string_view::npos) {
    what = key;
  } else {
    what.reserve(defaultText.size());
    for (std::size_t i = 0; i < defaultText.size(); ++i) {
      const char c = defaultText[i];
      const char next = i + 1 < defaultText.size() ? defaultText[i + 1] : '\0';
      if (c == '^' && next >= '1' && next <= '4') {
        what += formatted[next - '1'];
        ++i;
      } else if (privateDomain && c == '@' && (next == '0' || next == '1')) {
        what += formatted[next - '0'];
        ++i;
      } else {
        what += c;
      }
    }
  }
  throw qel_exception(inLevel, std::move(key), std::move(defaultText), inCode, inID, std::move(values), what);
}

}  // namespace qelcore::config
