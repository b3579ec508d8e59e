// ThrowGitError (see ThrowGitError.h).
#include "src/RopeUtils/ThrowGitError.h"

#include "common/Diagnostics.h"

#include <qelcore/Diagnostics.h>

#include <git2.h>

#include <cstdint>

namespace qelstorage::git::RopeBackends {

// Reads libgit2's last error, records it beside inResult, then raises; ThrowError is handed
// neither class nor message, so those go only into the record.
void ThrowGitError(const char* /*inOperation*/, int inResult) {
  const git_error* last = git_error_last();
  // A null last error gives class 0 and an empty message, so inResult is still recorded.
  const std::int64_t errorClass = last ? last->klass : 0;
  const char* message = last && last->message ? last->message : "";
  QS_RECORD(4, "Rope git operation error", {"result", static_cast<std::int64_t>(inResult)},
            {"error class", errorClass}, {"message", message});
  qelcore::config::ThrowError(1, kBadGitOperationKey, 0, inResult, true, {}, {}, {}, {});
}

}  // namespace qelstorage::git::RopeBackends
