// GitError's out-of-line members: its type information and table of virtual
// operations are emitted here, once, and exported with the library so that a
// host catches the same type the store raises.
#include <qelstorage/RopeErrors.h>

namespace qelstorage::git::RopeBackends {

GitError::GitError(int inCode, const std::string& inMessage) : mCode(inCode), mMessage(inMessage) {}

GitError::~GitError() = default;

const char* GitError::what() const noexcept { return mMessage.c_str(); }

}  // namespace qelstorage::git::RopeBackends
