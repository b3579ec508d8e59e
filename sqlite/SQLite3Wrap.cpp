// Db, Statement and command preparation over SQLite's C interface.
//
// Invariants:
//  - SQLite's process-wide configuration (SQLITE_CONFIG_LOG, then
//    SQLITE_CONFIG_MALLOC) runs exactly once, on the thread of the first open;
//    every open waits for it, and nothing ever undoes it. sqlite3_config only
//    works before SQLite initialises itself, so a host that used SQLite first
//    gets both refused (configResult 21) and SQLite's own allocator.
//  - A handle is owned by exactly one Db or Statement from the moment the open
//    or prepare succeeds; if the owning pointer cannot be made, the handle is
//    released before the allocation failure propagates.
//  - Close and Finalize read the texts for their records (file name, SQL)
//    before the handle goes, and clear the handle whatever SQLite answers.
//  - Kept statements (PrepareCached): one slot per SQL text, named by its
//    address, each holding at most one idle statement. Taking one is an atomic
//    exchange, so two threads never get the same statement. A statement goes
//    back reset and without bindings, and only when its last step did not
//    fail; once the connection closes, whatever comes back is finalised.
//  - This SQLite is built without API armour: no call here passes SQLite a
//    null handle unless SQLite itself checks for one (exec, prepare, binds,
//    step, reset, column reads, error queries).
//  - Every Db call that reaches the connection does so inside a Use, which
//    counts it in mUsers and hands it the handle, or null once a close has
//    begun (the call then acts as on an empty Db). A close sets mClosing,
//    waits until mUsers is 0 and only then takes the handle: no call can be
//    inside SQLite with a connection that is being freed. Both flags are
//    sequentially consistent, so either the close sees a Use's count or the
//    Use sees the close's flag. Each thread keeps a chain of its Uses, so a
//    close from inside a call on the same connection is refused, not waited
//    for by the thread it would wait on.
//  - Lock order: a close's mCloseMutex, then (inside SQLite) the
//    connection's mutex. A Use is taken before the connection's mutex and
//    never waits.
#include <qelstorage/SQLite3Wrap.h>

#include "sqlite/SQLiteRecord.h"
#include "sqlite/SQLiteText.h"

#include <qelcore/Memory.h>
#include <qelcore/Strings.h>

#include <sqlite3.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <mutex>
#include <utility>

namespace qelstorage::sqlite {

const int kOK = SQLITE_OK;
const int kError = SQLITE_ERROR;
const int kAbort = SQLITE_ABORT;
const int kReadOnly = SQLITE_READONLY;
const int kRow = SQLITE_ROW;
const int kDone = SQLITE_DONE;
const int kDBConfigEnableFKey = SQLITE_DBCONFIG_ENABLE_FKEY;
const int kLimitLength = SQLITE_LIMIT_LENGTH;
const BindDestructor kStatic = SQLITE_STATIC;
const BindDestructor kTransient = SQLITE_TRANSIENT;

namespace {

constexpr const char* kSQLiteLogDomain = "qelstorage::sqlite";
constexpr const char* kNonZeroResult = "result != 0";

// An error text that SQLite allocated, freed with sqlite3_free.
struct SQLiteFree {
  void operator()(char* inText) const noexcept { sqlite3_free(inText); }
};
using SQLiteErrorText = std::unique_ptr<char, SQLiteFree>;

// The file of a connection's main database, copied; empty without one.
qelcore::UTF8String MainFileName(sqlite3* inHandle) {
  const char* file = inHandle ? sqlite3_db_filename(inHandle, "main") : nullptr;
  return qelcore::UTF8String(file ? file : "");
}

int MemoryInit(void*) { return SQLITE_OK; }
void MemoryShutdown(void*) {}

// Runs on whichever thread met the condition, possibly several at once, from
// inside SQLite: it must not throw and keeps no state.
void ErrorLogCallback(void*, int inCode, const char* inText) {
  if (!qelcore::debug::TraceEnabled(kSQLiteLogDomain)) return;
  try {
    char code[16];
    std::snprintf(code, sizeof code, "%d", inCode);
    qelcore::UTF8String line("sqlite error log: (");
    line += code;
    line += "): ";
    line += inText ? inText : "";
    line += '\n';
    qelcore::debug::Trace(kSQLiteLogDomain, 5, line);
  } catch (...) {
    // Out of memory while SQLite reports something: the line is lost.
  }
}

// The body is the initialisation of a guarded static, so it runs once however
// the function is reached.
int SetupGlobalConfig() {
  static const int sConfigResult = [] {
    sqlite3_config(SQLITE_CONFIG_LOG, &ErrorLogCallback, nullptr);
    // SQLite copies the table, so a temporary is enough.
    sqlite3_mem_methods methods = {&qelcore::allocator::details::malloc_int,
                                   &qelcore::allocator::details::free,
                                   &qelcore::allocator::details::realloc_int,
                                   &qelcore::allocator::details::memsize_int,
                                   &qelcore::allocator::details::memsize_roundup_int,
                                   &MemoryInit,
                                   &MemoryShutdown,
                                   nullptr};
    const int configResult = sqlite3_config(SQLITE_CONFIG_MALLOC, &methods);
    QS_RECORD(7, "SQLite3Wrap InstallMemoryRecycler", {"configResult", configResult}, {"version", sqlite3_libversion()},
              {"threadsafe", sqlite3_threadsafe()});
    return configResult;
  }();
  return sConfigResult;
}

std::once_flag sSetupOnce;

// Returns only once the set-up has completed, on this thread or another.
void RunGlobalSetup() {
  std::call_once(sSetupOnce, [] { SetupGlobalConfig(); });
  SetupGlobalConfig();
}

}  // namespace

// ---------------------------------------------------------------- uses of a connection

class Db::Use {
 public:
  explicit Use(const Db& inDb) noexcept : mDb(inDb), mOuter(tInnermost) {
    mDb.mUsers.fetch_add(1);
    mHandle = mDb.mClosing.load() ? nullptr : mDb.mHandle;
    tInnermost = this;
  }
  ~Use() {
    tInnermost = mOuter;
    if (mDb.mUsers.fetch_sub(1) == 1 && mDb.mClosing.load()) mDb.mUsers.notify_all();
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  sqlite3* Handle() const noexcept { return mHandle; }

  static bool InsideOnThisThread(const Db& inDb) noexcept {
    for (const Use* use = tInnermost; use; use = use->mOuter)
      if (&use->mDb == &inDb) return true;
    return false;
  }

 private:
  static thread_local const Use* tInnermost;
  const Db& mDb;
  const Use* mOuter;
  sqlite3* mHandle;
};

thread_local const Db::Use* Db::Use::tInnermost = nullptr;

namespace {

// Holds a connection's own mutex (none for a connection without one).
class ConnectionLock {
 public:
  explicit ConnectionLock(sqlite3* inHandle) noexcept : mMutex(inHandle ? sqlite3_db_mutex(inHandle) : nullptr) {
    sqlite3_mutex_enter(mMutex);
  }
  ~ConnectionLock() { sqlite3_mutex_leave(mMutex); }
  ConnectionLock(const ConnectionLock&) = delete;
  ConnectionLock& operator=(const ConnectionLock&) = delete;

 private:
  sqlite3_mutex* mMutex;
};

bool Failed(int inStep) { return inStep != SQLITE_OK && inStep != SQLITE_ROW && inStep != SQLITE_DONE; }

}  // namespace

bool Db::TakeHandleToClose(sqlite3*& outHandle) {
  if (Use::InsideOnThisThread(*this)) return false;
  const std::lock_guard<std::mutex> lock(mCloseMutex);
  mClosing.store(true);
  for (int users; (users = mUsers.load()) != 0;) mUsers.wait(users);
  outHandle = std::exchange(mHandle, nullptr);
  return true;
}

// ---------------------------------------------------------------- kept statements

struct Db::StatementCache {
  static constexpr int kSlots = 8;
  std::atomic<const char*> sql[kSlots] = {};
  std::atomic<sqlite3_stmt*> idle[kSlots] = {};
  std::atomic<bool> closed{false};

  // The slot of inSQL, taken now if it has none; -1 when all are taken.
  int SlotOf(const char* inSQL) {
    for (int i = 0; i < kSlots; ++i) {
      const char* text = sql[i].load(std::memory_order_acquire);
      // A failed exchange leaves in text what another thread put there just now.
      if (!text && sql[i].compare_exchange_strong(text, inSQL, std::memory_order_acq_rel)) return i;
      if (text == inSQL) return i;
    }
    return -1;
  }

  void Keep(int inSlot, sqlite3_stmt* inStatement) {
    sqlite3_reset(inStatement);
    sqlite3_clear_bindings(inStatement);
    sqlite3_stmt* none = nullptr;
    if (!closed.load() && idle[inSlot].compare_exchange_strong(none, inStatement)) {
      if (!closed.load()) return;
      // Closed meanwhile: whoever takes it back from the slot finalises it.
      inStatement = idle[inSlot].exchange(nullptr);
      if (!inStatement) return;
    }
    sqlite3_finalize(inStatement);
  }

  void FinalizeIdle() {
    closed.store(true);
    for (auto& slot : idle)
      if (sqlite3_stmt* statement = slot.exchange(nullptr)) sqlite3_finalize(statement);
  }
};

void Db::DropCachedStatements() {
  if (mCache) mCache->FinalizeIdle();
}

int Db::PrepareCached(const char* inSQL, StatementPtr& outStatement) const {
  const Use use(*this);
  const int slot = mCache && use.Handle() ? mCache->SlotOf(inSQL) : -1;
  if (slot < 0) return PrepareV2(inSQL, -1, outStatement, nullptr);
  sqlite3_stmt* handle = mCache->idle[slot].exchange(nullptr, std::memory_order_acquire);
  if (!handle) {
    const int result = sqlite3_prepare_v3(use.Handle(), inSQL, -1, SQLITE_PREPARE_PERSISTENT, &handle, nullptr);
    if (result != SQLITE_OK) return result;
    if (!handle) return PrepareV2(inSQL, -1, outStatement, nullptr);  // no statement in the text: as PrepareV2 says
  }
  std::unique_ptr<Statement> statement;
  try {
    statement.reset(new Statement(handle));
  } catch (...) {
    sqlite3_finalize(handle);
    throw;
  }
  // A failed step keeps its finalise record: such a statement is not kept.
  outStatement = StatementPtr(statement.release(), [cache = mCache, slot](Statement* inStatement) {
    if (inStatement->mStmt && !Failed(inStatement->mLastStep))
      cache->Keep(slot, std::exchange(inStatement->mStmt, nullptr));
    delete inStatement;
  });
  return SQLITE_OK;
}

// ---------------------------------------------------------------- Db

int Db::Adopt(sqlite3* inHandle, DbPtr& outDb) {
  std::unique_ptr<Db> db;
  try {
    db.reset(new Db(inHandle));
    db->mCache = std::make_shared<StatementCache>();
  } catch (...) {
    if (!db) sqlite3_close_v2(inHandle);
    throw;
  }
  // Should the shared pointer's bookkeeping fail, db still owns the connection
  // and closes it on the way out.
  outDb = DbPtr(std::move(db));
  return SQLITE_OK;
}

int Db::Open16(const void* inPath, DbPtr& outDb) {
  RunGlobalSetup();
  sqlite3* handle = nullptr;
  const int result = sqlite3_open16(inPath, &handle);
  if (result != SQLITE_OK) {
    if (handle) sqlite3_close(handle);
    return result;
  }
  return Adopt(handle, outDb);
}

int Db::OpenWithoutMutexLocking(bool inReadOnly, const qelcore::filesupport::File& inFile, DbPtr& outDb) {
  RunGlobalSetup();
  const qelcore::UTF8String path = qelcore::string::UTF16to8(inFile.FullPath());
  const int flags = inReadOnly ? (SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_READONLY)
                               : (SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  sqlite3* handle = nullptr;
  const int result = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
  if (result != SQLITE_OK) {
    if (handle) sqlite3_close(handle);
    return result;
  }
  return Adopt(handle, outDb);
}

int Db::OpenImmutable(const qelcore::filesupport::File& inFile, DbPtr& outDb) {
  RunGlobalSetup();
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  const std::string path = qelcore::string::UTF16toStdString(inFile.FullPath());
  for (const unsigned char c : path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  uri += "?immutable=1";
  sqlite3* handle = nullptr;
  const int result = sqlite3_open_v2(uri.c_str(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  if (result != SQLITE_OK) {
    if (handle) sqlite3_close(handle);
    return result;
  }
  return Adopt(handle, outDb);
}

Db::~Db() { CloseV2(); }

int Db::Close() {
  sqlite3* handle = nullptr;
  if (!TakeHandleToClose(handle)) {
    QS_RECORD(5, "sqlite3_close: unexpected result", {"result", SQLITE_MISUSE}, {"file", ""},
              {"expression", kNonZeroResult});
    return SQLITE_MISUSE;
  }
  if (!handle) return SQLITE_OK;
  DropCachedStatements();
  const qelcore::UTF8String file = MainFileName(handle);
  const int result = sqlite3_close(handle);
  if (result != SQLITE_OK) {
    QS_RECORD(5, "sqlite3_close: unexpected result", {"result", result}, {"file", file},
              {"expression", kNonZeroResult});
    // SQLite keeps a connection with live statements open. Nothing could close
    // it once this Db lets go, so SQLite is asked to close it by itself when
    // its last statement is finalised.
    if (result == SQLITE_BUSY) sqlite3_close_v2(handle);
  }
  return result;
}

int Db::CloseV2() {
  sqlite3* handle = nullptr;
  if (!TakeHandleToClose(handle)) {
    QS_RECORD(5, "sqlite3_close_v2: unexpected result", {"result", SQLITE_MISUSE}, {"file", ""},
              {"expression", kNonZeroResult});
    return SQLITE_MISUSE;
  }
  if (!handle) return SQLITE_OK;
  DropCachedStatements();
  const qelcore::UTF8String file = MainFileName(handle);
  const int result = sqlite3_close_v2(handle);
  if (result != SQLITE_OK)
    QS_RECORD(5, "sqlite3_close_v2: unexpected result", {"result", result}, {"file", file},
              {"expression", kNonZeroResult});
  return result;
}

int Db::ExecuteCmd(const char* inScript) const {
  const Use use(*this);
  char* rawError = nullptr;
  const int result = sqlite3_exec(use.Handle(), inScript, nullptr, nullptr, &rawError);
  const SQLiteErrorText error(rawError);
  if (result != SQLITE_OK || error)
    QS_SQLITE_RECORD_WITH_TEXT(5, "SQLite3 reported an error", *this, error.get(), nullptr, {"command", inScript},
                               {"result", result});
  return result;
}

int Db::ExecuteCmd(const qelcore::utility::ImmutableString& inScript) const { return ExecuteCmd(inScript.c_str()); }

int Db::Exec(const qelcore::utility::ImmutableString& inSQL, int (*inCallback)(void*, int, char**, char**),
             void* inArgument, qelcore::utility::ImmutableString& outError) const {
  const Use use(*this);
  char* rawError = nullptr;
  const int result = sqlite3_exec(use.Handle(), inSQL.c_str(), inCallback, inArgument, &rawError);
  const SQLiteErrorText error(rawError);
  if (error) outError = qelcore::utility::ImmutableString::Create(error.get());
  return result;
}

int Db::PrepareV2(const char* inSQL, int inLength, StatementPtr& outStatement, const char** outTail) const {
  const Use use(*this);
  sqlite3_stmt* handle = nullptr;
  const int result = sqlite3_prepare_v2(use.Handle(), inSQL, inLength, &handle, outTail);
  if (result != SQLITE_OK) return result;  // SQLite leaves no statement behind
  std::unique_ptr<Statement> statement;
  try {
    statement.reset(new Statement(handle));
  } catch (...) {
    sqlite3_finalize(handle);
    throw;
  }
  outStatement = StatementPtr(std::move(statement));
  return SQLITE_OK;
}

const char* Db::Errmsg() const { return sqlite3_errmsg(Use(*this).Handle()); }
const void* Db::Errmsg16() const { return sqlite3_errmsg16(Use(*this).Handle()); }
int Db::Errcode() const { return sqlite3_errcode(Use(*this).Handle()); }
int Db::ExtendedErrcode() const { return sqlite3_extended_errcode(Use(*this).Handle()); }
const char* Db::DbFilename(const char* inDatabaseName) const {
  const Use use(*this);
  return use.Handle() ? sqlite3_db_filename(use.Handle(), inDatabaseName) : nullptr;
}
int Db::BusyHandler(int (*inCallback)(void*, int), void* inArgument) const {
  const Use use(*this);
  return use.Handle() ? sqlite3_busy_handler(use.Handle(), inCallback, inArgument) : SQLITE_MISUSE;
}
int Db::BusyTimeout(int inMilliseconds) const {
  const Use use(*this);
  return use.Handle() ? sqlite3_busy_timeout(use.Handle(), inMilliseconds) : SQLITE_MISUSE;
}
int Db::DbConfig(int inOption, int inValue, int* outSetting) const {
  const Use use(*this);
  return use.Handle() ? sqlite3_db_config(use.Handle(), inOption, inValue, outSetting) : SQLITE_MISUSE;
}
void Db::ProgressHandler(int inSteps, int (*inCallback)(void*), void* inArgument) const {
  const Use use(*this);
  if (use.Handle()) sqlite3_progress_handler(use.Handle(), inSteps, inCallback, inArgument);
}
int Db::Limit(int inCategory, int inNewValue) const {
  const Use use(*this);
  return use.Handle() ? sqlite3_limit(use.Handle(), inCategory, inNewValue) : -1;
}
int Db::FileControl(const char* inDatabaseName, int inOperation, void* ioArgument) const {
  const Use use(*this);
  return use.Handle() ? sqlite3_file_control(use.Handle(), inDatabaseName, inOperation, ioArgument) : SQLITE_MISUSE;
}
int Db::Changes() const {
  const Use use(*this);
  return use.Handle() ? sqlite3_changes(use.Handle()) : 0;
}
int Db::GetAutocommit() const {
  const Use use(*this);
  return use.Handle() ? sqlite3_get_autocommit(use.Handle()) : 0;
}
int Db::DbReadonly(const char* inDatabaseName) const {
  const Use use(*this);
  return use.Handle() ? sqlite3_db_readonly(use.Handle(), inDatabaseName) : -1;
}

int Db::StepToCommit(const Statement& inStatement) const {
  const Use use(*this);
  sqlite3* handle = use.Handle();
  if (!handle || !inStatement.mStmt || sqlite3_db_handle(inStatement.mStmt) != handle) return SQLITE_MISUSE;
  // Under the connection's lock no other thread's statement starts or ends
  // between the looks at the transaction and the step.
  const ConnectionLock lock(handle);
  if (!sqlite3_get_autocommit(handle)) return inStatement.Step();  // the caller's transaction
  // In autocommit mode a write transaction is open only while a statement
  // that writes is active; another one would hold this change's commit back.
  // (This one may be active itself: a write with RETURNING between its rows.)
  if (!sqlite3_stmt_busy(inStatement.mStmt) && sqlite3_txn_state(handle, nullptr) == SQLITE_TXN_WRITE)
    return SQLITE_BUSY;
  const int result = inStatement.Step();
  if (result == SQLITE_DONE && sqlite3_txn_state(handle, nullptr) == SQLITE_TXN_WRITE) return SQLITE_BUSY;
  return result;
}

Db::ErrorState Db::CopyErrorState() const {
  const Use use(*this);
  sqlite3* handle = use.Handle();
  const ConnectionLock lock(handle);
  ErrorState state;
  const char* message = sqlite3_errmsg(handle);
  state.message = message ? message : "";
  state.extended = sqlite3_extended_errcode(handle);
  state.file = MainFileName(handle);
  return state;
}

// ---------------------------------------------------------------- Statement

Statement::~Statement() { Finalize(); }

int Statement::Finalize() {
  if (!mStmt) return SQLITE_OK;
  const char* sqlText = sqlite3_sql(mStmt);
  const qelcore::UTF8String sql(sqlText ? sqlText : "");
  const qelcore::UTF8String file = MainFileName(sqlite3_db_handle(mStmt));
  int result = sqlite3_finalize(std::exchange(mStmt, nullptr));
  // Step reset a failed step already, so SQLite has nothing left to report.
  if (result == SQLITE_OK && Failed(mLastStep)) result = mLastStep;
  mLastStep = SQLITE_OK;
  if (result != SQLITE_OK)
    QS_RECORD(5, "sqlite3_finalize: unexpected result", {"result", result}, {"sql", sql}, {"file", file},
              {"expression", kNonZeroResult});
  return result;
}

int Statement::BindBlob(int inIndex, const void* inBytes, int inCount, BindDestructor inLifetime) const {
  return sqlite3_bind_blob(mStmt, inIndex, inBytes, inCount, inLifetime);
}
int Statement::BindInt(int inIndex, int inValue) const { return sqlite3_bind_int(mStmt, inIndex, inValue); }
int Statement::BindInt64(int inIndex, std::int64_t inValue) const {
  return sqlite3_bind_int64(mStmt, inIndex, inValue);
}
int Statement::BindText(int inIndex, const char* inText, int inCount, BindDestructor inLifetime) const {
  return sqlite3_bind_text(mStmt, inIndex, inText, inCount, inLifetime);
}
// sqlite3_clear_bindings dereferences its statement unchecked.
int Statement::ClearBindings() const { return mStmt ? sqlite3_clear_bindings(mStmt) : SQLITE_OK; }
int Statement::ColumnBytes(int inColumn) const { return sqlite3_column_bytes(mStmt, inColumn); }
const void* Statement::ColumnBlob(int inColumn) const { return sqlite3_column_blob(mStmt, inColumn); }
int Statement::ColumnInt(int inColumn) const { return sqlite3_column_int(mStmt, inColumn); }
std::int64_t Statement::ColumnInt64(int inColumn) const { return sqlite3_column_int64(mStmt, inColumn); }
const unsigned char* Statement::ColumnText(int inColumn) const { return sqlite3_column_text(mStmt, inColumn); }
int Statement::ColumnType(int inColumn) const { return sqlite3_column_type(mStmt, inColumn); }
// A reset statement starts afresh: its finalise has nothing left to report.
int Statement::Reset() const {
  const int failed = mStmt && Failed(mLastStep) ? mLastStep : SQLITE_OK;
  mLastStep = SQLITE_OK;
  const int result = sqlite3_reset(mStmt);
  return failed != SQLITE_OK ? failed : result;
}

int Statement::Step() const {
  // The reset of a failure runs under the same hold of the connection's lock
  // as the step, so no other thread's call sees the failed statement active.
  const ConnectionLock lock(mStmt ? sqlite3_db_handle(mStmt) : nullptr);
  const int result = sqlite3_step(mStmt);
  if (Failed(result)) sqlite3_reset(mStmt);
  return mLastStep = result;
}

// ---------------------------------------------------------------- PrepareAndBindCmd

int PrepareAndBindCmd(const Db& inDb, StatementPtr& outStatement, const Cmd& inCmd, const char* inArg1,
                      const int inLength1, const char* inArg2, const int inLength2, const char* inArg3,
                      const int inLength3, const char* inArg4, const int inLength4, const char* inArg5,
                      const int inLength5, const char* inArg6, const int inLength6) {
  const char* const args[6] = {inArg1, inArg2, inArg3, inArg4, inArg5, inArg6};
  const int lengths[6] = {inLength1, inLength2, inLength3, inLength4, inLength5, inLength6};
  // A command longer than an int can say would reach SQLite cut short, and a
  // shorter text may be a different command: refuse it whole.
  int result = inCmd.size() > static_cast<std::size_t>(INT_MAX)
                   ? SQLITE_TOOBIG
                   : inDb.PrepareV2(inCmd.c_str(), static_cast<int>(inCmd.size()), outStatement, nullptr);
  if (result == SQLITE_OK) {
    for (int i = 0; i < 6; ++i)
      if (args[i] && lengths[i] != 0) result |= outStatement->BindText(i + 1, args[i], lengths[i], kStatic);
  }
  if (result != SQLITE_OK) {
    using details::TextUpToNul;
    QS_SQLITE_RECORD(4, "Cannot prepare or bind SQLite3 command", inDb, kNonZeroResult, {"result", result},
                     {"command", inCmd.view()}, {"arg1", TextUpToNul(args[0], lengths[0])},
                     {"arg2", TextUpToNul(args[1], lengths[1])}, {"arg3", TextUpToNul(args[2], lengths[2])},
                     {"arg4", TextUpToNul(args[3], lengths[3])}, {"arg5", TextUpToNul(args[4], lengths[4])},
                     {"arg6", TextUpToNul(args[5], lengths[5])});
  }
  return result;
}

}  // namespace qelstorage::sqlite
