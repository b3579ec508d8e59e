// Writes the seeds of the rope fuzz targets (rope files the store wrote) into
// the folder it is given.
#include "rope/RopeOpenFuzzBody.h"

int main(int argc, char** argv) { return qeltest::fuzz::WriteSeedFiles(argc, argv, qeltest::fuzz::RopeOpenSeeds); }
