// ThrowError: key, default text, and the replacement values in what().
#include <qelcore/Diagnostics.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using qelcore::config::qel_exception;
using qelcore::config::ReplacementValue;

qel_exception Catch(const char* inKeyAndDefault, ReplacementValue v1 = {}, ReplacementValue v2 = {},
                    ReplacementValue v3 = {}, ReplacementValue v4 = {}) {
  try {
    qelcore::config::ThrowError(3, inKeyAndDefault, 7, 42, true, v1, v2, v3, v4);
  } catch (const qel_exception& e) {
    return e;
  }
  ADD_FAILURE() << "ThrowError returned";
  return qel_exception("");
}

TEST(ThrowError, KeyDefaultTextAndReplacements) {
  struct Case {
    const char* keyAndDefault;
    ReplacementValue v1, v2, v3, v4;
    std::string key, defaultText, what;
  };
  const Case cases[] = {
      {"$$$/qelstorage/fileVersionError=Version ^1 is newer than ^2.", 5, std::uint64_t{18446744073709551615u}, {}, {},
       "$$$/qelstorage/fileVersionError", "Version ^1 is newer than ^2.",
       "Version 5 is newer than 18446744073709551615."},
      {"$$$/d/k=^4^3^2^1", qelcore::UTF16String(u"Gr\u00fc\u00dfe \U0001F600"), 1.5, -2, 0.0, "$$$/d/k",
       "^4^3^2^1", "0-21.5Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80"},
      {"$$$/d/k=[^1] [^2]", {}, qelcore::UTF16String(), {}, {}, "$$$/d/k", "[^1] [^2]", "[] []"},
      // Markers outside 1..4 stay, and so does "@0" outside the private domain.
      {"$$$/d/k=^0 ^5 ^ @0 @1", 1, 2, {}, {}, "$$$/d/k", "^0 ^5 ^ @0 @1", "^0 ^5 ^ @0 @1"},
      {"$$$/private/qelstorage/OpenRepositoryNoRepo=No repository at @0 (@1, ^1)", qelcore::UTF16String(u"/a/b"),
       7, {}, {}, "$$$/private/qelstorage/OpenRepositoryNoRepo", "No repository at @0 (@1, ^1)",
       "No repository at /a/b (7, /a/b)"},
      // A value is put in once, never scanned for markers again.
      {"$$$/private/x=^1 ^2", qelcore::UTF16String(u"^2 @1"), 9, {}, {}, "$$$/private/x", "^1 ^2", "^2 @1 9"},
      // Only the first '=' separates key and text.
      {"$$$/d/eq=a=b ^1", 1, {}, {}, {}, "$$$/d/eq", "a=b ^1", "a=b 1"},
      {"$$$/d/empty=", 1, {}, {}, {}, "$$$/d/empty", "", ""},
      // No default text at all: the key still says what went wrong.
      {"$$$/d/noDefault", 1, {}, {}, {}, "$$$/d/noDefault", "", "$$$/d/noDefault"},
  };
  for (const auto& c : cases) {
    const qel_exception e = Catch(c.keyAndDefault, c.v1, c.v2, c.v3, c.v4);
    EXPECT_EQ(e.Key(), c.key) << c.keyAndDefault;
    EXPECT_EQ(e.DefaultText(), c.defaultText) << c.keyAndDefault;
    EXPECT_EQ(std::string(e.what()), c.what) << c.keyAndDefault;
  }
}

TEST(ThrowError, CarriesLevelCodeIDAndValues) {
  const qel_exception e = Catch("$$$/qelstorage/damagedRopeBlockError=Damaged at ^1", std::uint64_t{12}, 3);
  EXPECT_EQ(e.Level(), 3);
  EXPECT_EQ(e.Code(), 7u);
  EXPECT_EQ(e.ID(), 42);
  ASSERT_EQ(e.Values().size(), 4u);
  EXPECT_EQ(std::get<std::uint64_t>(e.Values()[0]), 12u);
  EXPECT_EQ(std::get<int>(e.Values()[1]), 3);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(e.Values()[2]));
  // It is a std::runtime_error for callers that catch those.
  EXPECT_THROW(qelcore::config::ThrowError(4, "$$$/d/k=x", 0, 0, true), std::runtime_error);
}

}  // namespace
