// Opening an existing bare repository, and the blob id of a byte buffer.
//
// Invariants: no state and no lock; each OpenRepository makes a handle of its
// own. The folder's path reaches libgit2 as the UTF-8 form of its full path,
// unchanged: nothing is searched upwards and nothing is created.
#include <qelstorage/Git.h>

#include "src/GitCall.h"

#include <qelcore/Strings.h>

#include <memory>

namespace qelstorage::git {

ODBHash ComputeContentHash(const void* inData, std::size_t inSize) {
  git_oid id;
  detail::ClearGitError();
  const int result = git_odb_hash(&id, inData, inSize, GIT_OBJECT_BLOB);
  if (result != 0) {
    QS_GIT_ERROR(result);
    return ODBHash();
  }
  return OIDToImmutableString(&id);
}

RepoPtr OpenRepository(const qelcore::filesupport::Dir& inFolder) {
  RepoPtr repo;
  const qelcore::UTF8String path = qelcore::string::UTF16to8(inFolder.FullPath());
  git_repository* opened = nullptr;
  detail::ClearGitError();
  const int result = git_repository_open_bare(&opened, path.c_str());
  if (result == 0)
    repo = std::make_shared<Wrap<git_repository>>(opened);
  else
    QS_GIT_ERROR(result);
  return repo;
}

}  // namespace qelstorage::git
