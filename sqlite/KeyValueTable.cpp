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
//  - Keys are unique byte for byte and text comes back as its bytes, in every
//    database encoding. A UTF-16 database (Db::Open16 makes them) converts
//    bound text, and only plain UTF-8 (no overlong forms, surrogates, values
//    above U+10FFFF, U+FFFE or U+FFFF) survives that exactly: other keys and
//    text values are refused there, with a record and nothing written, and
//    such a key is never found or removed (SQLite would match the row of the
//    key it was turned into). Text values are read in UTF-8 whatever the
//    encoding. Rows written before keep their form and stay readable.
//  - A write or removal is true only once SQLite has committed it, or while
//    the caller holds a transaction (Db::StepToCommit): with autocommit on,
//    another active statement of the connection could otherwise hold the
//    commit back and roll the change back later.
//  - Lengths reach SQLite as ints: a key or value longer than INT_MAX bytes is
//    refused whole (SQLITE_TOOBIG), never stored cut short.
#include <qelstorage/KeyValueTable.h>

#include "sqlite/SQLiteRecord.h"
#include "sqlite/SQLiteText.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <initializer_list>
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
constexpr const char* kReadEncodingSQL = "PRAGMA encoding";
constexpr const char* kNotExact = "text that this database's encoding cannot hold exactly (not plain UTF-8)";

// How long the table's creation waits for a lock another connection holds,
// as the store's connections do with their busy timeout; the caller's
// connection may have none.
constexpr std::chrono::milliseconds kLockWait(10000);

bool FitsInt(std::size_t inCount) { return inCount <= static_cast<std::size_t>(INT_MAX); }

int ProbeStepOf(const Statement& inStatement);

// Plain UTF-8: what SQLite turns into UTF-16 and back without a change.
bool IsPlainUTF8(const char* inText, std::size_t inCount) {
  const auto* p = reinterpret_cast<const unsigned char*>(inText);
  for (std::size_t i = 0; i < inCount;) {
    const unsigned char lead = p[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    std::uint32_t value;
    if ((lead & 0xE0) == 0xC0) {
      length = 2;
      value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      value = lead & 0x07;
    } else {
      return false;
    }
    if (inCount - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      value = (value << 6) | (p[i + k] & 0x3F);
    }
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF) || value == 0xFFFE ||
        value == 0xFFFF)
      return false;
    i += length;
  }
  return true;
}

bool StoresTextAsItIs(const Db& inDb) {
  StatementPtr statement;
  if (inDb.PrepareV2(kReadEncodingSQL, -1, statement, nullptr) != SQLITE_OK || ProbeStepOf(*statement) != SQLITE_ROW)
    return false;
  const unsigned char* encoding = statement->ColumnText(0);
  return encoding && std::strcmp(reinterpret_cast<const char*>(encoding), "UTF-8") == 0;
}

// True when the texts come back from this database byte for byte.
bool HoldsExactly(const Db& inDb, std::initializer_list<std::string_view> inTexts) {
  for (std::string_view text : inTexts) {
    if (!FitsInt(text.size())) continue;  // refused whole by its binding, never read here
    if (!IsPlainUTF8(text.data(), text.size())) return StoresTextAsItIs(inDb);
  }
  return true;
}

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
    if (result == SQLITE_OK) result = inDb.StepToCommit(*outStatement);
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
  // Text in UTF-8 (its bytes as written), whatever the database's encoding;
  // the length is asked after the text, so both describe that form.
  const bool text = inStatement.ColumnType(inColumn) == SQLITE_TEXT;
  const void* bytes = text ? static_cast<const void*>(inStatement.ColumnText(inColumn)) : inStatement.ColumnBlob(inColumn);
  const int count = inStatement.ColumnBytes(inColumn);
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
int ProbeStepOf(const Statement& inStatement) { return ProbeStep(inStatement); }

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
  if (!HoldsExactly(*inDb, {inKey.view(), std::string_view(inValue ? inValue : "", inValue ? inCount : 0)})) {
    QS_SQLITE_RECORD_WITH_TEXT(4, "Cannot insert value into key/value SQLite3 database", *inDb, kNotExact, kNotDone,
                               {"result", SQLITE_MISMATCH}, {"key", inKey.view()},
                               {"value", details::TextUpToNul(inValue, inCount)});
    return false;
  }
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
  if (!HoldsExactly(*inDb, {inKey.view()})) return false;  // no row can have this key
  StatementPtr statement;
  const int result = LookUp(*inDb, inKey, statement);
  if (result == SQLITE_ROW) {
    if (statement->ColumnType(1) == SQLITE_BLOB) {
      // Its bytes up to the first NUL: as text they would be read in the
      // database's encoding, which a UTF-16 database would convert.
      const char* bytes = static_cast<const char*>(statement->ColumnBlob(1));
      const int count = statement->ColumnBytes(1);
      const std::string_view value =
          details::TextUpToNul(bytes, bytes && count > 0 ? static_cast<std::size_t>(count) : std::size_t(0));
      outValue = qelcore::UTF8String(value.data(), value.size());
    } else {
      const unsigned char* text = statement->ColumnText(1);
      outValue = qelcore::UTF8String(text ? reinterpret_cast<const char*>(text) : "");
    }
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
  if (!HoldsExactly(*inDb, {inKey.view()})) {
    QS_SQLITE_RECORD_WITH_TEXT(4, "Cannot insert data into key/value SQLite3 database", *inDb, kNotExact, kNotDone,
                               {"result", SQLITE_MISMATCH}, {"key", inKey.view()});
    return false;
  }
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
  if (!HoldsExactly(*inDb, {inKey.view()})) return false;  // no row can have this key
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
  // Absent by construction; a delete would take the row of another key.
  if (!HoldsExactly(*inDb, {inKey.view()})) return true;
  StatementPtr statement;
  int result = PrepareWithKey(*inDb, kRemoveSQL, inKey, statement);
  if (result == SQLITE_OK) result = inDb->StepToCommit(*statement);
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
