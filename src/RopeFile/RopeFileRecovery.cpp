// Damage handling and recovery (see RopeFileRecovery.h).
//
// The repair is done with the system's own calls rather than a rename, a copy
// back and a resize: that road leaves the project without its file from the
// rename until the copy is done, and a copy that fails leaves it so. Here the
// new file is complete and synced before any name changes, and the damaged
// file keeps a name throughout.
#include "src/RopeFile/RopeFileRecovery.h"

#include "common/Diagnostics.h"
#include "src/RopeFile/RopeFile.h"
#include "src/RopeFile/RopeFileWriter.h"
#include "src/RopeUtils/DamageCheck.h"

#include <qelstorage/RopeErrors.h>

#include <qelcore/Diagnostics.h>

#include <boost/filesystem/path.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace qelstorage::git::RopeBackends {

RecoveredRopeFileEx::~RecoveredRopeFileEx() = default;

std::string DamagedCopyTimeText(std::time_t inTime) {
  std::tm local{};
  localtime_r(&inTime, &local);
  char buffer[256] = {};
  std::strftime(buffer, sizeof buffer, kDamagedCopyTimeFormat, &local);
  return buffer;
}

std::string DamagedCopyName(OffsetInFile inCut, const std::string& inTimeText, unsigned inAttempt) {
  std::string name = qelcore::string::UTF8toStdString(
      qelcore::string::ReplaceInString(kDamagedCopyNameTemplate, {std::to_string(inCut), inTimeText}));
  if (inAttempt > 0) name.insert(name.size() - std::strlen(".rope"), "-" + std::to_string(inAttempt + 1));
  return name;
}

DamageReport AssessDamage(const qelcore::UTF16String& inPath, OffsetInFile inPosition,
                          std::optional<std::uint64_t> inFileSize, OffsetInFile inCut, bool inReadOnly) {
  DamageReport report;
  report.mPath = inPath;
  report.mPosition = inPosition;
  if (!inFileSize || *inFileSize == 0 || inPosition == kInvalidOffset) return report;
  report.mPercent = static_cast<float>(inPosition) / static_cast<float>(*inFileSize) * 100.0f;
  report.mRepairable = !inReadOnly && !(report.mPercent < kLeastPercentReadForRepair) && inCut < *inFileSize;
  return report;
}

void ThrowDamagedBlockError(const DamageReport& inReport, int inStep) {
  qelcore::config::ThrowError(1, kDamagedRopeBlockErrorKey, 0, inStep, true, inReport.mPath,
                              static_cast<double>(inReport.mPercent), std::uint64_t(inReport.mPosition), inStep);
}

namespace {

[[noreturn]] void ThrowRepairError(const char* inStep, int inErrno, const std::string& inPath) {
  char text[256] = {};
  // The GNU form may return a static text instead of filling the buffer.
  const char* message = strerror_r(inErrno, text, sizeof text);
  throw std::runtime_error(std::string("rope file repair ") + inStep + " error " + std::to_string(inErrno) + " (" +
                           message + ") with file '" + inPath + "'.");
}

// Closes a descriptor on every way out.
class Descriptor {
 public:
  explicit Descriptor(int inFD) : mFD(inFD) {}
  ~Descriptor() { Close(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const noexcept { return mFD; }
  int Close() noexcept {
    const int result = mFD >= 0 ? ::close(mFD) : 0;
    mFD = -1;
    return result;
  }

 private:
  int mFD;
};

// Removes the temporary file unless it was moved into place.
class TemporaryName {
 public:
  explicit TemporaryName(std::string inPath) : mPath(std::move(inPath)) {}
  ~TemporaryName() {
    if (!mPath.empty()) ::unlink(mPath.c_str());
  }
  TemporaryName(const TemporaryName&) = delete;
  TemporaryName& operator=(const TemporaryName&) = delete;
  const std::string& Path() const noexcept { return mPath; }
  void Release() noexcept { mPath.clear(); }

 private:
  std::string mPath;
};

// Copies the first inCount bytes of inFrom into inTo, through a buffer no
// larger than the prefix (most repairs keep a small file).
void CopyPrefix(int inFrom, int inTo, std::uint64_t inCount, const std::string& inPath) {
  std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(inCount, std::uint64_t(1) << 20)));
  std::uint64_t done = 0;
  while (done < inCount) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), inCount - done));
    const ssize_t got = ::pread(inFrom, buffer.data(), want, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ThrowRepairError("read", errno, inPath);
    if (got == 0) ThrowRepairError("read", EIO, inPath);  // the file shrank under us
    for (ssize_t written = 0; written < got;) {
      const ssize_t n = ::write(inTo, buffer.data() + written, static_cast<std::size_t>(got - written));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ThrowRepairError("write", errno, inPath);
      written += n;
    }
    done += static_cast<std::uint64_t>(got);
  }
}

bool PathIsTaken(const std::string& inPath) {
  struct stat st;
  return ::lstat(inPath.c_str(), &st) == 0 || errno != ENOENT;
}

std::atomic<unsigned> sTemporaryCounter{0};

constexpr const char* kRepairInfix = ".repair-";

bool AllDigits(const std::string& inText, std::size_t inFrom, std::size_t inTo) {
  if (inFrom >= inTo) return false;
  for (std::size_t i = inFrom; i < inTo; ++i)
    if (inText[i] < '0' || inText[i] > '9') return false;
  return true;
}

}  // namespace

std::string RepairTemporaryName(const std::string& inRopeName, long long inPid, unsigned inCounter) {
  return "." + inRopeName + kRepairInfix + std::to_string(inPid) + "-" + std::to_string(inCounter);
}

bool IsRepairTemporaryName(const std::string& inRopeName, const std::string& inName) {
  const std::string prefix = "." + inRopeName + kRepairInfix;
  if (inRopeName.empty() || inName.compare(0, prefix.size(), prefix) != 0) return false;
  const std::size_t dash = inName.find('-', prefix.size());
  return dash != std::string::npos && AllDigits(inName, prefix.size(), dash) &&
         AllDigits(inName, dash + 1, inName.size());
}

std::size_t RemoveRepairLeftovers(const std::string& inRopePath) noexcept {
  std::size_t removed = 0;
  try {
    const boost::filesystem::path ropePath(inRopePath);
    const std::string ropeName = ropePath.filename().string();
    const std::string folder = ropePath.has_parent_path() ? ropePath.parent_path().string() : ".";
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) {
      const int error = errno;
      QS_RECORD(5, "Rope repair leftovers cannot be looked for", {"folder", folder}, {"error", std::int64_t(error)});
      return 0;
    }
    // Names first, removal after: the listing is not changed while it is read.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir.get()))
      if (IsRepairTemporaryName(ropeName, entry->d_name)) names.emplace_back(entry->d_name);
    const int dirFD = ::dirfd(dir.get());
    for (const std::string& name : names) {
      struct stat st;
      if (::fstatat(dirFD, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      const bool unlinked = ::unlinkat(dirFD, name.c_str(), 0) == 0;
      const int error = errno;
      const std::string path = (boost::filesystem::path(folder) / name).string();
      if (unlinked) {
        ++removed;
        QS_RECORD(5, "Rope repair leftover removed", {"file", path}, {"size", static_cast<std::uint64_t>(st.st_size)});
      } else {
        QS_RECORD(5, "Rope repair leftover cannot be removed", {"file", path}, {"error", std::int64_t(error)});
      }
    }
  } catch (...) {
    // Nothing here may stop an open: the leftovers wait for the next one.
  }
  return removed;
}

RepairResult PreserveDamagedFileAndCut(const std::string& inRopePath, OffsetInFile inCut, std::time_t inTime) {
  const boost::filesystem::path ropePath(inRopePath);
  const boost::filesystem::path folder = ropePath.parent_path();

  // A link is never repaired: its name would become a regular file.
  Descriptor original(::open(inRopePath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (original.Get() < 0) ThrowRepairError("open", errno, inRopePath);
  struct stat st;
  if (::fstat(original.Get(), &st) != 0) ThrowRepairError("stat", errno, inRopePath);
  const std::uint64_t fileSize = static_cast<std::uint64_t>(st.st_size);
  if (inCut >= fileSize) ThrowRepairError("cut", EINVAL, inRopePath);  // a repair never grows the file

  // 1. The repaired file, complete and synced, under a name of its own.
  const std::string temporaryPath =
      (folder / RepairTemporaryName(ropePath.filename().string(), ::getpid(), sTemporaryCounter++)).string();
  Descriptor repaired(::open(temporaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777));
  if (repaired.Get() < 0) ThrowRepairError("create", errno, temporaryPath);
  TemporaryName temporary(temporaryPath);
  CopyPrefix(original.Get(), repaired.Get(), inCut, inRopePath);
  if (::fsync(repaired.Get()) != 0) ThrowRepairError("fsync", errno, temporaryPath);
  if (repaired.Close() != 0) ThrowRepairError("close", errno, temporaryPath);
  original.Close();

  // 2. The damaged file under a copy name no file holds yet. A second name
  // (link) keeps the rope file's own name in place until step 3; where the
  // file system has no links, the file is moved.
  const std::string timeText = DamagedCopyTimeText(inTime);
  std::string copyPath;
  bool moved = false;
  for (unsigned attempt = 0;; ++attempt) {
    copyPath = (folder / DamagedCopyName(inCut, timeText, attempt)).string();
    if (::link(inRopePath.c_str(), copyPath.c_str()) == 0) break;
    if (errno == EEXIST) continue;
    if (PathIsTaken(copyPath)) continue;
    if (::rename(inRopePath.c_str(), copyPath.c_str()) != 0) ThrowRepairError("rename", errno, inRopePath);
    moved = true;
    break;
  }

  // 3. The repaired file takes the rope file's name.
  if (::rename(temporaryPath.c_str(), inRopePath.c_str()) != 0) {
    const int error = errno;
    if (moved) {
      ::rename(copyPath.c_str(), inRopePath.c_str());
    } else {
      ::unlink(copyPath.c_str());
    }
    ThrowRepairError("rename", error, temporaryPath);
  }
  temporary.Release();
  Descriptor dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() >= 0) ::fsync(dir.Get());  // best effort: the names are in place either way

  RepairResult result;
  result.mCopyPath = copyPath;
  result.mPercentCut = static_cast<float>(fileSize - inCut) * 100.0f / static_cast<float>(fileSize);
  return result;
}

namespace {

// True when the block at inBlockStart is the file's last, left unfinished
// by a writer that stopped inside it. A sound head that declares more bytes
// than the file holds from there says so whatever the payload holds: a large
// object's stored bytes may hold block markers of their own (a copy of
// another rope file, any binary), and those are payload, not blocks. A head
// that is not sound says nothing of the block's length (a damaged size field
// also makes the file "end inside" a block); then the block is taken as the
// last only when no block marker follows it, since sound blocks behind a
// damaged one show themselves by their markers.
bool IsUnfinishedLastBlock(const RopeFile& inRope, OffsetInFile inBlockStart, std::uint64_t inFileSize) {
  const std::uint64_t remaining = inFileSize - inBlockStart;
  const qelcore::ConstRecycledMemoryPtr head =
      inRope.ReadDataAtOffset(inBlockStart, std::min<std::uint64_t>(remaining, kLongestBlockHead));
  const std::optional<BlockSize> declared =
      DeclaredLengthOfSoundBlockHead(static_cast<const std::uint8_t*>(head->data()), head->size());
  if (declared) return *declared > remaining;

  constexpr std::uint64_t kChunk = std::uint64_t(1) << 20;
  const std::string marker(kBlockStartMarker.begin(), kBlockStartMarker.end());
  std::string window;  // the last bytes of the previous chunk, so a marker across chunks is found
  for (std::uint64_t at = inBlockStart + 1; at < inFileSize;) {
    const std::uint64_t count = std::min(kChunk, inFileSize - at);
    const qelcore::ConstRecycledMemoryPtr bytes = inRope.ReadDataAtOffset(at, count);
    window.append(static_cast<const char*>(bytes->data()), bytes->size());
    if (window.find(marker) != std::string::npos) return false;
    window.erase(0, window.size() > marker.size() ? window.size() - marker.size() + 1 : 0);
    at += count;
  }
  return true;
}

}  // namespace

void RopeFile::HandleDamagedFileAndThrow(OffsetInFile inBlockStart, int inStep) {
  QS_TRACE_ONLY(5, "RopeFile::DamagedFileHandler invoked from " + std::to_string(inStep) +
                       " with inBlockStart = " + std::to_string(inBlockStart));
  QEL_ASSERT(mInputP0);

  // How far reading got; whatever cannot be had rules the repair out.
  qelcore::UTF16String path;
  OffsetInFile position = kInvalidOffset;
  std::optional<std::uint64_t> size;
  try {
    path = mFile.FullPath();
    position = mInputP0 ? mInputP0->GetPosForNextBlockRead() : kInvalidOffset;
    try {
      size = mFile.CheckedSize();
    } catch (...) {
    }
  } catch (...) {
    path.clear();
    position = kInvalidOffset;
  }
  DamageReport report = AssessDamage(path, position, size, inBlockStart, IsReadOnly());
  // A writer killed inside a large block leaves a file that ends inside it
  // however little was read before: cutting that unfinished last block loses
  // no sound block, while refusing would leave the project unopenable.
  if (!report.mRepairable && inStep == static_cast<int>(DamageStep::kEndOfFileInBlock) && !IsReadOnly() &&
      !path.empty() && size && inBlockStart < *size) {
    try {
      report.mRepairable = IsUnfinishedLastBlock(*this, inBlockStart, *size);
    } catch (const std::exception&) {
      // Unreadable: keep the refusal.
    }
  }
  if (!report.mRepairable) ThrowDamagedBlockError(report, inStep);
  RecoverFile(inBlockStart);
  throw RecoveredRopeFileEx();
}

void RopeFile::RecoverFile(OffsetInFile inPositionOfFirstDamagedBlock) {
  // Nobody else may write or repair the file while it is replaced; the lock
  // is kept past the repair for the writer that follows.
  LockForWriting();
  const bool hadWriter = mOutputP0 != nullptr;
  mOutputP0.reset();  // closes the stream before the file is cut
  mInputP0.reset();

  const std::string ropePath = qelcore::string::UTF16toStdString(mFile.FullPath());
  const RepairResult repair = PreserveDamagedFileAndCut(ropePath, inPositionOfFirstDamagedBlock, std::time(nullptr));
  SetRecoveryInfo(repair.mPercentCut, qelcore::UTF8String(repair.mCopyPath.begin(), repair.mCopyPath.end()));
  QS_RECORD(5, "Rope file repaired by truncation", {"file", ropePath},
            {"cut", static_cast<std::uint64_t>(inPositionOfFirstDamagedBlock)}, {"copy", repair.mCopyPath});

  if (hadWriter) OpenForWriting();
  OpenForReading();
  // The next block read finds the clean end at the cut.
  mInputP0->SetPosForNextBlockRead(inPositionOfFirstDamagedBlock);
}

}  // namespace qelstorage::git::RopeBackends
