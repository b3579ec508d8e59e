// The exception barrier of every rope-store callback that libgit2 calls and
// that can fail. Inside the store every failure is an exception; libgit2 is C
// and must only ever see a result and its per-thread error.
//
//   int RopeOdbRead(...)  { return ObjectCallbackBarrier([&] { ...; return 0; }); }
//   int RefWrite(...)     { return ReferenceCallbackBarrier([&] { ...; return 0; }); }
//
// Invariants:
//  - The first matching case answers: std::bad_alloc gives libgit2's
//    out-of-memory error and -1; a GitError gives its own code, with its text
//    under the barrier's error class; any other std::exception gives -1 with
//    its text under that class. An exception of no std type gets -1 and a
//    fixed text too, as letting it into libgit2's C frames is never right.
//  - Nothing escapes but the unwinding of a cancelled thread, which must go on.
//  - The body's own destructors release what it allocated or locked before
//    the barrier answers; the barrier writes no record of its own.
//  - The error is set on the calling thread, the thread of the callback.
#pragma once

#include <qelstorage/RopeErrors.h>

#include <git2.h>

#include <cxxabi.h>

#include <exception>
#include <new>
#include <utility>

namespace qelstorage::git::RopeBackends {

template <int kErrorClass, class Body>
int ExceptionBarrier(Body&& inBody) {
  try {
    return std::forward<Body>(inBody)();
  } catch (const std::bad_alloc&) {
    git_error_set_oom();
    return -1;
  } catch (const GitError& e) {
    git_error_set_str(kErrorClass, e.what());
    return e.Code();
  } catch (const std::exception& e) {
    git_error_set_str(kErrorClass, e.what());
    return -1;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    git_error_set_str(kErrorClass, "qelstorage: unknown exception in a rope store callback");
    return -1;
  }
}

// Object backend and its write stream: GIT_ERROR_ODB (9).
template <class Body>
int ObjectCallbackBarrier(Body&& inBody) {
  return ExceptionBarrier<GIT_ERROR_ODB>(std::forward<Body>(inBody));
}

// Reference backend: GIT_ERROR_REFERENCE (4).
template <class Body>
int ReferenceCallbackBarrier(Body&& inBody) {
  return ExceptionBarrier<GIT_ERROR_REFERENCE>(std::forward<Body>(inBody));
}

}  // namespace qelstorage::git::RopeBackends
