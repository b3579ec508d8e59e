#include "src/GitWrap/GitWrapState.h"

namespace qelstorage::git::detail {

std::mutex& StartupMutex() {
  // Never destroyed: libgit2 may be shut down from a static destructor of the host.
  static std::mutex* sStartupMutex = new std::mutex;
  return *sStartupMutex;
}
int sStartupCount = 0;
bool sAllocatorEnabled = false;
bool sCachingEnabled = false;

}  // namespace qelstorage::git::detail
