// The file-writing calls of the library, with a seam for fault tests.
//
// Every write, flush, sync and resize (truncate) that the core layer and the
// stores make goes through the small functions below. They behave exactly as
// the C library calls they wrap (same results, errno set on failure), so a
// caller reads like plain C and reports errno as usual. Each call first asks
// the fault injector whether this call is the one a test wants to fail.
//
// Invariants:
//  - Without an armed fault a call costs one relaxed atomic load more than the
//    wrapped C call; nothing is counted.
//  - An armed fault counts only the calls of its own kind made after it was
//    armed, across all threads, and fails exactly the Nth of them (and every
//    later one when it persists). Other kinds are neither counted nor failed.
//  - A failed call sets errno to the fault's error. In FaultMode::kFail it does
//    nothing else. In FaultMode::kPartial it does part of its work first: a
//    write hands over the first half of its bytes (rounded down) and returns
//    that count; a flush, sync or truncate does all of its work and then
//    reports the failure, as a device that fails after accepting the data.
//  - An injected Flush failure leaves the stream's unwritten bytes in its
//    buffer, as a real failed fflush may; Truncate(FILE*) discards them, so a
//    writer that cuts back a failed block never sees them reach the file later.
#pragma once

#include <qelcore/Export.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace qelcore::filesupport::io {

// fwrite(inBytes, 1, inCount, inStream): the count of bytes handed to the
// stream; fewer than inCount means failure (errno set).
QELCORE_API std::size_t Write(std::FILE* inStream, const void* inBytes, std::size_t inCount) noexcept;
// putc(inByte, inStream): the byte written, or EOF (errno set). A write call.
QELCORE_API int PutChar(std::FILE* inStream, int inByte) noexcept;
// fflush(inStream): 0, or EOF (errno set).
QELCORE_API int Flush(std::FILE* inStream) noexcept;
// fflush then fsync of the stream's descriptor: 0, or -1 (errno set). One
// sync call (the flush inside it is not counted as a flush).
QELCORE_API int Sync(std::FILE* inStream) noexcept;
// Cuts the stream's file to inSize bytes: discards the stream's unwritten
// bytes, truncates the file and moves the stream to the new end. 0, or -1
// (errno set). The stream's error flag is cleared on success.
QELCORE_API int Truncate(std::FILE* inStream, std::uint64_t inSize) noexcept;

// Descriptor forms. Write retries on EINTR and short counts until every byte
// is written: true, or false (errno set) with an unknown part written.
QELCORE_API bool Write(int inFD, const void* inBytes, std::size_t inCount) noexcept;
QELCORE_API int Sync(int inFD) noexcept;                            // fsync: 0 or -1
QELCORE_API int Truncate(int inFD, std::uint64_t inSize) noexcept;  // ftruncate: 0 or -1

// ---------------------------------------------------------------- fault injection, for tests

enum class CallKind : int { kWrite = 0, kFlush = 1, kSync = 2, kTruncate = 3 };
enum class FaultMode : int { kFail = 0, kPartial = 1 };

struct Fault {
  CallKind kind = CallKind::kWrite;
  std::uint64_t nth = 1;   // 1 fails the first call of the kind made after arming
  int error = 28;          // errno of the failure (ENOSPC)
  FaultMode mode = FaultMode::kFail;
  bool persist = false;    // also fail every later call of the kind (a full disk stays full)
};

// Thread-safe. One fault per kind may be armed at a time; arming a kind
// replaces its earlier fault and restarts its count.
class QELCORE_API FaultInjector {
 public:
  static void Arm(const Fault& inFault) noexcept;
  // Disarms every kind.
  static void Reset() noexcept;
  // Calls of inKind seen since its fault was armed (0 when none is armed).
  static std::uint64_t CallsSeen(CallKind inKind) noexcept;
  // Calls of inKind that an armed fault has failed so far.
  static std::uint64_t FailuresInjected(CallKind inKind) noexcept;
};

// Disarms every fault when it leaves scope, so a failing test leaves none behind.
class ScopedFault {
 public:
  explicit ScopedFault(const Fault& inFault) noexcept { FaultInjector::Arm(inFault); }
  ~ScopedFault() { FaultInjector::Reset(); }
  ScopedFault(const ScopedFault&) = delete;
  ScopedFault& operator=(const ScopedFault&) = delete;
};

}  // namespace qelcore::filesupport::io
