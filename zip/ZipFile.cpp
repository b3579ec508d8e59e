// Zip archives over libzip.
//
// Invariants:
//  - impl::mArchive is non-null only between a successful OpenArchive and the
//    next successful CloseArchive. An archive whose close failed keeps its
//    pending changes until the next OpenArchive or the impl destructor tries
//    once more; when that try fails too the archive is discarded (memory and
//    open file released, changes dropped), never leaked.
//  - Each public operation opens with its own flags and closes before it
//    returns; only a failed close and a failed Zip walk leave an archive open.
//  - Extraction reaches every target through descriptors opened from the
//    target folder one name at a time with O_NOFOLLOW: no entry name and no
//    symbolic link already on disk can lead a write outside it. Extraction
//    never makes links: a link entry becomes a plain file holding its bytes.
//  - A folder walk enters each folder (device and inode) at most once, and a
//    folder of the tree only under its own name, so links that lead back up
//    cannot make it loop and the entries do not depend on listing order.
//  - Entry bytes read into memory are allocated as they arrive, never beyond
//    the size the archive claims: a forged size costs nothing it does not hold.
//  - Every entry is read to its end, because libzip checks an entry's CRC
//    only at its end; an entry whose bytes differ from its recorded size or
//    whose CRC does not match is a read failure, never extracted as success.
//  - A target is written as a new file beside it and renamed over it, never
//    written through: a hard link, FIFO or device planted at an entry's path
//    cannot divert or block the write. A target that exists and is not a
//    regular file is refused (a link there ends the extraction). A new file
//    whose entry failed is removed; the target keeps what it held.
//  - A failed extraction leaves nothing at a target that was free: an entry
//    that cannot be opened makes no file and no folder, and a single entry is
//    read whole before its file is made and gets its name (a link that
//    replaces nothing) only once it holds every byte. So a retry finds the
//    name free and fails again, and only new files of our own are removed.
//  - A folder walk never adds the archive's own file, so an archive kept in
//    the folder it zips does not swallow its previous self.
//  - Zip with progress reports a file as done only once a commit holds it,
//    so after a stop or a failure the archive holds every file reported.
//    Commits come in batches worth a fixed share of what a commit rewrites,
//    so their cost is a constant factor of the work, not the square of the
//    file count.
//  - An archive file is written through ArchiveFileSource: what precedes its
//    first entry stays, and a commit that only adds entries copies the rest
//    as it is.
//  - An entry name is added only when extraction takes it back as a file:
//    at most 65535 bytes (the field's size), not empty, no ".." part.
//  - Entry names are split on their UTF-8 bytes and reach the system as they
//    are; the caller's paths reach it through one conversion (SystemPath).
//  - No log records or trace lines; the only diagnostic is the assertion of a
//    failed close. The password is handed to libzip and nowhere else.
#include <qelstorage/ZipFile.h>

#include "zip/ArchiveFileSource.h"

#include <qelcore/Diagnostics.h>
#include <qelcore/FileHelperUtils.h>

#include <boost/filesystem.hpp>
#include <zip.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qelstorage {

namespace {

namespace fs = boost::filesystem;
using qelcore::UTF16String;
using qelcore::UTF8String;
using qelcore::allocator::RecycledMemory;
using qelcore::allocator::RecycledMemoryPtr;
using qelcore::filesupport::FileHelperUtils;
using qelcore::utility::FileUtils;

// Every entry replaces one of the same name and has a UTF-8 name (10240).
constexpr zip_flags_t kEntryFlags = ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8;
// Extraction copies every entry through one buffer of this size.
constexpr std::size_t kChunkSize = 10240;
// An entry read into memory starts in a buffer of at most this size, which
// doubles (up to the claimed size) only when bytes keep arriving.
constexpr std::size_t kFirstReadCapacity = 64 * 1024;
// Zip with progress commits a batch once its files are worth this share of
// what the commit rewrites, an entry counting as this many bytes (its
// records are read, parsed and written again at every commit).
constexpr std::uint64_t kCommitsPerArchiveRewrite = 8;
constexpr std::uint64_t kCommitCostPerEntry = 4096;

class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int inFd) : mFd(inFd) {}
  ~ScopedFd() { Close(); }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ScopedFd& operator=(ScopedFd&& inOther) noexcept {
    std::swap(mFd, inOther.mFd);
    return *this;
  }
  int get() const { return mFd; }
  explicit operator bool() const { return mFd >= 0; }
  // False when the system reports a late write error at close.
  bool Close() {
    if (mFd < 0) return true;
    const int fd = std::exchange(mFd, -1);
    return ::close(fd) == 0;
  }

 private:
  int mFd = -1;
};

// An open entry; a null handle (the entry could not be opened) is never
// passed to libzip.
class EntryHandle {
 public:
  explicit EntryHandle(zip_file_t* inFile) : mFile(inFile) {}
  ~EntryHandle() {
    if (mFile) zip_fclose(mFile);
  }
  EntryHandle(const EntryHandle&) = delete;
  EntryHandle& operator=(const EntryHandle&) = delete;
  zip_file_t* get() const { return mFile; }

 private:
  zip_file_t* mFile;
};

// The one conversion of a core-layer path to the system's bytes (raises
// qel_exception for a path the system cannot name).
std::string SystemPath(const UTF16String& inPath) { return FileHelperUtils::UTF16toBoostPath(inPath).string(); }

bool WriteAll(int inFd, const void* inBytes, std::size_t inCount) {
  const char* bytes = static_cast<const char*>(inBytes);
  while (inCount > 0) {
    const ssize_t written = ::write(inFd, bytes, inCount);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    inCount -= static_cast<std::size_t>(written);
  }
  return true;
}

// Index of the first entry whose name is exactly inName (NUL-terminated
// bytes, case-sensitive); -1 when there is none.
zip_int64_t FindEntry(zip_t* inArchive, const char* inName) {
  const zip_int64_t count = zip_get_num_entries(inArchive, 0);
  for (zip_int64_t index = 0; index < count; ++index) {
    const char* name = zip_get_name(inArchive, static_cast<zip_uint64_t>(index), 0);
    if (name && std::strcmp(name, inName) == 0) return index;
  }
  return -1;
}

// True when the entry has no byte left: libzip checks the CRC on the read
// that reaches the end, so this read is what catches damaged data.
bool AtEnd(zip_file_t* inEntry) {
  char probe;
  return zip_fread(inEntry, &probe, 1) == 0;
}

// The whole entry, read until inClaimed bytes have arrived and then to its
// end; null on a read failure (no handle, a libzip error, a CRC that does not
// match, or data shorter or longer than claimed). The buffer grows with the
// bytes that really arrive, so a forged size cannot make us allocate memory
// for bytes that are not there. An entry of size 0 that cannot be opened is
// empty, not damaged. Raises std::bad_alloc.
RecycledMemoryPtr ReadEntry(zip_file_t* inEntry, zip_uint64_t inClaimed) {
  if (inClaimed == 0) return !inEntry || AtEnd(inEntry) ? RecycledMemory::Create(0) : nullptr;
  if (!inEntry) return nullptr;
  if (inClaimed > std::numeric_limits<std::size_t>::max()) throw std::bad_alloc();
  const std::size_t claimed = static_cast<std::size_t>(inClaimed);
  RecycledMemoryPtr buffer;
  std::size_t received = 0;
  while (received < claimed) {
    if (!buffer || received == buffer->size()) {
      const std::size_t next = !buffer ? std::min(claimed, kFirstReadCapacity)
                               : buffer->size() > claimed / 2 ? claimed
                                                              : buffer->size() * 2;
      RecycledMemoryPtr grown = RecycledMemory::Create(next);
      if (!grown || !grown->data()) throw std::bad_alloc();
      if (received) std::memcpy(grown->data(), buffer->data(), received);
      buffer = std::move(grown);
    }
    const zip_int64_t count =
        zip_fread(inEntry, static_cast<char*>(buffer->data()) + received, buffer->size() - received);
    if (count <= 0) return nullptr;
    received += static_cast<std::size_t>(count);
  }
  return AtEnd(inEntry) ? buffer : nullptr;
}

enum class Copy { kComplete, kDamaged, kNotWritten };

// Copies an entry that claims inSize bytes to inOut through inChunk, to the
// entry's end (see AtEnd). Never asks for more than one byte beyond the
// claim, so an entry longer than it says costs no more than that.
Copy CopyEntry(zip_file_t* inEntry, zip_uint64_t inSize, int inOut, char* inChunk, std::size_t inChunkSize) {
  if (!inEntry) return inSize == 0 ? Copy::kComplete : Copy::kDamaged;
  zip_uint64_t copied = 0;
  for (;;) {
    const zip_uint64_t missing = inSize - copied;
    const std::size_t want = missing >= inChunkSize ? inChunkSize : static_cast<std::size_t>(missing) + 1;
    const zip_int64_t got = zip_fread(inEntry, inChunk, want);
    if (got < 0) return Copy::kDamaged;
    if (got == 0) return copied == inSize ? Copy::kComplete : Copy::kDamaged;
    if (static_cast<zip_uint64_t>(got) > missing) return Copy::kDamaged;
    copied += static_cast<zip_uint64_t>(got);
    if (!WriteAll(inOut, inChunk, static_cast<std::size_t>(got))) return Copy::kNotWritten;
  }
}

// What is at inName in inFolder, links not followed.
enum class Found { kNothing, kRegularFile, kLink, kOther };
Found WhatIsAt(int inFolder, const char* inName) {
  struct stat info;
  if (::fstatat(inFolder, inName, &info, AT_SYMLINK_NOFOLLOW) != 0) return Found::kNothing;
  if (S_ISREG(info.st_mode)) return Found::kRegularFile;
  return S_ISLNK(info.st_mode) ? Found::kLink : Found::kOther;
}

// A new file in a folder, under a name of its own, for a target to be
// renamed over; removed again unless Commit renamed it.
class NewFileBeside {
 public:
  explicit NewFileBeside(int inFolder) : mFolder(inFolder) {
    static std::atomic<unsigned> sCounter{0};
    for (int attempt = 0; attempt < 100 && !mFd; ++attempt) {
      const unsigned long long salt =
          static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
      mName = ".qelzip-" + std::to_string(::getpid()) + "-" + std::to_string(sCounter.fetch_add(1)) + "-" +
              std::to_string(salt % 1000000007ull);
      mFd = ScopedFd(::openat(mFolder, mName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (!mFd && errno != EEXIST) break;
    }
  }
  ~NewFileBeside() {
    mFd.Close();
    if (!mName.empty()) ::unlinkat(mFolder, mName.c_str(), 0);
  }
  NewFileBeside(const NewFileBeside&) = delete;
  NewFileBeside& operator=(const NewFileBeside&) = delete;
  explicit operator bool() const { return static_cast<bool>(mFd); }
  int get() const { return mFd.get(); }

  // Closes the file and renames it to inTarget in the same folder, replacing
  // the name there (never writing through it). False when either fails.
  bool Commit(const char* inTarget) {
    if (!mFd.Close()) return false;
    if (::renameat(mFolder, mName.c_str(), mFolder, inTarget) != 0) return false;
    mName.clear();
    return true;
  }

  // Closes the file and gives it the name inTarget in the same folder unless
  // something has that name already (then kTaken, and what is there stays).
  // A hard link does it in one step; on a file system without them, a
  // rename once the name is found free.
  enum class Publish { kDone, kTaken, kFailed };
  Publish CommitNew(const char* inTarget) {
    if (!mFd.Close()) return Publish::kFailed;
    if (::linkat(mFolder, mName.c_str(), mFolder, inTarget, 0) == 0) return Publish::kDone;  // the temporary name goes
    if (errno == EEXIST) return Publish::kTaken;
    if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP) return Publish::kFailed;
    if (WhatIsAt(mFolder, inTarget) != Found::kNothing) return Publish::kTaken;
    if (::renameat(mFolder, mName.c_str(), mFolder, inTarget) != 0) return Publish::kFailed;
    mName.clear();
    return Publish::kDone;
  }

 private:
  int mFolder;
  ScopedFd mFd;
  std::string mName;
};

// Where an entry lands below the target folder.
struct EntryPath {
  bool skip = false;     // names nothing to extract ("./", "", "/")
  bool refused = false;  // holds a ".." part
  std::vector<UTF8String, qelcore::allocator::STLAllocator<UTF8String>> folders;
  UTF8String file;       // empty for a folder entry ("d/")
};

// Splits an entry name at "/", on its bytes as they stand: the system takes
// names as bytes, so no part goes through another encoding. Empty and "."
// parts name the folder they are in, so a leading "/" stays below the
// target; a ".." part is refused.
EntryPath SplitEntryName(const char* inName) {
  EntryPath path;
  const std::string_view name = inName ? std::string_view(inName) : std::string_view();
  if (name == "./") {
    path.skip = true;
    return path;
  }
  std::size_t begin = 0;
  bool lastIsFolder = true;
  while (begin <= name.size()) {
    std::size_t end = name.find('/', begin);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(begin, end - begin);
    begin = end + 1;
    lastIsFolder = part.empty() || part == ".";
    if (part == "..") {
      path.refused = true;
      return path;
    }
    if (!lastIsFolder) path.folders.emplace_back(part.data(), part.size());
  }
  if (!lastIsFolder) {
    path.file = std::move(path.folders.back());
    path.folders.pop_back();
  }
  path.skip = path.folders.empty() && path.file.empty();
  return path;
}

// Whether an entry name comes back from extraction as a file of its own:
// within the name field's 65535 bytes, no NUL inside, naming something, and
// without a ".." part.
bool ExtractableName(const UTF8String& inName) {
  if (inName.size() > 0xffff || std::strlen(inName.c_str()) != inName.size()) return false;
  const EntryPath path = SplitEntryName(inName.c_str());
  return !path.skip && !path.refused;
}

// Opens the folder of inPath below inRoot, one name at a time and never
// through a symbolic link, creating what is missing when inCreate is set.
// False when a part is a link, is no folder, or is missing and not created.
bool OpenFolderBelow(int inRoot, const EntryPath& inPath, ScopedFd& outFolder, bool inCreate) {
  ScopedFd folder(::fcntl(inRoot, F_DUPFD_CLOEXEC, 0));
  if (!folder) return false;
  for (const UTF8String& part : inPath.folders) {
    if (inCreate && ::mkdirat(folder.get(), part.c_str(), 0777) != 0 && errno != EEXIST) return false;
    ScopedFd next(::openat(folder.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return false;
    folder = std::move(next);
  }
  outFolder = std::move(folder);
  return true;
}

struct FolderId {
  dev_t device;
  ino_t inode;
  bool operator<(const FolderId& inOther) const {
    return device != inOther.device ? device < inOther.device : inode < inOther.inode;
  }
};
using FolderSet = std::set<FolderId, std::less<FolderId>, qelcore::allocator::STLAllocator<FolderId>>;

// True when inFolder (links followed) was not in outVisited; it is afterwards.
// A folder that cannot be examined counts as seen, so it is not entered.
bool FirstVisit(const fs::path& inFolder, FolderSet& outVisited) {
  struct stat info;
  if (::stat(inFolder.c_str(), &info) != 0) return false;
  return outVisited.insert(FolderId{info.st_dev, info.st_ino}).second;
}

// Every folder of the tree below inFolder reached without following a link.
void CollectRealFolders(const fs::path& inFolder, FolderSet& outReal, bool inIsRoot = true) {
  struct stat info;
  if ((inIsRoot ? ::stat(inFolder.c_str(), &info) : ::lstat(inFolder.c_str(), &info)) != 0 || !S_ISDIR(info.st_mode))
    return;
  if (!outReal.insert(FolderId{info.st_dev, info.st_ino}).second) return;
  boost::system::error_code error;
  for (fs::directory_iterator it(inFolder, error), end; !error && it != end; it.increment(error))
    CollectRealFolders(it->path(), outReal, false);
}

// Whether the walk goes into inFolder: each folder once, and a folder of the
// tree only under its own name, never through a link to it, so the entries do
// not depend on the order in which the system lists a folder.
bool EnterFolder(const fs::path& inFolder, const FolderSet& inReal, FolderSet& ioVisited) {
  struct stat link;
  struct stat target;
  if (::lstat(inFolder.c_str(), &link) != 0 || ::stat(inFolder.c_str(), &target) != 0) return false;
  const FolderId id{target.st_dev, target.st_ino};
  if (S_ISLNK(link.st_mode) && inReal.count(id) != 0) return false;
  return ioVisited.insert(id).second;
}

// Status with links followed; a status that cannot be had reads as missing.
fs::file_status StatusOf(const fs::directory_entry& inEntry) {
  boost::system::error_code error;
  const fs::file_status status = inEntry.status(error);
  return error ? fs::file_status(fs::file_not_found) : status;
}

}  // namespace

// Internal: kept out of the exported surface although ZipFile itself is exported.
struct __attribute__((visibility("hidden"))) ZipFile::impl {
  using Source = std::variant<qelcore::filesupport::File, std::shared_ptr<const RecycledMemory>>;

  // State of one Zip call: the progress function and its counts, and the
  // real folders entered so far.
  struct Walk {
    Walk(const std::function<bool(double, void*)>& inProgress, void* inUserData)
        : progress(inProgress), userData(inUserData) {}
    const std::function<bool(double, void*)>& progress;
    void* userData;
    std::uint64_t total = 0;
    std::uint64_t done = 0;   // files committed and reported
    bool started = false;     // 0.0 has been reported
    bool stopped = false;     // the progress function asked to stop
    // The batch: files added since the last commit, and the cost of the
    // archive a commit writes (entries and bytes kept or written).
    std::uint64_t pending = 0;
    std::uint64_t pendingBytes = 0;
    std::uint64_t committedEntries = 0;
    std::uint64_t committedBytes = 0;
    bool addedSinceCommitTry = false;
    FolderSet real;        // the tree's own folders, links not followed
    FolderSet visited;
    std::string archivePath;  // the archive's own file; empty in memory
  };

  impl(Source inSource, const std::string& inPassword) : mSource(std::move(inSource)), mPassword(inPassword) {}
  virtual ~impl();
  impl(const impl&) = delete;
  impl& operator=(const impl&) = delete;

  bool OpenArchive(int flags);
  bool CloseArchive();

  bool ZipFolder(const fs::path& folder, Walk& walk);
  bool AddDirectory(const fs::path& folder, const fs::path& prefix, Walk& walk);
  void CountFiles(const fs::path& folder, std::uint64_t& count, const Walk& walk, FolderSet& visited);
  bool AddFile(const fs::path& file, const fs::path& name, Walk& walk);
  bool CommitBatch(Walk& walk);
  bool AddOrReplace(const UTF8String& entryName, const qelcore::filesupport::Dir& sourceFile, bool replace);

  bool ExtractAll(const qelcore::filesupport::Dir& destination, bool keepExisting);
  bool ExtractToFile(const UTF8String& entryName, const qelcore::filesupport::Dir& destinationFile);
  bool SumSizes(long long& outSize);

  // Opens with inFlags, runs inBody (an exception counts as false), closes.
  template <class Body>
  bool WithArchive(int inFlags, Body&& inBody) {
    if (!OpenArchive(inFlags)) return false;
    bool result = false;
    try {
      result = inBody();
    } catch (...) {
      result = false;
    }
    CloseArchive();
    return result;
  }

  Source mSource;
  zip_t* mArchive = nullptr;
  std::string mPassword;
  int mOpenFlags = 0;
};

ZipFile::impl::~impl() {
  // A close that fails here has no later chance: drop the archive instead of
  // leaking it.
  if (!CloseArchive()) zip_discard(mArchive);
  mArchive = nullptr;
}

bool ZipFile::impl::OpenArchive(int flags) {
  mOpenFlags = flags;
  if (mArchive) {
    if (!CloseArchive()) zip_discard(mArchive);
    mArchive = nullptr;
  }
  try {
    zip_t* archive = nullptr;
    if (const auto* file = std::get_if<qelcore::filesupport::File>(&mSource)) {
      const std::string path = SystemPath(file->FullPath());
      int error = 0;
      archive = flags & ZIP_RDONLY ? zip_open(path.c_str(), flags, &error)
                                   : ziparchive::OpenArchiveFileForWriting(path.c_str(), flags, &error);
    } else {
      const auto& buffer = std::get<std::shared_ptr<const RecycledMemory>>(mSource);
      const void* data = buffer ? buffer->data() : nullptr;
      const zip_uint64_t size = data ? buffer->size() : 0;
      zip_error_t error;
      zip_error_init(&error);
      // 0: the bytes stay the caller's; libzip writes any change elsewhere.
      zip_source_t* source = zip_source_buffer_create(data, size, 0, &error);
      if (source) {
        archive = zip_open_from_source(source, flags, &error);
        if (!archive) zip_source_free(source);
      }
      zip_error_fini(&error);
    }
    if (!archive) return false;
    mArchive = archive;
    if (mPassword.empty()) return true;
    if (zip_set_default_password(mArchive, mPassword.c_str()) == 0) return true;
    CloseArchive();
    return false;
  } catch (...) {
    return false;
  }
}

bool ZipFile::impl::CloseArchive() {
  if (!mArchive) return true;
  const int success = zip_close(mArchive);
  if (success == 0) {
    mArchive = nullptr;
    return true;
  }
  try {
    const zip_error_t* error = zip_get_error(mArchive);
    std::string message = "zip error: sys_err:";
    message += std::to_string(error->sys_err);
    message += " zip_err:";
    message += std::to_string(error->zip_err);
    message += " ";
    if (error->str) message += error->str;
    QEL_ASSERT_MSG(success == 0, message.c_str());
  } catch (...) {
    // Out of memory for the message; the result still says it.
  }
  return false;
}

// ---------------------------------------------------------------- writing

// True when inFile (links followed) is the archive's own file. Asked for each
// file: every commit replaces the archive by a new file.
bool IsArchiveItself(const fs::path& inFile, const std::string& inArchivePath) {
  if (inArchivePath.empty()) return false;
  struct stat archive;
  struct stat file;
  return ::stat(inArchivePath.c_str(), &archive) == 0 && ::stat(inFile.c_str(), &file) == 0 &&
         archive.st_dev == file.st_dev && archive.st_ino == file.st_ino;
}

namespace {

// The size of the file at inPath (links followed); 0 when there is none.
std::uint64_t FileSize(const std::string& inPath) {
  struct stat info;
  return !inPath.empty() && ::stat(inPath.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

}  // namespace

void ZipFile::impl::CountFiles(const fs::path& folder, std::uint64_t& count, const Walk& walk, FolderSet& visited) {
  for (fs::directory_iterator it(folder), end; it != end; ++it) {
    const fs::file_status status = StatusOf(*it);
    if (fs::is_regular_file(status)) {
      if (!IsArchiveItself(it->path(), walk.archivePath)) ++count;
    } else if (fs::is_directory(status) && EnterFolder(it->path(), walk.real, visited)) {
      CountFiles(it->path(), count, walk, visited);
    }
  }
}

bool ZipFile::impl::AddDirectory(const fs::path& folder, const fs::path& prefix, Walk& walk) {
  if (mOpenFlags & ZIP_RDONLY) return false;
  try {
    if (prefix.empty()) {
      if (const auto* file = std::get_if<qelcore::filesupport::File>(&mSource))
        walk.archivePath = SystemPath(file->FullPath());
      CollectRealFolders(folder, walk.real);
      FirstVisit(folder, walk.visited);
      if (walk.progress) {
        walk.total = 0;
        walk.done = 0;
        FolderSet counted = walk.visited;
        CountFiles(folder, walk.total, walk, counted);
        // What the first commit rewrites: the archive as it is.
        const zip_int64_t entries = mArchive ? zip_get_num_entries(mArchive, 0) : 0;
        walk.committedEntries = entries > 0 ? static_cast<std::uint64_t>(entries) : 0;
        walk.committedBytes = FileSize(walk.archivePath);
      }
    }
    bool result = true;
    for (fs::directory_iterator it(folder), end; it != end; ++it) {
      // After a stop nothing more could be added (no archive is open); end
      // the whole walk here.
      if (walk.stopped) return false;
      const fs::file_status status = StatusOf(*it);
      const fs::path name = prefix / it->path().filename();
      if (fs::is_regular_file(status)) {
        if (IsArchiveItself(it->path(), walk.archivePath)) continue;
        if (!AddFile(it->path(), name, walk)) return false;
      } else if (fs::is_directory(status) && EnterFolder(it->path(), walk.real, walk.visited)) {
        result = AddDirectory(it->path(), name, walk) && result;
      }
    }
    return result && !walk.stopped;
  } catch (...) {
    return false;
  }
}

bool ZipFile::impl::ZipFolder(const fs::path& folder, Walk& walk) {
  const bool walked = AddDirectory(folder, fs::path(), walk);
  // The last batch, also after a failure anywhere in the walk; not after a
  // stop, nor again when its commit has just failed and nothing was added.
  if (!walk.progress || walk.stopped || !walk.addedSinceCommitTry) return walked;
  try {
    return CommitBatch(walk) && walked;
  } catch (...) {
    return false;
  }
}

bool ZipFile::impl::AddFile(const fs::path& file, const fs::path& name, Walk& walk) {
  const std::string path = FileHelperUtils::BoostToUTF8StdPath(file);
  const std::string entryName = FileHelperUtils::BoostToUTF8StdPath(name);
  if (!mArchive) return false;
  zip_source_t* source = zip_source_file(mArchive, path.c_str(), 0, 0);
  if (!source) return false;
  if (zip_file_add(mArchive, entryName.c_str(), source, kEntryFlags) < 0) {
    zip_source_free(source);
    return false;
  }
  if (!walk.progress) return true;  // the final close commits every file at once
  if (!walk.started) {
    walk.started = true;
    walk.progress(0.0, walk.userData);
  }
  ++walk.pending;
  walk.pendingBytes += FileSize(path);
  walk.addedSinceCommitTry = true;
  // Each commit rewrites the central directory and copies the archive it
  // keeps; a batch worth a fixed share of that makes the commits cost a
  // constant factor of the work in all, however many files there are. The
  // first files of a new archive are committed one by one.
  const std::uint64_t batchCost = walk.pending * kCommitCostPerEntry + walk.pendingBytes;
  const std::uint64_t commitCost = walk.committedEntries * kCommitCostPerEntry + walk.committedBytes;
  if (batchCost < commitCost / kCommitsPerArchiveRewrite) return true;
  return CommitBatch(walk);
}

bool ZipFile::impl::CommitBatch(Walk& walk) {
  walk.addedSinceCommitTry = false;
  // The batch stays pending in the archive, which stays open, when this fails.
  if (!CloseArchive()) return false;
  // Reported only now that they are committed: whatever happens later, the
  // archive holds every file reported as done.
  const std::uint64_t batch = walk.pending;
  walk.committedEntries += walk.pending;
  walk.committedBytes += walk.pendingBytes;
  walk.pending = 0;
  walk.pendingBytes = 0;
  for (std::uint64_t i = 0; i < batch; ++i) {
    ++walk.done;
    if (walk.progress(static_cast<double>(walk.done) / static_cast<double>(walk.total), walk.userData)) {
      walk.stopped = true;
      return false;
    }
  }
  OpenArchive(ZIP_CREATE);  // a failure shows at the next file's source
  return true;
}

bool ZipFile::impl::AddOrReplace(const UTF8String& entryName, const qelcore::filesupport::Dir& sourceFile,
                                 bool replace) {
  if (!ExtractableName(entryName)) return false;
  const zip_int64_t index = FindEntry(mArchive, entryName.c_str());
  if (index >= 0 && !replace) return false;
  const std::string path = SystemPath(sourceFile.FullPath());
  zip_source_t* source = zip_source_file(mArchive, path.c_str(), 0, 0);
  if (!source) return false;
  const bool added = index >= 0
                         ? zip_file_replace(mArchive, static_cast<zip_uint64_t>(index), source, kEntryFlags) == 0
                         : zip_file_add(mArchive, entryName.c_str(), source, kEntryFlags) >= 0;
  if (!added) zip_source_free(source);
  return added;
}

// ---------------------------------------------------------------- reading

bool ZipFile::impl::SumSizes(long long& outSize) {
  constexpr zip_uint64_t kMax = static_cast<zip_uint64_t>(std::numeric_limits<long long>::max());
  zip_stat_t record;
  zip_stat_init(&record);
  const zip_int64_t count = zip_get_num_entries(mArchive, 0);
  zip_uint64_t total = 0;
  for (zip_int64_t index = 0; index < count; ++index) {
    if (zip_stat_index(mArchive, static_cast<zip_uint64_t>(index), 0, &record) != 0) return false;
    // Sizes are the archive's claims: saturate rather than wrap.
    total = record.size > kMax - total ? kMax : total + record.size;
  }
  outSize = static_cast<long long>(total);
  return true;
}

bool ZipFile::impl::ExtractAll(const qelcore::filesupport::Dir& destination, bool keepExisting) {
  zip_stat_t record;
  zip_stat_init(&record);
  const UTF16String destinationPath = destination.FullPath();
  if (!(keepExisting && destination.Exists()) && !FileUtils::EnsureDirectoryExists(destinationPath)) return false;
  const zip_int64_t count = zip_get_num_entries(mArchive, 0);
  if (count < 1) return true;
  // The destination itself is the caller's and may be reached through links;
  // everything below it is reached from this descriptor without following any.
  ScopedFd root(::open(SystemPath(destinationPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return false;

  std::vector<char, qelcore::allocator::STLAllocator<char>> chunk(kChunkSize);
  bool everyEntryWritten = true;
  for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
    if (zip_stat_index(mArchive, index, 0, &record) != 0) return false;
    const EntryPath path = SplitEntryName(record.name);
    if (path.skip) continue;
    // A ".." part could lead outside the destination.
    if (path.refused) return false;
    ScopedFd folder;
    if (path.file.empty()) {
      if (!OpenFolderBelow(root.get(), path, folder, true)) return false;
      continue;  // a folder entry: its folder is all it holds
    }
    EntryHandle entry(zip_fopen_index(mArchive, index, 0));
    if (!entry.get() && record.size != 0) {
      // Unreadable (a wrong password, a method libzip cannot decode): nothing
      // is made for it, and it fails the extraction unless what is there
      // already is to be kept.
      if (keepExisting && OpenFolderBelow(root.get(), path, folder, false) &&
          WhatIsAt(folder.get(), path.file.c_str()) != Found::kNothing)
        continue;
      return false;
    }
    if (!OpenFolderBelow(root.get(), path, folder, true)) return false;

    const Found existing = WhatIsAt(folder.get(), path.file.c_str());
    if (keepExisting && existing != Found::kNothing) continue;
    // Never written through: a link in the target could lead outside it.
    if (existing == Found::kLink) return false;
    // A folder, FIFO, device or socket in the way is not replaced.
    if (existing == Found::kOther) {
      everyEntryWritten = false;
      continue;
    }
    NewFileBeside out(folder.get());
    if (!out) {
      // Cannot be created (no space, no permission): the other entries still
      // go out, the result says it.
      everyEntryWritten = false;
      continue;
    }
    const Copy copied = CopyEntry(entry.get(), record.size, out.get(), chunk.data(), chunk.size());
    if (copied == Copy::kDamaged) return false;  // the new file goes, the target stays as it was
    if (copied == Copy::kNotWritten) {
      everyEntryWritten = false;
      continue;
    }
    const struct timespec times[2] = {{0, UTIME_OMIT}, {record.mtime, 0}};
    ::futimens(out.get(), times);  // a time stamp that cannot be set is no failure
    if (!out.Commit(path.file.c_str())) everyEntryWritten = false;
  }
  return everyEntryWritten;
}

bool ZipFile::impl::ExtractToFile(const UTF8String& entryName, const qelcore::filesupport::Dir& destinationFile) {
  const zip_int64_t index = FindEntry(mArchive, entryName.c_str());
  if (index < 0) return false;
  EntryHandle entry(zip_fopen_index(mArchive, static_cast<zip_uint64_t>(index), 0));
  zip_stat_t record;
  zip_stat_init(&record);
  zip_stat_index(mArchive, static_cast<zip_uint64_t>(index), 0, &record);

  // Reached from its folder without following a link at the destination:
  // only a regular file counts as existing, anything else is refused.
  const fs::path target = SystemPath(destinationFile.FullPath());
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..") return false;
  const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
  ScopedFd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) {
    const Found existing = WhatIsAt(folder.get(), name.c_str());
    if (existing == Found::kRegularFile) return true;  // never overwritten
    if (existing != Found::kNothing) return false;
  }
  // The whole entry is read before anything is made, and the file appears
  // under its name only once it holds every byte: a failure leaves nothing
  // that a later call would take for the entry.
  const RecycledMemoryPtr bytes = ReadEntry(entry.get(), record.size);
  if (!bytes) return false;
  if (!folder) {
    FileUtils::EnsureDirectoryExists(destinationFile.Parent().FullPath());
    folder = ScopedFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return false;
  }
  NewFileBeside out(folder.get());
  if (!out || !WriteAll(out.get(), bytes->data(), bytes->size())) return false;
  switch (out.CommitNew(name.c_str())) {
    case NewFileBeside::Publish::kDone: return true;
    // Made meanwhile by someone else: as if it had been there before.
    case NewFileBeside::Publish::kTaken: return WhatIsAt(folder.get(), name.c_str()) == Found::kRegularFile;
    case NewFileBeside::Publish::kFailed: return false;
  }
  return false;
}

// ---------------------------------------------------------------- ZipFile

ZipFile::ZipFile(const qelcore::filesupport::File& file, const std::string& password)
    : mImpl(std::allocate_shared<impl>(qelcore::allocator::STLAllocator<impl>(),
                                       impl::Source(std::in_place_index<0>, file), password)) {}

ZipFile::ZipFile(const std::shared_ptr<const RecycledMemory>& buffer, const std::string& password)
    : mImpl(std::allocate_shared<impl>(qelcore::allocator::STLAllocator<impl>(),
                                       impl::Source(std::in_place_index<1>, buffer), password)) {}

ZipFile::~ZipFile() {
  if (mImpl) mImpl->CloseArchive();
}

bool ZipFile::Zip(const qelcore::filesupport::Dir& folder, std::function<bool(double, void*)> progress,
                  void* userData) const {
  // The one exception that may leave: the path conversion, before any open.
  const fs::path top = SystemPath(folder.FullPath());
  impl& archive = *mImpl;
  if (!archive.OpenArchive(ZIP_CREATE)) return false;
  impl::Walk walk(progress, userData);
  // A failed walk leaves the archive open: what it added is committed by the
  // next operation or the destructor.
  if (!archive.ZipFolder(top, walk)) return false;
  return archive.CloseArchive();
}

bool ZipFile::AddItem(const qelcore::UTF8String& entryName, const qelcore::filesupport::Dir& sourceFile,
                      bool replace) const {
  impl& archive = *mImpl;
  bool added = false;
  try {
    added = archive.OpenArchive(ZIP_CREATE) && archive.AddOrReplace(entryName, sourceFile, replace);
  } catch (...) {
    added = false;
  }
  return archive.CloseArchive() && added;
}

bool ZipFile::GetUnZippedSize(long long* outSize) const {
  if (!outSize) return false;
  *outSize = 0;
  long long total = 0;
  if (!mImpl->WithArchive(ZIP_RDONLY, [&] { return mImpl->SumSizes(total); })) return false;
  *outSize = total;
  return true;
}

bool ZipFile::UnZip(const qelcore::filesupport::Dir& destination, bool keepExisting) const {
  return mImpl->WithArchive(ZIP_RDONLY, [&] { return mImpl->ExtractAll(destination, keepExisting); });
}

std::shared_ptr<RecycledMemory> ZipFile::UnzipItem(const qelcore::UTF8String& entryName) const {
  const RecycledMemoryPtr empty = RecycledMemory::Create(0);  // std::bad_alloc passes
  RecycledMemoryPtr result = empty;
  mImpl->WithArchive(ZIP_RDONLY, [&] {
    try {
      const zip_int64_t index = FindEntry(mImpl->mArchive, entryName.c_str());
      if (index < 0) return false;
      EntryHandle entry(zip_fopen_index(mImpl->mArchive, static_cast<zip_uint64_t>(index), 0));
      zip_stat_t record;
      zip_stat_init(&record);
      zip_stat_index(mImpl->mArchive, static_cast<zip_uint64_t>(index), 0, &record);
      result = ReadEntry(entry.get(), record.size);  // null on a read failure
    } catch (...) {
      result = empty;
    }
    return true;
  });
  return result;
}

bool ZipFile::UnzipItems(const qelcore::UTF8String& entryName,
                         const qelcore::filesupport::Dir& destinationFile) const {
  return mImpl->WithArchive(ZIP_RDONLY, [&] { return mImpl->ExtractToFile(entryName, destinationFile); });
}

}  // namespace qelstorage
