// The standard record of a failed libgit2 call, "Git operation error" at
// level 4, with the named values result, arg1, error, file, line, message,
// and the one way to make such a call: QS_GIT_CALL(git_xxx(...)).
//
// libgit2 keeps its last error after later calls succeed, so the error and
// message of a record could name an older failure unless the error is cleared
// right before the call. QS_GIT_CALL clears it, makes the call, writes the
// record when the result is not 0 and gives the result; a caller that writes
// a record of its own uses QS_GIT_CLEARED (the clear and the call alone).
#pragma once

#include "common/Diagnostics.h"

#include <git2.h>

#include <cstdint>

namespace qelstorage::git::detail {

inline void ClearGitError() { git_error_clear(); }

// Class and text of libgit2's last error; 0 and "" when there is none.
struct LastGitError {
  int klass = 0;
  const char* message = "";
};
inline LastGitError GetLastGitError() {
  LastGitError e;
  if (const git_error* err = git_error_last()) {
    e.klass = err->klass;
    e.message = err->message ? err->message : "";
  }
  return e;
}

// inArg1 null: arg1 is 0; otherwise the caller's text that the failed call parsed.
inline void ReportGitError(int inResult, const char* inArg1, const char* inFile, int inLine, const char* inFunction) {
  if (!::qelstorage::diag::Enabled()) return;
  LastGitError e = GetLastGitError();
  qelcore::logging::NamedValues values;
  values.emplace_back("result", static_cast<std::int64_t>(inResult));
  if (inArg1)
    values.emplace_back("arg1", inArg1);
  else
    values.emplace_back("arg1", static_cast<std::int64_t>(0));
  values.emplace_back("error", static_cast<std::int64_t>(e.klass));
  values.emplace_back("file", inFile);
  values.emplace_back("line", static_cast<std::uint64_t>(inLine));
  values.emplace_back("message", e.message);
  qelcore::debug::Report(::qelstorage::diag::kDomain, 4, inFile, inLine, inFunction, "Git operation error",
                         std::move(values));
}

// inResult, after the record of it when it is not 0.
inline int RecordGitResult(int inResult, const char* inArg1, const char* inFile, int inLine,
                           const char* inFunction) {
  if (inResult != 0) ReportGitError(inResult, inArg1, inFile, inLine, inFunction);
  return inResult;
}

}  // namespace qelstorage::git::detail

// The comma operator puts the clear right before the call, never after it.
#define QS_GIT_CLEARED(...) (::qelstorage::git::detail::ClearGitError(), (__VA_ARGS__))
// The libgit2 call's result, recorded when it is not 0.
#define QS_GIT_CALL(...)                                                                                     \
  ::qelstorage::git::detail::RecordGitResult(QS_GIT_CLEARED(__VA_ARGS__), nullptr, __FILE__, __LINE__, \
                                             __PRETTY_FUNCTION__)
// The same, with arg1 the caller's text that the call parses.
#define QS_GIT_CALL_ARG(text, ...)                                                                        \
  ::qelstorage::git::detail::RecordGitResult(QS_GIT_CLEARED(__VA_ARGS__), text, __FILE__, __LINE__, \
                                             __PRETTY_FUNCTION__)

