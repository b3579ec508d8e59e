// Shared set-up of the SQLite object store's tests: a bare repository made by
// the git command line in a temporary folder, opened with the store attached,
// the store's backend object at hand, and the sqlite3 and git command lines to
// check what the store wrote.
#pragma once

#include <qelstorage/Git.h>
#include <qelstorage/SQLite3OdbBackend.h>
#include <qelstorage/SQLite3Wrap.h>

#include <qelcore/TestSink.h>

#include "src/SQLite3OdbBackend/SQLite3OdbBackend.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace qeltest::store {

using Backend = qelstorage::git::SQLite3OdbBackend::internal::SQLite3OdbBackend;

inline std::string Hex(const git_oid& inID) {
  char text[GIT_OID_HEXSZ + 1];
  git_oid_tostr(text, sizeof text, &inID);
  return text;
}

inline std::string MustRun(const std::string& inCommand) {
  CommandResult r = qeltest::Run(inCommand);
  EXPECT_EQ(r.exitCode, 0) << inCommand << "\n" << r.output;
  if (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
  return r.output;
}

// Bytes that do not compress, so a frame of them is longer than they are.
inline std::string RandomBytes(std::size_t inSize, unsigned inSeed) {
  std::mt19937 random(inSeed);
  std::string bytes(inSize, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// Bytes that compress well, different for each seed.
inline std::string TextBytes(std::size_t inSize, unsigned inSeed) {
  std::string bytes;
  while (bytes.size() < inSize) bytes += "line " + std::to_string(inSeed) + " of " + std::to_string(bytes.size()) + "\n";
  bytes.resize(inSize);
  return bytes;
}

inline git_oid HashOf(const std::string& inBytes, git_object_t inType = GIT_OBJECT_BLOB) {
  git_oid id;
  git_odb_hash(&id, inBytes.data(), inBytes.size(), inType);
  return id;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qelstorage::git::Startup();
    mRepoPath = mTemp.Sub("repo.git");
    MustRun("git init -q --bare -b main " + ShellQuote(mRepoPath));
    Reopen(true);
  }
  void TearDown() override {
    mOdb.reset();
    mRepo.reset();
    qelstorage::git::Shutdown();
  }
  // Drops the repository (and so the backend) and opens it again.
  void Reopen(bool inReadConnections) {
    mBackend = nullptr;
    mOdb.reset();
    mRepo.reset();
    mRepo = qelstorage::git::SQLite3OdbBackend::OpenRepository(mTemp.SubDir("repo.git"), inReadConnections);
    ASSERT_TRUE(mRepo);
    FindBackend();
  }
  void FindBackend() {
    ASSERT_TRUE(qelstorage::git::SQLite3OdbBackend::internal::GetSQLite3OdbBackend(mRepo, mBackend, mOdb));
  }
  git_odb_backend* Git() { return mBackend->AsGit(); }

  std::string DatabasePath() const { return mRepoPath + "/odb.sqlite3"; }
  // sqlite3's output for a query on the store database.
  std::string Sql(const std::string& inQuery) {
    return MustRun("sqlite3 " + ShellQuote(DatabasePath()) + " " + ShellQuote(inQuery));
  }
  // "Size|Type|length(Data)" of the row, or "" when there is none.
  std::string Row(const git_oid& inID) {
    return Sql("SELECT Size, Type, length(Data) FROM ODB WHERE OID = x'" + Hex(inID) + "'");
  }
  bool IsLoose(const git_oid& inID) {
    const std::string hex = Hex(inID);
    return qeltest::Run("test -f " + ShellQuote(mRepoPath + "/objects/" + hex.substr(0, 2) + "/" + hex.substr(2))).exitCode ==
           0;
  }
  std::string GitCommand(const std::string& inArgs) {
    return MustRun("git --git-dir=" + ShellQuote(mRepoPath) + " " + inArgs);
  }

  // Puts a row into the table as it stands, through a connection of the test.
  void InsertRow(const std::string& inID, const std::string& inData, std::int64_t inSize, int inType = 3) {
    qelstorage::sqlite::DbPtr db;
    ASSERT_EQ(qelstorage::sqlite::Db::Open16(U16(DatabasePath()).c_str(), db), 0);
    qelstorage::sqlite::StatementPtr statement;
    const char* sql = "INSERT INTO ODB (OID, Data, Size, Type) VALUES (?, ?, ?, ?)";
    ASSERT_EQ(db->PrepareV2(sql, -1, statement, nullptr), 0);
    statement->BindBlob(1, inID.data(), static_cast<int>(inID.size()), qelstorage::sqlite::kStatic);
    statement->BindBlob(2, inData.data(), static_cast<int>(inData.size()), qelstorage::sqlite::kStatic);
    statement->BindInt64(3, inSize);
    statement->BindInt(4, inType);
    ASSERT_EQ(statement->Step(), qelstorage::sqlite::kDone);
  }

  // The backend's read callback, its buffer copied out; the result code.
  int ReadDirect(const git_oid& inID, std::string& outBytes, git_object_t& outType) {
    void* data = nullptr;
    std::size_t length = 0;
    const int result = Backend::Read(&data, &length, &outType, Git(), &inID);
    if (result == 0) {
      outBytes.assign(static_cast<const char*>(data), length);
      mLastBufferTerminated = static_cast<const char*>(data)[length] == 0;
      git_odb_backend_data_free(Git(), data);
    }
    return result;
  }

  TempDir mTemp;
  std::string mRepoPath;
  qelstorage::git::RepoPtr mRepo;
  qelstorage::git::ODBPtr mOdb;
  Backend* mBackend = nullptr;
  bool mLastBufferTerminated = false;
};

inline std::string RawID(const git_oid& inID) { return std::string(reinterpret_cast<const char*>(inID.id), 20); }

// libgit2's last error text, or "" when there is none.
inline std::string LastGitErrorText() {
  const git_error* e = git_error_last();
  return e && e->message ? e->message : "";
}
inline int LastGitErrorClass() {
  const git_error* e = git_error_last();
  return e ? e->klass : 0;
}

}  // namespace qeltest::store
