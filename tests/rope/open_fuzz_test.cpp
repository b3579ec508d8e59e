// A bounded, repeatable run of the rope-open fuzz body in every build: the
// seeds (rope files the store wrote) and mutations of them. The libFuzzer
// target (QEL_FUZZ) runs the same body guided by coverage.
#include "rope/RopeOpenFuzzBody.h"

#include <gtest/gtest.h>

namespace qeltest::fuzz {
namespace {

TEST(RopeOpenFuzzTest, MutatedFilesOpenOrAreRefused) {
  const std::vector<Bytes> seeds = RopeOpenSeeds();
  ASSERT_EQ(seeds.size(), 3u);
  EXPECT_EQ(RunMutations(seeds, 300, 20240306, FuzzRopeOpenOnce), 3u * 301u);
}

Bytes FromHex(const std::string& inHex) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < inHex.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(inHex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// Inputs the fuzzer found. The first holds an object block under the id of
// the blob the body writes after a read-write open, with other bytes.
TEST(RopeOpenFuzzTest, FoundInputs) {
  const std::vector<Bytes> found = {FromHex(
      "526f706531304c4d6d04c3ffcf090102160104484541440f726566732f68656164732f6d616e6927526f706531304c4d"
      "6d04c3ffcf09000321d360021f92e229583ce06ccf16ec0c19b4cf36ed0b0b6669727374206e6f74657332526f706531"
      "304c4d6d04c3ffcf090102160104484501440f726566732f68656164732f6d61696e27526f706531304c4d6d04c3ffcf"
      "09000321333e7343725c4e10673b4cb1e4e0e0a3cd526f706531304c4d6d04c3ffcf094949494949494949494949526f"
      "706531304c4d6d04c374787400333e10000000000000004cb1e4e0e0a3cd7491fe70526f706531304c4d6d04c3ffcf09"
      "0001a9a733335a9e59edf9f3eaff21138d8ee1a797f2a093937472656520363862323765616434663964316664323933"
      "36306165643835636138340000000b386535383866320a617574686f7220416461203c61646140657861526f70653130"
      "4c4d6d04c3ffcf090102160104484541440f726566732f68656164732f6d61696e27526f706531304c4d6d73fefa651c"
      "792f9cc4c474726565203230326d706c652e636f6d3e2031373938373661656631313336396130202b30306663")};
  for (const Bytes& bytes : found) FuzzRopeOpenOnce(bytes.data(), bytes.size());
}

}  // namespace
}  // namespace qeltest::fuzz
