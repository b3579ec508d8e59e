// A bounded, repeatable run of the zip fuzz body in every build: the
// seeds (archives ZipFile wrote) and mutations of them. The libFuzzer target
// (QEL_FUZZ) runs the same body guided by coverage.
#include "zip/ZipExtractFuzzBody.h"
#include "zip/ZipTestSupport.h"

#include <gtest/gtest.h>

namespace qeltest::fuzz {
namespace {

TEST(ZipExtractFuzzTest, MutatedArchivesExtractOrAreRefused) {
  const std::vector<Bytes> seeds = ZipExtractSeeds();
  ASSERT_EQ(seeds.size(), 5u);
  EXPECT_EQ(RunMutations(seeds, 300, 20240307, FuzzZipExtractOnce), 5u * 301u);
}

// Archives like inputs the fuzzer found: entries named like extraction's own
// new files, in a folder, behind a "./" part and as a folder.
TEST(ZipExtractFuzzTest, FoundInputs) {
  const TempDir dir;
  const std::vector<std::vector<ziptest::Entry>> archives = {
      {{"a/.qelzip-xt", ""}, {"empty", ""}, {"noise.bin", std::string(300, '\x07'), 0, false, true}},
      {{"./.qelzip-xt", "four", 0, false, true}, {"noise.bin", "stored", 0, false, true}, {"notes.txt", std::string(2000, 'n')}},
      {{"a/.qelzip-x/", ""}, {"a/.qelzip-x/inside", "in"}},
  };
  int n = 0;
  for (const auto& entries : archives) {
    const std::string path = dir.Sub("found-" + std::to_string(n++) + ".zip");
    ziptest::MakeArchive(path, entries);
    const Bytes bytes = ReadBytes(path);
    FuzzZipExtractOnce(bytes.data(), bytes.size());
  }
}

}  // namespace
}  // namespace qeltest::fuzz
