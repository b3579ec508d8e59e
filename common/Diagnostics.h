// The diagnostic record of qelstorage, written once here and used everywhere:
// one call gives the log record and then the trace line, with the same level,
// message and ordered named values, in the domain "qelstorage".
//
// QS_RECORD(4, "Git operation error", {"result", r}, {"arg1", 0}, ...)
#pragma once

#include <qelcore/Diagnostics.h>

namespace qelstorage::diag {

inline constexpr const char* kDomain = "qelstorage";

// Cheap test before the named values are built.
inline bool Enabled(const char* inDomain = kDomain) {
  return qelcore::logging::LoggingIsEnabled() || qelcore::debug::TraceEnabled(inDomain);
}

}  // namespace qelstorage::diag

#define QS_RECORD_IN(domain, withStack, level, message, ...)                                                   \
  do {                                                                                                         \
    if (::qelstorage::diag::Enabled(domain))                                                                   \
      ::qelcore::debug::Report(domain, level, __FILE__, __LINE__, __PRETTY_FUNCTION__, message,                \
                               ::qelcore::logging::NamedValues{__VA_ARGS__}, withStack);                       \
  } while (0)

// A record in the domain "qelstorage".
#define QS_RECORD(level, message, ...) QS_RECORD_IN(::qelstorage::diag::kDomain, false, level, message, __VA_ARGS__)
// The same, with up to 10 frames of the caller's stack in the log record.
#define QS_RECORD_WITH_STACK(level, message, ...) \
  QS_RECORD_IN(::qelstorage::diag::kDomain, true, level, message, __VA_ARGS__)
// A trace line alone, no log record.
#define QS_TRACE_ONLY(level, message, ...)                                                        \
  do {                                                                                            \
    if (::qelcore::debug::TraceEnabled(::qelstorage::diag::kDomain))                              \
      ::qelcore::debug::ReportTraceOnly(::qelstorage::diag::kDomain, level, message,              \
                                        ::qelcore::logging::NamedValues{__VA_ARGS__});             \
  } while (0)
