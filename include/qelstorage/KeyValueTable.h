// Named values in the table KeyValue of an SQLite database:
//   KeyValue (Key TEXT PRIMARY KEY, Value TEXT) WITHOUT ROWID
//
// Invariants:
//  - Every call steps and releases its own statement before it returns, and
//    no transaction is opened, so each write is committed by SQLite unless the
//    caller holds a transaction. A write is true only once it is committed (or
//    the caller holds a transaction): while another statement of the
//    connection keeps a transaction open, it is refused with SQLITE_BUSY.
//  - Keys and values are bound in place (kStatic) and never kept after a call.
//  - Value holds TEXT (WriteValue), a BLOB (WriteValueAs) or NULL (a null value
//    or a buffer without data); NULL reads back as empty text or buffer.
//  - An empty DbPtr makes every operation return false without a record.
#pragma once

#include <qelstorage/Export.h>
#include <qelstorage/SQLite3Wrap.h>

#include <qelcore/ImmutableString.h>
#include <qelcore/Memory.h>
#include <qelcore/Strings.h>

#include <cstddef>
#include <functional>
#include <map>
#include <utility>

namespace qelstorage::sqlite {

using KeyValueMap = std::map<
    qelcore::ImmutableString, qelcore::ConstRecycledMemoryPtr, std::less<qelcore::ImmutableString>,
    qelcore::allocator::STLAllocator<std::pair<const qelcore::ImmutableString, qelcore::ConstRecycledMemoryPtr>>>;

class QELSTORAGE_API KeyValueTable {
 public:
  KeyValueTable() = delete;

  // True when the table exists afterwards. Creating it also switches the
  // database to write-ahead logging.
  static bool CreateKeyValueTable(const DbPtr& inDb);
  static bool HasKeyValueTable(const DbPtr& inDb);

  // Stores inCount bytes of text (inValue null: SQL NULL), replacing any value
  // of the key.
  static bool WriteValue(const DbPtr& inDb, const qelcore::ImmutableString& inKey, const char* inValue,
                         std::size_t inCount);
  // True when the key was found; outValue then holds the value up to its first
  // NUL byte. Otherwise outValue is untouched.
  static bool ReadValue(const DbPtr& inDb, const qelcore::ImmutableString& inKey, qelcore::UTF8String& outValue);

  // Provided for ConstRecycledMemoryPtr: the bytes go in and out whole, NUL
  // bytes included. Other value types are the caller's to provide.
  template <class T>
  static bool WriteValueAs(const DbPtr& inDb, const qelcore::ImmutableString& inKey, const T& inValue);
  template <class T>
  static bool ReadValueAs(const DbPtr& inDb, const qelcore::ImmutableString& inKey, T& outValue);

  // True when the delete ran, also when the key was absent.
  static bool RemoveKey(const DbPtr& inDb, const qelcore::ImmutableString& inKey);
  // Sets the entry of every key in the table (others stay); true when every
  // row was read.
  static bool ReadAll(const DbPtr& inDb, KeyValueMap& ioValues);
};

template <>
QELSTORAGE_API bool KeyValueTable::WriteValueAs<qelcore::ConstRecycledMemoryPtr>(
    const DbPtr& inDb, const qelcore::ImmutableString& inKey, const qelcore::ConstRecycledMemoryPtr& inValue);
template <>
QELSTORAGE_API bool KeyValueTable::ReadValueAs<qelcore::ConstRecycledMemoryPtr>(
    const DbPtr& inDb, const qelcore::ImmutableString& inKey, qelcore::ConstRecycledMemoryPtr& outValue);

}  // namespace qelstorage::sqlite
