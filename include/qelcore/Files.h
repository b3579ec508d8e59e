// Files and folders of the core layer.
//
// Invariants:
//  - Paths are UTF-16 text; they reach the system as UTF-8.
//  - File::Create never empties an existing file unless asked to (its flag).
//  - SyncReader always opens read-only, whatever access it is given, and reads
//    with pread, so one reader serves many threads at once.
//  - Failures of file and folder operations raise config::qel_exception, except
//    where a function returns bool, an errno value (0 for success) or a
//    PathStatus.
//  - "Missing" means the system said so (ENOENT) and nothing, not even a
//    dangling symbolic link, stands at the path. Any other failure to examine a
//    path (ENOTDIR, ENAMETOOLONG, ELOOP, EACCES, EIO, ...) is "could not be
//    examined", never "missing": a store must not create over it or read it
//    as empty.
//  - Listings (BeginSubdirs, BeginFiles) raise when the folder cannot be read
//    or an entry cannot be examined; they never give a partial listing as if
//    it were whole.
//  - Every entry of a listing names its own file or folder. A name that
//    UTF-16 cannot carry back to the same bytes (one that is not UTF-8) is
//    left out, with a record (domain "qelcore", level 5), never handed out as
//    the path of another name. So an empty listing does not prove a folder
//    empty; Dir::DeleteIfEmpty does.
//  - Safe writes (OPlatformByteStream, File::CreateExclusive) take any name
//    the file system takes: their temporary name fits whenever the target's
//    does. A safe write first removes the temporaries that killed writes to
//    the same target left behind (their lock is free and their process gone).
//  - Writes and syncs go through filesupport::io (FileIO.h), so fault tests
//    reach them.
#pragma once

#include <qelcore/Diagnostics.h>
#include <qelcore/Export.h>
#include <qelcore/ImmutableString.h>
#include <qelcore/Memory.h>
#include <qelcore/Strings.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

namespace qelcore {
// Result codes of the core layer: 0 is success, anything else a failure.
inline constexpr int kResultOK = 0;
inline constexpr int kResultIOError = -1;
inline constexpr bool ResultSucceeded(int inResult) noexcept { return inResult == kResultOK; }
}  // namespace qelcore

namespace qelcore::filesupport {

using FileOffset = std::uint64_t;
using FileSize = std::uint64_t;

enum class Access : int { kReadWrite = 0, kReadOnly = 1 };

// A read that starts at or beyond the end of a file.
class QELCORE_API eof_error : public std::runtime_error {
 public:
  explicit eof_error(const std::string& inWhat);
  ~eof_error() override;
};

class File;
class Dir;

enum class PathKind : int {
  kMissing = 0,      // nothing stands at the path
  kRegularFile = 1,
  kDirectory = 2,
  kOther = 3,        // something else: a device, a socket, a dangling symbolic link
  kUnexamined = 4,   // the path could not be examined; see PathStatus::error
};

// What stands at a path, symbolic links followed.
struct PathStatus {
  PathKind kind = PathKind::kUnexamined;
  int error = 0;      // errno when kind is kUnexamined
  FileSize size = 0;  // bytes of a regular file
  bool IsMissing() const noexcept { return kind == PathKind::kMissing; }
  bool IsExamined() const noexcept { return kind != PathKind::kUnexamined; }
};
QELCORE_API PathStatus ExaminePath(const UTF16String& inPath) noexcept;

// Asked once per entry while a listing is gathered; false ends the listing
// after the entries gathered so far (a caller's way to give up early).
class QELCORE_API ListingCallback {
 public:
  virtual ~ListingCallback();
  virtual bool OnEntry(const UTF16String& inFullPath) = 0;
};
using DirPredicate = std::function<bool(const Dir&)>;
using FilePredicate = std::function<bool(const File&)>;

// Walks a listing taken when it was begun (later changes to the folder are
// not seen). Any two iterators at their end are equal, so Begin == End tells
// that a listing is empty.
template <class Entry>
class ListingIterator {
 public:
  using value_type = Entry;
  using difference_type = std::ptrdiff_t;
  using reference = const Entry&;
  using pointer = const Entry*;
  using iterator_category = std::forward_iterator_tag;

  ListingIterator() = default;  // the end
  explicit ListingIterator(std::shared_ptr<const std::vector<Entry>> inEntries) : mEntries(std::move(inEntries)) {}

  reference operator*() const { return (*mEntries)[mIndex]; }
  pointer operator->() const { return &(*mEntries)[mIndex]; }
  ListingIterator& operator++() {
    ++mIndex;
    return *this;
  }
  ListingIterator operator++(int) {
    ListingIterator before = *this;
    ++mIndex;
    return before;
  }
  bool AtEnd() const noexcept { return !mEntries || mIndex >= mEntries->size(); }
  bool operator==(const ListingIterator& inOther) const noexcept {
    if (AtEnd() || inOther.AtEnd()) return AtEnd() == inOther.AtEnd();
    return mEntries == inOther.mEntries && mIndex == inOther.mIndex;
  }
  bool operator!=(const ListingIterator& inOther) const noexcept { return !(*this == inOther); }

 private:
  std::shared_ptr<const std::vector<Entry>> mEntries;
  std::size_t mIndex = 0;
};
using DirIterator = ListingIterator<Dir>;
using FileIterator = ListingIterator<File>;

class QELCORE_API Dir {
 public:
  Dir() = default;  // no folder: FullPath() is empty
  explicit Dir(const UTF16String& inPath);
  Dir(const Dir& inParent, const UTF16String& inName);

  UTF16String FullPath() const { return mPath; }
  UTF16String Name() const;
  Dir Parent() const;
  bool Exists() const;
  PathStatus Examine() const noexcept;
  // Creates the folder with any missing ancestors; true when it exists afterwards.
  bool Create() const;
  // Removes the folder and everything below it; true when it is gone.
  bool Delete() const;
  // Removes the folder only when it holds nothing; a folder that holds any
  // entry is refused (ENOTEMPTY) and nothing is removed. 0, or the errno value
  // (ENOENT when there is no folder; ENOTDIR for a symbolic link or a file).
  int DeleteIfEmpty() const noexcept;
  // Makes the folder's entries (names created, renamed or removed in it)
  // durable: fsync of the folder. 0, or the errno value.
  int Sync() const noexcept;
  std::vector<Dir> GetSubDirs() const;   // sorted by name; empty when unreadable
  std::vector<File> GetFiles() const;    // regular files, sorted by name

  // Listings, sorted by name at each level (a folder's entries come before
  // those of its subfolders). Symbolic links are followed for an entry's kind;
  // a recursive listing never descends through a link. inSkipHidden leaves out
  // names that begin with "." (and, recursing, what lies below them). Raise
  // config::qel_exception when a folder cannot be read (a missing one too) or
  // an entry cannot be examined.
  DirIterator BeginSubdirs(bool inRecursive = false, ListingCallback* inCallback = nullptr,
                           const DirPredicate& inPredicate = DirPredicate()) const;
  DirIterator EndSubdirs() const { return DirIterator(); }
  // Regular files only.
  FileIterator BeginFiles(bool inRecursive = false, ListingCallback* inCallback = nullptr, bool inSkipHidden = false,
                          const FilePredicate& inPredicate = FilePredicate()) const;
  FileIterator EndFiles() const { return FileIterator(); }
  bool operator==(const Dir& inOther) const { return mPath == inOther.mPath; }
  bool operator!=(const Dir& inOther) const { return mPath != inOther.mPath; }

 private:
  UTF16String mPath;  // absolute, no trailing separator (but "/")
};

class QELCORE_API File {
 public:
  File() = default;  // no file
  File(const Dir& inDir, const UTF16String& inName);
  explicit File(const UTF16String& inPath);

  UTF16String FullPath() const { return mPath; }
  UTF16String Name() const;
  Dir Parent() const;
  bool Exists() const;  // a regular file is there
  FileSize Size() const;  // current bytes; 0 when missing or not examinable (see Examine)
  PathStatus Examine() const noexcept;
  // True for a regular file, false when nothing is there; raises
  // config::qel_exception when the path cannot be examined or holds
  // something else (a folder, a device, a dangling link).
  bool CheckedExists() const;
  // The size of the regular file; raises config::qel_exception otherwise
  // (missing included).
  FileSize CheckedSize() const;
  // Creates the file when it is missing. inTruncateExisting false: an existing
  // file keeps its bytes; true: it is emptied. True when the file exists afterwards.
  bool Create(bool inTruncateExisting) const;
  // Creates the file holding exactly inBytes, only if nothing stands at the
  // path: an existing file (or link, or folder) is refused with EEXIST and left
  // untouched. The bytes go to a temporary file in the same folder, are synced
  // and are then moved to the name without replacing anything, so the name
  // never shows a partial file. The folder is not synced (Dir::Sync does that).
  // 0, or the errno value; on failure no file of ours is left behind.
  int CreateExclusive(const void* inBytes, std::size_t inCount) const noexcept;
  // Makes the file's bytes durable: fsync of the file. 0, or the errno value.
  int Sync() const noexcept;
  bool Delete() const;  // true when no file is there afterwards
  bool operator==(const File& inOther) const { return mPath == inOther.mPath; }
  bool operator!=(const File& inOther) const { return mPath != inOther.mPath; }

 private:
  UTF16String mPath;
};

// Writes a whole file. Flags 1: replace; once the stream is destroyed (or
// closed) the file holds exactly the bytes written, nothing of what was there.
// The bytes go to a temporary file renamed into place, so a crash leaves the
// old file or the new one, never a mix. Opening failure raises qel_exception.
class QELCORE_API OPlatformByteStream {
 public:
  static constexpr int kReplace = 1;
  OPlatformByteStream(const File& inFile, int inFlags);
  ~OPlatformByteStream();
  OPlatformByteStream(const OPlatformByteStream&) = delete;
  OPlatformByteStream& operator=(const OPlatformByteStream&) = delete;
  bool WriteBlock(const void* inBytes, std::size_t inCount);
  // Finishes the file now; false when any write or the rename failed.
  bool Close();

 private:
  struct Impl;
  Impl* mImpl;
};

struct ReadRange {
  FileOffset start;
  FileOffset end;  // exclusive
};
struct ReadRequest {
  utility::ImmutableString name;  // for diagnostics; may be null
  std::vector<ReadRange> ranges;
};
// From each range's start offset to the bytes read there.
using ReadResultMap = std::map<FileOffset, ConstRecycledMemoryPtr>;

class SyncReader;
using SyncReaderPtr = std::shared_ptr<SyncReader>;

class QELCORE_API SyncReader {
 public:
  // Opens inFile read-only (inAccess is accepted and not used to write).
  // Raises qel_exception when the file cannot be opened.
  static SyncReaderPtr Create(const File& inFile, Access inAccess);
  ~SyncReader();

  // Bytes (> 0) to which each read's start and end should be aligned.
  std::size_t GetAlignment() const noexcept { return mAlignment; }
  // Reads every range with pread. A range that runs past the end of the file
  // gives a short buffer; one that starts at or beyond the end raises
  // eof_error. Returns kResultOK or kResultIOError.
  int Read(const ReadRequest& inRequest, ReadResultMap& outData) const;
  // One range without a result map: the bytes from inStart up to inEnd or the
  // end of the file, whichever comes first, in a buffer of their own. Same
  // results and errors as Read.
  int ReadOneRange(FileOffset inStart, FileOffset inEnd, ConstRecycledMemoryPtr& outData) const;
  // Up to inCount bytes from inStart straight into outBytes; outGot is what
  // the file held (fewer only at its end). Same results and errors as Read.
  int ReadInto(FileOffset inStart, std::size_t inCount, void* outBytes, std::size_t& outGot) const;
  // The file's size as this reader last saw it: at its opening, at the last
  // read that reached beyond it, or as raised by NoteSize.
  FileSize GetKnownSize() const noexcept { return mKnownSize.load(std::memory_order_relaxed); }
  // Tells the reader the file has at least inSize bytes (a writer in this
  // process appended them), so reads up to there need no look at the file.
  void NoteSize(FileSize inSize) const noexcept;
  // The device, inode number and size of the open file (fstat): the file
  // read, whatever its name holds by now. False, outputs untouched, when
  // they cannot be had.
  bool GetOpenFileInfo(std::uint64_t& outDevice, std::uint64_t& outInode, std::uint64_t& outSize) const noexcept;

  // The alignment of readers made from now on (tests use 1, 3000, 4096); 0
  // restores the default of 4096.
  static void SetAlignmentForTesting(std::size_t inAlignment);

 private:
  SyncReader(int inFD, std::size_t inAlignment, File inFile, FileSize inSize);
  int ReadNamedRange(FileOffset inStart, FileOffset inEnd, const utility::ImmutableString& inName,
                     ConstRecycledMemoryPtr& outData) const;
  // The file's current size, looked at (fstat) and remembered; false when it cannot be had.
  bool LookAtSize(FileSize& outSize) const noexcept;
  [[noreturn]] void ThrowBeyondEnd(FileOffset inStart, FileOffset inEnd, const utility::ImmutableString& inName,
                                   FileSize inSize) const;
  int mFD;
  std::size_t mAlignment;
  File mFile;
  // Only grows (but through a look at the file), so a read within it needs no fstat.
  mutable std::atomic<FileSize> mKnownSize;
};

}  // namespace qelcore::filesupport

namespace qelcore::utility {

class QELCORE_API FileUtils {
 public:
  // Creates the folder with any missing ancestors; true when it exists afterwards.
  static bool EnsureDirectoryExists(const UTF16String& inPath);
  // outParent = inPath without its last component; false when there is none.
  static bool GetParentPath(const UTF16String& inPath, UTF16String& outParent);
  static bool HasTrailingSlash(const UTF16String& inPath);
  static UTF16String GetPlatformDirectorySeparator();
  static bool FileOrDirExists(const UTF16String& inPath);
  // Creates a new empty file (an existing one is emptied); true on success.
  static bool CreateNewFile(const UTF16String& inPath);
  // Gives the owner write permission; true on success.
  static bool RemoveReadOnlyAttribute(const UTF16String& inPath);
};

}  // namespace qelcore::utility
