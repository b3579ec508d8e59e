// Helpers of the SQLite access layer's tests: opening databases in a
// temporary folder, reading query results through Db::Exec, checking files
// with the sqlite3 command-line tool, and counting the process's open file
// descriptors on a database file.
#pragma once

#include "support/TestSupport.h"

#include <qelstorage/SQLite3Wrap.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace qeltest::sqlite {

using qelstorage::sqlite::Db;
using qelstorage::sqlite::DbPtr;

using Rows = std::vector<std::vector<std::string>>;

inline int CollectRow(void* inRows, int inColumns, char** inValues, char**) {
  auto* rows = static_cast<Rows*>(inRows);
  rows->emplace_back();
  for (int i = 0; i < inColumns; ++i) rows->back().push_back(inValues[i] ? inValues[i] : "<null>");
  return 0;
}

// Every row of inSQL as texts (SQL NULL as "<null>"); fails the test on error.
inline Rows Query(const Db& inDb, const std::string& inSQL) {
  Rows rows;
  qelcore::ImmutableString error;
  const int result = inDb.Exec(qelcore::ImmutableString::Create(inSQL), &CollectRow, &rows, error);
  EXPECT_EQ(result, qelstorage::sqlite::kOK) << inSQL << ": " << error.c_str();
  return rows;
}

// The first column of the first row, or "" when there is none.
inline std::string QueryOne(const Db& inDb, const std::string& inSQL) {
  const Rows rows = Query(inDb, inSQL);
  return rows.empty() || rows[0].empty() ? std::string() : rows[0][0];
}

inline DbPtr Open16(const std::string& inPath) {
  DbPtr db;
  const qelcore::UTF16String path = U16(inPath);
  EXPECT_EQ(Db::Open16(path.c_str(), db), qelstorage::sqlite::kOK) << inPath;
  return db;
}

inline DbPtr OpenNoMutex(bool inReadOnly, const std::string& inPath) {
  DbPtr db;
  EXPECT_EQ(Db::OpenWithoutMutexLocking(inReadOnly, qelcore::filesupport::File(U16(inPath)), db),
            qelstorage::sqlite::kOK)
      << inPath;
  return db;
}

// What `sqlite3 file "PRAGMA integrity_check"` prints, trimmed.
inline std::string IntegrityCheck(const std::string& inPath) {
  CommandResult r = Run("sqlite3 " + ShellQuote(inPath) + " 'PRAGMA integrity_check'");
  while (!r.output.empty() && (r.output.back() == '\n' || r.output.back() == '\r')) r.output.pop_back();
  return r.exitCode == 0 ? r.output : "exit " + std::to_string(r.exitCode) + ": " + r.output;
}

// File descriptors of this process open on inPath.
inline int OpenDescriptorsOn(const std::string& inPath) {
  char wanted[4096];
  if (!realpath(inPath.c_str(), wanted)) return 0;
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  while (dirent* entry = readdir(dir)) {
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (std::string(target) == wanted) ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace qeltest::sqlite
