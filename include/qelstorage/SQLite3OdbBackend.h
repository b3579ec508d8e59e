// The SQLite object store: a libgit2 object-database backend that keeps a
// repository's objects in the SQLite file "odb.sqlite3" of the repository
// folder, table ODB (OID, Size, Type, Data), objects of 513 bytes or more
// compressed.
//
// Invariants:
//  - The backend is registered at priority 1000000, above libgit2's own loose
//    and pack stores: an object it declines (over the blob size limit, or
//    larger than SQLite can hold) goes to the loose store instead.
//  - Objects written before the backend is attached (the first commit of
//    InitRepository among them) stay in libgit2's loose files and are still read.
//  - Nothing here throws; failure is false or an empty RepoPtr, with records.
//  - libgit2 owns an attached backend and frees it with the object database,
//    that is when the repository and every ODBPtr on it are gone.
#pragma once

#include <qelstorage/Export.h>
#include <qelstorage/GitTypes.h>

#include <qelcore/Files.h>

#include <cstddef>

namespace qelstorage::git::SQLite3OdbBackend {

// Attaches a backend on the repository's folder. pageSize 0 requests none
// (otherwise a power of two, used when the database file is new); maxBlobSize
// 0 takes the limit stored in the database, if any, and a non-zero limit is
// stored there. With inAllowMultipleConnections reads run on read-only
// connections of their own, in parallel.
QELSTORAGE_API bool AddBackend(RepoPtr& inRepo, std::size_t pageSize, std::size_t maxBlobSize,
                               bool inAllowMultipleConnections);

// A new bare repository with its first commit (in loose files), then the
// backend attached. False when either failed; outRepo and outCommit may then
// hold what was created.
QELSTORAGE_API bool InitRepository(const qelcore::filesupport::Dir& inFolder, const ODBPayloadVector& inPayloads,
                                   const Signature& inAuthor, const Signature& inCommitter, const char* inComment,
                                   std::size_t pageSize, std::size_t maxBlobSize, bool inAllowMultipleConnections,
                                   RepoPtr& outRepo, CommitPtr& outCommit);

// Opens the bare repository and attaches the backend with the stored limit.
// A database in a folder that cannot be written is opened read-only where
// SQLite can read it so; writes then go to the next backend.
QELSTORAGE_API RepoPtr OpenRepository(const qelcore::filesupport::Dir& inFolder, bool inAllowMultipleConnections);

// True when the folder holds a file "odb.sqlite3"; opens nothing.
QELSTORAGE_API bool HasSQLite3Odb(const qelcore::filesupport::Dir& inFolder);

// In-place migrations of a repository that has the store attached; without
// it they do nothing. Progress goes to the standard error stream (a begin
// line, a dot per hundred objects, "Done.") and to records. An object's copy
// in its old place is removed only once its new copy has been read back,
// matches its id and is durable; anything else keeps both copies.
//
// Copies every object of the store into the next writable backend (the loose
// files). With removeDatabase the copied rows are deleted and, when none is
// left, the database file with its -wal and -shm files; other threads may go
// on using the repository meanwhile and afterwards (a write that meets the
// removal lands in the database, which is then kept, or goes to the loose
// files). A database that is kept, for any reason, stays in use; a removed
// one leaves the repository with the loose files, until it is opened again.
QELSTORAGE_API void DowngradeRepositoryInPlace(RepoPtr& repo, bool removeDatabase);
// Moves every object of the other writable backends (the loose files) that
// is smaller than maxBlobSize (0: any size) into the store, and removes the
// fan-out folders it emptied. maxBlobSize becomes this backend's limit for
// later writes, without being stored.
QELSTORAGE_API void UpgradeRepositoryInPlace(RepoPtr& repo, const std::size_t maxBlobSize);

}  // namespace qelstorage::git::SQLite3OdbBackend
