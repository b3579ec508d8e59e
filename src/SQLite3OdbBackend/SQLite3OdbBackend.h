// The SQLite object store's backend object and the structures inside it,
// shared by its files: the store database and attachment (StoreDatabase.cpp),
// read connections and the header cache (ReadConnections.cpp), reads
// (ReadObjects.cpp), writes (WriteObjects.cpp) and the in-place migrations
// (Migration.cpp).
//
// Invariants:
//  - The backend begins with libgit2's git_odb_backend, so the pointer libgit2
//    holds is the backend itself; it is made only by new and freed only by
//    Free (libgit2's free slot), never while a callback of it runs.
//  - mPrimaryDb (SQLite's serialized mode) carries the create script, every
//    insert and every checkpoint. Reads lease a ReadConnection from
//    mReadConnections for one callback; a leased connection is used by one
//    thread only, which is what makes read-only connections without SQLite's
//    connection mutex safe.
//  - Every use of a connection (a read's lease, a write's insert, a stream's
//    finalisation) is one admitted use of mGate, held until the connection is
//    no longer touched. A removing downgrade closes the gate before it looks
//    at the rows (writes first, then every use) and waits for the uses that
//    are in; only then does it close or replace a connection. Nothing else
//    ever waits at the gate: a use it refuses answers as a store without
//    rows (a read: not here; a write: the next backend), so no callback, and
//    no callback nested in another, can wait on a removal.
//  - Locks: the pool's mutex for one queue operation, the header cache's
//    recursive mutex for one map operation, the gate's mutex for one count or
//    state change (the removal waits on it for the uses to end). None is held
//    with another, nor across an SQLite call; nothing waits for a connection.
//  - The SQL texts are process-wide constants: their identity keys each read
//    connection's statement cache, so every use names the constant itself.
//  - Every backend holds a shared flock on kHandleLockFileName, beside the
//    database, from before its primary connection opens until it is
//    destroyed (or its database removed). A removing downgrade deletes the
//    database only while it holds that lock exclusively, so never while any
//    other backend, in this process or another, has the database open; the
//    lock file itself is never deleted, so every backend locks one file.
//  - A write goes through only while the file at the database's path is the
//    one the primary connection opened: a database deleted or replaced
//    underneath sends each object to the next backend instead.
//  - A database in a folder the process cannot write, without the log files
//    SQLite would need there, is opened read-only and unchangeable (mReadOnly):
//    reads share that one connection and every write goes to the next backend.
//  - Sizes that reach SQLite are bounded by mMaxValueLength (SQLite's length
//    limit on the primary connection, below 2^31): larger objects are declined
//    before anything is compressed or bound, and a row claiming more is damaged.
#pragma once

#include <qelstorage/GitTypes.h>
#include <qelstorage/SQLite3Wrap.h>

#include <qelcore/Compression.h>
#include <qelcore/Files.h>
#include <qelcore/ImmutableString.h>
#include <qelcore/Memory.h>
#include <qelcore/Threads.h>

#include <git2.h>
#include <git2/sys/odb_backend.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace qelstorage::git::SQLite3OdbBackend::internal {

// ---------------------------------------------------------------- constants

extern const qelcore::UTF16String kDatabaseFileName;                  // "odb.sqlite3"
extern const qelcore::UTF16String kHandleLockFileName;                // "odb.sqlite3-handles"
extern const qelcore::UTF16String kMigrationLockFileName;             // "odb.sqlite3-migration"
extern const qelcore::utility::ImmutableString kMaxBlobSizeKey;       // "maxBlobSize"
extern const qelcore::utility::ImmutableString kCreateTableCmd;
extern const qelcore::utility::ImmutableString kInsertObjectCmd;
extern const qelcore::utility::ImmutableString kReadHeaderCmd;
extern const qelcore::utility::ImmutableString kReadObjectCmd;
extern const qelcore::utility::ImmutableString kListObjectsCmd;
extern const qelcore::utility::ImmutableString kDeleteObjectCmd;
extern const qelcore::utility::ImmutableString kFindPrefixCmd;
extern const qelcore::utility::ImmutableString kJournalSizeLimitCmd;

inline constexpr int kSQLite3OdbPriority = 1000000;
// Objects up to this size are stored as they are; larger ones compressed.
inline constexpr std::size_t kRawObjectLimit = 512;
inline constexpr int kCompressionFlavour = 2;
// zstd level 1: on project text about 1.4 times the write speed of the
// default level 3 for frames about 5 % larger; every level's frames decode
// alike, so rows written at any level read the same.
inline constexpr int kCompressionLevel = 1;
inline constexpr std::uint32_t kLockLimitMs = 60000;
// How long a backend waits for the handle lock and a migration for the
// migration lock, which someone else holds; kLockLimitMs but in tests.
extern std::atomic<std::uint32_t> sFileLockWaitMs;
// The header cache is emptied on every this many commits written.
inline constexpr std::int32_t kCommitsPerCacheClear = 10;
// How long each connection waits for a lock another connection holds;
// kBusyTimeoutMs but in tests.
inline constexpr std::uint32_t kBusyTimeoutMs = 10000;
extern std::atomic<std::uint32_t> sBusyTimeoutMs;

// Points where a test may stop a thread to make a race happen there: inside a
// write, its use admitted and its insert not yet run; inside a removal, every
// gate closed and the rows not yet looked at. Null (the default) costs one load.
enum class TestPoint { kInsideWrite, kRemovalDeciding };
extern std::atomic<void (*)(TestPoint)> sTestPoint;
inline void AtTestPoint(TestPoint inPoint) {
  if (void (*hook)(TestPoint) = sTestPoint.load(std::memory_order_acquire)) hook(inPoint);
}

class SQLite3OdbBackend;

// Which file a path names: device and inode.
struct FileIdentity {
  std::uint64_t mDevice = 0;
  std::uint64_t mInode = 0;
  bool mKnown = false;
  bool operator==(const FileIdentity&) const = default;
};
FileIdentity IdentityOf(const qelcore::UTF16String& inPath) noexcept;

// An flock on a file that is created when missing and never deleted. Closing
// the descriptor releases it; the descriptor is not inherited across exec.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock() { Release(); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // inOperation is LOCK_SH or LOCK_EX, with LOCK_NB to try only; 0 or errno.
  int Take(const qelcore::UTF16String& inPath, int inOperation) noexcept;
  // Tries inOperation (without LOCK_NB) every few milliseconds until
  // inLimitMs have passed: EWOULDBLOCK when it was held elsewhere all along.
  int TakeWithin(const qelcore::UTF16String& inPath, int inOperation, std::uint32_t inLimitMs) noexcept;
  void Release() noexcept;
  bool Held() const noexcept { return mFD >= 0; }

 private:
  int mFD = -1;
};

// "<path>: <the system's text for inError>", for a lock file that could not be
// opened or locked.
std::string LockFailureText(const qelcore::UTF16String& inPath, int inError);

// ---------------------------------------------------------------- the gate

// Whether the backend's connections may be used, and how many uses are in.
// Open: reads and writes; reads only: a removal is counting the rows; closed:
// a removal is closing or checking the connections; removed: the database is
// gone. See the invariants at the top for who waits (only the removal).
class ConnectionGate {
 public:
  enum class Kind { kRead, kWrite };
  // True when admitted; every admitted use is ended by one Leave.
  bool Enter(Kind inKind) noexcept;
  void Leave(Kind inKind) noexcept;
  // Removal only, in this order: refuse new writes and wait for those in;
  // refuse every new use and wait for those in; then open again or mark removed.
  void CloseToWrites() noexcept;
  void CloseToAll() noexcept;
  void Open() noexcept;
  void MarkRemoved() noexcept;
  bool Removed() const noexcept;
  // True while a removal has it closed to writes (or to everything).
  bool ClosedToWritesForTesting() const noexcept;

 private:
  enum class State { kOpen, kReadsOnly, kClosed, kRemoved };
  mutable std::mutex mMutex;
  std::condition_variable mLeft;
  State mState = State::kOpen;
  int mReads = 0;
  int mWrites = 0;
};

// One admitted use of a gate for the length of a scope (or a refusal).
class GateUse {
 public:
  GateUse(ConnectionGate& inGate, ConnectionGate::Kind inKind) noexcept
      : mGate(inGate), mKind(inKind), mAdmitted(inGate.Enter(inKind)) {
    if (mAdmitted) ++sHeldOnThisThread;
  }
  ~GateUse() {
    if (!mAdmitted) return;
    --sHeldOnThisThread;
    mGate.Leave(mKind);
  }
  GateUse(const GateUse&) = delete;
  GateUse& operator=(const GateUse&) = delete;
  bool Admitted() const noexcept { return mAdmitted; }
  // True while the calling thread holds a use of any gate (a removal called
  // from inside a callback, say a listing's, must not wait for it).
  static bool HeldOnThisThread() noexcept { return sHeldOnThisThread != 0; }

 private:
  static thread_local int sHeldOnThisThread;
  ConnectionGate& mGate;
  const ConnectionGate::Kind mKind;
  const bool mAdmitted;
};

// ---------------------------------------------------------------- read connections

// One connection used for reads, with its prepared statements by SQL text.
struct ReadConnection {
  using StatementMap =
      std::map<qelcore::utility::ImmutableString, sqlite::StatementPtr, std::less<qelcore::utility::ImmutableString>,
               qelcore::allocator::STLAllocator<
                   std::pair<const qelcore::utility::ImmutableString, sqlite::StatementPtr>>>;

  sqlite::DbPtr mDb;
  StatementMap mStatements;

  // One small block; Destroy gives it back.
  static ReadConnection* Create(sqlite::DbPtr inDb);
  static void Destroy(ReadConnection* inConnection) noexcept;
};

// Idle read connections, the longest idle first. Unbounded; a lease never waits.
class ReadConnectionPool {
 public:
  ReadConnectionPool() = default;
  ~ReadConnectionPool();
  ReadConnectionPool(const ReadConnectionPool&) = delete;
  ReadConnectionPool& operator=(const ReadConnectionPool&) = delete;

  bool Push(ReadConnection* inConnection);
  bool TryPop(ReadConnection*& outConnection);
  // Destroys every idle connection; leased ones come back later through Push.
  void Drain();
  std::size_t IdleCountForTesting();

 private:
  std::deque<ReadConnection*, qelcore::allocator::STLAllocator<ReadConnection*>> mIdle;
  std::mutex mMutex;
  std::condition_variable mReturned;
};

// The lease of one read connection for the length of one callback, inside
// one read use of the backend's gate.
class DatabaseConnectionRetriever {
 public:
  explicit DatabaseConnectionRetriever(SQLite3OdbBackend& inBackend);
  ~DatabaseConnectionRetriever();
  DatabaseConnectionRetriever(const DatabaseConnectionRetriever&) = delete;
  DatabaseConnectionRetriever& operator=(const DatabaseConnectionRetriever&) = delete;

  // False when the gate refused: no connection, and nothing to report (the
  // database has no rows for this backend to read).
  bool Admitted() const noexcept { return mUse.Admitted(); }

  GateUse mUse;  // first: entered before the lease, left after it
  ReadConnection* mConnection = nullptr;  // null when none could be had
  SQLite3OdbBackend& mBackend;
};

// A lease plus the connection's statement for one SQL text; mStatement is
// empty when there is no connection or the text did not prepare.
class ReadStatement {
 public:
  ReadStatement(SQLite3OdbBackend& inBackend, const qelcore::utility::ImmutableString& inSQLText);
  ~ReadStatement();
  ReadStatement(const ReadStatement&) = delete;
  ReadStatement& operator=(const ReadStatement&) = delete;

  DatabaseConnectionRetriever mRetriever;
  sqlite::StatementPtr mStatement;
};

// ---------------------------------------------------------------- header cache

struct OIDCacheEntry {
  std::size_t mSize;
  git_object_t mType;
};

struct OIDLess {
  bool operator()(const git_oid& a, const git_oid& b) const noexcept { return git_oid_cmp(&a, &b) < 0; }
};

// Sizes and types of objects seen, so header and existence queries run no SQL.
// Bounded by the emptying on every tenth commit written.
class OIDCache {
 public:
  bool Lookup(const git_oid* inOID, std::size_t& outSize, git_object_t& outType) const;
  void Update(const git_oid* inOID, const std::size_t& inSize, const git_object_t& inType);
  void ClearOnCommit();
  std::size_t CountForTesting() const;

 private:
  using Map = std::map<git_oid, OIDCacheEntry, OIDLess,
                       qelcore::allocator::STLAllocator<std::pair<const git_oid, OIDCacheEntry>>>;
  // mMutex held for one map operation (site: the calling function).
  class Lock {
   public:
    Lock(const OIDCache& inCache, const char* inSite);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    const OIDCache& mCache;
  };
  // True when no entry for inOID disagrees with the new values.
  bool UpdateCheck(const Lock& inHeld, const git_oid* inOID, const std::size_t& inSize,
                   const git_object_t& inType) const;

  mutable qelcore::threads::RecursiveMutex mMutex;
  Map mEntries;
  std::int32_t mCommitCount = 0;
};

// ---------------------------------------------------------------- the backend

class SQLite3OdbBackend {
 public:
  git_odb_backend mParent;  // first: libgit2's pointer is this object's
  // Closed or opened again only by a removal, while mGate admits no use.
  sqlite::DbPtr mPrimaryDb;
  ReadConnectionPool mReadConnections;
  qelcore::filesupport::Dir mFolder;
  qelcore::filesupport::File mDatabaseFile;
  std::size_t mPageSize;
  qelcore::threads::AsyncThreadedSubExecutorPtr mExecutor;
  qelcore::threads::RecursiveMutex mMigrationMutex;
  OIDCache mOIDCache;
  // Writers read it on libgit2's threads while a migration may replace it.
  std::atomic<std::size_t> mMaxBlobSize;
  bool mUseReadConnections;
  // Who may use the connections now; removed once a downgrade has deleted
  // the database: the callbacks then answer as an empty store that takes
  // nothing, and touch no connection.
  ConnectionGate mGate;
  // The database is open read-only (see the invariants).
  bool mReadOnly = false;
  // Why no connection could be had in a folder that cannot be written ("" in
  // every other case): set by the constructor, said by CreateOdbBackend.
  std::string mOpenFailure;
  // Held by a migration from its start to its end: the removal phase of one
  // must never run beside the tasks of another.
  std::mutex mMigrationRun;
  // Shared while this backend may use the database (see the invariants).
  FileLock mHandleLock;
  // The database file the primary connection opened.
  FileIdentity mDatabaseIdentity;
  // True while the file at the database's path is the one opened.
  bool DatabaseIsOnDisk() const noexcept { return mDatabaseIdentity.mKnown && IdentityOf(mDatabaseFile.FullPath()) == mDatabaseIdentity; }
  // SQLite's length limit on the primary connection, which bounds the whole
  // row; 0 until the connection is open.
  std::size_t mMaxValueLength = 0;
  // What a row needs besides its payload: the id, two integers, the header.
  static constexpr std::size_t kRowOverhead = 64;
  // The largest object the store ever writes: a larger recorded or declared
  // size is damage. SQLite's compiled-in length limit until the connection
  // has told its own.
  std::uint64_t MaxObjectSize() const noexcept { return mMaxValueLength != 0 ? mMaxValueLength : 1000000000u; }
  // True when a payload of inBytes fits a row.
  bool FitsRow(std::uint64_t inBytes) const noexcept {
    return mMaxValueLength == 0 || (mMaxValueLength > kRowOverhead && inBytes <= mMaxValueLength - kRowOverhead);
  }

  SQLite3OdbBackend(const qelcore::filesupport::Dir& inFolder, std::size_t inPageSize, std::size_t inMaxBlobSize,
                    bool inUseReadConnections);
  ~SQLite3OdbBackend();
  SQLite3OdbBackend(const SQLite3OdbBackend&) = delete;
  SQLite3OdbBackend& operator=(const SQLite3OdbBackend&) = delete;

  static SQLite3OdbBackend* From(git_odb_backend* inBackend) noexcept {
    return reinterpret_cast<SQLite3OdbBackend*>(inBackend);
  }
  git_odb_backend* AsGit() noexcept { return &mParent; }

  // A new connection on mDatabaseFile: read-write (primary) or read-only
  // without SQLite's connection mutex. Empty on failure.
  sqlite::DbPtr CreateDatabaseConnection(bool inPrimary) const;
  // A new primary connection with the create script run on it (empty on
  // failure): at construction, and again after a removal that kept the
  // database it had closed.
  sqlite::DbPtr OpenPrimary() const;
  // In a folder the process cannot write: the database opened read-only and
  // unchangeable (mReadOnly set), or nothing with mOpenFailure saying why it
  // cannot be; nothing and no failure where the ordinary open applies.
  sqlite::DbPtr OpenReadOnlyWhereNeeded();

  // libgit2's callbacks.
  static int Read(void** outData, std::size_t* outLength, git_object_t* outType, git_odb_backend* inBackend,
                  const git_oid* inOID);
  static int ReadHeader(std::size_t* outLength, git_object_t* outType, git_odb_backend* inBackend,
                        const git_oid* inOID);
  static int Exists(git_odb_backend* inBackend, const git_oid* inOID);
  // Lookups by an abbreviated id of inLength hexadecimal digits.
  static int ReadPrefix(git_oid* outOID, void** outData, std::size_t* outLength, git_object_t* outType,
                        git_odb_backend* inBackend, const git_oid* inShortOID, std::size_t inLength);
  static int ExistsPrefix(git_oid* outOID, git_odb_backend* inBackend, const git_oid* inShortOID,
                          std::size_t inLength);
  // The one stored id that begins with inShortOID's first inLength digits:
  // 0, GIT_ENOTFOUND, GIT_EAMBIGUOUS or -1.
  int FindPrefix(git_oid& outOID, const git_oid* inShortOID, std::size_t inLength);
  static int Foreach(git_odb_backend* inBackend, git_odb_foreach_cb inCallback, void* inPayload);
  static int Write(git_odb_backend* inBackend, const git_oid* inOID, const void* inData, std::size_t inSize,
                   git_object_t inType);
  static int WriteStream(git_odb_stream** outStream, git_odb_backend* inBackend, git_object_size_t inSize,
                         git_object_t inType);
  static void Free(git_odb_backend* inBackend);

  // Stores one row. inData is the object's bytes, or null when only the
  // compressor holds them (a stream of more than 512 bytes). outDeclined (when
  // given) is set when the store declined the object as it declines a plain
  // write that then goes to the next backend: its database is being removed
  // or was, is gone from its path, or is read-only.
  int WriteToDb(const git_oid* inOID, const void* inData, std::size_t inSize,
                qelcore::utility::CompressedStream& inCompressor, git_object_t inType, bool* outDeclined = nullptr);

  // True when an object of inSize bytes is declined (recorded at level 6):
  // over the blob size limit, or more than a row can hold.
  bool DeclinesSize(std::uint64_t inSize, git_object_t inType, const git_oid* inOID) const;
  // True when the database at the path is not the one opened (recorded at
  // level 4, libgit2's error set): the write goes to the next backend.
  bool DeclinesGoneDatabase(const git_oid* inOID) const;
  // True when the database is open read-only (recorded at level 6): the
  // write goes to the next backend.
  bool DeclinesReadOnly(const git_oid* inOID) const;
};

// 0 with a new backend in *outBackend when it has its primary connection;
// otherwise -1 with libgit2's error set and *outBackend untouched.
int CreateOdbBackend(git_odb_backend** outBackend, const qelcore::filesupport::Dir& inFolder, std::size_t inPageSize,
                     std::size_t inMaxBlobSize, bool inAllowMultipleConnections);

// The store's backend attached to inRepo, the first in libgit2's order.
// outOdb receives the repository's object database whenever it could be had.
bool GetSQLite3OdbBackend(RepoPtr& inRepo, SQLite3OdbBackend*& outBackend, ODBPtr& outOdb);

bool WriteMaxBlobSize(const sqlite::DbPtr& inDb, const qelcore::utility::ImmutableString& inKey, std::size_t inValue);
std::size_t ReadMaxBlobSize(const qelcore::UTF8String& inText);

// Objects listed by the migrations of this process so far.
std::uint64_t MigrationObjectCountForTesting();

// The id as 40 hexadecimal characters, for records.
qelcore::UTF8String OIDText(const git_oid* inOID);
// The folder's full path as UTF-8, for records.
qelcore::UTF8String FolderText(const qelcore::filesupport::Dir& inFolder);

}  // namespace qelstorage::git::SQLite3OdbBackend::internal
