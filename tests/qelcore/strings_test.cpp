// Text conversions, marker replacement and number extraction.
#include <qelcore/Strings.h>

#include <gtest/gtest.h>

#include <random>

using namespace qelcore;

namespace {
// Takes code units one by one, so a text can hold zeros and unpaired surrogates.
UTF16String U16(std::initializer_list<char16_t> inUnits) { return UTF16String(inUnits.begin(), inUnits.end()); }
// Copies by size, not up to a terminator, so a zero inside the text takes part in the comparison.
std::string Bytes(const UTF8String& inText) { return std::string(inText.data(), inText.size()); }
}  // namespace

// Pairs become one four-byte sequence: D83D DE00 is 0x10000 + (0x3D << 10) + 0x200 = U+1F600,
// hence F0 9F 98 80. An unpaired surrogate is written as three bytes of its own, D800 as ED A0 80,
// which strict UTF-8 forbids; this keeps the conversion lossless. In "high high low" the first
// unit stays alone and only the last two combine.
TEST(Strings, UTF16ToUTF8AndBack) {
  struct Case {
    const char* name;
    UTF16String utf16;
    std::string utf8;
  } cases[] = {
      {"ascii", U16({'a', 'b', 0}), std::string("ab\0", 3)},
      {"two bytes", U16({0xE9}), "\xC3\xA9"},
      {"three bytes", U16({0x20AC}), "\xE2\x82\xAC"},
      {"pair", U16({0xD83D, 0xDE00}), "\xF0\x9F\x98\x80"},
      {"last code point", U16({0xDBFF, 0xDFFF}), "\xF4\x8F\xBF\xBF"},
      {"lone high", U16({'x', 0xD800, 'y'}), "x\xED\xA0\x80y"},
      {"lone low", U16({0xDC00}), "\xED\xB0\x80"},
      {"high at the end", U16({'a', 0xDBFF}), "a\xED\xAF\xBF"},
      {"low before high", U16({0xDC00, 0xD800}), "\xED\xB0\x80\xED\xA0\x80"},
      {"high high low", U16({0xD800, 0xD801, 0xDC01}), "\xED\xA0\x80\xF0\x90\x90\x81"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Bytes(string::UTF16to8(c.utf16)), c.utf8);
    // The way back must accept the three-byte surrogates too, not replace them as it does
    // malformed input.
    EXPECT_EQ(string::UTF8to16(c.utf8), c.utf16);
    EXPECT_EQ(string::UTF16toStdString(c.utf16), c.utf8);
    EXPECT_EQ(string::StdToUTF16String(c.utf8), c.utf16);
  }
}

TEST(Strings, AnyUTF16RoundTripsExactly) {
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    UTF16String text;
    // Lengths run from 0 to 19, so empty texts are covered as well.
    const int length = static_cast<int>(rng() % 20);
    for (int k = 0; k < length; ++k) {
      // Bias towards surrogates, where loss would happen.
      const unsigned pick = rng() % 4;
      // A quarter of the units fall in D800 to DFFF, a quarter are ASCII including zero, and the
      // rest are the low 16 bits of the random number.
      text.push_back(static_cast<char16_t>(pick == 0 ? 0xD800 + rng() % 0x800 : pick == 1 ? rng() % 0x80 : rng()));
    }
    ASSERT_EQ(string::UTF8to16(string::UTF16to8(text)), text);
  }
}

// The number of replacements depends on where a sequence stops being possible. E2 82 is a proper
// start of a three-byte character, so the two bytes give one replacement; 80 can't follow E0, nor
// 90 follow F4, so there each byte gives its own.
TEST(Strings, InvalidUTF8BecomesReplacementCharacters) {
  constexpr char16_t R = 0xFFFD;
  struct Case {
    const char* name;
    std::string utf8;
    UTF16String utf16;
  } cases[] = {
      {"stray continuation", "a\x80z", U16({'a', R, 'z'})},
      {"overlong slash", "\xC0\xAF", U16({R, R})},
      {"overlong three bytes", "\xE0\x80\xAF", U16({R, R, R})},
      {"truncated at the end", "\xE2\x82", U16({R})},
      {"truncated before ascii", "\xE2\x82z", U16({R, 'z'})},
      {"above U+10FFFF", "\xF4\x90\x80\x80", U16({R, R, R, R})},
      {"bad lead bytes", "\xF5\xFF\xFE", U16({R, R, R})},
      {"lead without continuation", "\xC3z", U16({R, 'z'})},
      {"four-byte truncated", "\xF0\x9F\x98", U16({R})},
  };
  for (const Case& c : cases) EXPECT_EQ(string::UTF8to16(c.utf8), c.utf16) << c.name;
}

TEST(Strings, SmallConversions) {
  EXPECT_EQ(string::AsciiToUTF16(nullptr), UTF16String());
  EXPECT_EQ(string::AsciiToUTF16("objects"), UTF16String(u"objects"));
  EXPECT_EQ(string::UTF8toStdString(UTF8String("a\0b", 3)), std::string("a\0b", 3));
  // A null pointer yields an empty text even when the length given with it is not zero.
  EXPECT_EQ(string::UTF8to16(nullptr, 4), UTF16String());
}

// A marker is an @ with a digit that indexes the list of values; anything else is copied as it
// stands. In "@@0" the first @ has no digit after it and stays, while the second forms @0.
TEST(Strings, ReplaceInString) {
  struct Case {
    const char* templ;
    const char* expected;
  } cases[] = {
      {"@0 and @1", "zero and one"},
      {"@1@0", "onezero"},
      {"@2 stays", "@2 stays"},  // no third value
      {"@9", "@9"},
      {"ends with @", "ends with @"},
      {"@@0", "@zero"},
      {"mail@example.com", "mail@example.com"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.templ);
    EXPECT_EQ(Bytes(string::ReplaceInString(c.templ, {"zero", "one"})), c.expected);
    EXPECT_EQ(string::ReplaceInString(string::AsciiToUTF16(c.templ), {u"zero", u"one"}),
              string::AsciiToUTF16(c.expected));
  }
  // Inserted values are not scanned again.
  EXPECT_EQ(Bytes(string::ReplaceInString("@0", {"@1", "x"})), "@1");
}

// Leading white space is skipped and the number ends at the first non-digit, but a sign is
// refused. The largest accepted value is 2^64 - 1; one more fails instead of wrapping to 0.
TEST(Strings, UnsignedNumberStream) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t value;
  } cases[] = {
      {"42", true, 42},
      {"  \t\n 7", true, 7},
      {"123abc", true, 123},
      {"0009", true, 9},
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", false, 0},
      {"99999999999999999999999", false, 0},
      {"", false, 0},
      {"   ", false, 0},
      {"abc", false, 0},
      {"-1", false, 0},
      {"+1", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts at a value no case expects, so a read that succeeds without storing its result is
    // noticed.
    std::uint64_t value = 12345;
    iUTF8StringStream stream{std::string_view(c.text)};
    stream >> value;
    EXPECT_EQ(stream.fail(), !c.ok);
    EXPECT_EQ(static_cast<bool>(stream), c.ok);
    if (c.ok) {
      EXPECT_EQ(value, c.value);
    }
  }
  // Reads continue after the digits; a failure sticks.
  std::uint64_t a = 0, b = 0, c = 0;
  iUTF8StringStream stream("12 34 x 5", 9);
  stream >> a >> b;
  EXPECT_TRUE(stream);
  EXPECT_EQ(a, 12u);
  EXPECT_EQ(b, 34u);
  stream >> c;
  EXPECT_TRUE(stream.fail());
  // The failed read doesn't step over the x to reach the 5.
  stream >> c;
  EXPECT_TRUE(stream.fail());
  // The length bounds the text: digits beyond it are not read.
  std::uint64_t d = 0;
  iUTF8StringStream bounded("123456", 3);
  bounded >> d;
  EXPECT_EQ(d, 123u);
}
