// A bounded, repeatable run of the zip fuzz body in every build: the
// seeds (archives ZipFile wrote) and mutations of them. The libFuzzer target
// (QEL_FUZZ) runs the same body guided by coverage.
#include "zip/ZipExtractFuzzBody.h"

#include <gtest/gtest.h>

namespace qeltest::fuzz {
namespace {

TEST(ZipExtractFuzzTest, MutatedArchivesExtractOrAreRefused) {
  const std::vector<Bytes> seeds = ZipExtractSeeds();
  ASSERT_EQ(seeds.size(), 4u);
  EXPECT_EQ(RunMutations(seeds, 300, 20240307, FuzzZipExtractOnce), 4u * 301u);
}

}  // namespace
}  // namespace qeltest::fuzz
