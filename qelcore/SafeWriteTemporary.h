// The temporary file of a safe write (OPlatformByteStream, File::Create-
// Exclusive): the bytes go there first and reach the target's name only
// whole.
//
// Invariants:
//  - Its name is ".<stem>.tmp<pid>-<n>" beside the target: <stem> is the
//    target's name when that leaves room for any pid and count within the
//    folder's NAME_MAX, else the name's first bytes (cut at a character
//    boundary), "~" and 16 hexadecimal digits of a hash of the whole name.
//    So a temporary fits whenever the target's name fits, and every
//    temporary of one target is found by its name.
//  - It is created with O_EXCL (never shared) and flock'ed by its writer
//    before anything is written; this process lists it as live from before
//    its creation until it is moved into place or removed.
//  - Before a writer creates one, it removes the temporaries of the same
//    target whose writers are gone: their lock is free and their process is
//    gone (the pid in the name names no process; for this process's own pid,
//    the temporary is not one of its live ones). A lock held, or a pid that
//    names a running process (a live writer between its creation and its
//    lock, or a pid reused since), keeps the file. Removal is best effort and
//    never fails the write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/types.h>

namespace qelcore::filesupport::details {

// The stem of the temporaries of inName in a folder whose names hold at most
// inNameMax bytes.
std::string SafeWriteStem(const std::string& inName, std::size_t inNameMax);
// ".<inStem>.tmp<inPid>-<inCount>"
std::string SafeWriteTemporaryName(const std::string& inStem, pid_t inPid, std::uint64_t inCount);
// The longest name the folder takes (pathconf NAME_MAX; 255 when it says nothing).
std::size_t NameMaxOf(const std::string& inFolder) noexcept;
// Removes the temporaries of inName in inFolder whose writers are gone; the count removed.
int RemoveLeftoverTemporaries(const std::string& inFolder, const std::string& inName) noexcept;
// The same, for a folder whose NAME_MAX (NameMaxOf) the caller has at hand.
int RemoveLeftoverTemporaries(const std::string& inFolder, const std::string& inName, std::size_t inNameMax) noexcept;

class SafeWriteTemporary {
 public:
  SafeWriteTemporary() = default;
  ~SafeWriteTemporary();
  SafeWriteTemporary(const SafeWriteTemporary&) = delete;
  SafeWriteTemporary& operator=(const SafeWriteTemporary&) = delete;

  // Removes what gone writers left for the target, then creates, locks and
  // lists a fresh temporary beside it (mode 0666 before the umask). 0, or the
  // errno value.
  int Create(const std::string& inFolder, const std::string& inName) noexcept;
  int Descriptor() const noexcept { return mFD; }
  const std::string& Path() const noexcept { return mPath; }
  // Closes the descriptor (and with it the lock; the file stays listed as
  // live). 0, or the errno value of close.
  int CloseDescriptor() noexcept;
  // The file was moved to the target: nothing is left to remove.
  void Moved() noexcept;
  // Closes and removes the file. The destructor does this unless Moved came first.
  void Discard() noexcept;

 private:
  int mFD = -1;
  std::string mPath;
  bool mListed = false;
};

}  // namespace qelcore::filesupport::details
