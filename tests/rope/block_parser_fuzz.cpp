// libFuzzer target over the block parser (build with -DQEL_FUZZ=ON and clang).
#include "rope/BlockParserFuzzBody.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* inData, std::size_t inSize) {
  qeltest::FuzzBlockParserOnce(inData, inSize);
  return 0;
}
