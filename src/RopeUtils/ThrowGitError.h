// ThrowGitError: the one way the rope store reports a failed libgit2 call of
// its own (in its entry points and its object backend's set-up) and gives up.
//
// Invariants:
//  - It records before it raises, so the failed call's libgit2 error is in the
//    record even when the host catches the error without looking at it.
//  - It reads libgit2's last error of the calling thread: call it on the
//    thread of the failed call, before any other libgit2 call there.
//  - The record carries the result and libgit2's last error only; the
//    operation text is for the reader of the calling code.
#pragma once

namespace qelstorage::git::RopeBackends {

inline constexpr const char* kBadGitOperationKey = "$$$/private/qelstorage/badGitOperation=Bad rope operation.";

// Records "Rope git operation error" (level 4: result, error class, message)
// and raises the core library's error with kBadGitOperationKey and inResult.
[[noreturn]] void ThrowGitError(const char* inOperation, int inResult);

}  // namespace qelstorage::git::RopeBackends
