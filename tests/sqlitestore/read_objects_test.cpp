// Reading objects: rows come back as the objects they hold, through libgit2
// and through the callbacks themselves; a damaged row fails the read before
// anything is allocated; misses are quiet; header queries come from the
// cache; the listing skips ids that are not ids.
#include "sqlitestore/StoreFixture.h"

#include <qelcore/Compression.h>

#include <sys/resource.h>

#include <cstring>
#include <optional>

namespace qeltest::store {
namespace {

using qelcore::testing::CaptureSink;

std::string Frame(const std::string& inBytes) {
  qelcore::ConstRecycledMemoryPtr frame =
      qelcore::utility::CompressBytes(2, 0, inBytes.data(), inBytes.size());
  return std::string(static_cast<const char*>(frame->data()), frame->size());
}

// A real frame of inDeclared zero bytes made of run-length blocks of up to
// 128 KiB, 4 bytes each: a 4 GiB object in 128 KiB, as a damaged row or a
// hostile file may hold one. Window 128 KiB, 8-byte content size, no checksum.
std::string ZeroFrame(std::uint64_t inDeclared) {
  std::string bytes = "\x28\xb5\x2f\xfd\xc0\x38";
  for (int i = 0; i < 8; ++i) bytes += static_cast<char>((inDeclared >> (8 * i)) & 0xff);
  constexpr std::uint64_t kBlock = 128 << 10;
  for (std::uint64_t left = inDeclared; left > 0;) {
    const std::uint64_t size = left < kBlock ? left : kBlock;
    left -= size;
    const std::uint32_t header = static_cast<std::uint32_t>(size << 3) | (1u << 1) | (left == 0 ? 1u : 0u);
    bytes += static_cast<char>(header & 0xff);
    bytes += static_cast<char>((header >> 8) & 0xff);
    bytes += static_cast<char>((header >> 16) & 0xff);
    bytes += '\0';
  }
  return bytes;
}

long PeakResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST_F(StoreTest, SizesAroundTheRawLimitComeBackThroughLibgit2) {
  const struct {
    std::size_t size;
    bool compressed;
  } cases[] = {{0, false}, {512, false}, {513, true}, {1 << 20, true}};
  std::vector<std::pair<git_oid, std::string>> written;
  unsigned seed = 0;
  for (const auto& c : cases) {
    for (bool streamed : {true, false}) {
      const std::string bytes = TextBytes(c.size, ++seed);
      git_oid id;
      if (streamed)
        ASSERT_EQ(qelstorage::git::WriteBlob(mRepo, bytes.data(), bytes.size(), id), 0);
      else
        ASSERT_EQ(qelstorage::git::WriteBlob(mRepo, qelcore::UTF8String(bytes.data(), bytes.size()), id), 0);
      const git_oid expected = HashOf(bytes);
      EXPECT_TRUE(git_oid_equal(&id, &expected));
      EXPECT_FALSE(IsLoose(id));
      const std::string row = Row(id);
      const std::string prefix = std::to_string(c.size) + "|3|";
      ASSERT_EQ(row.substr(0, prefix.size()), prefix);
      const std::size_t stored = std::stoul(row.substr(prefix.size()));
      if (c.compressed)
        EXPECT_LT(stored, c.size) << c.size;
      else
        EXPECT_EQ(stored, c.size);
      written.emplace_back(id, bytes);
    }
  }
  EXPECT_EQ(Sql("PRAGMA integrity_check"), "ok");

  // Cold: a new backend, nothing cached by libgit2 or by us. libgit2 checks
  // every object it reads against its id.
  Reopen(true);
  for (const auto& [id, bytes] : written) {
    qelstorage::git::BlobPtr blob = qelstorage::git::GetBlob(mRepo, qelstorage::git::OIDToImmutableString(&id));
    ASSERT_TRUE(blob) << bytes.size();
    EXPECT_EQ(std::string(static_cast<const char*>(blob->Buffer()), blob->Size()), bytes);
    std::string direct;
    git_object_t type;
    ASSERT_EQ(ReadDirect(id, direct, type), 0);
    EXPECT_EQ(direct, bytes);
    EXPECT_EQ(type, GIT_OBJECT_BLOB);
    EXPECT_TRUE(mLastBufferTerminated);
  }
}

// Rows as a damaged or foreign database may hold them. Size is trusted only
// where the stored bytes bear it out.
TEST_F(StoreTest, ARowIsReadOnlyAsFarAsItsBytesBearOutItsSize) {
  const std::string text = TextBytes(1000, 7);
  const std::string random = RandomBytes(600, 3);
  const struct {
    const char* name;
    std::string data;
    std::int64_t size;
    std::optional<std::string> expected;  // none: the read fails
    int type = 3;
  } cases[] = {
      {"empty", "", 0, std::string()},
      {"raw, longer than its size", "abcdef", 3, std::string("abc")},
      {"large, stored unchanged", random, 600, random},
      {"frame", Frame(text), 1000, text},
      {"raw, shorter than its size", "abc", 6, std::nullopt},
      {"negative size", "abc", -1, std::nullopt},
      {"frame declaring another size", Frame(text), 999, std::nullopt},
      {"huge size, junk bytes", random, std::int64_t(1) << 40, std::nullopt},
      {"huge size, frame of other content", Frame(text), std::int64_t(1) << 40, std::nullopt},
      {"truncated frame", Frame(text).substr(0, 20), 1000, std::nullopt},
      {"run-length frame", ZeroFrame(300000), 300000, std::string(300000, '\0')},
      {"4 GiB size, frame of 4 GiB", ZeroFrame(std::uint64_t(1) << 32), std::int64_t(1) << 32, std::nullopt},
      {"8 GiB size, frame of 8 GiB", ZeroFrame(std::uint64_t(1) << 33), std::int64_t(1) << 33, std::nullopt},
      {"unknown type", "abc", 3, std::nullopt, 99},
      {"type 0", "abc", 3, std::nullopt, 0},
      {"negative type", "abc", 3, std::nullopt, -2},
      {"delta type", Frame(text), 1000, std::nullopt, GIT_OBJECT_OFS_DELTA},
  };
  const long peakBefore = PeakResidentKiB();
  unsigned n = 0;
  for (const auto& c : cases) {
    git_oid id;
    std::memset(id.id, 0, sizeof id.id);
    id.id[0] = static_cast<unsigned char>(++n);
    InsertRow(RawID(id), c.data, c.size, c.type);
    CaptureSink sink;
    git_error_clear();
    std::string bytes;
    git_object_t type = GIT_OBJECT_INVALID;
    const int result = ReadDirect(id, bytes, type);
    if (c.expected) {
      ASSERT_EQ(result, 0) << c.name;
      EXPECT_EQ(bytes, *c.expected) << c.name;
      EXPECT_TRUE(mLastBufferTerminated) << c.name;
      EXPECT_TRUE(sink.Logs().empty()) << c.name;
      continue;
    }
    EXPECT_EQ(result, -1) << c.name;
    EXPECT_EQ(LastGitErrorClass(), GIT_ERROR_ZLIB) << c.name;
    EXPECT_EQ(LastGitErrorText(), "qelstorage: Unable to decompress buffer") << c.name;
    const auto records = sink.LogsWithMessage("Unable to decompress compressed buffer");
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0].UInt("compressedSize"), c.data.size()) << c.name;
    EXPECT_EQ(records[0].Names(),
              (std::vector<std::string>{"inOID", "compressedSize", "uncompressedSize", "objType"}));
    // A failed read teaches the cache nothing.
    std::size_t cachedSize;
    EXPECT_FALSE(mBackend->mOIDCache.Lookup(&id, cachedSize, type)) << c.name;
  }
  // Nothing was allocated for the huge sizes (a 4 GiB buffer filled by the
  // decoder would show here).
  EXPECT_LT(PeakResidentKiB() - peakBefore, 512 * 1024);
}

// SQLite keeps what a column is given when it cannot be an integer; read as
// one it would be 0 (an empty object). Such a Size or Type is damage.
TEST_F(StoreTest, ASizeOrTypeThatIsNoIntegerIsADamagedRow) {
  const struct {
    const char* name;
    const char* size;  // SQL values
    const char* type;
  } cases[] = {
      {"size as text", "'abc'", "3"},     {"size as real", "2.5", "3"},   {"size as blob", "x'03'", "3"},
      {"size NULL", "NULL", "3"},         {"type as text", "3", "'blob'"}, {"type as real", "3", "3.5"},
      {"type NULL", "3", "NULL"},
  };
  for (const auto& c : cases) {
    const git_oid id = HashOf("abc");
    Sql("DELETE FROM ODB; INSERT INTO ODB (OID, Size, Type, Data) VALUES (x'" + Hex(id) + "', " + c.size + ", " +
        c.type + ", x'616263')");
    Reopen(true);  // nothing cached of the row before
    CaptureSink sink;
    git_error_clear();
    std::string bytes;
    git_object_t type = GIT_OBJECT_INVALID;
    EXPECT_EQ(ReadDirect(id, bytes, type), -1) << c.name;
    EXPECT_EQ(LastGitErrorText(), "qelstorage: Unable to decompress buffer") << c.name;
    EXPECT_EQ(sink.LogsWithMessage("Unable to decompress compressed buffer").size(), 1u) << c.name;
    std::size_t size = 0;
    EXPECT_EQ(Backend::ReadHeader(&size, &type, Git(), &id), -1) << c.name;
    EXPECT_EQ(LastGitErrorText(), "qelstorage: Damaged object header") << c.name;
    EXPECT_EQ(Backend::Exists(Git(), &id), 0) << c.name;
    git_odb_object* object = nullptr;
    EXPECT_NE(git_odb_read(&object, mOdb->mGitObj, &id), 0) << c.name;
  }
  // The same row with integers reads.
  const git_oid id = HashOf("abc");
  Sql("DELETE FROM ODB; INSERT INTO ODB (OID, Size, Type, Data) VALUES (x'" + Hex(id) + "', '3', 3.0, x'616263')");
  Reopen(true);
  std::string bytes;
  git_object_t type = GIT_OBJECT_INVALID;
  ASSERT_EQ(ReadDirect(id, bytes, type), 0) << "text and real that are integers are stored as integers";
  EXPECT_EQ(bytes, "abc");
}

TEST_F(StoreTest, AHeaderWithADamagedSizeOrTypeIsRefused) {
  const struct {
    const char* name;
    std::int64_t size;
    int type;
  } cases[] = {
      {"negative size", -5, 3},
      {"8 GiB size", std::int64_t(1) << 33, 3},
      {"unknown type", 3, 99},
      {"type 0", 3, 0},
  };
  for (const auto& c : cases) {
    const git_oid id = HashOf(c.name);
    InsertRow(RawID(id), "abc", c.size, c.type);
    std::size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    EXPECT_EQ(Backend::ReadHeader(&size, &type, Git(), &id), -1) << c.name;
    EXPECT_EQ(size, 0u) << c.name;
    EXPECT_EQ(type, GIT_OBJECT_INVALID) << c.name;
    EXPECT_EQ(Backend::Exists(Git(), &id), 0) << c.name;
  }
}

TEST_F(StoreTest, AMissIsQuietAndHeadersComeFromTheCache) {
  CaptureSink sink;
  const git_oid missing = HashOf("never written");
  std::string bytes;
  git_object_t type;
  std::size_t size = 0;
  EXPECT_EQ(ReadDirect(missing, bytes, type), GIT_ENOTFOUND);
  EXPECT_EQ(Backend::ReadHeader(&size, &type, Git(), &missing), GIT_ENOTFOUND);
  EXPECT_EQ(Backend::Exists(Git(), &missing), 0);
  EXPECT_TRUE(sink.Logs().empty());

  // Once a header or an object has been read, its header is answered without
  // SQL: the row is gone from the table and still the header comes back.
  const git_oid a = HashOf("aaa"), b = HashOf("bbbb");
  InsertRow(RawID(a), "aaa", 3);
  InsertRow(RawID(b), "bbbb", 4);
  EXPECT_EQ(Backend::ReadHeader(&size, &type, Git(), &a), 0);
  EXPECT_EQ(ReadDirect(b, bytes, type), 0);
  Sql("DELETE FROM ODB");
  EXPECT_EQ(Backend::ReadHeader(&size, &type, Git(), &a), 0);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(Backend::Exists(Git(), &b), 1);
  EXPECT_EQ(ReadDirect(b, bytes, type), GIT_ENOTFOUND) << "reads never come from the cache";
}

TEST_F(StoreTest, AbbreviatedIdsFindTheOneObjectThatBeginsWithThem) {
  // Ids chosen by hand; the store never checks a row against its id.
  auto id = [](const char* inHex) {
    git_oid out;
    EXPECT_EQ(git_oid_fromstr(&out, inHex), 0);
    return out;
  };
  const git_oid a = id("ab12000000000000000000000000000000000000");
  const git_oid b = id("ab13000000000000000000000000000000000000");
  const git_oid c = id("ac00000000000000000000000000000000000001");
  InsertRow(RawID(a), "first", 5);
  InsertRow(RawID(b), "second", 6);
  InsertRow(RawID(c), "third", 5);
  const struct {
    const char* prefix;
    int result;
    const git_oid* found;
  } cases[] = {
      {"ab12", 0, &a},  {"ab13", 0, &b}, {"ab120", 0, &a}, {"ac", 0, &c}, {"ab1", GIT_EAMBIGUOUS, nullptr},
      {"ab", GIT_EAMBIGUOUS, nullptr}, {"ab14", GIT_ENOTFOUND, nullptr}, {"ad", GIT_ENOTFOUND, nullptr},
      {"ac00000000000000000000000000000000000001", 0, &c},
  };
  for (const auto& k : cases) {
    git_oid shortID;
    ASSERT_EQ(git_oid_fromstrn(&shortID, k.prefix, std::strlen(k.prefix)), 0);
    git_oid found;
    EXPECT_EQ(Backend::ExistsPrefix(&found, Git(), &shortID, std::strlen(k.prefix)), k.result) << k.prefix;
    void* data = nullptr;
    std::size_t length = 0;
    git_object_t type;
    git_oid read;
    EXPECT_EQ(Backend::ReadPrefix(&read, &data, &length, &type, Git(), &shortID, std::strlen(k.prefix)), k.result)
        << k.prefix;
    if (k.found) {
      EXPECT_TRUE(git_oid_equal(&found, k.found)) << k.prefix;
      EXPECT_TRUE(git_oid_equal(&read, k.found)) << k.prefix;
      git_odb_backend_data_free(Git(), data);
    }
  }
  // Through libgit2, which asks the loose files too.
  git_oid shortID, found;
  ASSERT_EQ(git_oid_fromstrn(&shortID, "ab13", 4), 0);
  EXPECT_EQ(git_odb_exists_prefix(&found, mOdb->mGitObj, &shortID, 4), 0);
  EXPECT_TRUE(git_oid_equal(&found, &b));
}

TEST_F(StoreTest, ForeachListsEveryIdAndStopsOnANegativeResult) {
  struct Listing {
    int stopAt = -1;  // call number that returns -7
    std::vector<std::string> ids;
    static int Callback(const git_oid* inID, void* inPayload) {
      auto* self = static_cast<Listing*>(inPayload);
      self->ids.push_back(Hex(*inID));
      if (static_cast<int>(self->ids.size()) == self->stopAt) return -7;
      return 1;  // positive: go on
    }
  };
  Listing empty;
  EXPECT_EQ(Backend::Foreach(Git(), &Listing::Callback, &empty), 0);
  EXPECT_TRUE(empty.ids.empty());

  for (const char* text : {"one", "two", "three", "four"}) InsertRow(RawID(HashOf(text)), text, 3);
  InsertRow(std::string(19, 'x'), "short id", 8);  // not an id: skipped, reported
  CaptureSink sink;
  Listing all;
  EXPECT_EQ(Backend::Foreach(Git(), &Listing::Callback, &all), 0);
  EXPECT_EQ(all.ids.size(), 4u);
  ASSERT_EQ(sink.LogsWithMessage("Skipping a stored object whose id is not 20 bytes").size(), 1u);

  Listing stopped;
  stopped.stopAt = 3;
  EXPECT_EQ(Backend::Foreach(Git(), &Listing::Callback, &stopped), -7);
  EXPECT_EQ(stopped.ids.size(), 3u);

  // Through libgit2 as well, with the loose store beside it.
  std::size_t count = 0;
  git_odb_foreach(
      mOdb->mGitObj,
      [](const git_oid*, void* inCount) {
        ++*static_cast<std::size_t*>(inCount);
        return 0;
      },
      &count);
  EXPECT_EQ(count, 4u);
}

}  // namespace
}  // namespace qeltest::store
