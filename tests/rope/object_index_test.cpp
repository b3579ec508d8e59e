// The object index: the first entry of an id stays, scan entries carry no
// bytes, written objects are cached uncompressed, offsets are recorded once,
// and an entry whose bytes could not be cached is withdrawn rather than left
// to report an object that is nowhere. Host caches that fail, drop or shorten
// entries are refused rather than trusted.
#include "rope/RopeRepoSupport.h"
#include "rope/RopeTestSupport.h"

#include "src/RopeOdbBackend/RopeOIDCache.h"

#include <qelstorage/ObjectDataCache.h>

#include <qelcore/Compression.h>
#include <qelcore/TestSink.h>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qeltest {
namespace {

using namespace qelstorage::git;
using namespace qelstorage::git::RopeBackends;

git_oid Oid(std::uint8_t inSeed) {
  git_oid oid;
  for (int i = 0; i < 20; ++i) oid.id[i] = static_cast<unsigned char>(inSeed + i);
  return oid;
}

// A host's cache that can be told to fail, forget or shorten.
class HostCache : public ObjectDataCache {
 public:
  void SetObjectData(const git_oid* inOID, const qelcore::ConstRecycledMemoryPtr& inData) override {
    if (failSet) throw std::runtime_error("host cache full");
    mInner.SetObjectData(inOID, inData);
  }
  qelcore::ConstRecycledMemoryPtr GetObjectData(const git_oid* inOID) override {
    if (forget) return {};
    qelcore::ConstRecycledMemoryPtr data = mInner.GetObjectData(inOID);
    if (data && shorten) return qelcore::allocator::MakeSubRangeOfRecycledMemory(data, 0, data->size() - 1);
    return data;
  }
  bool failSet = false, forget = false, shorten = false;

 private:
  BasicObjectDataCache mInner;
};

class ObjectIndexTest : public ::testing::Test {
 protected:
  void SetUp() override { git_libgit2_init(); }
  void TearDown() override {
    InstallGlobalObjectDataCache(nullptr);
    git_libgit2_shutdown();
  }
  // Runs inBody with the index's exclusive hold.
  static void Locked(RopeOIDCache& ioIndex, const std::function<void(const RopeOIDCache::WriteLock&)>& inBody) {
    RopeOIDCache::Mutex::WriteWrapper writer(ioIndex.GetMutex());
    RopeOIDCache::WriteLock lock(writer);
    inBody(lock);
  }
  // ReadOid's answer, with its bytes ("<none>" without cached bytes).
  struct Read {
    bool found = false;
    std::size_t size = 7;
    git_object_t type = GIT_OBJECT_ANY;
    std::string data = "<untouched>";
    OffsetInFile offset = 7;
    BlockSize stored = 7;
  };
  Read ReadFrom(RopeOIDCache& ioIndex, const git_oid& inOID) {
    Read r;
    Locked(ioIndex, [&](const RopeOIDCache::WriteLock& lock) {
      void* data = reinterpret_cast<void*>(1);
      r.found = ioIndex.ReadOid(lock, &mBackend, &inOID, &r.size, &r.type, &data, &r.offset, &r.stored);
      if (data != reinterpret_cast<void*>(1)) r.data = data ? Bytes(data, r.size) : "<none>";
      if (data && data != reinterpret_cast<void*>(1)) git_odb_backend_data_free(&mBackend, data);
    });
    return r;
  }
  git_odb_backend mBackend{};
};

TEST_F(ObjectIndexTest, TheFirstEntryOfAnIdStays) {
  RopeOIDCache index;
  const git_oid id = Oid(1);
  const std::string bytes(512, 'b');
  qelcore::testing::CaptureSink sink;
  Locked(index, [&](const RopeOIDCache::WriteLock& lock) {
    EXPECT_TRUE(index.CacheOid(lock, &id, 512, GIT_OBJECT_BLOB, 512, bytes.data(), kInvalidOffset));
    index.UpdateOffset(lock, &id, 100);
    EXPECT_FALSE(index.CacheOid(lock, &id, 512, GIT_OBJECT_BLOB, 512, bytes.data(), 900));
  });
  EXPECT_EQ(sink.Traces().size(), 1u);
  EXPECT_EQ(sink.Traces()[0].text, "OID didn't need updating; type: 3, size: 512\n");
  EXPECT_TRUE(sink.Assertions().empty());
  const Read r = ReadFrom(index, id);
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.offset, 100u);
  EXPECT_EQ(r.data, bytes);

  // A second entry that disagrees is reported, and changes nothing either.
  sink.Clear();
  Locked(index, [&](const RopeOIDCache::WriteLock& lock) {
    EXPECT_FALSE(index.CacheOid(lock, &id, 9, GIT_OBJECT_TREE, 9, nullptr, 5));
  });
  ASSERT_EQ(sink.Assertions().size(), 2u);
  EXPECT_EQ(sink.Assertions()[0].text, "existingOidData.mUncompressedSize == inUncompressedSize");
  EXPECT_EQ(sink.Assertions()[1].text, "existingOidData.mType == inType");
  EXPECT_EQ(ReadFrom(index, id).size, 512u);
}

TEST_F(ObjectIndexTest, ScanEntriesHaveNoBytesAndWrittenOnesAreCachedUncompressed) {
  RopeOIDCache index;
  const git_oid scanned = Oid(1), raw = Oid(2), compressed = Oid(3);
  const std::string big = Pattern(0, 5000);
  const qelcore::ConstRecycledMemoryPtr frame =
      qelcore::utility::CompressBytes(qelcore::utility::kCompressionFlavourZstd, 0, big.data(), big.size());
  Locked(index, [&](const RopeOIDCache::WriteLock& lock) {
    EXPECT_TRUE(index.CacheOid(lock, &scanned, 5000, GIT_OBJECT_BLOB, 777, nullptr, 4096));
    EXPECT_TRUE(index.CacheOid(lock, &raw, 3, GIT_OBJECT_BLOB, 3, "abc", kInvalidOffset));
    EXPECT_TRUE(index.CacheOid(lock, &compressed, 5000, GIT_OBJECT_TREE, frame->size(), frame->data(), kInvalidOffset));
  });
  const Read s = ReadFrom(index, scanned);
  EXPECT_TRUE(s.found);
  EXPECT_EQ(s.data, "<none>");
  EXPECT_EQ(s.offset, 4096u);
  EXPECT_EQ(s.stored, 777u);
  EXPECT_EQ(ReadFrom(index, raw).data, "abc");
  const Read c = ReadFrom(index, compressed);
  EXPECT_EQ(c.data, big);
  EXPECT_EQ(c.type, GIT_OBJECT_TREE);
  EXPECT_EQ(c.offset, kInvalidOffset);

  // An id the index lacks leaves every out-value alone, even when the
  // cache (shared with another repository) holds its bytes.
  const git_oid elsewhere = Oid(9);
  index.GetObjectDataCache()->SetObjectData(&elsewhere, qelcore::allocator::RecycledMemory::CreateCopy("x", 1));
  const Read absent = ReadFrom(index, elsewhere);
  EXPECT_FALSE(absent.found);
  EXPECT_EQ(absent.size, 7u);
  EXPECT_EQ(absent.data, "<untouched>");
  EXPECT_EQ(absent.offset, 7u);
}

TEST_F(ObjectIndexTest, OffsetsAreRecordedOnce) {
  RopeOIDCache index;
  const git_oid id = Oid(1), absent = Oid(2);
  qelcore::testing::CaptureSink sink;
  Locked(index, [&](const RopeOIDCache::WriteLock& lock) {
    EXPECT_THROW(
        try { index.UpdateOffset(lock, &absent, 5); } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "UpdateOffset can't find entry to update");
          throw;
        },
        std::runtime_error);
    index.CacheOid(lock, &id, 1, GIT_OBJECT_BLOB, 1, "x", kInvalidOffset);
    index.UpdateOffset(lock, &id, 10);
    EXPECT_TRUE(sink.Assertions().empty());
    index.UpdateOffset(lock, &id, 20);
  });
  ASSERT_EQ(sink.Assertions().size(), 1u);
  EXPECT_EQ(sink.Assertions()[0].text, "oidData.mDataOffsetInFile == kInvalidOffset");
  EXPECT_EQ(ReadFrom(index, id).offset, 20u);

  // Erased: gone, and a new entry can be made.
  Locked(index, [&](const RopeOIDCache::WriteLock& lock) {
    index.EraseOid(&absent);
    index.EraseOid(&id);
    EXPECT_TRUE(index.CacheOid(lock, &id, 1, GIT_OBJECT_BLOB, 1, "y", kInvalidOffset));
  });
  EXPECT_EQ(ReadFrom(index, id).data, "y");
}

// Enough entries to grow the table many times, withdrawals inside its
// collision runs, sizes too large for an entry's own fields, and abbreviated
// ids answered from the id-ordered side index and from the entries made
// after it was last brought up to date.
TEST_F(ObjectIndexTest, ManyEntriesSurviveGrowthWithdrawalAndPrefixQueries) {
  RopeOIDCache index;
  constexpr int kCount = 20000;
  std::vector<git_oid> ids(kCount);
  const auto sizeOf = [](int i) -> std::uint64_t { return i == 77 ? (std::uint64_t(5) << 30) : std::uint64_t(i % 700); };
  const auto storedOf = [](int i) -> std::uint64_t { return i == 77 ? (std::uint64_t(6) << 30) : std::uint64_t(i % 900); };
  Locked(index, [&](const RopeOIDCache::WriteLock& lock) {
    for (int i = 0; i < kCount; ++i) {
      // Room made ahead, as a scan does, midway and once more than needed.
      if (i == kCount / 2) index.Reserve(lock, 3 * kCount);
      if (i == kCount / 2 + 1) index.Reserve(lock, 10);
      const std::string text = std::to_string(i);
      ASSERT_EQ(git_odb_hash(&ids[i], text.data(), text.size(), GIT_OBJECT_BLOB), 0);
      ASSERT_TRUE(index.CacheOid(lock, &ids[i], sizeOf(i), GIT_OBJECT_BLOB, storedOf(i), nullptr, 1000 + i));
    }
    for (int i = 0; i < kCount; i += 3) index.EraseOid(&ids[i]);
  });
  EXPECT_EQ(index.Count(), static_cast<std::size_t>(kCount - (kCount + 2) / 3));
  for (int i = 0; i < kCount; ++i) {
    const Read r = ReadFrom(index, ids[i]);
    ASSERT_EQ(r.found, i % 3 != 0) << i;
    if (!r.found) continue;
    ASSERT_EQ(r.offset, 1000u + i);
    ASSERT_EQ(r.size, sizeOf(i));
    ASSERT_EQ(r.stored, storedOf(i));
  }

  const auto prefix = [&](const std::string& inHex, git_oid* outID) {
    git_oid shortID;
    EXPECT_EQ(git_oid_fromstrn(&shortID, inHex.data(), inHex.size()), 0);
    return index.FindByPrefix(&shortID, inHex.size(), outID);
  };
  const auto hex = [](const git_oid& inID, std::size_t inLength) { return std::string(git_oid_tostr_s(&inID), inLength); };
  git_oid found;
  for (int i = 1; i < kCount; i += 97) {
    SCOPED_TRACE(i);
    EXPECT_EQ(prefix(hex(ids[i], 12), &found), i % 3 ? 0 : GIT_ENOTFOUND);
    if (i % 3) {
      EXPECT_TRUE(git_oid_equal(&found, &ids[i]));
    }
  }

  // Two ids under one prefix, one entered before the side index was made and
  // one after; then the first withdrawn, and entered again.
  git_oid twin1, twin2;
  ASSERT_EQ(git_oid_fromstr(&twin1, "abcdef0123000000000000000000000000000001"), 0);
  ASSERT_EQ(git_oid_fromstr(&twin2, "abcdef0123ffffffffffffffffffffffffffffff"), 0);
  Locked(index, [&](const RopeOIDCache::WriteLock& lock) {
    index.CacheOid(lock, &twin1, 1, GIT_OBJECT_BLOB, 1, nullptr, 1);
  });
  EXPECT_EQ(prefix("abcdef0123", &found), 0);
  EXPECT_TRUE(git_oid_equal(&found, &twin1));
  Locked(index, [&](const RopeOIDCache::WriteLock& lock) {
    index.CacheOid(lock, &twin2, 1, GIT_OBJECT_BLOB, 1, nullptr, 2);
  });
  EXPECT_EQ(prefix("abcdef0123", &found), GIT_EAMBIGUOUS);
  EXPECT_EQ(prefix("abcdef0123f", &found), 0);
  EXPECT_TRUE(git_oid_equal(&found, &twin2));
  Locked(index, [&](const RopeOIDCache::WriteLock&) { index.EraseOid(&twin1); });
  EXPECT_EQ(prefix("abcdef0123", &found), 0);
  EXPECT_TRUE(git_oid_equal(&found, &twin2));
  Locked(index, [&](const RopeOIDCache::WriteLock& lock) {
    EXPECT_TRUE(index.CacheOid(lock, &twin1, 1, GIT_OBJECT_BLOB, 1, nullptr, 3));
    // Enough new entries that the next query merges them into the side index.
    for (int i = 0; i < kCount; i += 3) index.CacheOid(lock, &ids[i], 1, GIT_OBJECT_TREE, 1, nullptr, 4);
  });
  EXPECT_EQ(prefix("abcdef0123", &found), GIT_EAMBIGUOUS);
  EXPECT_EQ(prefix("abcdef01230", &found), 0);
  EXPECT_TRUE(git_oid_equal(&found, &twin1));
  EXPECT_EQ(prefix(hex(ids[3], 40), &found), 0);
  EXPECT_TRUE(git_oid_equal(&found, &ids[3]));
  EXPECT_EQ(ReadFrom(index, ids[3]).type, GIT_OBJECT_TREE);
  EXPECT_EQ(prefix("abcdef0124", &found), GIT_ENOTFOUND);
}

// An entry whose bytes could not be cached is withdrawn: otherwise the
// existence query would report it and libgit2 would skip the retry.
TEST_F(ObjectIndexTest, AnEntryWhoseBytesCannotBeCachedIsWithdrawn) {
  auto host = std::make_shared<HostCache>();
  InstallGlobalObjectDataCache(host);
  RopeOIDCache index;
  const git_oid id = Oid(1);
  const std::string notAFrame(600, 'z');
  Locked(index, [&](const RopeOIDCache::WriteLock& lock) {
    try {
      index.CacheOid(lock, &id, 5000, GIT_OBJECT_BLOB, notAFrame.size(), notAFrame.data(), kInvalidOffset);
      ADD_FAILURE() << "cached";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "DecompressRecycledMemoryIntoPreallocatedBuffer failed for ReadOid()");
    }
  });
  std::size_t size = 0;
  git_object_t type;
  EXPECT_FALSE(index.ReadHeader(&id, &size, &type));

  host->failSet = true;
  Locked(index, [&](const RopeOIDCache::WriteLock& lock) {
    EXPECT_THROW(index.CacheOid(lock, &id, 3, GIT_OBJECT_BLOB, 3, "abc", kInvalidOffset), std::runtime_error);
  });
  EXPECT_FALSE(index.ReadHeader(&id, &size, &type));
  host->failSet = false;
  Locked(index, [&](const RopeOIDCache::WriteLock& lock) {
    EXPECT_TRUE(index.CacheOid(lock, &id, 3, GIT_OBJECT_BLOB, 3, "abc", kInvalidOffset));
  });
  EXPECT_EQ(ReadFrom(index, id).data, "abc");

  // A host cache that hands back fewer bytes than the object has is refused.
  host->shorten = true;
  qelcore::testing::CaptureSink sink;
  EXPECT_THROW(ReadFrom(index, id), std::runtime_error);
  EXPECT_EQ(sink.Assertions().size(), 1u);
}

// An object that lives in memory only (written to a read-only file) whose
// bytes a host cache has dropped cannot be read: the read fails instead of
// going to the file at the all-ones offset.
TEST_F(ObjectIndexTest, AnObjectWithoutBlockOrBytesFailsToRead) {
  auto host = std::make_shared<HostCache>();
  InstallGlobalObjectDataCache(host);
  TempDir dir;
  RopeRepo repo = CreateRopeRepo(dir.Sub("repo.git"));
  RopeRepo readOnly = ReopenRopeRepo(repo, qelcore::filesupport::Access::kReadOnly);
  git_odb_backend* backend = &readOnly.odb->mParent;
  git_oid id;
  ASSERT_EQ(git_odb_hash(&id, "memory only", 11, GIT_OBJECT_BLOB), 0);
  ASSERT_EQ(RopeOdbWrite(backend, &id, "memory only", 11, GIT_OBJECT_BLOB), 0);
  host->forget = true;
  void* data = nullptr;
  std::size_t size = 0;
  git_object_t type;
  git_error_clear();
  EXPECT_EQ(RopeOdbRead(&data, &size, &type, backend, &id), -1);
  EXPECT_EQ(data, nullptr);
  ASSERT_NE(git_error_last(), nullptr);
  EXPECT_EQ(git_error_last()->klass, GIT_ERROR_ODB);
  EXPECT_NE(std::string(git_error_last()->message).find("has no block in the file"), std::string::npos);
}

}  // namespace
}  // namespace qeltest
