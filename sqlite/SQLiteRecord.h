// The record of a failed SQLite call, written once here for every site of the
// SQLite access layer and of the stores above it: the site's own named values,
// then the connection's error state in a fixed order, message, file (of the
// database "main") and extended (the extended result code), and last, when the
// site names one, expression (the text of the failed condition; an ordinary
// named value, not an assertion).
//
// Invariants:
//  - The error state is read from the connection when the record is made,
//    after the failing call and before anything else runs on the connection,
//    and only when a record will be written (nothing is read otherwise).
//  - Safe on an empty Db: SQLite's error queries accept a null handle and the
//    file name of an empty Db is the empty text.
//  - The state is copied in one go (Db::CopyErrorState), so another thread's
//    call or close on a shared connection cannot change or free a text while
//    the record reads it.
//
// QS_SQLITE_RECORD(4, "Cannot ...", db, "result != kDone", {"result", r}, {"key", k});
#pragma once

#include "common/Diagnostics.h"

#include <qelstorage/SQLite3Wrap.h>

#include <string_view>
#include <utility>

namespace qelstorage::sqlite::details {

// Appends message (inMessage, or the connection's own text when it is null),
// file, extended and, when inExpression is set, expression.
inline void AppendErrorState(qelcore::logging::NamedValues& ioValues, const Db& inDb, const char* inMessage,
                             const char* inExpression) {
  const Db::ErrorState state = inDb.CopyErrorState();
  if (inMessage)
    ioValues.emplace_back("message", inMessage);
  else
    ioValues.emplace_back("message", state.message);
  ioValues.emplace_back("file", state.file);
  ioValues.emplace_back("extended", state.extended);
  if (inExpression) ioValues.emplace_back("expression", inExpression);
}

}  // namespace qelstorage::sqlite::details

// inMessageText is the error text to record (null: the empty text), for sites
// whose call hands back its own text, as sqlite3_exec does.
#define QS_SQLITE_RECORD_WITH_TEXT(level, message, db, inMessageText, expression, ...)                           \
  do {                                                                                                         \
    if (::qelstorage::diag::Enabled()) {                                                                       \
      const char* qsErrorText_ = (inMessageText);                                                              \
      ::qelcore::logging::NamedValues qsValues_{__VA_ARGS__};                                                  \
      ::qelstorage::sqlite::details::AppendErrorState(qsValues_, (db), qsErrorText_ ? qsErrorText_ : "",       \
                                                      (expression));                                           \
      ::qelcore::debug::Report(::qelstorage::diag::kDomain, level, __FILE__, __LINE__, __PRETTY_FUNCTION__,     \
                               message, std::move(qsValues_));                                                 \
    }                                                                                                          \
  } while (0)

// The message is the connection's own error text (Db::Errmsg).
#define QS_SQLITE_RECORD(level, message, db, expression, ...)                                                   \
  do {                                                                                                         \
    if (::qelstorage::diag::Enabled()) {                                                                       \
      ::qelcore::logging::NamedValues qsValues_{__VA_ARGS__};                                                  \
      ::qelstorage::sqlite::details::AppendErrorState(qsValues_, (db), nullptr, (expression));                 \
      ::qelcore::debug::Report(::qelstorage::diag::kDomain, level, __FILE__, __LINE__, __PRETTY_FUNCTION__,     \
                               message, std::move(qsValues_));                                                 \
    }                                                                                                          \
  } while (0)
