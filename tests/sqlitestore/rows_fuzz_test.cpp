// A bounded, repeatable run of the sqlitestore fuzz body in every build: the
// seeds (rows the store wrote) and mutations of them. The libFuzzer target
// (QEL_FUZZ) runs the same body guided by coverage.
#include "sqlitestore/StoreRowsFuzzBody.h"

#include <gtest/gtest.h>

namespace qeltest::fuzz {
namespace {

TEST(StoreRowsFuzzTest, MutatedRowsReadOrFail) {
  const std::vector<Bytes> seeds = StoreRowsSeeds();
  ASSERT_EQ(seeds.size(), 10u);
  EXPECT_EQ(RunMutations(seeds, 300, 20240307, FuzzStoreRowsOnce), 10u * 301u);
}

// Inputs the fuzzer found, each with the fault it showed.
TEST(StoreRowsFuzzTest, FoundInputs) {
  const auto row = [](std::uint8_t inType, std::uint8_t inForm, std::uint64_t inSize, const std::string& inData) {
    Bytes bytes = {inType, inForm};
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(inSize >> (8 * i)));
    bytes.push_back(static_cast<std::uint8_t>(inData.size()));
    bytes.push_back(static_cast<std::uint8_t>(inData.size() >> 8));
    bytes.insert(bytes.end(), inData.begin(), inData.end());
    return bytes;
  };
  const auto input = [](std::uint8_t inOptions, std::initializer_list<Bytes> inRows) {
    Bytes bytes = {inOptions};
    for (const Bytes& r : inRows) bytes.insert(bytes.end(), r.begin(), r.end());
    return bytes;
  };
  const std::vector<Bytes> found = {
      // A Type outside the object types was handed to libgit2 as one.
      input(1, {row(65, 0, 10, "small blob")}),
      input(0, {row(0, 0, 10, "small blob"), row(0xF8, 0, 3, "abc"), row(5, 0, 0, "")}),
  };
  for (const Bytes& bytes : found) FuzzStoreRowsOnce(bytes.data(), bytes.size());
}

}  // namespace
}  // namespace qeltest::fuzz
