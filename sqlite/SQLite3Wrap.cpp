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
  const int slot = mCache && mHandle ? mCache->SlotOf(inSQL) : -1;
  if (slot < 0) return PrepareV2(inSQL, -1, outStatement, nullptr);
  sqlite3_stmt* handle = mCache->idle[slot].exchange(nullptr, std::memory_order_acquire);
  if (!handle) {
    const int result = sqlite3_prepare_v3(mHandle, inSQL, -1, SQLITE_PREPARE_PERSISTENT, &handle, nullptr);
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
    const int last = inStatement->mLastStep;
    if (inStatement->mStmt && (last == SQLITE_OK || last == SQLITE_ROW || last == SQLITE_DONE))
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

Db::~Db() { CloseV2(); }

int Db::Close() {
  if (!mHandle) return SQLITE_OK;
  DropCachedStatements();
  const qelcore::UTF8String file = MainFileName(mHandle);
  sqlite3* handle = std::exchange(mHandle, nullptr);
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
  if (!mHandle) return SQLITE_OK;
  DropCachedStatements();
  const qelcore::UTF8String file = MainFileName(mHandle);
  const int result = sqlite3_close_v2(std::exchange(mHandle, nullptr));
  if (result != SQLITE_OK)
    QS_RECORD(5, "sqlite3_close_v2: unexpected result", {"result", result}, {"file", file},
              {"expression", kNonZeroResult});
  return result;
}

int Db::ExecuteCmd(const char* inScript) const {
  char* rawError = nullptr;
  const int result = sqlite3_exec(mHandle, inScript, nullptr, nullptr, &rawError);
  const SQLiteErrorText error(rawError);
  if (result != SQLITE_OK || error)
    QS_SQLITE_RECORD_WITH_TEXT(5, "SQLite3 reported an error", *this, error.get(), nullptr, {"command", inScript},
                               {"result", result});
  return result;
}

int Db::ExecuteCmd(const qelcore::utility::ImmutableString& inScript) const { return ExecuteCmd(inScript.c_str()); }

int Db::Exec(const qelcore::utility::ImmutableString& inSQL, int (*inCallback)(void*, int, char**, char**),
             void* inArgument, qelcore::utility::ImmutableString& outError) const {
  char* rawError = nullptr;
  const int result = sqlite3_exec(mHandle, inSQL.c_str(), inCallback, inArgument, &rawError);
  const SQLiteErrorText error(rawError);
  if (error) outError = qelcore::utility::ImmutableString::Create(error.get());
  return result;
}

int Db::PrepareV2(const char* inSQL, int inLength, StatementPtr& outStatement, const char** outTail) const {
  sqlite3_stmt* handle = nullptr;
  const int result = sqlite3_prepare_v2(mHandle, inSQL, inLength, &handle, outTail);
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

const char* Db::Errmsg() const { return sqlite3_errmsg(mHandle); }
const void* Db::Errmsg16() const { return sqlite3_errmsg16(mHandle); }
int Db::Errcode() const { return sqlite3_errcode(mHandle); }
int Db::ExtendedErrcode() const { return sqlite3_extended_errcode(mHandle); }
const char* Db::DbFilename(const char* inDatabaseName) const {
  return mHandle ? sqlite3_db_filename(mHandle, inDatabaseName) : nullptr;
}
int Db::BusyHandler(int (*inCallback)(void*, int), void* inArgument) const {
  return mHandle ? sqlite3_busy_handler(mHandle, inCallback, inArgument) : SQLITE_MISUSE;
}
int Db::BusyTimeout(int inMilliseconds) const {
  return mHandle ? sqlite3_busy_timeout(mHandle, inMilliseconds) : SQLITE_MISUSE;
}
int Db::DbConfig(int inOption, int inValue, int* outSetting) const {
  return mHandle ? sqlite3_db_config(mHandle, inOption, inValue, outSetting) : SQLITE_MISUSE;
}
void Db::ProgressHandler(int inSteps, int (*inCallback)(void*), void* inArgument) const {
  if (mHandle) sqlite3_progress_handler(mHandle, inSteps, inCallback, inArgument);
}
int Db::Limit(int inCategory, int inNewValue) const {
  return mHandle ? sqlite3_limit(mHandle, inCategory, inNewValue) : -1;
}
int Db::FileControl(const char* inDatabaseName, int inOperation, void* ioArgument) const {
  return mHandle ? sqlite3_file_control(mHandle, inDatabaseName, inOperation, ioArgument) : SQLITE_MISUSE;
}
int Db::Changes() const { return mHandle ? sqlite3_changes(mHandle) : 0; }
int Db::GetAutocommit() const { return mHandle ? sqlite3_get_autocommit(mHandle) : 0; }
int Db::DbReadonly(const char* inDatabaseName) const {
  return mHandle ? sqlite3_db_readonly(mHandle, inDatabaseName) : -1;
}

// ---------------------------------------------------------------- Statement

Statement::~Statement() { Finalize(); }

int Statement::Finalize() {
  if (!mStmt) return SQLITE_OK;
  const char* sqlText = sqlite3_sql(mStmt);
  const qelcore::UTF8String sql(sqlText ? sqlText : "");
  const qelcore::UTF8String file = MainFileName(sqlite3_db_handle(mStmt));
  const int result = sqlite3_finalize(std::exchange(mStmt, nullptr));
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
  mLastStep = SQLITE_OK;
  return sqlite3_reset(mStmt);
}
int Statement::Step() const { return mLastStep = sqlite3_step(mStmt); }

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
