// The rope store's libgit2 object-database backend: reads, header queries,
// existence tests and writes of a rope repository, answered from the object
// index, the object-data cache and the rope file.
//
// Invariants:
//  - The git_odb_backend is the first member, so libgit2's pointer is the
//    backend's. The backend is allocated with new and freed by RopeOdbFree
//    (libgit2 calls it once the backend was added).
//  - A write runs under one exclusive hold of the index lock: entry, cache
//    fill, block append and offset update, or the entry's withdrawal when any
//    of them fails. Compression runs before the lock is taken.
//  - Header and existence queries (abbreviated ids included) take the shared
//    lock for a table lookup.
//    Reads take the exclusive lock (the reader's data reads are serialised).
//  - Bytes read from the file are never put into the object-data cache.
//  - Every callback but RopeOdbFree is an exception barrier of class
//    GIT_ERROR_ODB: no exception reaches libgit2.
#pragma once

#include "src/RopeFile/RopeFile.h"
#include "src/RopeOdbBackend/RopeOIDCache.h"

#include <qelstorage/Export.h>

#include <qelcore/Compression.h>

#include <git2.h>
#include <git2/sys/odb_backend.h>

#include <cstddef>
#include <memory>

namespace qelstorage::git::RopeBackends {

struct RopeOdbBackend {
  git_odb_backend mParent;
  RopeFilePtr mRopeFile;
  RopeOIDCache mIndex;

  // Raises through ThrowGitError when libgit2 refuses the backend structure.
  explicit RopeOdbBackend(const RopeFilePtr& inRopeFile);
  RopeOdbBackend(const RopeOdbBackend&) = delete;
  RopeOdbBackend& operator=(const RopeOdbBackend&) = delete;

  static RopeOdbBackend* From(git_odb_backend* inBackend) noexcept {
    return reinterpret_cast<RopeOdbBackend*>(inBackend);
  }

  // Indexes, caches and appends one object. inBytes holds its inSize
  // uncompressed bytes and goes into the object-data cache as it is; objects
  // of up to 512 bytes are stored from it, larger ones from the compressor,
  // which has seen all of them.
  void WriteObject(const git_oid* inOID, const qelcore::ConstRecycledMemoryPtr& inBytes, std::size_t inSize,
                   qelcore::utility::CompressedStream* inCompressor, git_object_t inType);
  // Type, size and a libgit2-allocated copy of an indexed object's bytes;
  // false when the id is not indexed.
  bool ReadOidFromCacheOrFile(const git_oid* inOID, git_object_t* outType, std::size_t* outSize, void** outData);
  // Enters an object found by the scan (its first block decides its entry).
  void IndexOid(const git_oid* inOID, const OIDData& inData);
  // Room in the index for about inMore further objects (a scan's estimate).
  void ReserveIndex(std::size_t inMore);
};

// The callbacks, for the stream and for tests that drive them directly.
int RopeOdbRead(void** outData, std::size_t* outSize, git_object_t* outType, git_odb_backend* inBackend,
                const git_oid* inOID);
int RopeOdbReadHeader(std::size_t* outSize, git_object_t* outType, git_odb_backend* inBackend, const git_oid* inOID);
int RopeOdbWrite(git_odb_backend* inBackend, const git_oid* inOID, const void* inData, std::size_t inSize,
                 git_object_t inType);
int RopeOdbExists(git_odb_backend* inBackend, const git_oid* inOID);
// Abbreviated ids: the one indexed object whose id begins with the first
// inLength hexadecimal digits (GIT_ENOTFOUND, GIT_EAMBIGUOUS otherwise).
int RopeOdbReadPrefix(git_oid* outID, void** outData, std::size_t* outSize, git_object_t* outType,
                      git_odb_backend* inBackend, const git_oid* inShortID, std::size_t inLength);
int RopeOdbExistsPrefix(git_oid* outID, git_odb_backend* inBackend, const git_oid* inShortID, std::size_t inLength);
void RopeOdbFree(git_odb_backend* inBackend);

// True when one of the repository's object-database backends is a rope
// backend. Failed libgit2 calls raise through ThrowGitError.
QELSTORAGE_API bool HasRopeBackend(git_repository* inRepo);

// Owns a backend until libgit2 takes it (git_odb_add_backend succeeded).
struct RopeOdbBackendDeleter {
  void operator()(RopeOdbBackend* inBackend) const noexcept { RopeOdbFree(inBackend ? &inBackend->mParent : nullptr); }
};
using RopeOdbBackendPtr = std::unique_ptr<RopeOdbBackend, RopeOdbBackendDeleter>;

}  // namespace qelstorage::git::RopeBackends
