// The standard record of a failed libgit2 call, "Git operation error" at
// level 4, with the named values result, arg1, error, file, line, message.
//
// libgit2 keeps its last error after later calls succeed, so every caller
// clears it (ClearGitError) right before a call whose failure it reports;
// otherwise error and message could name an older failure.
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

}  // namespace qelstorage::git::detail

#define QS_GIT_ERROR(result) \
  ::qelstorage::git::detail::ReportGitError(result, nullptr, __FILE__, __LINE__, __PRETTY_FUNCTION__)
#define QS_GIT_ERROR_ARG(result, text) \
  ::qelstorage::git::detail::ReportGitError(result, text, __FILE__, __LINE__, __PRETTY_FUNCTION__)
