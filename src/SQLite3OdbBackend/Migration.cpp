// In-place migrations: every object of the store copied into the next
// writable backend (downgrade), or every object of the other writable
// backends moved into the store (upgrade), one task per listed object on a
// sub-executor of the IO-bound executor, the caller waiting for all.
//
// Invariants (what keeps an object in at least one store, whenever the
// process stops):
//  - A source copy (a row, a loose file) is removed only after its new copy
//    was read back from its destination, hashed to its id, and made durable.
//    Until then the object is in both places; a mismatch keeps both and is
//    reported.
//  - Removal is therefore a second phase, on the calling thread, after every
//    task has ended: an upgrade first runs a full checkpoint of the database
//    (the rows reach the main file and are synced); a downgrade's jobs sync
//    each copied loose file, and the second phase its fan-out folder and
//    "objects". A failure there removes nothing that it covers.
//  - The only source and destination besides the store is this repository's
//    own loose objects folder, through a loose backend of the migration's
//    own: never an alternate's folder (libgit2 may list one first), never a
//    pack, never another instance of this store (a second attachment of the
//    same database would take the "copy" and lose the only one).
//  - A source copy goes only while its destination copy is on disk now: a
//    row only while its loose file exists, a loose file only while its row
//    is in the database file at the store's path.
//  - Folders are removed only when empty (rmdir), and only the fan-out
//    folders whose files a migration removed; "pack" and "info" stay, empty
//    or not, since git's tools and libgit2 expect them in every repository.
//  - A removing downgrade first closes the gate of every instance of the
//    store on that database in this object database to writes and waits for
//    the writes in: a write of any thread either landed before the rows are
//    counted (the database is then kept, "rows left") or is refused and goes
//    to the next backend. It removes "odb.sqlite3" with its -wal and -shm
//    files only when no row is left, the handle lock is its alone (no other
//    backend in any process has the database open) and SQLite grants it the
//    database exclusively (no connection of anyone else either); the files go
//    while it holds both. Only once the handle lock is its does it close the
//    gates to reads too, wait for the reads in, and close the connections
//    (read connections before the primary one). Removed, the gates stay shut
//    for good, so no instance writes into a deleted file; kept for any
//    reason, every instance has its connections and its handle lock again
//    and its gate open: it goes on reading and writing the database.
//  - A row deletion that fails (a lock another connection holds past the
//    busy timeout) ends the deletions: the database is kept, with its reason,
//    at once, instead of waiting out the timeout once for every row.
//  - Migrations of one store never overlap: a new one stops the running one
//    and waits (mMigrationRun) until it has ended, removal phase included;
//    one's removals could otherwise take the only copy that the other's
//    tasks had just made or kept. Migrations of one repository through other
//    backends, in this process or another, are ordered by an exclusive flock
//    on kMigrationLockFileName held for the whole migration: a second one
//    waits for it up to the lock limit, then is refused with a record.
//  - Lock order: mMigrationRun, then the migration lock, then (removal only)
//    the gates, then (never waiting) the handle lock; mMigrationMutex alone.
//    While a gate is closed the removal calls nothing of libgit2's object
//    database (whose lock a waiting-for writer may hold).
//  - mMigrationMutex is held only to read or replace mExecutor and for the
//    stop checks, never across a wait, an SQLite call or a file operation.
#include <qelstorage/SQLite3OdbBackend.h>

#include "common/Diagnostics.h"
#include "src/SQLite3OdbBackend/SQLite3OdbBackend.h"

#include <qelcore/Strings.h>

#include <sqlite3.h>
#include <sys/file.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace qelstorage::git::SQLite3OdbBackend {

namespace internal {
namespace {

using qelcore::filesupport::Dir;
using qelcore::filesupport::File;
using qelcore::threads::AsyncThreadedSubExecutorPtr;

// Objects listed by every migration of the process; one dot per hundred.
std::atomic<std::uint64_t> sMigrationObjectCount{0};

// ---------------------------------------------------------------- output

void Err(const char* inText) { std::fputs(inText, stderr); }
void ErrLine() {
  std::fputc('\n', stderr);
  std::fflush(stderr);
}
// One write of one character: dots come from many threads.
void Dot() {
  std::fputc('.', stderr);
  std::fflush(stderr);
}

// ---------------------------------------------------------------- helpers

class MigrationLock {
 public:
  MigrationLock(SQLite3OdbBackend& inBackend, const char* inSite) : mBackend(inBackend) {
    mBackend.mMigrationMutex.Lock(inSite, kLockLimitMs);
  }
  ~MigrationLock() { mBackend.mMigrationMutex.Unlock(); }
  MigrationLock(const MigrationLock&) = delete;
  MigrationLock& operator=(const MigrationLock&) = delete;

 private:
  SQLite3OdbBackend& mBackend;
};

bool IsStoreInstance(const git_odb_backend* inBackend) { return inBackend->read == &SQLite3OdbBackend::Read; }

// An object buffer of a backend, given back through that backend.
struct BackendObject {
  git_odb_backend* mBackend;
  void* mData = nullptr;
  std::size_t mLength = 0;
  git_object_t mType = GIT_OBJECT_INVALID;
  explicit BackendObject(git_odb_backend* inBackend) : mBackend(inBackend) {}
  ~BackendObject() {
    if (mData) git_odb_backend_data_free(mBackend, mData);
  }
  BackendObject(const BackendObject&) = delete;
  BackendObject& operator=(const BackendObject&) = delete;
  bool ReadFrom(const git_oid& inID) {
    return mBackend->read && mBackend->read(&mData, &mLength, &mType, mBackend, &inID) == 0;
  }
  bool MatchesID(const git_oid& inID) const {
    git_oid actual;
    return git_odb_hash(&actual, mData, mLength, mType) == 0 && git_oid_equal(&actual, &inID);
  }
};

// The destination's copy, read back, is the object its id names.
bool CopyMatches(git_odb_backend* inDestination, const git_oid& inID) {
  BackendObject copy(inDestination);
  return copy.ReadFrom(inID) && copy.MatchesID(inID);
}

void ReportMismatch(const SQLite3OdbBackend& inBackend, const git_oid& inID, const char* inCopy) {
  QS_RECORD_WITH_STACK(3, "Object does not match its id: both copies kept", {"inOID", OIDText(&inID)},
                       {"copy", inCopy}, {"folder", FolderText(inBackend.mFolder)});
}

Dir ObjectsFolder(const SQLite3OdbBackend& inBackend) { return Dir(inBackend.mFolder, u"objects"); }

// libgit2's loose file of the id: objects/<2 hex>/<38 hex>.
File LooseFile(const Dir& inObjects, const git_oid& inID) {
  char hex[GIT_OID_HEXSZ + 1];
  git_oid_tostr(hex, sizeof hex, &inID);
  const Dir fanOut(inObjects, qelcore::string::AsciiToUTF16(std::string(hex, 2).c_str()));
  return File(fanOut, qelcore::string::AsciiToUTF16(hex + 2));
}

std::string ErrnoText(const char* inWhat, const qelcore::UTF16String& inPath, int inError) {
  return std::string(inWhat) + " " + std::string(qelcore::string::UTF16to8(inPath)) + ": " + std::strerror(inError);
}

// What one migration hands from its tasks to its second phase.
struct Migration {
  Migration(SQLite3OdbBackend& inBackend, AsyncThreadedSubExecutorPtr inExecutor, bool inRemove)
      : mBackend(inBackend), mExecutor(std::move(inExecutor)), mRemove(inRemove) {}

  ~Migration() {
    if (mLoose) mLoose->free(mLoose);
  }
  Migration(const Migration&) = delete;
  Migration& operator=(const Migration&) = delete;

  SQLite3OdbBackend& mBackend;
  AsyncThreadedSubExecutorPtr mExecutor;
  bool mRemove;  // downgrade: the rows go; upgrade: always true
  // This repository's own loose objects, the only other store touched.
  git_odb_backend* mLoose = nullptr;
  std::mutex mMutex;
  std::vector<git_oid> mMoved;  // copied and checked; the source copy may go once durable

  void Add(const git_oid& inID) {
    std::lock_guard<std::mutex> lock(mMutex);
    mMoved.push_back(inID);
  }
  std::vector<git_oid> Take() {
    std::lock_guard<std::mutex> lock(mMutex);
    return std::move(mMoved);
  }
  // Jobs of a stopped or replaced migration end without work.
  bool Stopped() {
    MigrationLock lock(mBackend, __PRETTY_FUNCTION__);
    return !mBackend.mExecutor || mBackend.mExecutor != mExecutor || mBackend.mExecutor->IsStopped();
  }
};
using MigrationPtr = std::shared_ptr<Migration>;

// ---------------------------------------------------------------- jobs

// libgit2 does not sync the loose files it writes: the copy is synced here,
// on the job's thread, so the syncs of many objects run side by side.
bool SyncLooseCopy(const SQLite3OdbBackend& inBackend, const git_oid& inID) {
  const File loose = LooseFile(ObjectsFolder(inBackend), inID);
  // Not a loose file (another backend took the copy): its durability is not ours to make.
  const int error = loose.Exists() ? loose.Sync() : ENOENT;
  if (error == 0) return true;
  QS_RECORD(3, "Unable to sync a copied object: its row is kept", {"inOID", OIDText(&inID)},
            {"error", static_cast<std::int64_t>(error)});
  return false;
}

void DowngradeLooseFile(Migration& inMigration, const git_oid inOID, bool inProgressDot) {
  SQLite3OdbBackend& self = inMigration.mBackend;
  if (inMigration.Stopped()) return;
  try {
    BackendObject object(self.AsGit());
    if (object.ReadFrom(inOID)) {
      if (!object.MatchesID(inOID)) {
        ReportMismatch(self, inOID, "database");
      } else {
        git_odb_backend* loose = inMigration.mLoose;
        if (loose->write(loose, &inOID, object.mData, object.mLength, object.mType) == 0) {
          if (!CopyMatches(loose, inOID))
            ReportMismatch(self, inOID, "copy");
          else if (inMigration.mRemove && SyncLooseCopy(self, inOID))
            inMigration.Add(inOID);
        }
      }
    }
  } catch (...) {
    // Out of memory: this object keeps its row.
  }
  if (inProgressDot) Dot();
}

void UpgradeLooseFile(Migration& inMigration, const git_oid inOID, bool inProgressDot) {
  SQLite3OdbBackend& self = inMigration.mBackend;
  if (inMigration.Stopped()) return;
  try {
    std::size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    git_odb_backend* source = nullptr;
    if (SQLite3OdbBackend::ReadHeader(&size, &type, self.AsGit(), &inOID) != 0) {
      git_odb_backend* loose = inMigration.mLoose;
      if (loose->read_header(&size, &type, loose, &inOID) == 0) source = loose;
    }
    const std::size_t limit = self.mMaxBlobSize.load();
    if (source && (limit == 0 || size < limit)) {
      BackendObject object(source);
      if (object.ReadFrom(inOID)) {
        if (!object.MatchesID(inOID))
          ReportMismatch(self, inOID, "loose");
        else if (SQLite3OdbBackend::Write(self.AsGit(), &inOID, object.mData, object.mLength, object.mType) == 0) {
          if (CopyMatches(self.AsGit(), inOID))
            inMigration.Add(inOID);
          else
            ReportMismatch(self, inOID, "database");
        }
      }
    }
  } catch (...) {
    // Out of memory: this object stays where it was.
  }
  if (inProgressDot) Dot();
}

// ---------------------------------------------------------------- enumeration

struct ForeachPayload {
  MigrationPtr mMigration;
  bool mDowngrade;
};

int MigrationForeachCallback(const git_oid* inOID, void* inPayload) {
  const ForeachPayload& payload = *static_cast<const ForeachPayload*>(inPayload);
  Migration& migration = *payload.mMigration;
  try {
    MigrationLock lock(migration.mBackend, __PRETTY_FUNCTION__);
    const AsyncThreadedSubExecutorPtr& current = migration.mBackend.mExecutor;
    if (!current || current != migration.mExecutor || current->IsStopped()) return -1;
    const bool dot = sMigrationObjectCount.fetch_add(1) % 100 == 0;
    const git_oid id = *inOID;
    MigrationPtr keep = payload.mMigration;
    if (payload.mDowngrade)
      current->Post([keep, id, dot] { DowngradeLooseFile(*keep, id, dot); }, 0);
    else
      current->Post([keep, id, dot] { UpgradeLooseFile(*keep, id, dot); }, 0);
    return 0;
  } catch (...) {
    return -1;  // no task could be made: the enumeration ends
  }
}

// Begin record and line, the migration's executor in mExecutor (an earlier
// migration's stopped and awaited first).
MigrationPtr StartMigration(RepoPtr& inRepo, SQLite3OdbBackend& inBackend, bool inDowngrade, bool inRemove) {
  const char* begin = inDowngrade ? "Downgrading SQLite3OdbBackend: begin" : "Upgrading to SQLite3OdbBackend: begin";
  QS_RECORD(5, begin, {"folder", FolderText(inBackend.mFolder)});
  ErrLine();
  Err(begin);
  Err(": ");
  const char* path = git_repository_path(inRepo->mGitObj);
  Err(path ? path : "");
  ErrLine();

  auto migration = std::make_shared<Migration>(
      inBackend, qelcore::threads::CreateSubExecutor(qelcore::threads::CreateIOBoundExecutor(), -1), inRemove);
  const std::string objects = qelcore::string::UTF16toStdString(ObjectsFolder(inBackend).FullPath());
  git_error_clear();
  if (git_odb_backend_loose(&migration->mLoose, objects.c_str(), -1, 0, 0, 0) != 0 || !migration->mLoose) {
    const git_error* error = git_error_last();
    QS_RECORD(4, "Unable to open the repository's loose objects: nothing is migrated",
              {"folder", FolderText(inBackend.mFolder)}, {"message", error && error->message ? error->message : ""});
    migration->mLoose = nullptr;
    return nullptr;
  }
  AsyncThreadedSubExecutorPtr earlier;
  {
    MigrationLock lock(inBackend, __PRETTY_FUNCTION__);
    earlier = inBackend.mExecutor;
  }
  // Its tasks take the mutex at their start: wait without it. (The earlier
  // migration has ended altogether by now: the caller holds mMigrationRun.)
  if (earlier) earlier->Wait();
  {
    MigrationLock lock(inBackend, __PRETTY_FUNCTION__);
    inBackend.mExecutor = migration->mExecutor;
  }
  return migration;
}

// Asks a running migration of the store to stop, so that the caller's wait
// for mMigrationRun is short: it ends its enumeration and tasks at once and
// runs its removal phase for what it has finished.
void StopEarlierMigration(SQLite3OdbBackend& inBackend) {
  AsyncThreadedSubExecutorPtr earlier;
  {
    MigrationLock lock(inBackend, __PRETTY_FUNCTION__);
    earlier = inBackend.mExecutor;
  }
  if (earlier) earlier->Stop();
}

// One migration of the repository at a time, across backends and processes.
// False, with a record and a line, when another one holds it past the limit,
// or when the lock file cannot be opened or locked at all (a folder or a
// dangling link at its path, a folder that cannot be written): without it
// no migration can be ordered with the others, and the line says which file
// and why.
bool TakeMigrationLock(const SQLite3OdbBackend& inBackend, FileLock& outLock) {
  const qelcore::UTF16String path = File(inBackend.mFolder, kMigrationLockFileName).FullPath();
  const int error = outLock.TakeWithin(path, LOCK_EX, sFileLockWaitMs.load());
  if (error == 0) return true;
  if (error == EWOULDBLOCK) {
    static constexpr const char* kRefused = "Migration refused: another migration of this repository is running";
    QS_RECORD(4, kRefused, {"folder", FolderText(inBackend.mFolder)}, {"error", static_cast<std::int64_t>(error)});
    Err(kRefused);
    ErrLine();
    return false;
  }
  static constexpr const char* kUnusable = "Migration refused: the migration lock file cannot be used";
  const std::string text = LockFailureText(path, error);
  QS_RECORD(4, kUnusable, {"folder", FolderText(inBackend.mFolder)}, {"error", static_cast<std::int64_t>(error)},
            {"message", text});
  Err(kUnusable);
  Err(": ");
  Err(text.c_str());
  ErrLine();
  return false;
}

void EndMigration(SQLite3OdbBackend& inBackend, bool inDowngrade) {
  QS_RECORD(5, inDowngrade ? "Downgrading SQLite3OdbBackend: end" : "Upgrading to SQLite3OdbBackend: end",
            {"folder", FolderText(inBackend.mFolder)});
  ErrLine();
  Err("Done.");
  ErrLine();
}

// ---------------------------------------------------------------- second phases

// Every row written so far is in the main database file and synced: a full
// checkpoint (SQLite syncs the log before it and the file after it) that
// copied the whole log.
bool MakeRowsDurable(SQLite3OdbBackend& inBackend) {
  if (!inBackend.mPrimaryDb) return false;
  static const char kFullCheckpoint[] = "PRAGMA wal_checkpoint(FULL)";
  sqlite::StatementPtr statement;
  if (inBackend.mPrimaryDb->PrepareV2(kFullCheckpoint, sizeof kFullCheckpoint - 1, statement, nullptr) != sqlite::kOK ||
      !statement)
    return false;
  const int step = statement->Step();
  const bool done = step == sqlite::kRow && statement->ColumnInt(0) == 0 &&
                    statement->ColumnInt64(1) == statement->ColumnInt64(2);
  if (!done)
    QS_RECORD_WITH_STACK(3, "Unable to make the store's rows durable", {"folder", FolderText(inBackend.mFolder)},
                         {"result", static_cast<std::int64_t>(step)},
                         {"busy", static_cast<std::int64_t>(step == sqlite::kRow ? statement->ColumnInt(0) : -1)});
  return done;
}

void ReportFileFailure(const char* inMessage, const std::string& inText, const SQLite3OdbBackend* inFolderOf) {
  if (inFolderOf)
    QS_RECORD(4, inMessage, {"exception", inText}, {"folder", FolderText(inFolderOf->mFolder)});
  else
    QS_RECORD(4, inMessage, {"exception", inText});
  Err(inMessage);
  Err(": ");
  Err(inText.c_str());
  ErrLine();
}

// Upgrade: the loose files of the moved objects go, then the fan-out folders
// they leave empty.
// The row of the id is in the database that the primary connection has open.
class RowFinder {
 public:
  explicit RowFinder(const SQLite3OdbBackend& inBackend) {
    if (inBackend.mPrimaryDb)
      inBackend.mPrimaryDb->PrepareV2(kReadHeaderCmd.c_str(), static_cast<int>(kReadHeaderCmd.size()), mStatement,
                                      nullptr);
  }
  bool Has(const git_oid& inID) const {
    if (!mStatement) return false;
    mStatement->Reset();
    mStatement->BindBlob(1, inID.id, GIT_OID_RAWSZ, sqlite::kStatic);
    return mStatement->Step() == sqlite::kRow;
  }

 private:
  sqlite::StatementPtr mStatement;
};

void RemoveMovedLooseFiles(SQLite3OdbBackend& inBackend, const std::vector<git_oid>& inMoved) {
  if (inMoved.empty()) return;
  if (!MakeRowsDurable(inBackend)) return;  // both copies stay
  if (!inBackend.DatabaseIsOnDisk()) {
    // The rows went into a file that is no longer at the store's path.
    QS_RECORD_WITH_STACK(3, "Store database is no longer on disk: the loose objects are kept",
                         {"folder", FolderText(inBackend.mFolder)});
    return;
  }
  const RowFinder rows(inBackend);
  const Dir objects = ObjectsFolder(inBackend);
  std::set<qelcore::UTF16String> fanOuts;
  for (const git_oid& id : inMoved) {
    if (!rows.Has(id)) continue;  // gone since it was moved: the loose copy is the only one
    const File loose = LooseFile(objects, id);
    if (!loose.Exists()) continue;  // the source keeps it elsewhere
    qelcore::utility::FileUtils::RemoveReadOnlyAttribute(loose.FullPath());
    if (!loose.Delete()) {
      ReportFileFailure("Unable to delete object file", ErrnoText("cannot delete", loose.FullPath(), errno), nullptr);
      continue;
    }
    fanOuts.insert(loose.Parent().FullPath());
  }
  for (const qelcore::UTF16String& path : fanOuts) {
    // Only the fan-outs emptied here: an empty "pack" or "info" stays, since git
    // expects them. rmdir: a folder that still holds anything stays.
    const int error = Dir(path).DeleteIfEmpty();
    if (error != 0 && error != ENOTEMPTY && error != ENOENT)
      ReportFileFailure("Unable to delete object folder", ErrnoText("cannot delete", path, error), nullptr);
  }
}

// The step's result (kDone when the row went or was not there), or the
// preparation's.
int DeleteRow(SQLite3OdbBackend& inBackend, const git_oid& inID) {
  sqlite::StatementPtr statement;
  const int prepared = inBackend.mPrimaryDb->PrepareV2(
      kDeleteObjectCmd.c_str(), static_cast<int>(kDeleteObjectCmd.size()), statement, nullptr);
  if (prepared != sqlite::kOK || !statement) return prepared != sqlite::kOK ? prepared : sqlite::kError;
  statement->BindBlob(1, inID.id, GIT_OID_RAWSZ, sqlite::kStatic);
  return statement->Step();
}

// Downgrade: the rows of the copied objects (their loose files synced by
// the jobs) go once their fan-out folders and "objects" are synced too. The
// first deletion that fails ends them (busy: it has waited out the busy
// timeout, as every later one would): its result, else kOK.
int DeleteCopiedRows(Migration& inMigration, const std::vector<git_oid>& inCopied) {
  SQLite3OdbBackend& backend = inMigration.mBackend;
  if (!backend.mPrimaryDb || inCopied.empty()) return sqlite::kOK;
  const Dir objects = ObjectsFolder(backend);
  // Each folder once, side by side on the migration's executor; a folder
  // whose sync did not run (the migration was stopped) counts as failed.
  std::map<qelcore::UTF16String, std::shared_ptr<std::atomic<bool>>> folders;
  for (const git_oid& id : inCopied)
    folders.emplace(LooseFile(objects, id).Parent().FullPath(), std::make_shared<std::atomic<bool>>(false));
  for (const auto& [path, synced] : folders) {
    inMigration.mExecutor->Post(
        [path = path, synced = synced] {
          const int error = Dir(path).Sync();
          if (error == 0)
            synced->store(true);
          else
            QS_RECORD(3, "Unable to sync an object folder: its rows are kept",
                      {"folder", qelcore::string::UTF16to8(path)}, {"error", static_cast<std::int64_t>(error)});
        },
        0);
  }
  inMigration.mExecutor->Wait();
  if (const int error = objects.Sync(); error != 0) {
    QS_RECORD(3, "Unable to sync an object folder: its rows are kept",
              {"folder", qelcore::string::UTF16to8(objects.FullPath())}, {"error", static_cast<std::int64_t>(error)});
    return sqlite::kOK;  // nothing deleted; the removal finds the rows
  }
  for (const git_oid& id : inCopied) {
    const File loose = LooseFile(objects, id);
    // The loose copy must still be there now: something else may have taken it.
    if (!folders[loose.Parent().FullPath()]->load() || !loose.Exists()) continue;
    if (const int result = DeleteRow(backend, id); result != sqlite::kDone) return result;
  }
  return sqlite::kOK;
}

std::int64_t CountRows(const sqlite::DbPtr& inDb) {
  static const char kCount[] = "SELECT count(*) FROM ODB";
  sqlite::StatementPtr statement;
  if (!inDb || inDb->PrepareV2(kCount, sizeof kCount - 1, statement, nullptr) != sqlite::kOK || !statement) return -1;
  return statement->Step() == sqlite::kRow ? statement->ColumnInt64(0) : -1;
}

// Every instance of the store attached to this object database on the same
// database file: all of them let go of it together.
std::vector<SQLite3OdbBackend*> InstancesOnDatabase(SQLite3OdbBackend& inBackend) {
  std::vector<SQLite3OdbBackend*> instances;
  git_odb* odb = inBackend.mParent.odb;
  const std::size_t count = odb ? git_odb_num_backends(odb) : 0;
  for (std::size_t i = 0; i < count; ++i) {
    git_odb_backend* other = nullptr;
    if (git_odb_get_backend(&other, odb, i) != 0 || !other || !IsStoreInstance(other)) continue;
    SQLite3OdbBackend* instance = SQLite3OdbBackend::From(other);
    if (instance->mDatabaseFile == inBackend.mDatabaseFile) instances.push_back(instance);
  }
  if (std::find(instances.begin(), instances.end(), &inBackend) == instances.end()) instances.push_back(&inBackend);
  return instances;
}

void KeepDatabase(const SQLite3OdbBackend& inBackend, std::int64_t inRows, const char* inReason,
                  const std::string& inDetail = std::string()) {
  if (inDetail.empty())
    QS_RECORD(5, "Downgrading SQLite3OdbBackend: database kept", {"folder", FolderText(inBackend.mFolder)},
              {"rows", inRows}, {"reason", inReason});
  else
    QS_RECORD(5, "Downgrading SQLite3OdbBackend: database kept", {"folder", FolderText(inBackend.mFolder)},
              {"rows", inRows}, {"reason", inReason}, {"detail", inDetail});
}

// A removal that gave up deleting rows: the database stays, with every row
// the deletions did not reach.
void KeepAfterFailedDeletion(SQLite3OdbBackend& inBackend, int inResult) {
  const std::string detail = "SQLite result " + std::to_string(inResult);
  KeepDatabase(inBackend, CountRows(inBackend.mPrimaryDb),
               inResult == SQLITE_BUSY || inResult == SQLITE_LOCKED ? "busy in another connection"
                                                                    : "rows cannot be deleted",
               detail);
}

// The primary connections that a removal closed, open again because it kept
// the database; one that cannot be had is reported (that instance's reads
// then fail and its writes go to the next backend).
void ReopenConnections(const std::vector<SQLite3OdbBackend*>& inInstances) {
  for (SQLite3OdbBackend* instance : inInstances) {
    if (instance->mPrimaryDb) continue;
    instance->mPrimaryDb = instance->OpenPrimary();
    if (!instance->mPrimaryDb)
      QS_RECORD_WITH_STACK(3, "Unable to open the kept store database again",
                           {"folder", FolderText(instance->mFolder)});
  }
}

// Every instance takes its shared handle lock again (the removal's own
// exclusive one released first: flock locks of one process conflict too).
void RetakeHandleLocks(const std::vector<SQLite3OdbBackend*>& inInstances, const qelcore::UTF16String& inLockPath) {
  for (SQLite3OdbBackend* instance : inInstances)
    if (!instance->mHandleLock.Held()) instance->mHandleLock.TakeWithin(inLockPath, LOCK_SH, sFileLockWaitMs.load());
}

// What a removal decided: the database removed, or kept with a reason.
struct Decision {
  const char* mKept = nullptr;  // null: removed
  std::int64_t mRows = 0;
  std::string mDetail;  // set only when the handle lock file cannot be used
};

// Decides with every gate closed to writes (see RemoveDatabase): no write of
// this object database lands after the rows are counted.
Decision DecideRemoval(SQLite3OdbBackend& inBackend, const std::vector<SQLite3OdbBackend*>& inInstances) {
  Decision kept;
  if (!inBackend.mPrimaryDb) {
    kept.mKept = "cannot be opened";
    kept.mRows = -1;
    return kept;
  }
  kept.mRows = CountRows(inBackend.mPrimaryDb);
  if (kept.mRows != 0) {
    // Objects whose copy failed, that a stopped migration did not reach, or
    // that writes put there while it ran. The connections stay: the store
    // still serves those objects.
    kept.mKept = kept.mRows < 0 ? "rows cannot be counted" : "rows left";
    return kept;
  }

  const qelcore::UTF16String lockPath = File(inBackend.mFolder, kHandleLockFileName).FullPath();
  FileLock removal;  // released before the instances take theirs again
  for (SQLite3OdbBackend* instance : inInstances) instance->mHandleLock.Release();
  if (const int error = removal.Take(lockPath, LOCK_EX | LOCK_NB); error != 0) {
    RetakeHandleLocks(inInstances, lockPath);
    if (error == EWOULDBLOCK) {
      // Another backend, in this process or another, has the database open and
      // may write to it at any moment: it stays, and so do the connections.
      kept.mKept = "open in another handle";
    } else {
      // The lock file cannot be opened or locked at all (a folder or a
      // dangling link at its path): no other handle can be ruled out.
      kept.mKept = "handle lock file cannot be used";
      kept.mDetail = LockFailureText(lockPath, error);
    }
    return kept;
  }

  // No use of any instance from here on; then every connection goes.
  for (SQLite3OdbBackend* instance : inInstances) instance->mGate.CloseToAll();
  // Read connections first: they may share the primary one.
  for (SQLite3OdbBackend* instance : inInstances) instance->mReadConnections.Drain();
  inBackend.mPrimaryDb->ExecuteCmd("PRAGMA wal_checkpoint(TRUNCATE)");
  for (SQLite3OdbBackend* instance : inInstances) instance->mPrimaryDb.reset();

  // A connection from outside the store's backends (the host's own, a tool)
  // holds the database's shared lock while it is open: SQLite grants the
  // exclusive one only when there is none, and this connection keeps it
  // until the files are gone.
  const qelcore::UTF16String database = inBackend.mDatabaseFile.FullPath();
  sqlite::DbPtr check;
  if (sqlite::Db::Open16(database.c_str(), check) != sqlite::kOK || !check) {
    kept.mKept = "cannot be opened";
  } else {
    check->BusyTimeout(0);
    if (check->ExecuteCmd("PRAGMA locking_mode = EXCLUSIVE") != sqlite::kOK ||
        check->ExecuteCmd("BEGIN EXCLUSIVE") != sqlite::kOK) {
      kept.mKept = "open in another connection";
    } else if (const std::int64_t left = CountRows(check); left != 0) {
      check->ExecuteCmd("ROLLBACK");
      kept.mKept = "rows left";
      kept.mRows = left;
    }
  }
  if (kept.mKept) {
    // The database stays: every instance goes on with it as before.
    check.reset();
    ReopenConnections(inInstances);
    removal.Release();
    RetakeHandleLocks(inInstances, lockPath);
    return kept;
  }
  for (const char16_t* suffix : {u"-wal", u"-shm", u""}) {
    const File file(database + suffix);
    if (!file.Delete() && errno != ENOENT) {
      ReportFileFailure("Unable to delete sqlite3 backend database",
                        ErrnoText("cannot delete", file.FullPath(), errno), &inBackend);
      break;
    }
  }
  check->ExecuteCmd("ROLLBACK");
  return kept;
}

// Deletes the database (log and shared-memory files first, so a log never
// outlives it) while no one else can have it open; see the invariants.
void RemoveDatabase(SQLite3OdbBackend& inBackend) {
  if (inBackend.mGate.Removed()) return;  // an earlier downgrade removed it
  if (GateUse::HeldOnThisThread()) {
    // Called from inside a callback of a store (a listing's): waiting for its
    // uses to end would wait for itself.
    KeepDatabase(inBackend, CountRows(inBackend.mPrimaryDb), "in use on this thread");
    return;
  }
  // Asks libgit2's object database, whose lock a writer may hold while it
  // waits for nothing of ours: before any gate closes.
  const std::vector<SQLite3OdbBackend*> instances = InstancesOnDatabase(inBackend);
  for (SQLite3OdbBackend* instance : instances) instance->mGate.CloseToWrites();
  AtTestPoint(TestPoint::kRemovalDeciding);
  const Decision decision = DecideRemoval(inBackend, instances);
  for (SQLite3OdbBackend* instance : instances) {
    if (decision.mKept)
      instance->mGate.Open();
    else
      instance->mGate.MarkRemoved();
  }
  if (!decision.mKept) return;
  KeepDatabase(inBackend, decision.mRows, decision.mKept, decision.mDetail);
  if (!decision.mDetail.empty()) {  // only an unusable handle lock file carries one
    Err("Database kept: the handle lock file cannot be used: ");
    Err(decision.mDetail.c_str());
    ErrLine();
  }
}

}  // namespace

std::uint64_t MigrationObjectCountForTesting() { return sMigrationObjectCount.load(); }

}  // namespace internal

using internal::SQLite3OdbBackend;

void DowngradeRepositoryInPlace(RepoPtr& repo, bool removeDatabase) {
  SQLite3OdbBackend* backend = nullptr;
  ODBPtr odb;
  if (!internal::GetSQLite3OdbBackend(repo, backend, odb)) return;
  internal::StopEarlierMigration(*backend);
  const std::lock_guard<std::mutex> run(backend->mMigrationRun);
  internal::FileLock repository;
  if (!internal::TakeMigrationLock(*backend, repository)) return;
  try {
    internal::MigrationPtr migration = internal::StartMigration(repo, *backend, true, removeDatabase);
    if (!migration) return internal::EndMigration(*backend, true);
    internal::ForeachPayload payload{migration, true};
    git_odb_foreach(odb->mGitObj, &internal::MigrationForeachCallback, &payload);
    migration->mExecutor->Wait();
    if (removeDatabase) {
      // A deletion that failed (a lock another connection holds past the
      // busy timeout) would fail again for every row: the database stays.
      const int deleted = internal::DeleteCopiedRows(*migration, migration->Take());
      if (deleted == sqlite::kOK)
        internal::RemoveDatabase(*backend);
      else
        internal::KeepAfterFailedDeletion(*backend, deleted);
    }
  } catch (...) {
    // Out of memory before or between the phases: nothing of the second
    // phase has run, so every object still has its row.
  }
  internal::EndMigration(*backend, true);
}

void UpgradeRepositoryInPlace(RepoPtr& repo, const std::size_t maxBlobSize) {
  SQLite3OdbBackend* backend = nullptr;
  ODBPtr odb;
  if (!internal::GetSQLite3OdbBackend(repo, backend, odb)) return;
  internal::StopEarlierMigration(*backend);
  const std::lock_guard<std::mutex> run(backend->mMigrationRun);
  internal::FileLock repository;
  if (!internal::TakeMigrationLock(*backend, repository)) return;
  try {
    internal::MigrationPtr migration = internal::StartMigration(repo, *backend, false, true);
    if (!migration) return internal::EndMigration(*backend, false);
    backend->mMaxBlobSize.store(maxBlobSize);
    internal::ForeachPayload payload{migration, false};
    git_odb_foreach(odb->mGitObj, &internal::MigrationForeachCallback, &payload);
    migration->mExecutor->Wait();
    internal::RemoveMovedLooseFiles(*backend, migration->Take());
  } catch (...) {
    // Out of memory before or between the phases: no loose file was removed.
  }
  internal::EndMigration(*backend, false);
}

}  // namespace qelstorage::git::SQLite3OdbBackend
