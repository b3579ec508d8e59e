// Files and folders of the core layer.
//
// Invariants:
//  - Paths are UTF-16 text; they reach the system as UTF-8.
//  - File::Create never empties an existing file unless asked to (its flag).
//  - SyncReader always opens read-only, whatever access it is given, and reads
//    with pread, so one reader serves many threads at once.
//  - Failures of file and folder operations raise config::qel_exception, except
//    where a function returns bool.
#pragma once

#include <qelcore/Diagnostics.h>
#include <qelcore/Export.h>
#include <qelcore/ImmutableString.h>
#include <qelcore/Memory.h>
#include <qelcore/Strings.h>

#include <cstdint>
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

class QELCORE_API Dir {
 public:
  Dir() = default;  // no folder: FullPath() is empty
  explicit Dir(const UTF16String& inPath);
  Dir(const Dir& inParent, const UTF16String& inName);

  UTF16String FullPath() const { return mPath; }
  UTF16String Name() const;
  Dir Parent() const;
  bool Exists() const;
  // Creates the folder with any missing ancestors; true when it exists afterwards.
  bool Create() const;
  // Removes the folder and everything below it; true when it is gone.
  bool Delete() const;
  std::vector<Dir> GetSubDirs() const;   // sorted by name; empty when unreadable
  std::vector<File> GetFiles() const;    // regular files, sorted by name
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
  FileSize Size() const;  // current bytes; 0 when missing
  // Creates the file when it is missing. inTruncateExisting false: an existing
  // file keeps its bytes; true: it is emptied. True when the file exists afterwards.
  bool Create(bool inTruncateExisting) const;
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

  // The alignment of readers made from now on (tests use 1, 3000, 4096); 0
  // restores the default of 4096.
  static void SetAlignmentForTesting(std::size_t inAlignment);

 private:
  SyncReader(int inFD, std::size_t inAlignment, File inFile);
  int mFD;
  std::size_t mAlignment;
  File mFile;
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
