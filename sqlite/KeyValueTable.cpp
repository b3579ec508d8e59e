// The key/value table over Db and Statement.
//
// Invariants:
//  - The SQL texts are fixed literals; keys and values only ever reach SQLite
//    as bound parameters, so no key or value can change what a statement does.
//  - Each operation keeps its statement alive until after its own record, so
//    a statement whose step failed adds its finalise record after it.
//  - The statements of the single-row operations are kept by the connection
//    between calls (Db::PrepareCached), so a call binds and steps and does not
//    parse SQL.
//  - CreateKeyValueTable is true whenever the table exists when it returns,
//    whoever made it: it waits for another creator's lock, and inside the
//    caller's transaction it creates the table and leaves the journal settings
//    (which SQLite refuses there) to the first later call that can apply them.
//  - Lengths reach SQLite as ints: a key or value longer than INT_MAX bytes is
//    refused whole (SQLITE_TOOBIG), never stored cut short.
#include <qelstorage/KeyValueTable.h>

#include "sqlite/SQLiteRecord.h"
#include "sqlite/SQLiteText.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <string_view>
#include <thread>

namespace qelstorage::sqlite {

namespace {

constexpr const char* kCreateTableSQL =
    "CREATE TABLE IF NOT EXISTS KeyValue (Key TEXT PRIMARY KEY, Value TEXT) WITHOUT ROWID";
constexpr const char* kJournalModeSQL = "PRAGMA journal_mode = WAL";
constexpr const char* kSynchronousSQL = "PRAGMA synchronous = NORMAL";
constexpr const char* kReadJournalModeSQL = "PRAGMA journal_mode";
constexpr const char* kHasTableSQL = "SELECT name FROM sqlite_master WHERE type='table' AND name='KeyValue'";
constexpr const char* kWriteSQL = "INSERT OR REPLACE INTO KeyValue (Key, Value) VALUES (?, ?)";
constexpr const char* kReadSQL = "SELECT Key,Value FROM KeyValue WHERE Key=?";
constexpr const char* kRemoveSQL = "DELETE FROM KeyValue WHERE Key=?";
constexpr const char* kReadAllSQL = "SELECT Key,Value FROM KeyValue";
constexpr const char* kNotDone = "result != kDone";

// How long the table's creation waits for a lock another connection holds,
// as the store's connections do with their busy timeout; the caller's
// connection may have none.
constexpr std::chrono::milliseconds kLockWait(10000);

bool FitsInt(std::size_t inCount) { return inCount <= static_cast<std::size_t>(INT_MAX); }

int BindKey(const Statement& inStatement, const qelcore::ImmutableString& inKey) {
  if (!FitsInt(inKey.size())) return SQLITE_TOOBIG;
  return inStatement.BindText(1, inKey.c_str(), static_cast<int>(inKey.size()), kStatic);
}

int PrepareWithKey(const Db& inDb, const char* inSQL, const qelcore::ImmutableString& inKey,
                   StatementPtr& outStatement) {
  int result = inDb.PrepareCached(inSQL, outStatement);
  if (result == SQLITE_OK) result = BindKey(*outStatement, inKey);
  return result;
}

// Inserts or replaces the key's row; inBindValue binds parameter 2. SQLITE_DONE
// on success.
template <class BindValue>
int Write(const Db& inDb, const qelcore::ImmutableString& inKey, StatementPtr& outStatement, BindValue&& inBindValue) {
  int result = inDb.PrepareCached(kWriteSQL, outStatement);
  if (result == SQLITE_OK) {
    result = BindKey(*outStatement, inKey);
    result |= inBindValue(*outStatement);
    if (result == SQLITE_OK) result = outStatement->Step();
  }
  return result;
}

// Selects the key's row: SQLITE_ROW when found, SQLITE_DONE when absent.
int LookUp(const Db& inDb, const qelcore::ImmutableString& inKey, StatementPtr& outStatement) {
  int result = PrepareWithKey(inDb, kReadSQL, inKey, outStatement);
  if (result == SQLITE_OK) result = outStatement->Step();
  return result;
}

// A new buffer with exactly the bytes of the column (text without a closing
// NUL, NULL as no bytes). Empty pointer when the bytes could not be had.
qelcore::ConstRecycledMemoryPtr CopyColumn(const Statement& inStatement, int inColumn) {
  const int count = inStatement.ColumnBytes(inColumn);
  const void* bytes = inStatement.ColumnBlob(inColumn);
  qelcore::RecycledMemoryPtr buffer = qelcore::allocator::RecycledMemory::Create(static_cast<std::size_t>(count));
  if (count > 0) {
    if (!bytes || !buffer->data()) return {};
    std::memcpy(buffer->data(), bytes, static_cast<std::size_t>(count));
  }
  return buffer;
}

// One step of a question whose failure its caller answers silently: a failed
// step is reset, so the statement's release reports nothing either.
int ProbeStep(const Statement& inStatement) {
  const int result = inStatement.Step();
  if (result != SQLITE_ROW && result != SQLITE_DONE) inStatement.Reset();
  return result;
}

bool IsLockedOut(int inResult) {
  const int primary = inResult & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// Runs inAttempt until it gives something other than a lock held elsewhere,
// or kLockWait has passed. Inside the caller's transaction it runs once:
// waiting there cannot help, the transaction's own snapshot is in the way.
template <class Attempt>
int WaitingForLock(const Db& inDb, Attempt&& inAttempt) {
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  std::chrono::milliseconds pause(1);
  for (;;) {
    const int result = inAttempt();
    if (!IsLockedOut(result) || !inDb.GetAutocommit() || std::chrono::steady_clock::now() >= deadline) return result;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// Runs one statement without a record of its own (the caller reports).
int RunQuietly(const Db& inDb, const char* inSQL) {
  qelcore::ImmutableString error;
  return inDb.Exec(qelcore::ImmutableString::Create(inSQL), nullptr, nullptr, error);
}

bool InWalMode(const Db& inDb) {
  StatementPtr statement;
  if (inDb.PrepareV2(kReadJournalModeSQL, -1, statement, nullptr) != SQLITE_OK || ProbeStep(*statement) != SQLITE_ROW)
    return false;
  const unsigned char* mode = statement->ColumnText(0);
  return mode && std::strcmp(reinterpret_cast<const char*>(mode), "wal") == 0;
}

// Write-ahead logging for the database and the NORMAL synchronous level for
// this connection. Only outside a transaction (SQLite refuses both inside one)
// and on a writable connection; a setting that still fails is reported by
// ExecuteCmd and leaves the table as it is.
void ApplyJournalSettings(const Db& inDb) {
  if (!inDb.GetAutocommit() || inDb.DbReadonly("main") != 0) return;
  const int result = WaitingForLock(inDb, [&] { return InWalMode(inDb) ? SQLITE_OK : RunQuietly(inDb, kJournalModeSQL); });
  if (result != SQLITE_OK) inDb.ExecuteCmd(kJournalModeSQL);
  inDb.ExecuteCmd(kSynchronousSQL);
}

}  // namespace

bool KeyValueTable::CreateKeyValueTable(const DbPtr& inDb) {
  if (!inDb) return false;
  const Db& db = *inDb;
  if (HasKeyValueTable(inDb)) {
    // Made by a call that could not apply the journal settings (inside a
    // transaction): the first call that can, applies them.
    if (db.GetAutocommit() && db.DbReadonly("main") == 0 && !InWalMode(db)) ApplyJournalSettings(db);
    return true;
  }
  // Another connection may be creating it at the same moment: wait for its
  // lock, and a table it made counts as made.
  int result =
      WaitingForLock(db, [&] { return HasKeyValueTable(inDb) ? SQLITE_OK : RunQuietly(db, kCreateTableSQL); });
  if (result != SQLITE_OK) result = db.ExecuteCmd(kCreateTableSQL);  // once more, reported
  if (result != SQLITE_OK && !HasKeyValueTable(inDb)) return false;
  ApplyJournalSettings(db);
  return true;
}

bool KeyValueTable::HasKeyValueTable(const DbPtr& inDb) {
  if (!inDb) return false;
  StatementPtr statement;
  return inDb->PrepareV2(kHasTableSQL, -1, statement, nullptr) == SQLITE_OK && ProbeStep(*statement) == SQLITE_ROW;
}

bool KeyValueTable::WriteValue(const DbPtr& inDb, const qelcore::ImmutableString& inKey, const char* inValue,
                               std::size_t inCount) {
  if (!inDb) return false;
  StatementPtr statement;
  const int result = Write(*inDb, inKey, statement, [&](const Statement& inStatement) {
    return FitsInt(inCount) ? inStatement.BindText(2, inValue, static_cast<int>(inCount), kStatic) : SQLITE_TOOBIG;
  });
  if (result == SQLITE_DONE) return true;
  QS_SQLITE_RECORD(4, "Cannot insert value into key/value SQLite3 database", *inDb, kNotDone, {"result", result},
                   {"key", inKey.view()}, {"value", details::TextUpToNul(inValue, inCount)});
  return false;
}

bool KeyValueTable::ReadValue(const DbPtr& inDb, const qelcore::ImmutableString& inKey, qelcore::UTF8String& outValue) {
  if (!inDb) return false;
  StatementPtr statement;
  const int result = LookUp(*inDb, inKey, statement);
  if (result == SQLITE_ROW) {
    const unsigned char* text = statement->ColumnText(1);
    outValue = qelcore::UTF8String(text ? reinterpret_cast<const char*>(text) : "");
    return true;
  }
  if (result == SQLITE_DONE) return false;
  QS_SQLITE_RECORD(6, "Cannot read value from key/value SQLite3 database", *inDb, nullptr, {"result", result},
                   {"key", inKey.view()});
  return false;
}

template <>
bool KeyValueTable::WriteValueAs<qelcore::ConstRecycledMemoryPtr>(const DbPtr& inDb,
                                                                  const qelcore::ImmutableString& inKey,
                                                                  const qelcore::ConstRecycledMemoryPtr& inValue) {
  if (!inDb) return false;
  StatementPtr statement;
  const int result = Write(*inDb, inKey, statement, [&](const Statement& inStatement) {
    // No data (or no buffer) is SQL NULL; data of size 0 an empty BLOB.
    const void* data = inValue ? inValue->data() : nullptr;
    const std::size_t size = data ? inValue->size() : 0;
    return FitsInt(size) ? inStatement.BindBlob(2, data, static_cast<int>(size), kStatic) : SQLITE_TOOBIG;
  });
  if (result == SQLITE_DONE) return true;
  QS_SQLITE_RECORD(4, "Cannot insert data into key/value SQLite3 database", *inDb, kNotDone, {"result", result},
                   {"key", inKey.view()});
  return false;
}

template <>
bool KeyValueTable::ReadValueAs<qelcore::ConstRecycledMemoryPtr>(const DbPtr& inDb,
                                                                 const qelcore::ImmutableString& inKey,
                                                                 qelcore::ConstRecycledMemoryPtr& outValue) {
  if (!inDb) return false;
  StatementPtr statement;
  int result = LookUp(*inDb, inKey, statement);
  if (result == SQLITE_ROW) {
    qelcore::ConstRecycledMemoryPtr value = CopyColumn(*statement, 1);
    if (value) {
      outValue = std::move(value);
      return true;
    }
    result = SQLITE_NOMEM;
  }
  if (result == SQLITE_DONE) return false;
  QS_SQLITE_RECORD(6, "Cannot read data from key/value SQLite3 database", *inDb, nullptr, {"result", result},
                   {"key", inKey.view()});
  return false;
}

bool KeyValueTable::RemoveKey(const DbPtr& inDb, const qelcore::ImmutableString& inKey) {
  if (!inDb) return false;
  StatementPtr statement;
  int result = PrepareWithKey(*inDb, kRemoveSQL, inKey, statement);
  if (result == SQLITE_OK) result = statement->Step();
  if (result == SQLITE_DONE || result == SQLITE_ROW) return true;
  QS_SQLITE_RECORD(4, "Cannot remove value from key/value SQLite3 database", *inDb, nullptr, {"result", result},
                   {"key", inKey.view()});
  return false;
}

bool KeyValueTable::ReadAll(const DbPtr& inDb, KeyValueMap& ioValues) {
  if (!inDb) return false;
  StatementPtr statement;
  if (inDb->PrepareV2(kReadAllSQL, -1, statement, nullptr) != SQLITE_OK) return false;
  int result;
  while ((result = statement->Step()) == SQLITE_ROW) {
    // Text first, then its length, so both describe the same UTF-8 form.
    const unsigned char* key = statement->ColumnText(0);
    const int keyLength = statement->ColumnBytes(0);
    qelcore::ConstRecycledMemoryPtr value = CopyColumn(*statement, 1);
    if (!value) return false;
    ioValues.insert_or_assign(qelcore::ImmutableString::Create(key, key ? static_cast<std::size_t>(keyLength) : 0),
                              std::move(value));
  }
  return result == SQLITE_DONE;
}

}  // namespace qelstorage::sqlite
