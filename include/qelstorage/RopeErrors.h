// Exceptions of the rope store that may reach the host.
//
// RecoveredRopeFileEx says that reading a rope file ended in a repair: the
// damaged file was preserved and the rope file cut back to its last sound
// block. The block parser turns it into its "recovered" result; it reaches a
// host only from a call that reads blocks outside the parser.
//
// GitError carries a libgit2 error code (negative) from inside the rope store
// to the libgit2 callback that answers for it, so the callback can return that
// code instead of the generic -1. The entry points of
// qelstorage::git::RopeBackends raise exceptions; a GitError among them keeps
// its code for the host as well.
#pragma once

#include <qelstorage/Export.h>

#include <exception>
#include <string>

namespace qelstorage::git::RopeBackends {

class QELSTORAGE_API GitError : public std::exception {
 public:
  GitError(int inCode, const std::string& inMessage);
  ~GitError() override;
  const char* what() const noexcept override;

  // The libgit2 error code, such as GIT_EEXISTS (-4) or GIT_EMODIFIED (-15).
  int Code() const noexcept { return mCode; }

 private:
  int mCode;
  std::string mMessage;
};

class QELSTORAGE_API RecoveredRopeFileEx : public std::exception {
 public:
  ~RecoveredRopeFileEx() override;
};

}  // namespace qelstorage::git::RopeBackends
