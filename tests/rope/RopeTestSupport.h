// Helpers of the rope store tests: files of known bytes, immutable files (a
// read-only medium even for root), and the core reader's alignment.
#pragma once

#include "support/TestSupport.h"

#include <qelcore/Files.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace qeltest {

// Byte i of a patterned file: varied enough that an off-by-one shows.
inline std::uint8_t PatternByte(std::uint64_t i) { return static_cast<std::uint8_t>((i * 7 + (i >> 8) * 13) & 0xff); }

inline std::string Pattern(std::uint64_t inStart, std::uint64_t inCount) {
  std::string s(inCount, '\0');
  for (std::uint64_t i = 0; i < inCount; ++i) s[i] = static_cast<char>(PatternByte(inStart + i));
  return s;
}

inline qelcore::filesupport::File FileAt(const std::string& inPath) { return qelcore::filesupport::File(U16(inPath)); }

// Readers made while it lives use inAlignment.
class ScopedAlignment {
 public:
  explicit ScopedAlignment(std::size_t inAlignment) {
    qelcore::filesupport::SyncReader::SetAlignmentForTesting(inAlignment);
  }
  ~ScopedAlignment() { qelcore::filesupport::SyncReader::SetAlignmentForTesting(0); }
};

// Marks a file immutable (no one, root included, may open it for writing)
// while it lives. Ok() is false where the file system does not support it.
class ScopedImmutable {
 public:
  explicit ScopedImmutable(const std::string& inPath) : mPath(inPath) { mOk = Set(true); }
  ~ScopedImmutable() {
    if (mOk) Set(false);
  }
  bool Ok() const { return mOk; }

 private:
  bool Set(bool inOn) {
    const int fd = ::open(mPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      flags = inOn ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
  }
  std::string mPath;
  bool mOk = false;
};

}  // namespace qeltest
