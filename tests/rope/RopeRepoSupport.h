// Rope repositories for tests: a new one made the way the store makes it
// (bare repository, rope file with its skeleton, both backends installed,
// the first HEAD block), one reopened from its file, and an independent walk
// of a rope file's blocks to check what the backends appended; and the
// fixture of tests that drive the store through libgit2 in a temporary folder.
#pragma once

#include "support/TestSupport.h"

#include "src/RopeFile/RopeFile.h"
#include "src/RopeOdbBackend/RopeOdbBackend.h"
#include "src/RopeRefBackend/RopeRefdbBackend.h"
#include "src/RopeUtils/RopeBlockFormat.h"

#include <qelstorage/Git.h>
#include <qelstorage/GitTypes.h>

#include <git2.h>
#include <git2/sys/odb_backend.h>
#include <git2/sys/refdb_backend.h>
#include <git2/sys/repository.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace qeltest {

namespace rope = qelstorage::git::RopeBackends;

struct RopeRepo {
  qelstorage::git::RepoPtr repo;
  rope::RopeFilePtr file;
  rope::RopeOdbBackend* odb = nullptr;      // owned by libgit2
  rope::RopeRefdbBackend* refdb = nullptr;  // owned by libgit2
  std::string gitDir;
  std::string ropePath;
};

// One block of a rope file, decoded here without the store's parser.
struct WalkedBlock {
  std::uint64_t start = 0, end = 0;
  std::uint8_t kind = 0, sub = 0;
  git_oid oid{};                 // object id, or a direct reference's target
  std::uint64_t size = 0;        // uncompressed size
  std::uint64_t storedSize = 0;
  std::uint64_t dataOffset = 0;  // offset of the first stored byte
  std::string name, target;
};

inline std::uint64_t TakeVarInt(const std::string& inBytes, std::uint64_t& ioAt) {
  std::uint64_t value = 0;
  const std::size_t used = rope::DecodeForwardVarInt(reinterpret_cast<const std::uint8_t*>(inBytes.data()) + ioAt,
                                                    inBytes.size() - ioAt, value);
  if (used == 0) throw std::runtime_error("VarInt runs past the file at " + std::to_string(ioAt));
  ioAt += used;
  return value;
}

// Every block of the file, in order; a malformed file fails the test.
inline std::vector<WalkedBlock> WalkBlocks(const std::string& inBytes) {
  std::vector<WalkedBlock> blocks;
  std::uint64_t at = 0;
  while (at < inBytes.size()) {
    WalkedBlock b;
    b.start = at;
    if (inBytes.compare(at, 14, std::string(rope::kBlockStartMarker.begin(), rope::kBlockStartMarker.end())) != 0) {
      ADD_FAILURE() << "no block marker at " << at;
      return blocks;
    }
    b.kind = static_cast<std::uint8_t>(inBytes[at + 14]);
    b.sub = static_cast<std::uint8_t>(inBytes[at + 15]);
    at += 16;
    const std::uint64_t payload = TakeVarInt(inBytes, at);
    const std::uint64_t payloadStart = at;
    if (b.kind == rope::kObjectBlockKind) {
      std::memcpy(b.oid.id, inBytes.data() + at, 20);
      at += 20;
      b.size = TakeVarInt(inBytes, at);
      b.storedSize = TakeVarInt(inBytes, at);
      b.dataOffset = at;
      at += b.storedSize;
    } else {
      const std::uint64_t n = TakeVarInt(inBytes, at);
      b.name = inBytes.substr(at, n);
      at += n;
      if (b.kind == rope::kReferenceBlockKind && b.sub == rope::kDirectReferenceSubByte) {
        std::memcpy(b.oid.id, inBytes.data() + at, 20);
        at += 20;
      } else if (b.kind == rope::kReferenceBlockKind) {
        const std::uint64_t t = TakeVarInt(inBytes, at);
        b.target = inBytes.substr(at, t);
        at += t;
      }
    }
    EXPECT_EQ(at - payloadStart, payload) << "payload size of the block at " << b.start;
    const rope::VarInt trailer = rope::TrailingBlockSize(payload);
    EXPECT_EQ(inBytes.substr(at, trailer.size()), std::string(trailer.begin(), trailer.end()))
        << "trailing block size of the block at " << b.start;
    at += trailer.size();
    b.end = at;
    blocks.push_back(b);
  }
  return blocks;
}

inline std::vector<WalkedBlock> WalkFile(const std::string& inPath) { return WalkBlocks(ReadFile(inPath)); }

// Installs both backends on a repository handle.
inline void InstallRopeBackends(RopeRepo& ioRepo) {
  git_repository* repo = ioRepo.repo->mGitObj;
  rope::RopeOdbBackendPtr odbBackend(new rope::RopeOdbBackend(ioRepo.file));
  git_odb* odb = nullptr;
  ASSERT_EQ(git_repository_odb(&odb, repo), 0);
  const int added = git_odb_add_backend(odb, &odbBackend->mParent, 1000001);
  git_odb_free(odb);
  ASSERT_EQ(added, 0);
  ioRepo.odb = odbBackend.release();

  rope::RopeRefdbBackendPtr refBackend(new rope::RopeRefdbBackend(ioRepo.file));
  git_refdb* refdb = nullptr;
  ASSERT_EQ(git_refdb_new(&refdb, repo), 0);
  const int set = git_refdb_set_backend(refdb, &refBackend->mParent);
  if (set == 0) ioRepo.refdb = refBackend.release();
  git_repository_set_refdb(repo, refdb);
  git_refdb_free(refdb);
  ASSERT_EQ(set, 0);
}

// A new rope repository in inGitDir, with its rope file at inRopePath (the
// default name in the git folder when empty).
inline RopeRepo CreateRopeRepo(const std::string& inGitDir, const std::string& inRopePath = "") {
  RopeRepo r;
  git_repository* repo = nullptr;
  EXPECT_EQ(git_repository_init(&repo, inGitDir.c_str(), 1), 0);
  r.repo = std::make_shared<qelstorage::git::Wrap<git_repository>>(repo);
  r.gitDir = inGitDir;
  r.ropePath = inRopePath.empty() ? inGitDir + "/projectdata.rope" : inRopePath;
  const qelcore::filesupport::Dir dir(U16(inGitDir));
  r.file = std::make_shared<rope::RopeFile>(dir, qelcore::filesupport::File(U16(r.ropePath)),
                                            qelcore::filesupport::Access::kReadWrite);
  r.file->CreateAndOpen();
  InstallRopeBackends(r);
  if (r.refdb) r.refdb->WriteInitialHead();
  return r;
}

// The rope repository reopened from its file: the block parser fills the
// backends from the file's blocks, in file order. Read-only unless asked:
// while inRepo holds the file's writer, a second writer is refused.
inline RopeRepo ReopenRopeRepo(const RopeRepo& inRepo,
                               qelcore::filesupport::Access inAccess = qelcore::filesupport::Access::kReadOnly) {
  RopeRepo r;
  git_repository* repo = nullptr;
  EXPECT_EQ(git_repository_open_bare(&repo, inRepo.gitDir.c_str()), 0);
  r.repo = std::make_shared<qelstorage::git::Wrap<git_repository>>(repo);
  r.gitDir = inRepo.gitDir;
  r.ropePath = inRepo.ropePath;
  r.file = std::make_shared<rope::RopeFile>(qelcore::filesupport::Dir(U16(r.gitDir)),
                                            qelcore::filesupport::File(U16(r.ropePath)), inAccess);
  if (inAccess == qelcore::filesupport::Access::kReadWrite) r.file->OpenForWriting();
  r.file->OpenForReading();
  InstallRopeBackends(r);
  rope::RopeFileBlockScanner scanner(*r.file->GetReader());
  rope::BlockReadResult result;
  do {
    result = rope::ReadBlockIntoIndex(
        scanner, inAccess == qelcore::filesupport::Access::kReadWrite,
        [&](const git_oid* inOID, const rope::OIDData& inData) { r.odb->IndexOid(inOID, inData); },
        [&](const std::string& inName, const rope::RefData& inData) { r.refdb->UpdateReference(inName, inData); },
        [](rope::OffsetInFile inAt, int inStep) {
          throw std::runtime_error("damage step " + std::to_string(inStep) + " at " + std::to_string(inAt));
        });
  } while (result == rope::BlockReadResult::kBlockRead);
  EXPECT_EQ(result, rope::BlockReadResult::kCleanEndOfFile);
  return r;
}

inline std::string Bytes(const void* inData, std::size_t inSize) {
  return std::string(static_cast<const char*>(inData), inSize);
}

// libgit2 started for each test and shut down after it, and a temporary
// folder that outlives the shutdown.
class RopeGitTest : public ::testing::Test {
 protected:
  void SetUp() override { qelstorage::git::Startup(); }
  void TearDown() override { qelstorage::git::Shutdown(); }
  TempDir mTemp;
};

}  // namespace qeltest
