// The rope object backend's write stream: libgit2 opens one per streamed
// object, pushes its chunks, finalises it once the whole object is there and
// frees it in every case.
//
// Invariants:
//  - The git_odb_stream is the first member, so libgit2's pointer is the
//    stream's. Allocated with new, deleted by RopeOdbStreamFree.
//  - Chunks take no lock and touch neither the index nor the file: nothing of
//    a stream reaches either before FinalizeWrite, and a stream freed without
//    it leaves no trace.
//  - An object of up to 512 bytes arrives in its first non-empty chunk and is
//    kept raw in the inline buffer; a larger one goes chunk by chunk into the
//    compressor, which is made only for a declared size above 512 bytes and
//    is told that size, so it compresses as the bytes arrive. The bytes are
//    also gathered, up to the declared size, for the object-data cache, which
//    would otherwise have to decompress them again. Stored bytes are the same
//    as a whole write's.
//  - Write and FinalizeWrite are exception barriers of class GIT_ERROR_ODB.
#pragma once

#include "src/RopeUtils/RopeBlockFormat.h"

#include <qelcore/Compression.h>
#include <qelcore/Memory.h>

#include <git2.h>
#include <git2/sys/odb_backend.h>

#include <cstdint>
#include <memory>

namespace qelstorage::git::RopeBackends {

struct RopeOdbStream {
  git_odb_stream mParent;
  std::unique_ptr<qelcore::utility::CompressedStream> mCompressor;
  // The uncompressed bytes of an object above 512 bytes, sized to its declared size.
  qelcore::RecycledMemoryPtr mBytes;
  std::uint8_t mInline[kRawObjectLimit];
  std::uint64_t mByteCount = 0;
  git_object_t mType = GIT_OBJECT_INVALID;

  static int Write(git_odb_stream* inStream, const char* inChunk, std::size_t inLength);
  static int FinalizeWrite(git_odb_stream* inStream, const git_oid* inOID);
};

int RopeOdbWriteStream(git_odb_stream** outStream, git_odb_backend* inBackend, git_object_size_t inDeclaredSize,
                       git_object_t inType);
void RopeOdbStreamFree(git_odb_stream* inStream);

}  // namespace qelstorage::git::RopeBackends
