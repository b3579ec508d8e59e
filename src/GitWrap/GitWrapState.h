// Process-wide start-up state of the git layer, shared by start-up and
// options and by the custom allocator's installation.
//
// Invariant: StartupMutex() guards the three values and every call of
// git_libgit2_init, git_libgit2_shutdown and git_libgit2_opts made by them.
// It is a plain mutex: none of those operations calls another.
#pragma once

#include <mutex>

namespace qelstorage::git::detail {

std::mutex& StartupMutex();
extern int sStartupCount;        // Startup calls not yet matched by Shutdown; never below 0
extern bool sAllocatorEnabled;   // custom allocator installed since the last full shut-down
extern bool sCachingEnabled;     // caching options all accepted since the last full shut-down

}  // namespace qelstorage::git::detail
