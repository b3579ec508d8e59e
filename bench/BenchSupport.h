// Helpers every store benchmark shares: the bytes it writes, the stamp that
// makes them new, the repositories and the temporary folder it works in.
// All inline, and none of it runs inside a timed loop except Stamp, which is
// one memcpy of at most 8 bytes: folding these here must not change a figure.
#pragma once

#include <qelstorage/Git.h>

#include <boost/filesystem.hpp>

#include <git2.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

namespace qelbench {

// Compressible, deterministic bytes: the same size always gives the same text.
inline std::string Payload(std::size_t inSize) {
  std::string bytes(inSize, '\0');
  for (std::size_t k = 0; k < inSize; ++k) bytes[k] = static_cast<char>('a' + (k * 31 + k / 7) % 26);
  return bytes;
}

// Makes the bytes new: a running counter over their first 8 bytes (or fewer),
// so each write really stores an object instead of stopping at "already there".
inline void Stamp(std::string& ioBytes, std::uint64_t inCounter) {
  std::memcpy(ioBytes.data(), &inCounter, std::min<std::size_t>(sizeof(inCounter), ioBytes.size()));
}

inline qelcore::filesupport::Dir DirOf(const std::string& inPath) {
  return qelcore::filesupport::Dir(qelcore::string::UTF8to16(inPath));
}

// Writes inBytes as a blob and returns its id text, for the read rows.
inline qelstorage::git::ODBHash StoredBlob(const qelstorage::git::RepoPtr& inRepo, const std::string& inBytes) {
  const git_oid id = qelstorage::git::WriteBlob(inRepo, inBytes.data(), inBytes.size());
  return qelstorage::git::OIDToImmutableString(&id);
}

// A new bare repository of loose objects in inPath, opened; null on failure.
inline qelstorage::git::RepoPtr PlainRepository(const std::string& inPath) {
  git_repository* raw = nullptr;
  if (git_repository_init(&raw, inPath.c_str(), 1) != 0) return nullptr;
  git_repository_free(raw);
  return qelstorage::git::OpenRepository(DirOf(inPath));
}

// A new folder under $TMPDIR (or /tmp) named inName with its XXXXXX filled
// in; empty on failure.
inline std::string MakeTemporaryFolder(const char* inName) {
  const char* base = std::getenv("TMPDIR");
  std::string folder = std::string(base && *base ? base : "/tmp") + "/" + inName;
  if (!mkdtemp(folder.data())) return {};
  return folder;
}

inline void RemoveFolder(const std::string& inPath) {
  boost::system::error_code ec;
  boost::filesystem::remove_all(inPath, ec);
}

}  // namespace qelbench
