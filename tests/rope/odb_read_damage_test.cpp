// Reading objects whose stored bytes were damaged after the file was scanned
// (another process, bit rot, a truncation): a read of such an object fails,
// through the backend's own callback and through libgit2, and never hands
// libgit2 bytes of the wrong length. Raw objects carry no checksum of their
// own; libgit2's hash check on read is what catches a flipped raw byte.
#include "rope/RopeRepoSupport.h"
#include "rope/RopeTestSupport.h"

#include <qelstorage/Git.h>

#include <qelcore/Compression.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>

namespace qeltest {
namespace {

using namespace qelstorage::git::RopeBackends;

void WriteAt(const std::string& inPath, std::uint64_t inOffset, const std::string& inBytes) {
  const int fd = ::open(inPath.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::pwrite(fd, inBytes.data(), inBytes.size(), static_cast<off_t>(inOffset)),
            static_cast<ssize_t>(inBytes.size()));
  ::close(fd);
}

void CutAt(const std::string& inPath, std::uint64_t inSize) {
  ASSERT_EQ(::truncate(inPath.c_str(), static_cast<off_t>(inSize)), 0);
}

// Offset, from the frame's start, of a zstd frame header's content-size field.
std::size_t ContentSizeFieldOffset(const std::string& inFrame) {
  const auto descriptor = static_cast<std::uint8_t>(inFrame.at(4));
  const bool singleSegment = descriptor & 0x20;
  static constexpr std::size_t kDictionaryIdBytes[] = {0, 1, 2, 4};
  return 5 + (singleSegment ? 0 : 1) + kDictionaryIdBytes[descriptor & 3];
}

struct ReadResult {
  int result = 0;
  std::string bytes;
  std::string error;  // libgit2's last error, "class: text"
};

// Through the backend's read callback alone.
ReadResult ReadDirect(const RopeRepo& inRepo, const git_oid& inID) {
  ReadResult r;
  void* data = nullptr;
  std::size_t size = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  git_error_clear();
  r.result = RopeOdbRead(&data, &size, &type, &inRepo.odb->mParent, &inID);
  if (data) {
    r.bytes = Bytes(data, size);
    git_odb_backend_data_free(&inRepo.odb->mParent, data);
  }
  if (r.result != 0) {
    EXPECT_EQ(data, nullptr) << "a failed read hands out no bytes";
  }
  if (const git_error* e = git_error_last()) r.error = std::to_string(e->klass) + ": " + e->message;
  return r;
}

// Through libgit2's object database.
ReadResult ReadThroughLibgit2(const RopeRepo& inRepo, const git_oid& inID) {
  ReadResult r;
  git_odb* odb = nullptr;
  EXPECT_EQ(git_repository_odb(&odb, inRepo.repo->mGitObj), 0);
  git_odb_object* object = nullptr;
  git_error_clear();
  r.result = git_odb_read(&object, odb, &inID);
  if (object) {
    r.bytes = Bytes(git_odb_object_data(object), git_odb_object_size(object));
    git_odb_object_free(object);
  }
  if (const git_error* e = git_error_last()) r.error = std::to_string(e->klass) + ": " + e->message;
  git_odb_free(odb);
  return r;
}

class OdbReadDamageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qelstorage::git::Startup();
    mWriter = CreateRopeRepo(mDir.Sub("repo.git"));
    git_odb* odb = nullptr;
    ASSERT_EQ(git_repository_odb(&odb, mWriter.repo->mGitObj), 0);
    for (Object* o : {&mRaw, &mCompressed}) {
      ASSERT_EQ(git_odb_write(&o->id, odb, o->data.data(), o->data.size(), GIT_OBJECT_BLOB), 0);
    }
    git_odb_free(odb);
    for (const WalkedBlock& b : WalkFile(mWriter.ropePath))
      for (Object* o : {&mRaw, &mCompressed})
        if (b.kind == kObjectBlockKind && git_oid_equal(&b.oid, &o->id)) o->block = b;
    ASSERT_EQ(mRaw.block.storedSize, mRaw.data.size());
    ASSERT_LT(mCompressed.block.storedSize, mCompressed.data.size());
    ASSERT_LT(mRaw.block.start, mCompressed.block.start);
    mIntact = ReadFile(mWriter.ropePath);
  }
  void TearDown() override {
    mWriter = RopeRepo();
    qelstorage::git::Shutdown();
  }

  struct Object {
    std::string data;
    git_oid id{};
    WalkedBlock block;
  };
  // The stored bytes of an object as the file holds them intact.
  std::string Stored(const Object& inObject) const {
    return mIntact.substr(inObject.block.dataOffset, inObject.block.storedSize);
  }

  TempDir mDir;
  RopeRepo mWriter;
  Object mRaw{Pattern(3, 300), {}, {}};
  Object mCompressed{Pattern(5, 5000), {}, {}};
  std::string mIntact;
};

// Each damage is done to an intact file after a reader has scanned it, so the
// reader's index still describes the intact blocks; both roads of a read then
// fail with the backend's error, and the other object is read or fails too,
// never with wrong bytes.
TEST_F(OdbReadDamageTest, DamageAfterTheScanFailsTheRead) {
  const std::string frame = Stored(mCompressed);
  const std::size_t sizeField = ContentSizeFieldOffset(frame);
  std::uint64_t declared = 0;
  ASSERT_TRUE(qelcore::utility::GetDeclaredContentSize(frame.data(), frame.size(),
                                                       qelcore::utility::kCompressionFlavourZstd, declared));
  ASSERT_EQ(declared, mCompressed.data.size());

  const std::string& path = mWriter.ropePath;
  const struct Case {
    const char* name;
    const Object* object;
    std::function<void()> damage;
    const char* errorPart;  // part of the backend's error text
  } cases[] = {
      {"raw: file cut inside the stored bytes", &mRaw, [&] { CutAt(path, mRaw.block.dataOffset + 100); },
       "runs past the end"},
      {"raw: file cut before the block", &mRaw, [&] { CutAt(path, mRaw.block.start); }, "runs past the end"},
      {"compressed: file cut inside the frame", &mCompressed,
       [&] { CutAt(path, mCompressed.block.dataOffset + mCompressed.block.storedSize - 1); }, "runs past the end"},
      {"compressed: file cut before the block", &mCompressed, [&] { CutAt(path, mCompressed.block.start); },
       "runs past the end"},
      {"compressed: frame declares one byte more", &mCompressed,
       [&] {
         // The low byte of the little-endian size field, less the 256 that a
         // two-byte field adds.
         WriteAt(path, mCompressed.block.dataOffset + sizeField, std::string(1, char(frame[sizeField] + 1)));
       },
       "declares 5001 bytes where its entry has 5000"},
      {"compressed: frame declares one byte less", &mCompressed,
       [&] { WriteAt(path, mCompressed.block.dataOffset + sizeField, std::string(1, char(frame[sizeField] - 1))); },
       "declares 4999 bytes where its entry has 5000"},
      {"compressed: frame's checksum flipped", &mCompressed,
       [&] {
         WriteAt(path, mCompressed.block.dataOffset + frame.size() - 1, std::string(1, char(frame.back() ^ 0x10)));
       },
       "DecompressRecycledMemoryIntoPreallocatedBuffer failed for ReadOidFromCacheOrFile()"},
      {"compressed: frame's magic overwritten", &mCompressed,
       [&] { WriteAt(path, mCompressed.block.dataOffset, "Rope"); }, "declares no size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, mIntact);
    RopeRepo reader = ReopenRopeRepo(mWriter);
    c.damage();
    if (c.object == &mCompressed && std::string(c.name).find("declares") != std::string::npos) {
      std::uint64_t forged = 0;
      const std::string damaged = ReadFile(path).substr(mCompressed.block.dataOffset, mCompressed.block.storedSize);
      ASSERT_TRUE(qelcore::utility::GetDeclaredContentSize(damaged.data(), damaged.size(),
                                                           qelcore::utility::kCompressionFlavourZstd, forged));
      ASSERT_NE(forged, mCompressed.data.size()) << "the forgery changes the declared size";
    }

    const ReadResult direct = ReadDirect(reader, c.object->id);
    EXPECT_EQ(direct.result, -1);
    EXPECT_EQ(direct.error.rfind("9: ", 0), 0u) << direct.error;
    EXPECT_NE(direct.error.find(c.errorPart), std::string::npos) << direct.error;

    const ReadResult viaLibgit2 = ReadThroughLibgit2(reader, c.object->id);
    EXPECT_EQ(viaLibgit2.result, -1);
    EXPECT_EQ(viaLibgit2.error, direct.error);

    // The object the damage spared reads whole; a cut that took it too fails it.
    const Object& other = c.object == &mRaw ? mCompressed : mRaw;
    const ReadResult otherRead = ReadDirect(reader, other.id);
    if (otherRead.result == 0) {
      EXPECT_EQ(otherRead.bytes, other.data);
    }
  }
}

// Every single-bit flip of a compressed object's stored bytes makes its read
// fail or leaves its bytes as they were: the frame's size and checksum stand
// between damage and libgit2.
TEST_F(OdbReadDamageTest, NoBitFlipOfACompressedObjectReadsAsOtherBytes) {
  RopeRepo reader = ReopenRopeRepo(mWriter);
  const std::string stored = Stored(mCompressed);
  std::size_t failed = 0;
  for (std::size_t at = 0; at < stored.size(); ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      WriteAt(mWriter.ropePath, mCompressed.block.dataOffset + at, std::string(1, char(stored[at] ^ (1 << bit))));
      const ReadResult r = ReadDirect(reader, mCompressed.id);
      if (r.result != 0) {
        ++failed;
        continue;
      }
      ASSERT_EQ(r.bytes, mCompressed.data) << "byte " << at << " bit " << bit;
    }
    WriteAt(mWriter.ropePath, mCompressed.block.dataOffset + at, stored.substr(at, 1));
  }
  EXPECT_GT(failed, stored.size() * 8 / 2) << "most flips are caught";
  EXPECT_EQ(ReadDirect(reader, mCompressed.id).bytes, mCompressed.data);
}

// A raw object is stored as its bytes, with nothing to check them by: a
// flipped byte reaches libgit2, whose hash check (on by default) refuses it.
TEST_F(OdbReadDamageTest, AFlippedRawByteIsRefusedByLibgit2sHashCheck) {
  RopeRepo reader = ReopenRopeRepo(mWriter);
  WriteAt(mWriter.ropePath, mRaw.block.dataOffset + 7, std::string(1, char(mRaw.data[7] ^ 1)));
  const ReadResult direct = ReadDirect(reader, mRaw.id);
  EXPECT_EQ(direct.result, 0);
  EXPECT_EQ(direct.bytes.size(), mRaw.data.size());
  const ReadResult viaLibgit2 = ReadThroughLibgit2(reader, mRaw.id);
  EXPECT_EQ(viaLibgit2.result, GIT_EMISMATCH) << viaLibgit2.error;
  EXPECT_TRUE(viaLibgit2.bytes.empty());
}

// A rope file whose reader is gone (a repair that could not reopen it) fails
// the read of an object it indexed, rather than reading through nothing.
TEST_F(OdbReadDamageTest, AFileWithoutAReaderFailsTheRead) {
  auto file = std::make_shared<RopeFile>(qelcore::filesupport::Dir(U16(mWriter.gitDir)),
                                         qelcore::filesupport::File(U16(mWriter.ropePath)),
                                         qelcore::filesupport::Access::kReadOnly);
  ASSERT_FALSE(file->HasReader());
  RopeOdbBackendPtr backend(new RopeOdbBackend(file));
  OIDData entry;
  entry.mUncompressedSize = mRaw.data.size();
  entry.mDataOffsetInFile = mRaw.block.dataOffset;
  entry.mStoredSize = mRaw.block.storedSize;
  entry.mType = GIT_OBJECT_BLOB;
  backend->IndexOid(&mRaw.id, entry);
  RopeRepo view;
  view.odb = backend.get();
  const ReadResult r = ReadDirect(view, mRaw.id);
  EXPECT_EQ(r.result, -1);
  EXPECT_NE(r.error.find("is not open for reading"), std::string::npos) << r.error;
}

}  // namespace
}  // namespace qeltest
