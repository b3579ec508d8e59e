// The file-writing calls and their fault injector.
//
// Invariants:
//  - sArmed is true while any kind holds a fault; only then is the mutex taken,
//    so the ordinary path is the wrapped call plus one relaxed load.
//  - The decision for one call (count it, fail it or not) is made under the
//    mutex, so with many threads exactly one call is the Nth.
//  - A failing call sets errno last, after any partial work, so the caller
//    always sees the fault's error.
#include <qelcore/FileIO.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <stdio_ext.h>
#include <sys/types.h>
#include <unistd.h>

namespace qelcore::filesupport::io {

namespace {

constexpr int kKinds = 4;

struct Slot {
  bool armed = false;
  Fault fault;
  std::uint64_t seen = 0;
  std::uint64_t failed = 0;
};

std::mutex sMutex;
Slot sSlots[kKinds];
std::atomic<bool> sArmed{false};

enum class Verdict { kProceed, kFail, kPartial };

// Counts this call when its kind is armed and says whether it fails.
Verdict Decide(CallKind inKind, int& outError) noexcept {
  if (!sArmed.load(std::memory_order_relaxed)) return Verdict::kProceed;
  std::lock_guard<std::mutex> lock(sMutex);
  Slot& slot = sSlots[static_cast<int>(inKind)];
  if (!slot.armed) return Verdict::kProceed;
  const std::uint64_t n = ++slot.seen;
  if (n != slot.fault.nth && !(slot.fault.persist && n > slot.fault.nth)) return Verdict::kProceed;
  ++slot.failed;
  outError = slot.fault.error;
  return slot.fault.mode == FaultMode::kPartial ? Verdict::kPartial : Verdict::kFail;
}

bool WriteAllFD(int inFD, const char* inBytes, std::size_t inCount) noexcept {
  while (inCount > 0) {
    const ssize_t n = ::write(inFD, inBytes, inCount);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    inBytes += n;
    inCount -= static_cast<std::size_t>(n);
  }
  return true;
}

int SyncStream(std::FILE* inStream) noexcept {
  if (std::fflush(inStream) != 0) return -1;
  const int fd = ::fileno(inStream);
  if (fd < 0) return -1;
  return ::fsync(fd);
}

int TruncateStream(std::FILE* inStream, std::uint64_t inSize) noexcept {
  // Bytes still in the buffer belong to what is being cut away.
  ::__fpurge(inStream);
  const int fd = ::fileno(inStream);
  if (fd < 0) return -1;
  if (::ftruncate(fd, static_cast<off_t>(inSize)) != 0) return -1;
  if (::fseeko(inStream, 0, SEEK_END) != 0) return -1;
  std::clearerr(inStream);
  return 0;
}

}  // namespace

std::size_t Write(std::FILE* inStream, const void* inBytes, std::size_t inCount) noexcept {
  int error = 0;
  switch (Decide(CallKind::kWrite, error)) {
    case Verdict::kProceed:
      return std::fwrite(inBytes, 1, inCount, inStream);
    case Verdict::kPartial: {
      const std::size_t written = inCount / 2 ? std::fwrite(inBytes, 1, inCount / 2, inStream) : 0;
      errno = error;
      return written;
    }
    case Verdict::kFail:
      break;
  }
  errno = error;
  return 0;
}

int PutChar(std::FILE* inStream, int inByte) noexcept {
  int error = 0;
  if (Decide(CallKind::kWrite, error) == Verdict::kProceed) return std::putc(inByte, inStream);
  errno = error;  // one byte has no half: partial is a plain failure
  return EOF;
}

int Flush(std::FILE* inStream) noexcept {
  int error = 0;
  const Verdict verdict = Decide(CallKind::kFlush, error);
  if (verdict == Verdict::kProceed) return std::fflush(inStream);
  if (verdict == Verdict::kPartial) std::fflush(inStream);
  errno = error;
  return EOF;
}

int Sync(std::FILE* inStream) noexcept {
  int error = 0;
  const Verdict verdict = Decide(CallKind::kSync, error);
  if (verdict == Verdict::kProceed) return SyncStream(inStream);
  if (verdict == Verdict::kPartial) SyncStream(inStream);
  errno = error;
  return -1;
}

int Truncate(std::FILE* inStream, std::uint64_t inSize) noexcept {
  int error = 0;
  const Verdict verdict = Decide(CallKind::kTruncate, error);
  if (verdict == Verdict::kProceed) return TruncateStream(inStream, inSize);
  if (verdict == Verdict::kPartial) TruncateStream(inStream, inSize);
  errno = error;
  return -1;
}

bool Write(int inFD, const void* inBytes, std::size_t inCount) noexcept {
  int error = 0;
  const Verdict verdict = Decide(CallKind::kWrite, error);
  const char* bytes = static_cast<const char*>(inBytes);
  if (verdict == Verdict::kProceed) return WriteAllFD(inFD, bytes, inCount);
  if (verdict == Verdict::kPartial) WriteAllFD(inFD, bytes, inCount / 2);
  errno = error;
  return false;
}

int Sync(int inFD) noexcept {
  int error = 0;
  const Verdict verdict = Decide(CallKind::kSync, error);
  if (verdict == Verdict::kProceed) return ::fsync(inFD);
  if (verdict == Verdict::kPartial) ::fsync(inFD);
  errno = error;
  return -1;
}

int Truncate(int inFD, std::uint64_t inSize) noexcept {
  int error = 0;
  const Verdict verdict = Decide(CallKind::kTruncate, error);
  if (verdict == Verdict::kProceed) return ::ftruncate(inFD, static_cast<off_t>(inSize));
  if (verdict == Verdict::kPartial) ::ftruncate(inFD, static_cast<off_t>(inSize));
  errno = error;
  return -1;
}

// ---------------------------------------------------------------- FaultInjector

void FaultInjector::Arm(const Fault& inFault) noexcept {
  const int kind = static_cast<int>(inFault.kind);
  if (kind < 0 || kind >= kKinds) return;
  std::lock_guard<std::mutex> lock(sMutex);
  Slot& slot = sSlots[kind];
  slot.armed = true;
  slot.fault = inFault;
  if (slot.fault.nth == 0) slot.fault.nth = 1;
  slot.seen = 0;
  slot.failed = 0;
  sArmed.store(true, std::memory_order_relaxed);
}

void FaultInjector::Reset() noexcept {
  std::lock_guard<std::mutex> lock(sMutex);
  for (Slot& slot : sSlots) slot = Slot();
  sArmed.store(false, std::memory_order_relaxed);
}

std::uint64_t FaultInjector::CallsSeen(CallKind inKind) noexcept {
  const int kind = static_cast<int>(inKind);
  if (kind < 0 || kind >= kKinds) return 0;
  std::lock_guard<std::mutex> lock(sMutex);
  return sSlots[kind].seen;
}

std::uint64_t FaultInjector::FailuresInjected(CallKind inKind) noexcept {
  const int kind = static_cast<int>(inKind);
  if (kind < 0 || kind >= kKinds) return 0;
  std::lock_guard<std::mutex> lock(sMutex);
  return sSlots[kind].failed;
}

}  // namespace qelcore::filesupport::io
