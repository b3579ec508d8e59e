// Owning handles on SQLite connections (Db) and prepared statements
// (Statement), SQLite's result codes as exported data, and command
// preparation with bound text arguments.
//
// Invariants:
//  - A Db holds at most one connection and a Statement at most one prepared
//    statement; both are made only by the factories here and held only through
//    DbPtr / StatementPtr. The last reference to go closes (CloseV2) or
//    finalises, on whatever thread lets go of it.
//  - SQLite's process-wide configuration (our allocator, its error log as trace
//    lines in the domain "qelstorage::sqlite") runs once, inside the first open
//    of either kind; no open reaches SQLite before it has finished.
//  - Nothing here throws, except an allocation failure while a new owning
//    pointer is made (the new connection or statement is released first).
//  - A statement holds no reference to its connection: finalise or release
//    every statement before Close. CloseV2 and ~Db accept live statements.
//  - Statements of PrepareCached are kept by their connection between uses;
//    Close, CloseV2 and ~Db finalise the kept ones first, and one still in use
//    then is finalised when it is released.
//  - A Db may be closed on one thread while others call it: Close and CloseV2
//    first stop new calls, then wait for the calls under way to return, and
//    only then close. A call that comes later acts as on an empty Db. The
//    texts that Errmsg, Errmsg16 and DbFilename hand out are SQLite's and go
//    with the connection: records copy them through CopyErrorState instead.
//  - A step that fails is reset at once (under the connection's lock, so no
//    other thread sees the statement still active): a statement left active
//    after a failure would keep a transaction open, whose commit SQLite then
//    puts off, and roll back whatever was written in it when it is reset.
//    Finalize and Reset still report that failure, as SQLite's would.
#pragma once

#include <qelstorage/Export.h>

#include <qelcore/Files.h>
#include <qelcore/ImmutableString.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

struct sqlite3;
struct sqlite3_stmt;

namespace qelstorage::sqlite {

// A bind lifetime, SQLite's sqlite3_destructor_type.
using BindDestructor = void (*)(void*);

// SQLite's result codes, defined once in the library so that host and library
// compare against the very same values.
QELSTORAGE_API extern const int kOK;        // 0
QELSTORAGE_API extern const int kError;     // 1
QELSTORAGE_API extern const int kAbort;     // 4
QELSTORAGE_API extern const int kReadOnly;  // 8
QELSTORAGE_API extern const int kRow;       // 100
QELSTORAGE_API extern const int kDone;      // 101
// An option code of Db::DbConfig, not a result.
QELSTORAGE_API extern const int kDBConfigEnableFKey;  // 1002
// A limit category of Db::Limit: the largest string or blob, in bytes, and so
// the largest value a row can hold.
QELSTORAGE_API extern const int kLimitLength;  // 0
// SQLite uses the caller's bytes in place; they must outlive the binding.
QELSTORAGE_API extern const BindDestructor kStatic;  // null
// SQLite copies the bytes when they are bound.
QELSTORAGE_API extern const BindDestructor kTransient;  // all bits set

// An SQL command text.
using Cmd = qelcore::ImmutableString;

class Db;
class Statement;
using DbPtr = std::shared_ptr<Db>;
using StatementPtr = std::shared_ptr<Statement>;

class QELSTORAGE_API Db {
 public:
  // Opens (creating when missing) the database at a NUL-terminated UTF-16 path
  // in SQLite's serialized mode. A new database gets UTF-16 text encoding.
  // On failure outDb is untouched and no connection is left open.
  static int Open16(const void* inPath, DbPtr& outDb);
  // Opens without SQLite's connection mutex: the owner uses the connection
  // from one thread at a time. Read-only never creates the file; read-write
  // creates it with UTF-8 text encoding.
  static int OpenWithoutMutexLocking(bool inReadOnly, const qelcore::filesupport::File& inFile, DbPtr& outDb);
  // Opens an existing database read-only, in serialized mode, as a file that
  // nothing changes while it is open (SQLite's "immutable" URI parameter): no
  // lock, no log and no shared-memory file is read or made, so it opens in a
  // folder that cannot be written. The path reaches SQLite percent-encoded,
  // so no name reads as a URI query.
  static int OpenImmutable(const qelcore::filesupport::File& inFile, DbPtr& outDb);

  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Both leave the Db empty whatever their result; on an empty Db they return
  // kOK and do nothing. They wait for calls on the connection that other
  // threads have under way. Called from inside one of this connection's own
  // calls (a callback), which they cannot wait for, they return SQLite's
  // misuse code and leave the connection open.
  int Close();
  int CloseV2();

  // Runs a script (statements separated by ";"), recording any failure.
  int ExecuteCmd(const char* inScript) const;
  int ExecuteCmd(const qelcore::utility::ImmutableString& inScript) const;
  // Runs SQL with a row callback; the error text, if SQLite gives one,
  // replaces outError. Writes no record.
  int Exec(const qelcore::utility::ImmutableString& inSQL, int (*inCallback)(void*, int, char**, char**),
           void* inArgument, qelcore::utility::ImmutableString& outError) const;

  // Prepares one statement into outStatement (untouched on failure). A text
  // without a statement gives kOK and a Statement without a handle.
  int PrepareV2(const char* inSQL, int inLength, StatementPtr& outStatement, const char** outTail) const;
  // As PrepareV2 for one whole statement, but the prepared statement is kept
  // by this connection and handed out again: inSQL must be a text of static
  // storage (a literal), whose address names it. The statement comes without
  // bindings; when the last reference goes it is reset and kept, unless its
  // last step failed (then it is finalised, with that record, as any other).
  // A statement in use is not shared: a second caller at the same time gets
  // one of its own.
  int PrepareCached(const char* inSQL, StatementPtr& outStatement) const;

  // Forwards to SQLite's per-connection functions. The texts belong to SQLite.
  const char* Errmsg() const;
  const void* Errmsg16() const;
  int Errcode() const;
  int ExtendedErrcode() const;
  // Null on an empty Db (as for a database name SQLite does not know).
  const char* DbFilename(const char* inDatabaseName) const;
  // On an empty Db these return SQLite's misuse code (ProgressHandler does
  // nothing): SQLite's own functions would dereference the null handle.
  int BusyHandler(int (*inCallback)(void*, int), void* inArgument) const;
  int BusyTimeout(int inMilliseconds) const;
  int DbConfig(int inOption, int inValue, int* outSetting) const;
  void ProgressHandler(int inSteps, int (*inCallback)(void*), void* inArgument) const;
  // The limit inCategory in force before the call (kLimitLength for the
  // largest value); a negative inNewValue only asks. -1 on an empty Db.
  int Limit(int inCategory, int inNewValue) const;
  // sqlite3_file_control on the named database's file (e.g. "main"); SQLite's
  // misuse code on an empty Db.
  int FileControl(const char* inDatabaseName, int inOperation, void* ioArgument) const;
  // Rows changed by the most recent INSERT, UPDATE or DELETE that finished on
  // this connection. 0 on an empty Db.
  int Changes() const;
  // Non-zero while no transaction is open on the connection (SQLite's
  // autocommit mode); 0 on an empty Db.
  int GetAutocommit() const;
  // 1 when the named database is read-only on this connection, 0 when it is
  // writable, -1 when it is not attached or the Db is empty.
  int DbReadonly(const char* inDatabaseName) const;

  // Steps inStatement, a statement of this connection that writes, once.
  // kDone only once its change is committed, or while the caller holds a
  // transaction on the connection (autocommit off). While another statement
  // of the connection that writes is still active, SQLite puts off the commit
  // and rolls the change back should that statement fail: then SQLITE_BUSY
  // comes back, before the step when that transaction is already open
  // (nothing is written), after it when the change is left to it. Otherwise
  // the step's result; SQLite's misuse code on an empty Db or a statement of
  // another connection.
  int StepToCommit(const Statement& inStatement) const;

  // The connection's error state, copied in one go under the connection's
  // lock, so that neither another thread's call nor a Close changes or frees
  // a text while it is copied. On an empty Db what SQLite answers for no
  // connection, and an empty file.
  struct ErrorState {
    qelcore::UTF8String message;  // Errmsg
    qelcore::UTF8String file;     // DbFilename("main"), empty without one
    int extended = 0;             // ExtendedErrcode
  };
  ErrorState CopyErrorState() const;

 private:
  struct StatementCache;
  class Use;

  explicit Db(sqlite3* inHandle) noexcept : mHandle(inHandle) {}
  // Puts a freshly opened handle under a new Db in outDb.
  static int Adopt(sqlite3* inHandle, DbPtr& outDb);
  // Finalises the kept statements; later returns are finalised too.
  void DropCachedStatements();
  // Stops new calls, waits for those under way and takes the handle (null
  // when there is none). False, nothing done, when this thread is inside a
  // call on this connection.
  bool TakeHandleToClose(sqlite3*& outHandle);

  sqlite3* mHandle;  // read inside a Use only; cleared once no Use is left
  std::shared_ptr<StatementCache> mCache;  // shared with the statements handed out
  mutable std::atomic<int> mUsers{0};      // calls under way (Use)
  std::atomic<bool> mClosing{false};       // set by the first close, never cleared
  std::mutex mCloseMutex;                  // one close at a time
};

class QELSTORAGE_API Statement {
 public:
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Finalises once; later calls return kOK. Reports the failure of the most
  // recent step, as SQLite's finalise does.
  int Finalize();

  // Parameter indexes start at 1, column indexes at 0.
  int BindBlob(int inIndex, const void* inBytes, int inCount, BindDestructor inLifetime) const;
  int BindInt(int inIndex, int inValue) const;
  int BindInt64(int inIndex, std::int64_t inValue) const;
  int BindText(int inIndex, const char* inText, int inCount, BindDestructor inLifetime) const;
  // kOK without calling SQLite when there is no handle.
  int ClearBindings() const;
  int ColumnBytes(int inColumn) const;
  // Valid until the next Step, Reset or Finalize.
  const void* ColumnBlob(int inColumn) const;
  int ColumnInt(int inColumn) const;
  std::int64_t ColumnInt64(int inColumn) const;
  const unsigned char* ColumnText(int inColumn) const;
  // SQLite's fundamental type of the column's value (SQLITE_INTEGER .. SQLITE_NULL).
  int ColumnType(int inColumn) const;
  // Also reports the failure of a last step that failed (once).
  int Reset() const;
  // A step that fails leaves the statement reset (see the invariants).
  int Step() const;

 private:
  friend class Db;
  explicit Statement(sqlite3_stmt* inStmt) noexcept : mStmt(inStmt) {}

  sqlite3_stmt* mStmt;
  // Result of the last Step, kOK before the first and after a Reset. A failed
  // one was reset by Step already: Reset and Finalize report it from here.
  mutable int mLastStep = 0;
};

// Prepares inCmd into outStatement and binds the text arguments whose pointer
// is set and whose length is not 0 to parameters 1 to 6 (negative length: up to
// the first NUL), with kStatic: they must stay valid while the statement is
// stepped. kOK when all succeeded; otherwise one level-4 record. On a bind
// failure outStatement keeps the new statement; on a prepare failure it is
// untouched.
QELSTORAGE_API int PrepareAndBindCmd(const Db& inDb, StatementPtr& outStatement, const Cmd& inCmd, const char* inArg1,
                                     const int inLength1, const char* inArg2, const int inLength2, const char* inArg3,
                                     const int inLength3, const char* inArg4, const int inLength4, const char* inArg5,
                                     const int inLength5, const char* inArg6, const int inLength6);

}  // namespace qelstorage::sqlite
