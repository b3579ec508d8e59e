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

}  // namespace
}  // namespace qeltest::fuzz
