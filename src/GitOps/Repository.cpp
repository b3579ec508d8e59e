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
  if (QS_GIT_CALL(git_odb_hash(&id, inData, inSize, GIT_OBJECT_BLOB)) != 0) return ODBHash();
  return OIDToImmutableString(&id);
}

RepoPtr OpenRepository(const qelcore::filesupport::Dir& inFolder) {
  RepoPtr repo;
  const qelcore::UTF8String path = qelcore::string::UTF16to8(inFolder.FullPath());
  git_repository* opened = nullptr;
  if (QS_GIT_CALL(git_repository_open_bare(&opened, path.c_str())) == 0)
    repo = std::make_shared<Wrap<git_repository>>(opened);
  return repo;
}

}  // namespace qelstorage::git
