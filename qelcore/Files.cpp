// Files and folders of the core layer.
//
// Invariants:
//  - Dir and File hold absolute UTF-16 paths with single separators and no
//    trailing one (except "/" itself); the empty path means "none". Paths are
//    made absolute against the working directory when they are built.
//  - Only the constructors (a path with a NUL character, an unknown working
//    directory), OPlatformByteStream's opening and SyncReader::Create raise;
//    the queries and the bool operations report through their results.
//  - OPlatformByteStream writes a fresh temporary file beside the target
//    (O_EXCL, so it never shares one) and renames it over the target only
//    after every byte was written and synced; otherwise the temporary is
//    removed and the target is untouched.
//  - SyncReader opens O_RDONLY and reads with pread only: it has no file
//    position, so concurrent reads need no lock. It remembers the file's size
//    (from its opening, from NoteSize, from its last look): a read within it
//    needs no fstat, and one that reaches beyond it, or finds the file ends
//    sooner, looks at the file's current size. So ranges appended since the
//    reader was made are served, a range is never allocated beyond the end
//    of the file as last seen, and a range that starts at or beyond the
//    current end raises, as if every read looked.
//  - Only ENOENT with nothing at the path (lstat fails too) is "missing".
//  - File::CreateExclusive never opens the target name: the bytes go to a
//    temporary (O_EXCL), are synced, and reach the name by renameat2 with
//    RENAME_NOREPLACE (or link where that is not supported), both of which
//    refuse an existing name atomically.
//  - Listings read the whole folder before the first entry is handed out, so
//    a failure is raised at Begin and never looks like the end of a listing.
//  - A listing hands out only entries whose path names their own file: a name
//    whose bytes do not survive the trip to UTF-16 and back (not UTF-8) is
//    left out, with a record, and so is everything below such a folder.
//  - Safe writes (OPlatformByteStream, CreateExclusive) go through a
//    SafeWriteTemporary: a temporary name that fits whenever the target's
//    does, and the removal of what killed writers to the same target left.
#include <qelcore/FileHelperUtils.h>
#include <qelcore/FileIO.h>
#include <qelcore/Files.h>

#include "SafeWriteTemporary.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qelcore::filesupport {

namespace fs = boost::filesystem;

namespace {

std::string Native(const UTF16String& inPath) { return FileHelperUtils::UTF16toBoostPath(inPath).string(); }

// For the bool operations: false instead of an exception.
bool NativeOrFail(const UTF16String& inPath, std::string& outPath) {
  if (inPath.empty() || std::find(inPath.begin(), inPath.end(), u'\0') != inPath.end()) return false;
  outPath = string::UTF16toStdString(inPath);
  return true;
}

std::string ErrorText(int inErrno) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not be in the buffer.
  return std::string(strerror_r(inErrno, buffer, sizeof buffer));
}

[[noreturn]] void RaiseSystemError(const char* inWhat, const std::string& inPath, int inErrno) {
  throw config::qel_exception(std::string(inWhat) + " \"" + inPath + "\": " + ErrorText(inErrno));
}

// Absolute, single separators, no trailing separator except for "/".
UTF16String Normalized(const UTF16String& inPath) {
  if (inPath.empty()) return inPath;
  Native(inPath);  // refuses a NUL character
  UTF16String path = inPath;
  if (path.front() != u'/') {
    boost::system::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) throw config::qel_exception("no working directory for the relative path \"" + string::UTF16toStdString(inPath) + "\"");
    path = string::StdToUTF16String(cwd.string()) + u'/' + path;
  }
  UTF16String out;
  out.reserve(path.size());
  for (char16_t c : path) {
    if (c == u'/' && !out.empty() && out.back() == u'/') continue;
    out.push_back(c);
  }
  if (out.size() > 1 && out.back() == u'/') out.pop_back();
  return out;
}

UTF16String Joined(const UTF16String& inBase, const UTF16String& inName) {
  if (inBase.empty()) return Normalized(inName);
  return Normalized(inBase + u'/' + inName);
}

UTF16String LastComponent(const UTF16String& inPath) {
  const std::size_t slash = inPath.rfind(u'/');
  return slash == UTF16String::npos ? inPath : inPath.substr(slash + 1);
}

UTF16String ParentPath(const UTF16String& inPath) {
  const std::size_t slash = inPath.rfind(u'/');
  if (slash == UTF16String::npos || inPath.size() <= 1) return UTF16String();
  return slash == 0 ? UTF16String(u"/") : inPath.substr(0, slash);
}

bool StatOf(const UTF16String& inPath, struct stat& outStat) {
  std::string path;
  return NativeOrFail(inPath, path) && ::stat(path.c_str(), &outStat) == 0;
}

// Hex digits of a name's bytes, for a record that must tell names apart that
// text would show alike.
std::string HexOf(const std::string& inBytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : inBytes) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 15]);
  }
  return hex;
}

// True when the UTF-16 form of the system's name inName turns back into the
// very same bytes, so that an entry made from it names this file and no
// other. Bytes that are not UTF-8 would come back as U+FFFD: "\xff.txt" and
// "\xfe.txt" would both name the file "\u{FFFD}.txt". Such names are left out
// of listings, each with a record.
bool NamesItself(const std::string& inFolder, const std::string& inName) {
  if (string::UTF16toStdString(string::StdToUTF16String(inName)) == inName) return true;
  debug::Report("qelcore", 5, __FILE__, __LINE__, __PRETTY_FUNCTION__,
                "Listing leaves out an entry whose name is not UTF-8",
                logging::NamedValues{{"folder", inFolder}, {"name", inName}, {"nameBytes", HexOf(inName)}});
  return false;
}

template <class Entry, class Accept>
std::vector<Entry> ListFolder(const Dir& inDir, Accept inAccept) {
  std::vector<Entry> entries;
  std::string path;
  if (!NativeOrFail(inDir.FullPath(), path)) return entries;
  boost::system::error_code ec;
  fs::directory_iterator it(path, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::file_status status = fs::status(it->path(), ec);  // follows symbolic links
    if (ec) {
      ec.clear();
      continue;
    }
    const std::string name = it->path().filename().string();
    if (inAccept(status) && NamesItself(path, name)) entries.emplace_back(inDir, string::StdToUTF16String(name));
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.FullPath() < b.FullPath(); });
  return entries;
}

bool WriteAll(int inFD, const char* inBytes, std::size_t inCount) { return io::Write(inFD, inBytes, inCount); }

PathStatus StatusOf(const std::string& inPath) noexcept {
  PathStatus status;
  struct stat st;
  if (::stat(inPath.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) {
      status.kind = PathKind::kRegularFile;
      status.size = static_cast<FileSize>(st.st_size);
    } else {
      status.kind = S_ISDIR(st.st_mode) ? PathKind::kDirectory : PathKind::kOther;
    }
    return status;
  }
  const int error = errno;
  if (error == ENOENT) {
    // A dangling symbolic link: the name is taken, so it is not missing.
    status.kind = ::lstat(inPath.c_str(), &st) == 0 ? PathKind::kOther : PathKind::kMissing;
    return status;
  }
  status.error = error;
  return status;
}

PathStatus StatusOf(const UTF16String& inPath) noexcept {
  std::string path;
  bool ok = false;
  try {
    ok = NativeOrFail(inPath, path);
  } catch (...) {
  }
  if (!ok) {
    PathStatus status;
    status.error = inPath.empty() ? ENOENT : EINVAL;
    return status;
  }
  return StatusOf(path);
}

std::string KindText(PathKind inKind) {
  switch (inKind) {
    case PathKind::kMissing: return "nothing";
    case PathKind::kRegularFile: return "a file";
    case PathKind::kDirectory: return "a folder";
    case PathKind::kOther: return "something that is neither a file nor a folder";
    case PathKind::kUnexamined: break;
  }
  return "something that cannot be examined";
}

// Opens inPath for fsync and syncs it.
int SyncPath(const UTF16String& inPath, int inFlags) noexcept {
  std::string path;
  try {
    if (!NativeOrFail(inPath, path)) return inPath.empty() ? ENOENT : EINVAL;
  } catch (...) {
    return ENOMEM;
  }
  const int fd = ::open(path.c_str(), inFlags | O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int result = io::Sync(fd) == 0 ? 0 : errno;
  if (::close(fd) != 0 && result == 0) result = errno;
  return result;
}

struct ListingOptions {
  bool recursive = false;
  bool skipHidden = false;
  ListingCallback* callback = nullptr;
};

[[noreturn]] void RaiseListingError(const std::string& inPath, int inErrno) {
  RaiseSystemError("cannot list the folder", inPath, inErrno);
}

// Gathers the entries of inDir (and, recursing, of its subfolders) whose kind
// inWanted accepts. False when the callback ended the listing.
template <class Entry, class Predicate>
bool Gather(const Dir& inDir, const std::string& inPath, bool inWantDirs, const ListingOptions& inOptions,
            const Predicate& inPredicate, std::vector<Entry>& ioOut) {
  DIR* folder = ::opendir(inPath.c_str());
  if (!folder) RaiseListingError(inPath, errno);
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{folder};
  const int folderFD = ::dirfd(folder);

  struct Item {
    std::string name;
    bool isDir;
    bool descend;  // a real folder, not a link to one
  };
  std::vector<Item> items;
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(folder);
    if (!entry) {
      if (errno != 0) RaiseListingError(inPath, errno);
      break;
    }
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (inOptions.skipHidden && name[0] == '.') continue;
    bool isDir = false, isFile = false, isLink = false;
    switch (entry->d_type) {
      case DT_DIR: isDir = true; break;
      case DT_REG: isFile = true; break;
      case DT_LNK: isLink = true; [[fallthrough]];
      case DT_UNKNOWN: {
        struct stat st;
        if (::fstatat(folderFD, name, &st, 0) != 0) {
          const int error = errno;
          // Gone since it was read, or a link to nothing: not an entry of either kind.
          if (error == ENOENT) continue;
          RaiseSystemError("cannot examine", inPath + "/" + name, error);
        }
        isDir = S_ISDIR(st.st_mode);
        isFile = S_ISREG(st.st_mode);
        if (entry->d_type == DT_UNKNOWN) {
          struct stat lst;
          isLink = ::fstatat(folderFD, name, &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode);
        }
        break;
      }
      default: break;  // devices, sockets, pipes
    }
    if ((isDir || isFile) && NamesItself(inPath, name)) items.push_back(Item{name, isDir, isDir && !isLink});
  }
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });

  for (const Item& item : items) {
    if (item.isDir != inWantDirs) continue;
    Entry entry(inDir, string::StdToUTF16String(item.name));
    if (inOptions.callback && !inOptions.callback->OnEntry(entry.FullPath())) return false;
    if (!inPredicate || inPredicate(entry)) ioOut.push_back(std::move(entry));
  }
  if (inOptions.recursive) {
    for (const Item& item : items) {
      if (!item.descend) continue;
      if (!Gather<Entry>(Dir(inDir, string::StdToUTF16String(item.name)), inPath + "/" + item.name, inWantDirs,
                         inOptions, inPredicate, ioOut))
        return false;
    }
  }
  return true;
}

}  // namespace

PathStatus ExaminePath(const UTF16String& inPath) noexcept { return StatusOf(inPath); }

ListingCallback::~ListingCallback() = default;

// ---------------------------------------------------------------- Dir

Dir::Dir(const UTF16String& inPath) : mPath(Normalized(inPath)) {}

Dir::Dir(const Dir& inParent, const UTF16String& inName) : mPath(Joined(inParent.mPath, inName)) {}

UTF16String Dir::Name() const { return LastComponent(mPath); }

Dir Dir::Parent() const {
  Dir parent;
  parent.mPath = ParentPath(mPath);
  return parent;
}

bool Dir::Exists() const {
  struct stat st;
  return StatOf(mPath, st) && S_ISDIR(st.st_mode);
}

bool Dir::Create() const {
  std::string path;
  if (!NativeOrFail(mPath, path)) return false;
  boost::system::error_code ec;
  fs::create_directories(path, ec);
  return Exists();
}

bool Dir::Delete() const {
  std::string path;
  if (!NativeOrFail(mPath, path)) return false;
  boost::system::error_code ec;
  fs::remove_all(path, ec);
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

PathStatus Dir::Examine() const noexcept { return StatusOf(mPath); }

int Dir::DeleteIfEmpty() const noexcept {
  std::string path;
  try {
    if (!NativeOrFail(mPath, path)) return mPath.empty() ? ENOENT : EINVAL;
  } catch (...) {
    return ENOMEM;
  }
  // rmdir itself refuses a folder that holds anything, atomically.
  if (::rmdir(path.c_str()) == 0) return 0;
  const int error = errno;
  return error == EEXIST ? ENOTEMPTY : error;
}

int Dir::Sync() const noexcept { return SyncPath(mPath, O_DIRECTORY); }

DirIterator Dir::BeginSubdirs(bool inRecursive, ListingCallback* inCallback, const DirPredicate& inPredicate) const {
  auto entries = std::make_shared<std::vector<Dir>>();
  Gather<Dir>(*this, Native(mPath), true, ListingOptions{inRecursive, false, inCallback}, inPredicate, *entries);
  return DirIterator(std::move(entries));
}

FileIterator Dir::BeginFiles(bool inRecursive, ListingCallback* inCallback, bool inSkipHidden,
                             const FilePredicate& inPredicate) const {
  auto entries = std::make_shared<std::vector<File>>();
  Gather<File>(*this, Native(mPath), false, ListingOptions{inRecursive, inSkipHidden, inCallback}, inPredicate,
               *entries);
  return FileIterator(std::move(entries));
}

std::vector<Dir> Dir::GetSubDirs() const {
  return ListFolder<Dir>(*this, [](const fs::file_status& s) { return fs::is_directory(s); });
}

std::vector<File> Dir::GetFiles() const {
  return ListFolder<File>(*this, [](const fs::file_status& s) { return fs::is_regular_file(s); });
}

// ---------------------------------------------------------------- File

File::File(const Dir& inDir, const UTF16String& inName) : mPath(Joined(inDir.FullPath(), inName)) {}

File::File(const UTF16String& inPath) : mPath(Normalized(inPath)) {}

UTF16String File::Name() const { return LastComponent(mPath); }

Dir File::Parent() const {
  const UTF16String parent = ParentPath(mPath);
  return parent.empty() ? Dir() : Dir(parent);
}

bool File::Exists() const {
  struct stat st;
  return StatOf(mPath, st) && S_ISREG(st.st_mode);
}

FileSize File::Size() const {
  struct stat st;
  return StatOf(mPath, st) && S_ISREG(st.st_mode) ? static_cast<FileSize>(st.st_size) : 0;
}

PathStatus File::Examine() const noexcept { return StatusOf(mPath); }

bool File::CheckedExists() const {
  const PathStatus status = Examine();
  if (status.kind == PathKind::kRegularFile) return true;
  if (status.kind == PathKind::kMissing) return false;
  const std::string path = string::UTF16toStdString(mPath);
  if (status.kind == PathKind::kUnexamined) RaiseSystemError("cannot examine", path, status.error);
  throw config::qel_exception("expected a file or nothing at \"" + path + "\", found " + KindText(status.kind));
}

FileSize File::CheckedSize() const {
  const PathStatus status = Examine();
  if (status.kind == PathKind::kRegularFile) return status.size;
  const std::string path = string::UTF16toStdString(mPath);
  if (status.kind == PathKind::kUnexamined) RaiseSystemError("cannot examine", path, status.error);
  throw config::qel_exception("expected a file at \"" + path + "\", found " + KindText(status.kind));
}

int File::CreateExclusive(const void* inBytes, std::size_t inCount) const noexcept {
  if (inCount && !inBytes) return EINVAL;
  std::string target, folder, name;
  try {
    if (!NativeOrFail(mPath, target) || mPath == u"/") return mPath.empty() ? ENOENT : EINVAL;
    folder = Native(Parent().FullPath());
    name = Native(Name());
  } catch (...) {
    return EINVAL;
  }
  // Refuse early what is plainly there; the move below refuses the rest.
  // What killed writes to this name left goes all the same.
  struct stat st;
  if (::lstat(target.c_str(), &st) == 0) {
    details::RemoveLeftoverTemporaries(folder, name);
    return EEXIST;
  }

  details::SafeWriteTemporary temporary;
  if (const int created = temporary.Create(folder, name)) return created;
  const int fd = temporary.Descriptor();
  int error = 0;
  if (!io::Write(fd, inBytes, inCount) || io::Sync(fd) != 0) error = errno;
  const int closed = temporary.CloseDescriptor();
  if (error == 0) error = closed;
  if (error != 0) return error;  // the temporary goes with its object
  const char* from = temporary.Path().c_str();
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    temporary.Moved();
    return 0;
  }
  error = errno;
  // A file system without the no-replace move: link refuses an existing name too.
  if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) error = ::link(from, target.c_str()) == 0 ? 0 : errno;
  return error;
}

int File::Sync() const noexcept { return SyncPath(mPath, 0); }

bool File::Create(bool inTruncateExisting) const {
  std::string path;
  if (!NativeOrFail(mPath, path)) return false;
  // Without truncation the file is opened read-only: an existing file, even a
  // write-protected one, is left exactly as it is.
  const int flags = O_CREAT | O_CLOEXEC | (inTruncateExisting ? (O_WRONLY | O_TRUNC) : O_RDONLY);
  const int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) return false;
  ::close(fd);
  return Exists();
}

bool File::Delete() const {
  std::string path;
  if (!NativeOrFail(mPath, path)) return false;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (S_ISDIR(st.st_mode)) return false;  // a folder is not a file to delete
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

// ---------------------------------------------------------------- OPlatformByteStream

struct OPlatformByteStream::Impl {
  static constexpr std::size_t kBufferSize = 65536;
  std::string target;
  details::SafeWriteTemporary temporary;
  int fd = -1;
  bool failed = false;
  bool closed = false;
  bool result = false;
  std::vector<char, allocator::STLAllocator<char>> buffer;

  bool Flush() {
    if (!buffer.empty() && !WriteAll(fd, buffer.data(), buffer.size())) failed = true;
    buffer.clear();
    return !failed;
  }
};

OPlatformByteStream::OPlatformByteStream(const File& inFile, int inFlags) : mImpl(new Impl) {
  std::unique_ptr<Impl> impl(mImpl);
  if (!(inFlags & kReplace))
    throw config::qel_exception("OPlatformByteStream supports only replacing a file (flags " + std::to_string(inFlags) +
                                ")");
  impl->target = Native(inFile.FullPath());
  const std::string folder = Native(inFile.Parent().FullPath());
  const std::string name = Native(inFile.Name());
  impl->buffer.reserve(Impl::kBufferSize);
  if (const int error = impl->temporary.Create(folder, name)) RaiseSystemError("cannot write", impl->target, error);
  impl->fd = impl->temporary.Descriptor();
  // A replaced file keeps its permissions.
  struct stat st;
  if (::stat(impl->target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(impl->fd, st.st_mode & 07777);
  impl.release();
}

OPlatformByteStream::~OPlatformByteStream() {
  Close();
  delete mImpl;
}

bool OPlatformByteStream::WriteBlock(const void* inBytes, std::size_t inCount) {
  Impl& impl = *mImpl;
  if (impl.closed || impl.failed) return false;
  if (inCount == 0) return true;
  if (!inBytes) {
    impl.failed = true;
    return false;
  }
  const char* bytes = static_cast<const char*>(inBytes);
  if (impl.buffer.size() + inCount <= Impl::kBufferSize) {
    impl.buffer.insert(impl.buffer.end(), bytes, bytes + inCount);
    return true;
  }
  if (!impl.Flush()) return false;
  if (inCount < Impl::kBufferSize) {
    impl.buffer.insert(impl.buffer.end(), bytes, bytes + inCount);
    return true;
  }
  if (!WriteAll(impl.fd, bytes, inCount)) impl.failed = true;
  return !impl.failed;
}

bool OPlatformByteStream::Close() {
  Impl& impl = *mImpl;
  if (impl.closed) return impl.result;
  impl.closed = true;
  bool ok = impl.Flush() && io::Sync(impl.fd) == 0;
  int error = ok ? 0 : errno;
  if (const int closed = impl.temporary.CloseDescriptor(); closed != 0) {
    ok = false;
    if (error == 0) error = closed;
  }
  impl.fd = -1;
  if (ok && ::rename(impl.temporary.Path().c_str(), impl.target.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (ok) {
    impl.temporary.Moved();
  } else {
    impl.temporary.Discard();
    errno = error;  // what the caller reports, not the removal's
  }
  impl.result = ok;
  return ok;
}

// ---------------------------------------------------------------- SyncReader

namespace {
constexpr std::size_t kDefaultAlignment = 4096;
std::atomic<std::size_t> sAlignment{kDefaultAlignment};
}  // namespace

SyncReaderPtr SyncReader::Create(const File& inFile, Access inAccess) {
  const std::string path = Native(inFile.FullPath());
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) RaiseSystemError("cannot open for reading", path, errno);
  struct stat st;
  int error = 0;
  if (::fstat(fd, &st) != 0)
    error = errno;
  else if (!S_ISREG(st.st_mode))
    error = EISDIR;
  if (error) {
    ::close(fd);
    RaiseSystemError("cannot open for reading", path, error);
  }
  return SyncReaderPtr(new SyncReader(fd, sAlignment.load(), inFile, static_cast<FileSize>(st.st_size)));
}

SyncReader::SyncReader(int inFD, std::size_t inAlignment, File inFile, FileSize inSize)
    : mFD(inFD), mAlignment(inAlignment), mFile(std::move(inFile)), mKnownSize(inSize) {}

SyncReader::~SyncReader() { ::close(mFD); }

bool SyncReader::LookAtSize(FileSize& outSize) const noexcept {
  struct stat st;
  if (::fstat(mFD, &st) != 0) return false;
  outSize = static_cast<FileSize>(st.st_size);
  mKnownSize.store(outSize, std::memory_order_relaxed);
  return true;
}

void SyncReader::NoteSize(FileSize inSize) const noexcept {
  FileSize known = mKnownSize.load(std::memory_order_relaxed);
  while (known < inSize && !mKnownSize.compare_exchange_weak(known, inSize, std::memory_order_relaxed)) {
  }
}

bool SyncReader::GetOpenFileInfo(std::uint64_t& outDevice, std::uint64_t& outInode,
                                 std::uint64_t& outSize) const noexcept {
  struct stat st;
  if (::fstat(mFD, &st) != 0) return false;
  outDevice = static_cast<std::uint64_t>(st.st_dev);
  outInode = static_cast<std::uint64_t>(st.st_ino);
  outSize = static_cast<std::uint64_t>(st.st_size);
  mKnownSize.store(outSize, std::memory_order_relaxed);
  return true;
}

void SyncReader::SetAlignmentForTesting(std::size_t inAlignment) {
  sAlignment.store(inAlignment ? inAlignment : kDefaultAlignment);
}

void SyncReader::ThrowBeyondEnd(FileOffset inStart, FileOffset inEnd, const utility::ImmutableString& inName,
                                FileSize inSize) const {
  throw eof_error("read of " + std::to_string(inStart) + ".." + std::to_string(inEnd) + " of \"" +
                  string::UTF16toStdString(mFile.FullPath()) + "\"" +
                  (inName.empty() ? std::string() : " (" + std::string(inName.view()) + ")") +
                  " starts at or beyond its end (" + std::to_string(inSize) + " bytes)");
}

namespace {

// pread until inCount bytes or the end of the file; false on an I/O error.
bool PreadAll(int inFD, FileOffset inStart, std::size_t inCount, void* outBytes, std::size_t& outGot) {
  std::size_t got = 0;
  while (got < inCount) {
    const ssize_t n = ::pread(inFD, static_cast<char*>(outBytes) + got, inCount - got, static_cast<off_t>(inStart + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;  // the file ends here (it may have been cut short)
    got += static_cast<std::size_t>(n);
  }
  outGot = got;
  return true;
}

const utility::ImmutableString kNoName;

}  // namespace

int SyncReader::ReadInto(FileOffset inStart, std::size_t inCount, void* outBytes, std::size_t& outGot) const {
  FileSize size = mKnownSize.load(std::memory_order_relaxed);
  if ((inStart >= size || inCount > size - inStart) && !LookAtSize(size)) return kResultIOError;
  if (inStart >= size) ThrowBeyondEnd(inStart, inStart + inCount, kNoName, size);
  const std::size_t wanted = static_cast<std::size_t>(std::min<FileSize>(inCount, size - inStart));
  std::size_t got = 0;
  if (!PreadAll(mFD, inStart, wanted, outBytes, got)) return kResultIOError;
  // Shorter than the size last seen: the file was cut since. What a look at
  // it would have said then holds now.
  if (got < wanted) {
    if (!LookAtSize(size)) return kResultIOError;
    if (inStart >= size) ThrowBeyondEnd(inStart, inStart + inCount, kNoName, size);
  }
  outGot = got;
  return kResultOK;
}

int SyncReader::ReadOneRange(FileOffset inStart, FileOffset inEnd, ConstRecycledMemoryPtr& outData) const {
  return ReadNamedRange(inStart, inEnd, kNoName, outData);
}

int SyncReader::ReadNamedRange(FileOffset inStart, FileOffset inEnd, const utility::ImmutableString& inName,
                               ConstRecycledMemoryPtr& outData) const {
  if (inEnd < inStart) return kResultIOError;
  FileSize size = mKnownSize.load(std::memory_order_relaxed);
  if (inEnd > size && !LookAtSize(size)) return kResultIOError;
  if (inStart >= size) ThrowBeyondEnd(inStart, inEnd, inName, size);
  const std::size_t wanted = static_cast<std::size_t>(std::min(inEnd, size) - inStart);
  RecycledMemoryPtr buffer = allocator::RecycledMemory::Create(wanted);
  if (wanted && !buffer->data()) throw std::bad_alloc();
  std::size_t got = 0;
  if (!PreadAll(mFD, inStart, wanted, buffer->data(), got)) return kResultIOError;
  if (got < wanted) {
    if (!LookAtSize(size)) return kResultIOError;
    if (inStart >= size) ThrowBeyondEnd(inStart, inEnd, inName, size);
  }
  buffer->SetSize(got);
  outData = std::move(buffer);
  return kResultOK;
}

int SyncReader::Read(const ReadRequest& inRequest, ReadResultMap& outData) const {
  outData.clear();
  for (const auto& range : inRequest.ranges) {
    ConstRecycledMemoryPtr buffer;
    const int code = ReadNamedRange(range.start, range.end, inRequest.name, buffer);
    if (code != kResultOK) return code;
    outData[range.start] = std::move(buffer);
  }
  return kResultOK;
}

}  // namespace qelcore::filesupport

// ---------------------------------------------------------------- FileUtils

namespace qelcore::utility {

using filesupport::NativeOrFail;

bool FileUtils::EnsureDirectoryExists(const UTF16String& inPath) {
  std::string path;
  if (!NativeOrFail(inPath, path)) return false;
  boost::system::error_code ec;
  filesupport::fs::create_directories(path, ec);
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileUtils::GetParentPath(const UTF16String& inPath, UTF16String& outParent) {
  // Everything before the last separator: "a/b/c" -> "a/b", "a/b/" -> "a/b".
  const std::size_t slash = inPath.rfind(u'/');
  if (slash == UTF16String::npos) {
    outParent.clear();
    return false;
  }
  outParent = slash == 0 ? UTF16String(u"/") : inPath.substr(0, slash);
  return true;
}

bool FileUtils::HasTrailingSlash(const UTF16String& inPath) { return !inPath.empty() && inPath.back() == u'/'; }

UTF16String FileUtils::GetPlatformDirectorySeparator() { return UTF16String(u"/"); }

bool FileUtils::FileOrDirExists(const UTF16String& inPath) {
  struct stat st;
  return filesupport::StatOf(inPath, st);
}

bool FileUtils::CreateNewFile(const UTF16String& inPath) {
  std::string path;
  if (!NativeOrFail(inPath, path)) return false;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  return ::close(fd) == 0;
}

bool FileUtils::RemoveReadOnlyAttribute(const UTF16String& inPath) {
  std::string path;
  struct stat st;
  if (!NativeOrFail(inPath, path) || ::stat(path.c_str(), &st) != 0) return false;
  return (st.st_mode & S_IWUSR) || ::chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR) == 0;
}

}  // namespace qelcore::utility
