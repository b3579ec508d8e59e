// libFuzzer target over zip extraction from memory and from a file (build with -DQEL_FUZZ=ON and clang;
// scripts/fuzz runs it).
#include "zip/ZipExtractFuzzBody.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qeltest::fuzz::FuzzProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* inData, std::size_t inSize) {
  qeltest::fuzz::FuzzZipExtractOnce(inData, inSize);
  return 0;
}
