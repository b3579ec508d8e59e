// Writes the seeds of the sqlitestore fuzz target (rows the store wrote) into the
// folder it is given.
#include "sqlitestore/StoreRowsFuzzBody.h"

int main(int argc, char** argv) { return qeltest::fuzz::WriteSeedFiles(argc, argv, qeltest::fuzz::StoreRowsSeeds); }
