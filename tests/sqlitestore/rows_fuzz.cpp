// libFuzzer target over reading the rows of a store database (build with -DQEL_FUZZ=ON and clang;
// scripts/fuzz runs it).
#include "sqlitestore/StoreRowsFuzzBody.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qeltest::fuzz::FuzzProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* inData, std::size_t inSize) {
  qeltest::fuzz::FuzzStoreRowsOnce(inData, inSize);
  return 0;
}
