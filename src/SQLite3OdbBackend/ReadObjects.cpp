// Reading objects: libgit2's read, read_header, exists and foreach, and the
// lookups by abbreviated id (read_prefix, exists_prefix).
//
// Invariants:
//  - Every callback holds one lease (connection and statement) for its whole
//    run and gives it back on every path; no lock is held while SQLite steps
//    or bytes are copied or decompressed.
//  - A row is trusted only as far as it agrees with itself: its Size and Type
//    must be stored as integers (text, a real or NULL is no size, where
//    SQLite would read 0), its Size must be
//    covered by its stored bytes (raw) or be the size its compressed frame
//    declares, be non-negative and no larger than a row can hold (the store
//    never wrote a larger object), and its Type one of the four object types,
//    before any buffer is allocated or the type is taken as a git_object_t. A
//    damaged row therefore fails the read; it never wraps a size or asks for
//    memory it cannot fill.
//  - Stored bytes are read in place from SQLite's row, which stays valid until
//    the lease resets the statement, after the bytes have been used.
//  - Outputs are written only on success; a failure frees the buffer and
//    leaves the header cache as it was.
//  - Any step result other than a row reads as "not here" (-3), so libgit2
//    asks the next backend; so does a read the gate refuses (the database is
//    being removed, with no row left, or is removed).
//  - The header cache answers only inside an admitted read use: once the
//    database is gone it may name objects that only another backend holds.
#include "src/SQLite3OdbBackend/SQLite3OdbBackend.h"

#include "common/Diagnostics.h"

#include <sqlite3.h>

#include <cstring>
#include <memory>

namespace qelstorage::git::SQLite3OdbBackend::internal {

namespace {

// libgit2's object buffer, freed through the backend until handed over.
struct GitBufferDeleter {
  git_odb_backend* mBackend;
  void operator()(unsigned char* inBytes) const noexcept {
    if (inBytes) git_odb_backend_data_free(mBackend, inBytes);
  }
};
using GitBufferPtr = std::unique_ptr<unsigned char, GitBufferDeleter>;

GitBufferPtr CreateGitBuffer(git_odb_backend* inBackend, std::size_t inCount) {
  return GitBufferPtr(static_cast<unsigned char*>(git_odb_backend_data_alloc(inBackend, inCount)),
                      GitBufferDeleter{inBackend});
}

constexpr const char* kDecompressFailed = "qelstorage: Unable to decompress buffer";

int ReportUndecodable(const git_oid* inOID, std::uint64_t inStoredLength, std::int64_t inSize, int inType) {
  QS_RECORD_WITH_STACK(3, "Unable to decompress compressed buffer", {"inOID", OIDText(inOID)},
                       {"compressedSize", inStoredLength}, {"uncompressedSize", static_cast<std::uint64_t>(inSize)},
                       {"objType", static_cast<std::int64_t>(inType)});
  git_error_set_str(GIT_ERROR_ZLIB, kDecompressFailed);
  return -1;
}

// How a row's bytes become the object, decided from the row alone.
enum class RowForm { kRaw, kCompressed, kDamaged };

// The object types a row may name; anything else is damage, never cast.
bool IsObjectType(int inType) { return inType >= GIT_OBJECT_COMMIT && inType <= GIT_OBJECT_TAG; }

// Size and Type as SQLite stored them: integers, or damage.
bool AreIntegers(const sqlite::Statement& inStatement, int inSizeColumn, int inTypeColumn) {
  return inStatement.ColumnType(inSizeColumn) == SQLITE_INTEGER &&
         inStatement.ColumnType(inTypeColumn) == SQLITE_INTEGER;
}

RowForm ClassifyRow(const SQLite3OdbBackend& inBackend, const void* inStored, std::uint64_t inStoredLength,
                    std::int64_t inSize, int inType, bool inIntegers) {
  if (!inIntegers || inSize < 0 || !IsObjectType(inType) ||
      static_cast<std::uint64_t>(inSize) > inBackend.MaxObjectSize())
    return RowForm::kDamaged;
  const auto size = static_cast<std::uint64_t>(inSize);
  if (size <= kRawObjectLimit && size <= inStoredLength) return RowForm::kRaw;
  std::uint64_t declared = 0;
  if (qelcore::utility::GetDeclaredContentSize(inStored, inStoredLength, kCompressionFlavour, declared) &&
      declared == size)
    return RowForm::kCompressed;
  // Stored unchanged although large (the compressor gave nothing).
  if (size == inStoredLength) return RowForm::kRaw;
  return RowForm::kDamaged;
}

}  // namespace

int SQLite3OdbBackend::Read(void** outData, std::size_t* outLength, git_object_t* outType, git_odb_backend* inBackend,
                            const git_oid* inOID) {
  SQLite3OdbBackend& self = *From(inBackend);
  try {
    ReadStatement read(self, kReadObjectCmd);
    // No connection opens on a database deleted underneath: then it holds
    // nothing, and libgit2 asks the backend that took the writes since.
    if (!read.mRetriever.Admitted() || (!read.mStatement && !self.DatabaseIsOnDisk())) return GIT_ENOTFOUND;
    if (!read.mStatement) {
      QS_RECORD_WITH_STACK(3, "Unable to prepare db read statement", {"inOID", OIDText(inOID)});
      git_error_set_str(GIT_ERROR_ODB, "qelstorage: Unable to prepare db read statement");
      return -1;
    }
    const sqlite::Statement& statement = *read.mStatement;
    statement.BindBlob(1, inOID->id, GIT_OID_RAWSZ, sqlite::kStatic);
    if (statement.Step() != sqlite::kRow) return GIT_ENOTFOUND;

    const void* stored = statement.ColumnBlob(0);
    const int storedCount = statement.ColumnBytes(0);
    const std::uint64_t storedLength = storedCount > 0 && stored ? static_cast<std::uint64_t>(storedCount) : 0;
    const std::int64_t size = statement.ColumnInt64(1);
    const int type = statement.ColumnInt(2);

    const RowForm form = ClassifyRow(self, stored, storedLength, size, type, AreIntegers(statement, 1, 2));
    if (form == RowForm::kDamaged) return ReportUndecodable(inOID, storedLength, size, type);
    const auto length = static_cast<std::size_t>(size);

    GitBufferPtr buffer = CreateGitBuffer(inBackend, length + 2);
    if (!buffer) {
      git_error_set_oom();
      return -1;
    }
    bool filled = false;
    if (form == RowForm::kCompressed) {
      const qelcore::ConstRecycledMemoryPtr source =
          qelcore::allocator::MakeBorrowedRecycledMemory(nullptr, stored, static_cast<std::size_t>(storedLength));
      const qelcore::RecycledMemoryPtr destination =
          qelcore::allocator::MakeBorrowedRecycledMemory(nullptr, static_cast<void*>(buffer.get()), length);
      filled = qelcore::utility::DecompressRecycledMemoryIntoPreallocatedBuffer(source, kCompressionFlavour,
                                                                                destination);
      // A frame header can be mimicked by raw bytes of the right length.
      if (!filled && length != storedLength) return ReportUndecodable(inOID, storedLength, size, type);
    }
    if (!filled && length != 0) std::memcpy(buffer.get(), stored, length);
    buffer.get()[length] = 0;

    self.mOIDCache.Update(inOID, length, static_cast<git_object_t>(type));
    *outData = buffer.release();
    *outLength = length;
    *outType = static_cast<git_object_t>(type);
    return 0;
  } catch (...) {
    git_error_set_oom();
    return -1;
  }
}

int SQLite3OdbBackend::ReadHeader(std::size_t* outLength, git_object_t* outType, git_odb_backend* inBackend,
                                  const git_oid* inOID) {
  SQLite3OdbBackend& self = *From(inBackend);
  try {
    const GateUse use(self.mGate, ConnectionGate::Kind::kRead);
    if (!use.Admitted()) return GIT_ENOTFOUND;  // before the cache: see the invariants
    std::size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    if (self.mOIDCache.Lookup(inOID, size, type)) {
      *outLength = size;
      *outType = type;
      return 0;
    }
    ReadStatement read(self, kReadHeaderCmd);
    if (!read.mStatement && !self.DatabaseIsOnDisk()) return GIT_ENOTFOUND;  // as in Read
    if (!read.mStatement) {
      QS_RECORD_WITH_STACK(3, "Unable to prepare db exists statement", {"inOID", OIDText(inOID)});
      git_error_set_str(GIT_ERROR_ODB, "qelstorage: Unable to prepare db exists statement");
      return -1;
    }
    const sqlite::Statement& statement = *read.mStatement;
    statement.BindBlob(1, inOID->id, GIT_OID_RAWSZ, sqlite::kStatic);
    if (statement.Step() != sqlite::kRow) return GIT_ENOTFOUND;
    const std::int64_t storedSize = statement.ColumnInt64(0);
    const int storedType = statement.ColumnInt(1);
    if (!AreIntegers(statement, 0, 1) || storedSize < 0 ||
        static_cast<std::uint64_t>(storedSize) > self.MaxObjectSize() || !IsObjectType(storedType)) {
      // A negative size would wrap to an enormous one in every caller; a
      // larger one, another type or one that is no integer was never written
      // by the store.
      QS_RECORD_WITH_STACK(3, "Damaged object header", {"inOID", OIDText(inOID)}, {"size", storedSize},
                           {"type", static_cast<std::int64_t>(storedType)});
      git_error_set_str(GIT_ERROR_ODB, "qelstorage: Damaged object header");
      return -1;
    }
    size = static_cast<std::size_t>(storedSize);
    type = static_cast<git_object_t>(storedType);
    self.mOIDCache.Update(inOID, size, type);
    *outLength = size;
    *outType = type;
    return 0;
  } catch (...) {
    git_error_set_oom();
    return -1;
  }
}

int SQLite3OdbBackend::Exists(git_odb_backend* inBackend, const git_oid* inOID) {
  std::size_t size = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  return ReadHeader(&size, &type, inBackend, inOID) == 0 ? 1 : 0;
}

int SQLite3OdbBackend::FindPrefix(git_oid& outOID, const git_oid* inShortOID, std::size_t inLength) {
  if (inLength == 0 || inLength > GIT_OID_HEXSZ) return GIT_ENOTFOUND;
  // The lower bound: the prefix's bytes, a trailing half byte's low digit 0.
  unsigned char lower[GIT_OID_RAWSZ];
  const std::size_t bytes = (inLength + 1) / 2;
  std::memcpy(lower, inShortOID->id, bytes);
  if (inLength % 2) lower[bytes - 1] &= 0xf0;
  ReadStatement find(*this, kFindPrefixCmd);
  if (!find.mRetriever.Admitted()) return GIT_ENOTFOUND;
  if (!find.mStatement) {
    QS_RECORD_WITH_STACK(3, "Unable to prepare db prefix statement", {"inLength", static_cast<std::uint64_t>(inLength)});
    git_error_set_str(GIT_ERROR_ODB, "qelstorage: Unable to prepare db prefix statement");
    return -1;
  }
  const sqlite::Statement& statement = *find.mStatement;
  statement.BindBlob(1, lower, static_cast<int>(bytes), sqlite::kStatic);
  int matches = 0;
  while (matches < 2 && statement.Step() == sqlite::kRow) {
    const void* id = statement.ColumnBlob(0);
    if (!id || statement.ColumnBytes(0) != GIT_OID_RAWSZ) continue;
    git_oid candidate;
    std::memcpy(candidate.id, id, GIT_OID_RAWSZ);
    if (git_oid_ncmp(&candidate, inShortOID, inLength) != 0) break;  // past the prefix's rows
    if (matches++ == 0) outOID = candidate;
  }
  if (matches == 0) return GIT_ENOTFOUND;
  if (matches > 1) {
    git_error_set_str(GIT_ERROR_ODB, "qelstorage: ambiguous object id prefix");
    return GIT_EAMBIGUOUS;
  }
  return 0;
}

int SQLite3OdbBackend::ReadPrefix(git_oid* outOID, void** outData, std::size_t* outLength, git_object_t* outType,
                                  git_odb_backend* inBackend, const git_oid* inShortOID, std::size_t inLength) {
  try {
    git_oid found;
    const int result = From(inBackend)->FindPrefix(found, inShortOID, inLength);
    if (result != 0) return result;
    const int read = Read(outData, outLength, outType, inBackend, &found);
    if (read == 0) git_oid_cpy(outOID, &found);
    return read;
  } catch (...) {
    git_error_set_oom();
    return -1;
  }
}

int SQLite3OdbBackend::ExistsPrefix(git_oid* outOID, git_odb_backend* inBackend, const git_oid* inShortOID,
                                    std::size_t inLength) {
  try {
    git_oid found;
    const int result = From(inBackend)->FindPrefix(found, inShortOID, inLength);
    if (result == 0) git_oid_cpy(outOID, &found);
    return result;
  } catch (...) {
    git_error_set_oom();
    return -1;
  }
}

int SQLite3OdbBackend::Foreach(git_odb_backend* inBackend, git_odb_foreach_cb inCallback, void* inPayload) {
  SQLite3OdbBackend& self = *From(inBackend);
  try {
    ReadStatement list(self, kListObjectsCmd);  // refused by the gate: nothing to list
    if (!list.mStatement) return 0;
    const sqlite::Statement& statement = *list.mStatement;
    while (statement.Step() == sqlite::kRow) {
      const void* id = statement.ColumnBlob(0);
      const int idLength = statement.ColumnBytes(0);
      if (!id || idLength != GIT_OID_RAWSZ) {
        // A callback would read 20 bytes from it: past the end, or not an id.
        QS_RECORD(3, "Skipping a stored object whose id is not 20 bytes",
                  {"idLength", static_cast<std::int64_t>(idLength)});
        continue;
      }
      const int result = inCallback(static_cast<const git_oid*>(id), inPayload);
      if (result < 0) return result;
    }
    return 0;
  } catch (...) {
    git_error_set_oom();
    return -1;
  }
}

}  // namespace qelstorage::git::SQLite3OdbBackend::internal
