// The SQLite object store as one of the stores the git layer's behaviour
// suites run over: objects in "odb.sqlite3" (read through pooled read-only
// connections), references in git's own files. git reads the objects from a
// mirror (GitStore's default GitDir), since it cannot read the database.
//
// Included by git/GitStores.h after GitStore is defined; not on its own.
#pragma once

#include <qelstorage/SQLite3OdbBackend.h>

namespace qeltest {

class SQLiteStore : public GitStore {
 public:
  explicit SQLiteStore(std::string inFolder) : GitStore(std::move(inFolder)) { InitFolder(); }
  qelstorage::git::RepoPtr Open() override {
    return qelstorage::git::SQLite3OdbBackend::OpenRepository(qelcore::filesupport::Dir(U16(mFolder)), true);
  }
  std::string ReferenceFiles() const override { return mFolder; }
};

}  // namespace qeltest
