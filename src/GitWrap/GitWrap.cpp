// Counted start-up and shut-down of libgit2 for the whole process, and the
// libgit2 options the layer sets.
//
// Invariants:
//  - StartupMutex() is held around every git_libgit2_init, _shutdown and _opts
//    call made here, and around every read or write of the start-up state.
//  - libgit2 is initialised only by the Startup that finds the count at 0 and
//    shut down only by the Shutdown that brings it from 1 to 0; the count
//    never falls below 0.
//  - The caching options are applied only while libgit2 is not started, and
//    sCachingEnabled is true only when all of them were accepted. Only the
//    full shut-down clears it (and sAllocatorEnabled).
//  - None of these functions calls another, so the plain mutex is never taken
//    twice by one thread.
#include <qelstorage/Git.h>

#include "common/Diagnostics.h"
#include "src/GitWrap/GitWrapState.h"

#include <git2.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <sys/types.h>

namespace qelstorage::git {

using detail::sCachingEnabled;
using detail::sStartupCount;

namespace {

const char* YesNo(int inFeatures, int inBit) { return (inFeatures & inBit) ? "yes" : "no"; }

}  // namespace

void Startup() {
  std::lock_guard<std::mutex> lock(detail::StartupMutex());
  const int previous = sStartupCount++;
  if (previous != 0) return;

  git_libgit2_init();  // its count is libgit2's business; ours is sStartupCount
  const int features = git_libgit2_features();
  int major = 0, minor = 0, rev = 0;
  git_libgit2_version(&major, &minor, &rev);
  QS_RECORD(7, "git::Startup", {"major", major}, {"minor", minor}, {"rev", rev}, {"features", features},
            {"threads", YesNo(features, GIT_FEATURE_THREADS)}, {"https", YesNo(features, GIT_FEATURE_HTTPS)},
            {"ssh", YesNo(features, GIT_FEATURE_SSH)});
}

void Shutdown() {
  std::lock_guard<std::mutex> lock(detail::StartupMutex());
  const int previous = sStartupCount--;
  if (previous == 1) {
    git_libgit2_shutdown();
    detail::sAllocatorEnabled = false;
    sCachingEnabled = false;
  } else if (previous <= 0) {
    sStartupCount = 0;  // an unmatched Shutdown changes nothing
  }
}

bool EnableCaching() {
  std::lock_guard<std::mutex> lock(detail::StartupMutex());
  if (sStartupCount == 0 && !sCachingEnabled) {
    // Every option is tried even after one is refused, so the ones libgit2
    // accepts are in force; the flag says whether all of them are.
    const int results[] = {
        git_libgit2_opts(GIT_OPT_ENABLE_CACHING, 1),
        git_libgit2_opts(GIT_OPT_SET_MWINDOW_SIZE, static_cast<std::size_t>(52428800)),
        git_libgit2_opts(GIT_OPT_SET_MWINDOW_MAPPED_LIMIT, static_cast<std::size_t>(1073741824)),
        git_libgit2_opts(GIT_OPT_SET_CACHE_OBJECT_LIMIT, static_cast<int>(GIT_OBJECT_BLOB),
                         static_cast<std::size_t>(104857600)),
        git_libgit2_opts(GIT_OPT_SET_CACHE_OBJECT_LIMIT, static_cast<int>(GIT_OBJECT_COMMIT),
                         static_cast<std::size_t>(10485760)),
        git_libgit2_opts(GIT_OPT_SET_CACHE_OBJECT_LIMIT, static_cast<int>(GIT_OBJECT_TREE),
                         static_cast<std::size_t>(10485760)),
        git_libgit2_opts(GIT_OPT_SET_CACHE_MAX_SIZE, static_cast<ssize_t>(1073741824)),
    };
    bool all = true;
    for (int result : results) all = all && result == 0;
    sCachingEnabled = all;
  } else if (!sCachingEnabled) {
    QS_RECORD(4, "git::EnableCaching must be called before git::Startup", {"startupCount", sStartupCount},
              {"expression", "!sCachingEnabled"});
  }
  return sCachingEnabled;
}

void DisableOwnerValidation() {
  std::lock_guard<std::mutex> lock(detail::StartupMutex());
  const int setResult = git_libgit2_opts(GIT_OPT_SET_OWNER_VALIDATION, 0);
  QEL_ASSERT_MSG(setResult == GIT_OK, "disabling git owner validation failed");
}

}  // namespace qelstorage::git
