// Temporary files of safe writes: their names, their lock, and the removal of
// those whose writers are gone.
//
// Invariants:
//  - The room kept for the pid and count (kSuffixRoom) holds any pid_t and
//    any 64-bit count, so a name's stem depends on the name and the folder
//    only, never on this process.
//  - Lock order: the list of live temporaries (sLiveMutex) is taken alone,
//    for a lookup or an update, never around a system call that may wait.
//  - A leftover is removed only while this process holds its lock and after
//    its name was seen to still name the locked file (same device and
//    inode), so a file created under that name meanwhile is never removed.
#include "SafeWriteTemporary.h"

#include <qelcore/Diagnostics.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qelcore::filesupport::details {

namespace {

constexpr std::size_t kDefaultNameMax = 255;
constexpr const char kTmp[] = ".tmp";
constexpr std::size_t kPidDigits = 10;    // any 32-bit pid
constexpr std::size_t kCountDigits = 20;  // any 64-bit count
// ".tmp", the pid, "-", the count.
constexpr std::size_t kSuffixRoom = sizeof kTmp - 1 + kPidDigits + 1 + kCountDigits;
constexpr std::size_t kHashedTail = 1 + 16;  // "~" and 16 hexadecimal digits

std::mutex sLiveMutex;
// Paths of this process's temporaries that are being written. Never
// destroyed: a write may end while the process exits.
std::set<std::string>& Live() {
  static auto* sLive = new std::set<std::string>();
  return *sLive;
}

bool IsLive(const std::string& inPath) {
  const std::lock_guard<std::mutex> lock(sLiveMutex);
  return Live().count(inPath) != 0;
}

std::uint64_t NameHash(const std::string& inName) {
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : inName) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

std::string Beside(const std::string& inFolder, const std::string& inName) {
  return inFolder + (inFolder == "/" ? "" : "/") + inName;
}

// Digits only, at least one and at most inMaxDigits; false otherwise.
bool ParseDigits(const char* inBegin, const char* inEnd, std::size_t inMaxDigits, std::uint64_t& outValue) {
  const std::size_t count = static_cast<std::size_t>(inEnd - inBegin);
  if (count == 0 || count > inMaxDigits) return false;
  std::uint64_t value = 0;
  for (const char* p = inBegin; p < inEnd; ++p) {
    if (*p < '0' || *p > '9') return false;
    if (__builtin_mul_overflow(value, std::uint64_t(10), &value) ||
        __builtin_add_overflow(value, std::uint64_t(*p - '0'), &value))
      return false;
  }
  outValue = value;
  return true;
}

// The pid of inEntry when it is a temporary with stem inStem; 0 otherwise.
pid_t WriterOf(const char* inEntry, const std::string& inStem) {
  const std::size_t length = std::strlen(inEntry);
  const std::size_t prefix = 1 + inStem.size() + (sizeof kTmp - 1);
  if (length <= prefix || inEntry[0] != '.' || inStem.compare(0, inStem.size(), inEntry + 1, inStem.size()) != 0 ||
      std::strncmp(inEntry + 1 + inStem.size(), kTmp, sizeof kTmp - 1) != 0)
    return 0;
  const char* pid = inEntry + prefix;
  const char* dash = std::strchr(pid, '-');
  std::uint64_t pidValue = 0, count = 0;
  if (!dash || !ParseDigits(pid, dash, kPidDigits, pidValue) ||
      !ParseDigits(dash + 1, inEntry + length, kCountDigits, count) || pidValue == 0 || pidValue > INT_MAX)
    return 0;
  return static_cast<pid_t>(pidValue);
}

bool WriterIsGone(pid_t inPid, const std::string& inPath) {
  if (inPid == ::getpid()) return !IsLive(inPath);
  // EPERM: a process of someone else's, alive.
  return ::kill(inPid, 0) != 0 && errno == ESRCH;
}

// Removes inPath when its lock is free; true when it did.
bool RemoveUnlocked(const std::string& inPath) {
  // O_NONBLOCK: something other than a file (a fifo) under such a name must
  // not hold us up; it is not ours and stays.
  const int fd = ::open(inPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool removed = false;
  struct stat open {}, named {};
  if (::fstat(fd, &open) == 0 && S_ISREG(open.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      ::lstat(inPath.c_str(), &named) == 0 && named.st_dev == open.st_dev && named.st_ino == open.st_ino)
    removed = ::unlink(inPath.c_str()) == 0;
  ::close(fd);
  return removed;
}

}  // namespace

std::string SafeWriteStem(const std::string& inName, std::size_t inNameMax) {
  if (1 + inName.size() + kSuffixRoom <= inNameMax) return inName;
  const std::size_t fixed = 1 + kSuffixRoom + kHashedTail;
  std::size_t cut = std::min(inName.size(), inNameMax > fixed ? inNameMax - fixed : 0);
  // Not inside a UTF-8 sequence: the stem stays readable text.
  while (cut > 0 && cut < inName.size() && (static_cast<unsigned char>(inName[cut]) & 0xC0) == 0x80) --cut;
  char tail[kHashedTail + 1];
  std::snprintf(tail, sizeof tail, "~%016" PRIx64, NameHash(inName));
  return inName.substr(0, cut) + tail;
}

std::string SafeWriteTemporaryName(const std::string& inStem, pid_t inPid, std::uint64_t inCount) {
  return "." + inStem + kTmp + std::to_string(inPid) + "-" + std::to_string(inCount);
}

std::size_t NameMaxOf(const std::string& inFolder) noexcept {
  const long nameMax = ::pathconf(inFolder.c_str(), _PC_NAME_MAX);
  return nameMax > 0 ? static_cast<std::size_t>(nameMax) : kDefaultNameMax;
}

int RemoveLeftoverTemporaries(const std::string& inFolder, const std::string& inName) noexcept {
  return RemoveLeftoverTemporaries(inFolder, inName, NameMaxOf(inFolder));
}

int RemoveLeftoverTemporaries(const std::string& inFolder, const std::string& inName, std::size_t inNameMax) noexcept {
  int removed = 0;
  try {
    // Both stems: the one this folder gives the name, and the plain name,
    // should a folder with a longer limit have made it.
    const std::string stems[2] = {SafeWriteStem(inName, inNameMax), inName};
    DIR* folder = ::opendir(inFolder.c_str());
    if (!folder) return 0;
    struct Closer {
      DIR* d;
      ~Closer() { ::closedir(d); }
    } closer{folder};
    while (const struct dirent* entry = ::readdir(folder)) {
      for (const std::string& stem : stems) {
        const pid_t pid = WriterOf(entry->d_name, stem);
        if (pid == 0) continue;
        const std::string path = Beside(inFolder, entry->d_name);
        if (WriterIsGone(pid, path) && RemoveUnlocked(path)) {
          ++removed;
          debug::Report("qelcore", 6, __FILE__, __LINE__, __PRETTY_FUNCTION__,
                        "Removed the temporary file of a safe write whose writer is gone",
                        logging::NamedValues{{"path", path}, {"pid", static_cast<std::int64_t>(pid)}});
        }
        break;
      }
    }
  } catch (...) {
    // Out of memory: whatever is left stays for a later write.
  }
  return removed;
}

SafeWriteTemporary::~SafeWriteTemporary() { Discard(); }

int SafeWriteTemporary::Create(const std::string& inFolder, const std::string& inName) noexcept {
  static std::atomic<std::uint64_t> sCounter{0};
  Discard();
  const std::size_t nameMax = NameMaxOf(inFolder);
  // A name the folder cannot take is refused before anything is written.
  if (inName.size() > nameMax) return ENAMETOOLONG;
  RemoveLeftoverTemporaries(inFolder, inName, nameMax);
  try {
    const std::string stem = SafeWriteStem(inName, nameMax);
    for (int attempt = 0;; ++attempt) {
      std::string path = Beside(inFolder, SafeWriteTemporaryName(stem, ::getpid(), sCounter.fetch_add(1)));
      {
        // Listed before it exists, so a cleaner of this process never takes
        // it for a leftover before its lock is on.
        const std::lock_guard<std::mutex> lock(sLiveMutex);
        Live().insert(path);
      }
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        mFD = fd;
        mPath = std::move(path);
        mListed = true;
        // A file system without flock still has the pid test.
        while (::flock(mFD, LOCK_EX) != 0 && errno == EINTR) {
        }
        return 0;
      }
      const int error = errno;
      {
        const std::lock_guard<std::mutex> lock(sLiveMutex);
        Live().erase(path);
      }
      if (error != EEXIST || attempt >= 100) return error;
    }
  } catch (...) {
    return ENOMEM;
  }
}

int SafeWriteTemporary::CloseDescriptor() noexcept {
  if (mFD < 0) return 0;
  const int result = ::close(mFD) == 0 ? 0 : errno;
  mFD = -1;
  return result;
}

void SafeWriteTemporary::Moved() noexcept {
  CloseDescriptor();
  if (!mListed) return;
  const std::lock_guard<std::mutex> lock(sLiveMutex);
  Live().erase(mPath);
  mListed = false;
}

void SafeWriteTemporary::Discard() noexcept {
  CloseDescriptor();
  if (!mListed) return;
  ::unlink(mPath.c_str());
  Moved();
}

}  // namespace qelcore::filesupport::details
