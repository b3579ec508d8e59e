// The thread-local model of the core layer's hot per-thread state.
//
// In a shared library a thread_local is reached through __tls_get_addr by
// default: a call per access. Marked initial-exec, it lives in the static TLS
// block that the loader sets up for libraries linked at start-up, and an
// access is one load off the thread pointer. The cost: a library with such
// variables can only be dlopen'ed while the loader's small surplus of static
// TLS lasts, so only a few small, trivially destructible variables carry it.
#pragma once

#if defined(__GNUC__) && defined(__ELF__)
#define QELCORE_TLS_INITIAL_EXEC __attribute__((tls_model("initial-exec")))
#else
#define QELCORE_TLS_INITIAL_EXEC
#endif
