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

}  // namespace
}  // namespace qeltest::fuzz
