// A bounded, repeatable run of the block parser's fuzz body in every build:
// seed files of every kind of block, then mutations of them (bit flips, byte
// values that matter to VarInts and kinds, cuts, splices). The libFuzzer
// target (QEL_FUZZ) runs the same body guided by coverage.
#include "rope/BlockParserFuzzBody.h"
#include "rope/RopeBlockBytes.h"

#include <qelcore/Compression.h>

#include <gtest/gtest.h>

#include <random>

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
  std::mt19937_64 random(20240305);
  const std::uint8_t interesting[] = {0x00, 0x01, 0x02, 0x08, 0x09, 0x30, 0x31, 0x32, 0x7F, 0x80, 0xFE, 0xFF};
  std::size_t runs = 0;
  for (const Bytes& seed : Seeds()) {
    FuzzBlockParserOnce(seed.data(), seed.size());
    for (int i = 0; i < 20000; ++i) {
      Bytes b = seed;
      const int edits = 1 + static_cast<int>(random() % 4);
      for (int e = 0; e < edits && !b.empty(); ++e) {
        const std::size_t at = random() % b.size();
        switch (random() % 5) {
          case 0: b[at] ^= static_cast<std::uint8_t>(1u << (random() % 8)); break;
          case 1: b[at] = interesting[random() % sizeof interesting]; break;
          case 2: b.resize(at); break;
          case 3: b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), seed.begin(),
                           seed.begin() + static_cast<std::ptrdiff_t>(random() % seed.size())); break;
          case 4: b.erase(b.begin() + static_cast<std::ptrdiff_t>(at)); break;
        }
      }
      FuzzBlockParserOnce(b.data(), b.size());
      ++runs;
    }
  }
  EXPECT_EQ(runs, 60000u);
}

}  // namespace
}  // namespace qeltest
