// An archive file opened for writing through a libzip source that keeps, at
// every commit, the bytes before the first entry it rewrites.
//
// Invariants:
//  - Every read and write goes to libzip's own file source for the path, so
//    the new archive is written beside the old one and renamed over it, with
//    its mode, exactly as zip_open would; a commit that fails leaves the file
//    as it was.
//  - A commit starts its new file with a copy of the old file's bytes up to
//    the first entry that changes (or up to the end of the last entry, when
//    entries are only added), and libzip writes the rest at the positions it
//    reads back from that file. So whatever precedes the first entry (the
//    program of a self-extracting archive) is kept, the entries kept keep
//    their offsets, and every offset written is one into the file as it is.
//  - An archive without entries keeps what precedes its end record.
//  - Nothing else is ever kept: a commit that cannot copy those bytes fails
//    rather than write the archive without them.
#pragma once

#include <zip.h>

namespace qelstorage::ziparchive {

// zip_open for an archive file that is to be written (flags without
// ZIP_RDONLY); null with *outError set (a ZIP_ER_* code) when it fails.
zip_t* OpenArchiveFileForWriting(const char* inPath, int inFlags, int* outError);

}  // namespace qelstorage::ziparchive
