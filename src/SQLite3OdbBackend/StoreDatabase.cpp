// The store database "odb.sqlite3" and the attachment of its backend.
//
// Invariants:
//  - A backend is fully made (primary connection open, table ODB present,
//    blob size limit settled) before libgit2 sees it; one that fails any step
//    is destroyed, with its connection, before AddBackend returns, and the
//    repository keeps the backends it had. Nothing is removed from disk.
//  - Until git_odb_add_backend succeeds the attaching code owns the backend;
//    afterwards libgit2 does, and frees it through Free.
//  - The create script runs on every new primary connection; it creates the
//    table only when missing and never checks its columns. The page-size
//    command, when asked for, is the first command on every connection.
//  - The stored limit is read only when the caller gives none, and written
//    only when it gives one.
//  - The primary connection keeps the write-ahead log between opens: its
//    last close checkpoints the log into the database file (synced) and then
//    truncates the log to zero bytes, never leaving a frame behind; only a
//    crash leaves frames, as it always did. A removing downgrade deletes the
//    kept log with the database.
//  - The handle lock is taken (shared, waiting for a removal in progress)
//    before the primary connection opens, so a backend made while a
//    database is being removed opens the new one, never the deleted one.
//  - A database that SQLite cannot open in its folder because the folder is
//    not writable and the log files are not both there (a project copied
//    from a read-only medium) is opened read-only and unchangeable, provided
//    that no log beside it holds changes: those only SQLite's shared-memory
//    file could make readable. Otherwise the backend is not made, and the
//    error says that the database cannot be opened read-only there.
//  - The gate's mutex is held only to count a use in or out or to change the
//    state; the removal alone waits on it, for the uses already in.
#include <qelstorage/Git.h>
#include <qelstorage/KeyValueTable.h>
#include <qelstorage/SQLite3OdbBackend.h>

#include "src/GitCall.h"
#include "src/GitHandles.h"
#include "src/SQLite3OdbBackend/SQLite3OdbBackend.h"

#include <qelcore/Strings.h>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace qelstorage::git::SQLite3OdbBackend {

namespace internal {

using qelcore::utility::ImmutableString;

const qelcore::UTF16String kDatabaseFileName = u"odb.sqlite3";
const qelcore::UTF16String kHandleLockFileName = u"odb.sqlite3-handles";
const qelcore::UTF16String kMigrationLockFileName = u"odb.sqlite3-migration";
const ImmutableString kMaxBlobSizeKey = ImmutableString::Create("maxBlobSize");
const ImmutableString kCreateTableCmd = ImmutableString::Create(
    "CREATE TABLE IF NOT EXISTS ODB (OID BLOB PRIMARY KEY, Size INTEGER, Type INTEGER, Data BLOB) WITHOUT ROWID;"
    "PRAGMA journal_mode = WAL;PRAGMA synchronous = NORMAL");
const ImmutableString kInsertObjectCmd =
    ImmutableString::Create("INSERT INTO ODB (OID, Data, Size, Type) VALUES (?, ?, ?, ?)");
const ImmutableString kReadHeaderCmd = ImmutableString::Create("SELECT Size, Type FROM ODB WHERE OID=?");
const ImmutableString kReadObjectCmd = ImmutableString::Create("SELECT Data, Size, Type FROM ODB WHERE OID=?");
const ImmutableString kListObjectsCmd = ImmutableString::Create("SELECT OID FROM ODB");
const ImmutableString kDeleteObjectCmd = ImmutableString::Create("DELETE FROM ODB WHERE OID=?");
// Also what makes the last close truncate a kept log (see
// CreateDatabaseConnection); while open, a restarted log is cut back to this.
const ImmutableString kJournalSizeLimitCmd = ImmutableString::Create("PRAGMA journal_size_limit = 8388608");
// Rows come in OID order: those of one prefix follow its lower bound.
const ImmutableString kFindPrefixCmd = ImmutableString::Create("SELECT OID FROM ODB WHERE OID >= ? ORDER BY OID");

namespace {
constexpr const char* kCreateBackendFailed = "qelstorage: Unable to create backend buffer";

std::string PathText(const qelcore::UTF16String& inPath) { return qelcore::string::UTF16toStdString(inPath); }

// Whether a file is there, and its size.
bool FileAt(const qelcore::UTF16String& inPath, std::uint64_t& outSize) {
  struct stat status {};
  if (::stat(PathText(inPath).c_str(), &status) != 0) return false;
  outSize = static_cast<std::uint64_t>(status.st_size);
  return true;
}
}  // namespace

std::atomic<std::uint32_t> sBusyTimeoutMs{kBusyTimeoutMs};
std::atomic<void (*)(TestPoint)> sTestPoint{nullptr};

std::string LockFailureText(const qelcore::UTF16String& inPath, int inError) {
  return PathText(inPath) + ": " + std::strerror(inError);
}

// ---------------------------------------------------------------- ConnectionGate

thread_local int GateUse::sHeldOnThisThread = 0;

bool ConnectionGate::Enter(Kind inKind) noexcept {
  std::lock_guard<std::mutex> lock(mMutex);
  const bool admitted = mState == State::kOpen || (mState == State::kReadsOnly && inKind == Kind::kRead);
  if (admitted) ++(inKind == Kind::kRead ? mReads : mWrites);
  return admitted;
}

void ConnectionGate::Leave(Kind inKind) noexcept {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    --(inKind == Kind::kRead ? mReads : mWrites);
  }
  mLeft.notify_all();
}

void ConnectionGate::CloseToWrites() noexcept {
  std::unique_lock<std::mutex> lock(mMutex);
  if (mState == State::kOpen) mState = State::kReadsOnly;
  mLeft.wait(lock, [this] { return mWrites == 0; });
}

void ConnectionGate::CloseToAll() noexcept {
  std::unique_lock<std::mutex> lock(mMutex);
  if (mState != State::kRemoved) mState = State::kClosed;
  mLeft.wait(lock, [this] { return mWrites == 0 && mReads == 0; });
}

void ConnectionGate::Open() noexcept {
  std::lock_guard<std::mutex> lock(mMutex);
  if (mState != State::kRemoved) mState = State::kOpen;
}

void ConnectionGate::MarkRemoved() noexcept {
  std::lock_guard<std::mutex> lock(mMutex);
  mState = State::kRemoved;
}

bool ConnectionGate::Removed() const noexcept {
  std::lock_guard<std::mutex> lock(mMutex);
  return mState == State::kRemoved;
}

bool ConnectionGate::ClosedToWritesForTesting() const noexcept {
  std::lock_guard<std::mutex> lock(mMutex);
  return mState != State::kOpen;
}

qelcore::UTF8String OIDText(const git_oid* inOID) {
  char text[GIT_OID_HEXSZ + 1];
  git_oid_tostr(text, sizeof text, inOID);
  return qelcore::UTF8String(text);
}

qelcore::UTF8String FolderText(const qelcore::filesupport::Dir& inFolder) {
  return qelcore::string::UTF16to8(inFolder.FullPath());
}

FileIdentity IdentityOf(const qelcore::UTF16String& inPath) noexcept {
  FileIdentity identity;
  try {
    struct stat status {};
    const std::string path = qelcore::string::UTF16toStdString(inPath);
    if (::stat(path.c_str(), &status) == 0) {
      identity.mDevice = static_cast<std::uint64_t>(status.st_dev);
      identity.mInode = static_cast<std::uint64_t>(status.st_ino);
      identity.mKnown = true;
    }
  } catch (...) {
  }
  return identity;
}

int FileLock::Take(const qelcore::UTF16String& inPath, int inOperation) noexcept {
  Release();
  try {
    const std::string path = qelcore::string::UTF16toStdString(inPath);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    int result;
    do {
      result = ::flock(fd, inOperation);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
      const int error = errno;
      ::close(fd);
      return error;
    }
    mFD = fd;
    return 0;
  } catch (...) {
    return ENOMEM;
  }
}

std::atomic<std::uint32_t> sFileLockWaitMs{kLockLimitMs};

int FileLock::TakeWithin(const qelcore::UTF16String& inPath, int inOperation, std::uint32_t inLimitMs) noexcept {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(inLimitMs);
  for (;;) {
    const int error = Take(inPath, inOperation | LOCK_NB);
    if (error != EWOULDBLOCK || std::chrono::steady_clock::now() >= end) return error;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void FileLock::Release() noexcept {
  if (mFD >= 0) ::close(mFD);
  mFD = -1;
}

SQLite3OdbBackend::SQLite3OdbBackend(const qelcore::filesupport::Dir& inFolder, std::size_t inPageSize,
                                     std::size_t inMaxBlobSize, bool inUseReadConnections)
    : mFolder(inFolder),
      mDatabaseFile(inFolder, kDatabaseFileName),
      mPageSize(inPageSize),
      mMaxBlobSize(inMaxBlobSize),
      mUseReadConnections(inUseReadConnections) {
  if (git_odb_init_backend(&mParent, GIT_ODB_BACKEND_VERSION) != 0) return;
  mParent.read = &SQLite3OdbBackend::Read;
  // Abbreviated ids (revisions such as "1a2b3c4") must resolve in this store too.
  mParent.read_prefix = &SQLite3OdbBackend::ReadPrefix;
  mParent.exists_prefix = &SQLite3OdbBackend::ExistsPrefix;
  mParent.read_header = &SQLite3OdbBackend::ReadHeader;
  mParent.write = &SQLite3OdbBackend::Write;
  mParent.writestream = &SQLite3OdbBackend::WriteStream;
  mParent.exists = &SQLite3OdbBackend::Exists;
  mParent.foreach = &SQLite3OdbBackend::Foreach;
  mParent.free = &SQLite3OdbBackend::Free;

  // Waits while another backend removes the database (a moment). Held
  // exclusively past the limit (by no removal of ours), it gets no store. A
  // folder where the lock file cannot be made (read-only) still gets its
  // store; only a removal from elsewhere cannot see this backend then, and
  // the database's own lock check (Migration.cpp) still does.
  const qelcore::UTF16String lockPath = qelcore::filesupport::File(inFolder, kHandleLockFileName).FullPath();
  const int lockError = mHandleLock.TakeWithin(lockPath, LOCK_SH, sFileLockWaitMs.load());
  if (lockError != 0)
    QS_RECORD(lockError == EWOULDBLOCK ? 3 : 5, "Unable to lock the store database's handle file",
              {"folder", FolderText(inFolder)}, {"error", static_cast<std::int64_t>(lockError)},
              {"message", LockFailureText(lockPath, lockError)});
  sqlite::DbPtr db;
  if (lockError != EWOULDBLOCK) db = OpenReadOnlyWhereNeeded();
  if (!db && lockError != EWOULDBLOCK && mOpenFailure.empty()) db = OpenPrimary();
  if (db) mDatabaseIdentity = IdentityOf(mDatabaseFile.FullPath());
  // A read-only database SQLite opened on its own (log files present).
  if (db && !mReadOnly) mReadOnly = db->DbReadonly("main") == 1;
  // Reads share the one read-only connection: its log files may not serve more.
  if (mReadOnly) mUseReadConnections = false;
  if (db) {
    if (mMaxBlobSize.load() == 0) {
      qelcore::UTF8String stored;
      if (sqlite::KeyValueTable::HasKeyValueTable(db) && sqlite::KeyValueTable::ReadValue(db, kMaxBlobSizeKey, stored))
        mMaxBlobSize.store(ReadMaxBlobSize(stored));
    } else if (!mReadOnly) {
      // Failures are recorded by the table itself; the limit then holds for
      // this backend only (as it does in a read-only database).
      sqlite::KeyValueTable::CreateKeyValueTable(db);
      WriteMaxBlobSize(db, kMaxBlobSizeKey, mMaxBlobSize.load());
    }
    const int limit = db->Limit(sqlite::kLimitLength, -1);
    mMaxValueLength = limit > 0 ? static_cast<std::size_t>(limit) : 0;
  }
  mPrimaryDb = std::move(db);
  // The lock's record or mOpenFailure says why otherwise.
  if (lockError != EWOULDBLOCK && mOpenFailure.empty()) QEL_ASSERT(mPrimaryDb);
}

sqlite::DbPtr SQLite3OdbBackend::OpenPrimary() const {
  sqlite::DbPtr db = CreateDatabaseConnection(true);
  if (db && db->ExecuteCmd(kCreateTableCmd) != sqlite::kOK) db.reset();
  return db;
}

sqlite::DbPtr SQLite3OdbBackend::OpenReadOnlyWhereNeeded() {
  const qelcore::UTF16String database = mDatabaseFile.FullPath();
  if (::access(PathText(mFolder.FullPath()).c_str(), W_OK) == 0) return {};  // SQLite makes what it needs
  std::uint64_t size = 0, logSize = 0, sharedSize = 0;
  const bool log = FileAt(database + u"-wal", logSize);
  const bool shared = FileAt(database + u"-shm", sharedSize);
  if (!FileAt(database, size)) {
    mOpenFailure = "there is no database " + PathText(database) + " and the folder cannot be written";
  } else if (log && shared) {
    return {};  // SQLite reads a log read-only through its shared-memory file
  } else if (log && logSize != 0) {
    mOpenFailure = "the database " + PathText(database) +
                   " cannot be opened read-only here: its log holds changes that only a shared-memory file "
                   "could make readable, and there is none beside it nor can one be made in this folder";
  }
  if (!mOpenFailure.empty()) {
    QS_RECORD(4, "Unable to open the store database read-only", {"folder", FolderText(mFolder)},
              {"reason", mOpenFailure});
    return {};
  }
  sqlite::DbPtr db;
  if (sqlite::Db::OpenImmutable(mDatabaseFile, db) != sqlite::kOK || !db) db.reset();
  // The file SQLite opened must be the database itself (the same file, by
  // whatever path SQLite resolved), not a name the URI spelled, and opened
  // read-only; and it must hold the store's table.
  const char* opened = db ? db->DbFilename("main") : nullptr;
  const FileIdentity identity = IdentityOf(database);
  sqlite::StatementPtr probe;
  if (db && (!opened || !identity.mKnown || IdentityOf(qelcore::string::StdToUTF16String(opened)) != identity ||
             db->DbReadonly("main") != 1 ||
             db->PrepareV2(kListObjectsCmd.c_str(), static_cast<int>(kListObjectsCmd.size()), probe, nullptr) !=
                 sqlite::kOK ||
             !probe)) {
    probe.reset();
    db.reset();
  }
  if (!db) {
    mOpenFailure = "the database " + PathText(database) + " cannot be opened read-only here";
    QS_RECORD(4, "Unable to open the store database read-only", {"folder", FolderText(mFolder)},
              {"reason", mOpenFailure});
    return {};
  }
  QS_RECORD(6, "Store database opened read-only: its folder cannot be written", {"folder", FolderText(mFolder)});
  mReadOnly = true;
  return db;
}

sqlite::DbPtr SQLite3OdbBackend::CreateDatabaseConnection(bool inPrimary) const {
  sqlite::DbPtr db;
  const int result = inPrimary ? sqlite::Db::Open16(mDatabaseFile.FullPath().c_str(), db)
                               : sqlite::Db::OpenWithoutMutexLocking(true, mDatabaseFile, db);
  if (result != sqlite::kOK) return {};
  db->BusyTimeout(static_cast<int>(sBusyTimeoutMs.load()));
  if (mPageSize != 0) {
    QEL_ASSERT((mPageSize & (mPageSize - 1)) == 0);
    char command[64];
    std::snprintf(command, sizeof command, "pragma page_size = %zu;", mPageSize);
    db->ExecuteCmd(command);
  }
  if (inPrimary) {
    // The log stays between opens: the last close checkpoints it and then
    // truncates it to nothing instead of deleting it, so no open creates the
    // log and the shared-memory file anew. An empty log holds no frame that
    // could ever be replayed into another database at this path.
    int persist = 1;
    db->FileControl("main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    db->ExecuteCmd(kJournalSizeLimitCmd);
  }
  return db;
}

SQLite3OdbBackend::~SQLite3OdbBackend() {
  // The connections close before the lock goes, so a removal that follows
  // finds none of them.
  mReadConnections.Drain();
  mPrimaryDb.reset();
  mHandleLock.Release();
}

void SQLite3OdbBackend::Free(git_odb_backend* inBackend) {
  if (inBackend) delete From(inBackend);
}

int CreateOdbBackend(git_odb_backend** outBackend, const qelcore::filesupport::Dir& inFolder, std::size_t inPageSize,
                     std::size_t inMaxBlobSize, bool inAllowMultipleConnections) {
  std::unique_ptr<SQLite3OdbBackend> backend;
  try {
    backend = std::make_unique<SQLite3OdbBackend>(inFolder, inPageSize, inMaxBlobSize, inAllowMultipleConnections);
  } catch (...) {
    // Out of memory (or a path the core layer refused): no backend.
  }
  if (!backend || !backend->mPrimaryDb) {
    QS_RECORD_WITH_STACK(3, "Unable to create backend buffer", {"folder", FolderText(inFolder)},
                         {"pageSize", static_cast<std::uint64_t>(inPageSize)},
                         {"maxBlobSize", static_cast<std::uint64_t>(inMaxBlobSize)});
    if (backend && !backend->mOpenFailure.empty())
      git_error_set_str(GIT_ERROR_ZLIB, (std::string(kCreateBackendFailed) + ": " + backend->mOpenFailure).c_str());
    else
      git_error_set_str(GIT_ERROR_ZLIB, kCreateBackendFailed);
    return -1;
  }
  *outBackend = backend.release()->AsGit();
  return 0;
}

bool GetSQLite3OdbBackend(RepoPtr& inRepo, SQLite3OdbBackend*& outBackend, ODBPtr& outOdb) {
  if (!inRepo || !inRepo->mGitObj) return false;
  git_odb* odb = nullptr;
  if (QS_GIT_CALL(git_repository_odb(&odb, inRepo->mGitObj)) != 0) return false;
  outOdb = detail::MakeRecycled<Wrap<git_odb>>(odb);
  const std::size_t count = git_odb_num_backends(odb);
  for (std::size_t i = 0; i < count; ++i) {
    git_odb_backend* backend = nullptr;
    if (git_odb_get_backend(&backend, odb, i) == 0 && backend && backend->read == &SQLite3OdbBackend::Read) {
      outBackend = SQLite3OdbBackend::From(backend);
      return true;
    }
  }
  return false;
}

bool WriteMaxBlobSize(const sqlite::DbPtr& inDb, const ImmutableString& inKey, std::size_t inValue) {
  char digits[32];
  const int length = std::snprintf(digits, sizeof digits, "%zu", inValue);
  return sqlite::KeyValueTable::WriteValue(inDb, inKey, digits, static_cast<std::size_t>(length));
}

std::size_t ReadMaxBlobSize(const qelcore::UTF8String& inText) {
  std::uint64_t value = 0;
  qelcore::iUTF8StringStream stream(inText.data(), inText.size());
  stream >> value;
  if (stream.fail() || value > SIZE_MAX) return 0;
  return static_cast<std::size_t>(value);
}

}  // namespace internal

using internal::SQLite3OdbBackend;

bool AddBackend(RepoPtr& inRepo, std::size_t pageSize, std::size_t maxBlobSize, bool inAllowMultipleConnections) {
  if (!inRepo || !inRepo->mGitObj) return false;
  git_odb* rawOdb = nullptr;
  if (QS_GIT_CALL(git_repository_odb(&rawOdb, inRepo->mGitObj)) != 0) return false;
  const Wrap<git_odb> odb(rawOdb);  // released on every path from here

  const char* rawPath = git_repository_path(inRepo->mGitObj);
  std::string path = rawPath ? rawPath : "";
  if (path.empty()) return false;
  if (path.back() == '/') path.pop_back();
  const qelcore::filesupport::Dir folder(qelcore::string::StdToUTF16String(path));

  git_odb_backend* backend = nullptr;
  // Reported as a failed libgit2 call, with the error class and text that
  // CreateOdbBackend has just set.
  if (QS_GIT_CALL(internal::CreateOdbBackend(&backend, folder, pageSize, maxBlobSize, inAllowMultipleConnections)) !=
      0)
    return false;
  if (QS_GIT_CALL(git_odb_add_backend(odb.mGitObj, backend, internal::kSQLite3OdbPriority)) != 0) {
    SQLite3OdbBackend::Free(backend);  // libgit2 did not take it; closes its connection
    return false;
  }
  return true;
}

bool InitRepository(const qelcore::filesupport::Dir& inFolder, const ODBPayloadVector& inPayloads,
                    const Signature& inAuthor, const Signature& inCommitter, const char* inComment,
                    std::size_t pageSize, std::size_t maxBlobSize, bool inAllowMultipleConnections, RepoPtr& outRepo,
                    CommitPtr& outCommit) {
  if (!git::InitRepository(inFolder, inPayloads, inAuthor, inCommitter, inComment, outRepo, outCommit)) return false;
  return AddBackend(outRepo, pageSize, maxBlobSize, inAllowMultipleConnections);
}

RepoPtr OpenRepository(const qelcore::filesupport::Dir& inFolder, bool inAllowMultipleConnections) {
  RepoPtr repo = git::OpenRepository(inFolder);
  if (!repo || !repo->mGitObj) return {};
  if (!AddBackend(repo, 0, 0, inAllowMultipleConnections)) return {};
  return repo;
}

bool HasSQLite3Odb(const qelcore::filesupport::Dir& inFolder) {
  return qelcore::filesupport::File(inFolder, internal::kDatabaseFileName).Exists();
}

}  // namespace qelstorage::git::SQLite3OdbBackend
