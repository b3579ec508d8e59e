// libFuzzer target over opening a rope file read-only and read-write (build
// with -DQEL_FUZZ=ON and clang; scripts/fuzz runs it).
#include "rope/RopeOpenFuzzBody.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qeltest::fuzz::FuzzProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* inData, std::size_t inSize) {
  qeltest::fuzz::FuzzRopeOpenOnce(inData, inSize);
  return 0;
}
