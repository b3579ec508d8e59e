// Writes the seeds of the zip fuzz target (archives ZipFile wrote) into the
// folder it is given.
#include "zip/ZipExtractFuzzBody.h"

int main(int argc, char** argv) { return qeltest::fuzz::WriteSeedFiles(argc, argv, qeltest::fuzz::ZipExtractSeeds); }
