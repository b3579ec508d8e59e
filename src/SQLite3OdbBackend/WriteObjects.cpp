// Writing objects: whole (Write) or streamed (WriteStream and its stream),
// both ending in one insert on the primary connection (WriteToDb).
//
// Invariants:
//  - An object over the blob size limit, or larger than a row can hold, is
//    declined before anything is compressed: -1 without an error text sends it
//    to the backend of next lower priority (normally libgit2's loose store).
//  - Up to 512 bytes the row holds the object's own bytes; from 513 bytes on,
//    one compressed frame (zstd at kCompressionLevel; reads take a frame of
//    any level) that declares the object's size (the compressor is
//    always given the size in advance), or the object's own bytes when the
//    compressor gave nothing.
//  - The id and the payload are bound without a copy; the payload's owner
//    (the compressor or the caller) outlives the statement.
//  - A second row of one id is refused by SQLite; the write then succeeds only
//    when the stored size and type agree. No hash is computed here.
//  - A stream takes any chunking; it keeps the bytes in mInlineData while
//    they total at most 512, and every chunk goes through the compressor.
//  - A stream whose chunk failed stores nothing: its bytes are incomplete.
//  - Every commit written is followed by a checkpoint and counts towards the
//    emptying of the header cache; any other object written enters the cache.
//  - A row is inserted only while the database at its path is the one the
//    primary connection opened (one stat per write), and only inside an
//    admitted write use of the gate, which covers the insert, the duplicate
//    check and the checkpoint: a removal never closes the connection under
//    it, and looks at the rows only once it has ended.
//  - What the store declines as it stands (its database being removed or
//    removed, gone from its path, read-only) goes to the next backend: a
//    whole write by its -1, a stream's object at its finalisation by a plain
//    write through the object database, from the stream's own bytes (the
//    kept small object, or its frame decoded). A stream therefore always
//    ends where a plain write of the same moment would.
//  - No lock of our own around SQLite: the primary connection is serialized
//    by SQLite, and each write prepares a statement of its own.
#include "src/SQLite3OdbBackend/SQLite3OdbBackend.h"

#include "common/Diagnostics.h"

#include <sqlite3.h>

#include <climits>
#include <cstring>
#include <new>

namespace qelstorage::git::SQLite3OdbBackend::internal {

namespace {

using qelcore::utility::CompressedStream;

constexpr std::uint64_t kCompressorLimit = std::uint64_t(1) << 32;  // PushBytes takes 32-bit counts
constexpr const char* kOverflow = "bad numeric conversion: positive overflow";
constexpr const char* kChunkFailed = "qelstorage: a chunk of this stream was refused; nothing is stored";

std::uint64_t TypeValue(git_object_t inType) { return static_cast<std::uint64_t>(inType); }

// The longest frame that inSize bytes can compress to: zstd's documented
// bound (ZSTD_COMPRESSBOUND), which holds for the frames flavour 2 makes.
std::uint64_t WorstCaseFrameSize(std::uint64_t inSize) {
  constexpr std::uint64_t kSmall = std::uint64_t(128) << 10;
  return inSize + (inSize >> 8) + (inSize < kSmall ? (kSmall - inSize) >> 11 : 0);
}

// The stream libgit2 holds between WriteStream and Free.
struct SQLite3OdbStream {
  git_odb_stream mParent;  // first: libgit2's pointer is the stream's
  CompressedStream mCompressedStream;
  unsigned char mInlineData[kRawObjectLimit];
  std::uint64_t mReceivedSize = 0;
  git_object_t mObjectType;
  bool mFailed = false;  // a chunk was refused or failed

  SQLite3OdbStream(SQLite3OdbBackend& inBackend, git_object_size_t inDeclaredSize, git_object_t inType)
      : mCompressedStream(kCompressionFlavour, kCompressionLevel, inDeclaredSize), mObjectType(inType) {
    std::memset(&mParent, 0, sizeof mParent);
    mParent.backend = inBackend.AsGit();
    mParent.mode = GIT_STREAM_WRONLY;
    mParent.write = &SQLite3OdbStream::Write;
    mParent.finalize_write = &SQLite3OdbStream::FinalizeWrite;
    mParent.free = &SQLite3OdbStream::Free;
  }

  static SQLite3OdbStream* From(git_odb_stream* inStream) { return reinterpret_cast<SQLite3OdbStream*>(inStream); }

  int Refuse(int inClass, const char* inText) {
    mFailed = true;
    git_error_set_str(inClass, inText);
    return -1;
  }

  static int Write(git_odb_stream* inStream, const char* inChunk, std::size_t inLength) {
    SQLite3OdbStream& self = *From(inStream);
    if (self.mFailed) return self.Refuse(GIT_ERROR_ODB, kChunkFailed);
    if (inLength >= kCompressorLimit) return self.Refuse(GIT_ERROR_ODB, kOverflow);
    if (!self.mCompressedStream.PushBytes(inChunk, static_cast<std::uint32_t>(inLength))) {
      QS_RECORD_WITH_STACK(3, "Unable to compress buffer (stream)", {"inSize", static_cast<std::uint64_t>(inLength)},
                           {"uncompressedSize", self.mReceivedSize});
      return self.Refuse(GIT_ERROR_ZLIB, "qelstorage: Unable to compress buffer (stream)");
    }
    // The bytes are kept while they may still make a small object; a larger
    // one is stored from the compressor's frame, which any chunking of the
    // same bytes makes alike, so every chunking stores the row a whole write
    // would.
    const std::uint64_t before = self.mReceivedSize;
    self.mReceivedSize += inLength;
    if (self.mReceivedSize <= kRawObjectLimit && inLength != 0)
      std::memcpy(self.mInlineData + before, inChunk, inLength);
    return 0;
  }

  static int FinalizeWrite(git_odb_stream* inStream, const git_oid* inOID) {
    SQLite3OdbStream& self = *From(inStream);
    if (self.mFailed) {
      git_error_set_str(GIT_ERROR_ODB, kChunkFailed);
      return -1;
    }
    try {
      SQLite3OdbBackend& backend = *SQLite3OdbBackend::From(self.mParent.backend);
      const void* bytes = self.mReceivedSize <= kRawObjectLimit ? self.mInlineData : nullptr;
      bool declined = false;
      const int result = backend.WriteToDb(inOID, bytes, static_cast<std::size_t>(self.mReceivedSize),
                                           self.mCompressedStream, self.mObjectType, &declined);
      return result == 0 || !declined ? result : self.HandOn(backend, inOID);
    } catch (...) {
      git_error_set_oom();
      return -1;
    }
  }

  // The whole object, declined by the store at the end of its stream, written
  // through the object database as a plain write of it would be now (see the
  // invariants). libgit2 calls a finalisation without its object-database
  // lock, which the write takes.
  int HandOn(SQLite3OdbBackend& inBackend, const git_oid* inOID) {
    git_odb* odb = inBackend.mParent.odb;
    if (!odb) {
      git_error_set_str(GIT_ERROR_ODB, "qelstorage: the store declined the stream and has no next backend");
      return -1;
    }
    const std::size_t size = static_cast<std::size_t>(mReceivedSize);
    const void* bytes = mInlineData;
    qelcore::RecycledMemoryPtr whole;
    if (size > kRawObjectLimit) {
      const qelcore::ConstRecycledMemoryPtr frame = mCompressedStream.GetCompressedData();
      whole = qelcore::allocator::RecycledMemory::Create(size);
      if (!frame || !frame->data() || !whole || !whole->data() ||
          !qelcore::utility::DecompressIntoPreallocatedBuffer(frame->data(), frame->size(), kCompressionFlavour,
                                                              whole->data(), size)) {
        QS_RECORD_WITH_STACK(3, "Unable to hand a stream's object to the next backend",
                             {"inOID", OIDText(inOID)}, {"inSize", static_cast<std::uint64_t>(size)});
        git_error_set_str(GIT_ERROR_ZLIB, "qelstorage: Unable to decompress buffer (stream)");
        return -1;
      }
      bytes = whole->data();
    }
    QS_RECORD(6, "Stream declined by the store: will write using the next backend", {"inOID", OIDText(inOID)},
              {"inSize", static_cast<std::uint64_t>(size)});
    git_oid written;
    git_error_clear();  // a failure below reports its own text, never one left from before
    if (git_odb_write(&written, odb, bytes, size, mObjectType) != 0) return -1;
    if (!git_oid_equal(&written, inOID)) {
      // libgit2 hashed these very bytes for the stream: they cannot differ.
      git_error_set_str(GIT_ERROR_ODB, "qelstorage: a stream's bytes do not match its id");
      return -1;
    }
    return 0;
  }

  static void Free(git_odb_stream* inStream) {
    if (inStream) delete From(inStream);
  }
};

}  // namespace

bool SQLite3OdbBackend::DeclinesGoneDatabase(const git_oid* inOID) const {
  if (DatabaseIsOnDisk()) return false;
  // Deleted or replaced underneath: a row would go into a file no one opens
  // again. The next backend takes the object (or its stream).
  if (inOID)
    QS_RECORD(4, "Store database is no longer on disk: will write using the next backend", {"inOID", OIDText(inOID)},
              {"folder", FolderText(mFolder)});
  else
    QS_RECORD(4, "Store database is no longer on disk: will write using the next backend",
              {"folder", FolderText(mFolder)});
  git_error_set_str(GIT_ERROR_ODB, "qelstorage: the store database is no longer on disk");
  return true;
}

bool SQLite3OdbBackend::DeclinesReadOnly(const git_oid* inOID) const {
  if (!mReadOnly) return false;
  if (inOID)
    QS_RECORD(6, "Store database is read-only: will write using the next backend", {"inOID", OIDText(inOID)},
              {"folder", FolderText(mFolder)});
  else
    QS_RECORD(6, "Store database is read-only: will write using the next backend", {"folder", FolderText(mFolder)});
  git_error_set_str(GIT_ERROR_ODB, "qelstorage: the store database is read-only");
  return true;
}

bool SQLite3OdbBackend::DeclinesSize(std::uint64_t inSize, git_object_t inType, const git_oid* inOID) const {
  const std::size_t limit = mMaxBlobSize.load(std::memory_order_relaxed);
  const bool overLimit = limit != 0 && inSize > limit;
  // Larger than a row can hold: SQLite would refuse it, after the
  // compression. A streamed object has only its frame to store (its bytes
  // are not kept), and a frame of incompressible bytes is a little longer
  // than they are, so it must fit at that worst case.
  const std::uint64_t rowBytes = inOID || inSize <= kRawObjectLimit ? inSize : WorstCaseFrameSize(inSize);
  const bool overRow = !FitsRow(rowBytes);
  if (!overLimit && !overRow) return false;
  if (inOID)
    QS_RECORD(6, "Blob too large: will write using the next backend", {"inSize", inSize}, {"inType", TypeValue(inType)},
              {"inOID", OIDText(inOID)});
  else
    QS_RECORD(6, "Blob too large: will write using the next backend", {"inSize", inSize},
              {"inType", TypeValue(inType)});
  return true;
}

int SQLite3OdbBackend::Write(git_odb_backend* inBackend, const git_oid* inOID, const void* inData, std::size_t inSize,
                             git_object_t inType) {
  SQLite3OdbBackend& self = *From(inBackend);
  if (self.mGate.Removed()) return -1;  // the next backend takes it
  try {
    if (self.DeclinesSize(inSize, inType, inOID) || self.DeclinesReadOnly(inOID)) return -1;
    CompressedStream compressor(kCompressionFlavour, kCompressionLevel, inSize);
    if (inSize > kRawObjectLimit) {
      if (inSize >= kCompressorLimit) {
        git_error_set_str(GIT_ERROR_ODB, kOverflow);
        return -1;
      }
      if (!compressor.PushBytes(inData, static_cast<std::uint32_t>(inSize))) {
        QS_RECORD_WITH_STACK(3, "Unable to compress buffer", {"inSize", static_cast<std::uint64_t>(inSize)},
                             {"inType", TypeValue(inType)}, {"inOID", OIDText(inOID)});
        git_error_set_str(GIT_ERROR_ZLIB, "qelstorage: Unable to compress buffer");
        return -1;
      }
    }
    return self.WriteToDb(inOID, inData, inSize, compressor, inType);
  } catch (...) {
    git_error_set_oom();
    return -1;
  }
}

int SQLite3OdbBackend::WriteStream(git_odb_stream** outStream, git_odb_backend* inBackend, git_object_size_t inSize,
                                   git_object_t inType) {
  SQLite3OdbBackend& self = *From(inBackend);
  try {
    // A removal under way or done: the next backend's stream takes it. One
    // that begins after this still meets the stream at its end (HandOn).
    if (!GateUse(self.mGate, ConnectionGate::Kind::kWrite).Admitted()) return -1;
    if (self.DeclinesSize(inSize, inType, nullptr) || self.DeclinesReadOnly(nullptr) ||
        self.DeclinesGoneDatabase(nullptr))
      return -1;
    *outStream = &(new SQLite3OdbStream(self, inSize, inType))->mParent;
    return 0;
  } catch (...) {
    // No stream: the next backend is asked.
    git_error_set_oom();
    return -1;
  }
}

int SQLite3OdbBackend::WriteToDb(const git_oid* inOID, const void* inData, std::size_t inSize,
                                 CompressedStream& inCompressor, git_object_t inType, bool* outDeclined) {
  static const unsigned char kNoBytes = 0;  // an empty object is an empty blob, not SQL NULL
  const void* payload = nullptr;
  std::size_t payloadSize = 0;
  qelcore::ConstRecycledMemoryPtr compressed;  // keeps the payload alive until the statement is gone
  if (inSize <= kRawObjectLimit) {
    payload = inSize == 0 || !inData ? &kNoBytes : inData;
    payloadSize = inSize;
  } else {
    compressed = inCompressor.GetCompressedData();
    // Incompressible bytes come out a little longer; when that no longer fits
    // a row, the object's own bytes do.
    const bool fits = compressed && (FitsRow(compressed->size()) || !inData);
    if (fits && compressed->size() != 0 && compressed->data()) {
      payload = compressed->data();
      payloadSize = compressed->size();
    } else if (inData) {
      payload = inData;
      payloadSize = inSize;
    } else {
      QS_RECORD_WITH_STACK(3, "Unable to write object: no data", {"inOID", OIDText(inOID)},
                           {"inSize", static_cast<std::uint64_t>(inSize)});
      git_error_set_str(GIT_ERROR_ZLIB, "Unable to write object: no data");
      return -1;
    }
  }
  // A length an int cannot carry must never reach the binding wrapped.
  if (payloadSize > static_cast<std::size_t>(INT_MAX)) return -1;
  // Held until the row, its duplicate check and its checkpoint are done.
  const GateUse use(mGate, ConnectionGate::Kind::kWrite);
  // No connection: a removal that kept the database could not open it again.
  if (!use.Admitted() || !mPrimaryDb || DeclinesReadOnly(inOID) || DeclinesGoneDatabase(inOID)) {
    if (outDeclined) *outDeclined = true;
    return -1;
  }
  AtTestPoint(TestPoint::kInsideWrite);

  int result;
  {
    sqlite::StatementPtr statement;
    result = mPrimaryDb->PrepareV2(kInsertObjectCmd.c_str(), static_cast<int>(kInsertObjectCmd.size()), statement,
                                   nullptr);
    if (result == sqlite::kOK && statement) {
      int bound = statement->BindBlob(1, inOID->id, GIT_OID_RAWSZ, sqlite::kStatic);
      bound |= statement->BindBlob(2, payload, static_cast<int>(payloadSize), sqlite::kStatic);
      bound |= statement->BindInt64(3, static_cast<std::int64_t>(inSize));
      bound |= statement->BindInt(4, static_cast<int>(inType));
      result = bound == sqlite::kOK ? statement->Step() : bound;
    } else if (result == sqlite::kOK) {
      result = SQLITE_ERROR;
    }
  }  // finalised here, before the result is looked at

  if (result == SQLITE_CONSTRAINT) {
    QS_RECORD(6, "Handling multiple writes for the same OID", {"inOID", OIDText(inOID)},
              {"inSize", static_cast<std::uint64_t>(inSize)}, {"inType", TypeValue(inType)});
    std::size_t existingSize = 0;
    git_object_t existingType = GIT_OBJECT_INVALID;
    if (ReadHeader(&existingSize, &existingType, AsGit(), inOID) != 0 || existingSize != inSize ||
        existingType != inType) {
      QS_RECORD_WITH_STACK(3, "Unable to write object -- different content exists for the same OID!",
                           {"existingSize", static_cast<std::uint64_t>(existingSize)},
                           {"existingType", TypeValue(existingType)}, {"inOID", OIDText(inOID)},
                           {"inSize", static_cast<std::uint64_t>(inSize)}, {"inType", TypeValue(inType)},
                           {"folder", FolderText(mFolder)});
      return -1;
    }
  } else if (result != SQLITE_DONE) {
    return -1;
  }

  if (inType == GIT_OBJECT_COMMIT) {
    const int checkpoint = mPrimaryDb->ExecuteCmd("PRAGMA wal_checkpoint");
    int outcome = 0;
    if (checkpoint != sqlite::kOK) {
      QS_RECORD_WITH_STACK(3, "bad checkpoint result", {"folder", FolderText(mFolder)}, {"result", checkpoint},
                           {"inOID", OIDText(inOID)});
      git_error_set_str(GIT_ERROR_ODB, "qelstorage: bad checkpoint result");
      outcome = -1;
    }
    mOIDCache.ClearOnCommit();
    return outcome;
  }
  mOIDCache.Update(inOID, inSize, inType);
  return 0;
}

}  // namespace qelstorage::git::SQLite3OdbBackend::internal
