// Tree builders: one libgit2 git_treebuilder per TreeBuilderPtr, seeded from
// an existing tree (or a subtree of it) or from nothing, filled by name, and
// written into the repository's object database.
//
// Invariants:
//  - Nothing here takes a lock or keeps state; a builder is used by one thread
//    at a time, different builders of one repository may be used at once.
//  - An empty handle (or one holding no libgit2 object) is answered with the
//    failure value (empty handle, false, all-zero id) and no record: the
//    failure that left it empty has been recorded where it happened.
//  - A builder keeps its entries after being written, so it can be grown and
//    written again.
//  - A name of more than 65535 bytes, or one holding a zero byte, never
//    reaches libgit2, which would cut it short (at 16 bits of length, or at
//    the zero) in the tree; no blob is written for it.
#include "src/GitOps/TreeBuilders.h"

#include <qelstorage/Git.h>

#include "src/GitCall.h"
#include "src/GitHandles.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qelstorage::git {

namespace detail {

const char* EntryNameFault(std::string_view inName) {
  if (inName.empty()) return "empty";
  if (inName == "." || inName == "..") return "dot";
  // git refuses ".git" in any case: on a case-insensitive disk it is the repository.
  if (inName.size() == 4 && inName[0] == '.' && (inName[1] | 0x20) == 'g' && (inName[2] | 0x20) == 'i' &&
      (inName[3] | 0x20) == 't')
    return "repository folder";
  if (inName.find('/') != std::string_view::npos) return "slash";
  // libgit2 takes a name as a C string: "d\0one" would be the folder "d".
  if (inName.find('\0') != std::string_view::npos) return "zero byte";
  if (inName.size() > kMaxEntryNameLength) return "too long";
  return nullptr;
}

std::string ShownName(std::string_view inName, std::size_t inLimit) {
  std::string shown;
  for (char c : inName.substr(0, inLimit)) {
    if (c == '\0')
      shown += "\\0";
    else
      shown += c;
  }
  return shown;
}

bool CheckEntryName(const ODBName& inName) {
  const std::string_view name = inName.view();
  // Too long for a tree is too long for a record as well: its start names it.
  constexpr std::size_t kShown = 256;
  if (name.size() > kMaxEntryNameLength) {
    QS_RECORD(4, "Tree entry name too long", {"name", name.substr(0, kShown)}, {"length", std::uint64_t{name.size()}});
    return false;
  }
  const std::size_t zero = name.find('\0');
  if (zero == std::string_view::npos) return true;
  QS_RECORD(4, "Tree entry name holds a zero byte", {"name", ShownName(name, kShown)},
            {"length", std::uint64_t{name.size()}}, {"at", std::uint64_t{zero}});
  return false;
}

namespace {

// One entry of a tree being serialised: pointers into the builder's own
// entries, which stay put while the tree is written.
struct SortedEntry {
  const char* name;
  std::size_t length;
  const git_oid* id;
  std::uint32_t mode;
};

bool IsTreeMode(std::uint32_t inMode) { return (inMode & 0170000u) == 0040000u; }

// git's tree order: bytes compared unsigned, a tree's name as if it ended in '/'.
bool GitTreeOrder(const SortedEntry& inA, const SortedEntry& inB) {
  const std::size_t common = inA.length < inB.length ? inA.length : inB.length;
  if (const int order = std::memcmp(inA.name, inB.name, common)) return order < 0;
  const unsigned a = inA.length > common ? static_cast<unsigned char>(inA.name[common]) : IsTreeMode(inA.mode) ? '/' : 0;
  const unsigned b = inB.length > common ? static_cast<unsigned char>(inB.name[common]) : IsTreeMode(inB.mode) ? '/' : 0;
  return a < b;
}

// Reused by every tree a thread writes; what a very large tree leaves behind
// is let go (see kKeptBuffer).
struct TreeBuffers {
  std::vector<SortedEntry> entries;
  std::string bytes;
};
constexpr std::size_t kKeptBuffer = std::size_t(1) << 20;

int CollectEntry(const git_tree_entry* inEntry, void* ioEntries) {
  const char* name = git_tree_entry_name(inEntry);
  static_cast<std::vector<SortedEntry>*>(ioEntries)->push_back(
      SortedEntry{name, std::strlen(name), git_tree_entry_id(inEntry),
                  static_cast<std::uint32_t>(git_tree_entry_filemode_raw(inEntry))});
  return 0;  // keep every entry
}

// "<octal mode> <name>\0<20-byte id>" for each entry in git's order, as
// git_treebuilder_write writes them.
void SerialiseTree(std::vector<SortedEntry>& ioEntries, std::string& outBytes) {
  std::sort(ioEntries.begin(), ioEntries.end(), GitTreeOrder);
  outBytes.clear();
  for (const SortedEntry& entry : ioEntries) {
    char mode[12];
    char* end = mode + sizeof mode;
    char* digit = end;
    std::uint32_t value = entry.mode;
    do *--digit = static_cast<char>('0' + (value & 7u));
    while ((value >>= 3) != 0);
    outBytes.append(digit, static_cast<std::size_t>(end - digit));
    outBytes += ' ';
    outBytes.append(entry.name, entry.length + 1);  // with its terminating zero
    outBytes.append(reinterpret_cast<const char*>(entry.id->id), GIT_OID_RAWSZ);
  }
}

}  // namespace

TreeWriteStatus WriteTreeBuilderNode(const TreeBuilderPtr& inBuilder, git_oid& outOID, git_odb* inODB) {
  outOID = ZeroOID();
  if (!Holds(inBuilder)) return TreeWriteStatus::kFailed;
  const std::size_t count = git_treebuilder_entrycount(inBuilder->mGitObj);
  if (count == 0) return TreeWriteStatus::kEmpty;

  git_oid written;
  if (!inODB) {
    if (QS_GIT_CALL(git_treebuilder_write(&written, inBuilder->mGitObj)) != 0) return TreeWriteStatus::kFailed;
  } else {
    thread_local TreeBuffers tBuffers;
    tBuffers.entries.clear();
    tBuffers.entries.reserve(count);
    git_treebuilder_filter(inBuilder->mGitObj, CollectEntry, &tBuffers.entries);
    SerialiseTree(tBuffers.entries, tBuffers.bytes);
    const int result =
        QS_GIT_CALL(git_odb_write(&written, inODB, tBuffers.bytes.data(), tBuffers.bytes.size(), GIT_OBJECT_TREE));
    if (tBuffers.bytes.capacity() > kKeptBuffer || tBuffers.entries.capacity() * sizeof(SortedEntry) > kKeptBuffer)
      tBuffers = TreeBuffers();
    if (result != 0) return TreeWriteStatus::kFailed;
  }
  outOID = written;
  return TreeWriteStatus::kWritten;
}

}  // namespace detail

TreeBuilderPtr CreateTreeBuilder(const RepoPtr& inRepo, const TreePtr& inTree) {
  return CreateSubTreeBuilder(inRepo, inTree, ODBName());
}

TreeBuilderPtr CreateSubTreeBuilder(const RepoPtr& inRepo, const TreePtr& inTree, const ODBName& inPath) {
  if (!detail::Holds(inRepo)) return TreeBuilderPtr();

  TreePtr base = inTree;
  if (detail::Holds(inTree) && inPath.length() > 0) base = GetTree(inRepo, inTree, inPath);

  TreeBuilderPtr builder = detail::MakeRecycled<Wrap<git_treebuilder>>();
  if (QS_GIT_CALL(git_treebuilder_new(&builder->mGitObj, inRepo->mGitObj, base ? base->mGitObj : nullptr)) != 0)
    return TreeBuilderPtr();
  return builder;
}

bool TreeBuilderInsert(const TreeBuilderPtr& inBuilder, const ODBName& inName, git_oid inOID,
                       git_filemode_t inMode) {
  if (!detail::Holds(inBuilder)) return false;
  // libgit2 takes an overlong name and writes a corrupt tree later, and a
  // name with a zero byte as the text before it; every other name it cannot
  // take it refuses here itself, with its own record.
  if (!detail::CheckEntryName(inName)) return false;
  return QS_GIT_CALL(git_treebuilder_insert(nullptr, inBuilder->mGitObj, inName.c_str(), &inOID, inMode)) == 0;
}

bool TreeBuilderInsertBinary(const TreeBuilderPtr& inBuilder, const ODBName& inName, git_oid inOID) {
  return TreeBuilderInsert(inBuilder, inName, inOID, GIT_FILEMODE_BLOB);
}

bool TreeBuilderInsertSubTree(const TreeBuilderPtr& inBuilder, const ODBName& inName, git_oid inOID) {
  return TreeBuilderInsert(inBuilder, inName, inOID, GIT_FILEMODE_TREE);
}

bool TreeBuilderInsertBuffer(const RepoPtr& inRepo, const TreeBuilderPtr& inBuilder, const ODBName& inName,
                             const void* inData, std::size_t inSize) {
  // No builder to take the entry, or a name no tree can hold: do not leave a
  // blob nobody refers to.
  if (!detail::Holds(inBuilder) || !detail::CheckEntryName(inName)) return false;
  // A failed write gives the zero id, which libgit2 refuses at the insert;
  // that refusal is the record and the result.
  const git_oid id = WriteBlob(inRepo, inData, inSize);
  return TreeBuilderInsert(inBuilder, inName, id, GIT_FILEMODE_BLOB);
}

git_oid FinalizeTreeBuilder(const TreeBuilderPtr& inBuilder) {
  git_oid id;
  detail::WriteTreeBuilderNode(inBuilder, id);
  return id;
}

}  // namespace qelstorage::git
