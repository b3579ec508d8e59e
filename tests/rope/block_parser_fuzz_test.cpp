// A bounded, repeatable run of the block parser's fuzz body in every build:
// seed files of every kind of block, then mutations of them (bit flips, byte
// values that matter to VarInts and kinds, cuts, splices). The libFuzzer
// target (QEL_FUZZ) runs the same body guided by coverage.
#include "rope/BlockParserFuzzBody.h"
#include "rope/RopeBlockBytes.h"
#include "support/FuzzSupport.h"

#include <qelcore/Compression.h>

#include <gtest/gtest.h>

namespace qeltest {
namespace {

using namespace qeltest::rope;

std::vector<Bytes> Seeds() {
  Bytes newer = Block(3, 0, Bytes(12, 0xAB));
  newer[5] = '1';
  const std::string text(700, 'x');
  const auto frame = qelcore::utility::CompressBytes(2, 0, text.data(), text.size());
  const Bytes stored(static_cast<const std::uint8_t*>(frame->data()),
                     static_cast<const std::uint8_t*>(frame->data()) + frame->size());
  Bytes file = Block(1, 2, SymbolicPayload("HEAD", "refs/heads/main"));
  Append(file, Block(1, 1, DirectPayload("refs/heads/main", ID(7))));
  Append(file, ObjectBlock(ID(1), 5, {1, 2, 3, 4, 5}));
  Append(file, ObjectBlock(ID(2), 700, stored));
  Append(file, newer);
  Append(file, Block(2, 0, DeletionPayload("refs/heads/main")));
  return {file, Block(1, 2, SymbolicPayload(std::string(511, 'n'), "t")), ObjectBlock(ID(3), 300, Bytes(300, 9))};
}

TEST(BlockParserFuzzTest, MutatedFilesNeverBreakTheParser) {
  const std::vector<Bytes> seeds = Seeds();
  ASSERT_EQ(seeds.size(), 3u);
  EXPECT_EQ(fuzz::RunMutations(seeds, 20000, 20240305, FuzzBlockParserOnce), 3u * 20001u);
}

}  // namespace
}  // namespace qeltest
