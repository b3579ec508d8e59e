// The rope object backend and its write stream: objects byte-exact in the
// process and after reopening, raw up to 512 bytes and compressed from 513,
// the stream's chunk rules, misses, read-only writes that live in memory,
// failed appends that leave no entry behind, and many threads writing at once.
#include "rope/RopeRepoSupport.h"
#include "rope/RopeTestSupport.h"

#include "src/RopeOdbBackend/RopeOdbStream.h"

#include <qelstorage/Git.h>

#include <qelcore/FileIO.h>
#include <qelcore/TestSink.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>

namespace qeltest {
namespace {

using namespace qelstorage::git::RopeBackends;
namespace io = qelcore::filesupport::io;

// Bytes that do not compress.
std::string Noise(std::size_t inSize, unsigned inSeed) {
  // The generator is seeded, so the same size and seed give the same bytes on each run and object
  // ids stay repeatable.
  std::mt19937 random(inSeed);
  std::string s(inSize, '\0');
  for (char& c : s) c = static_cast<char>(random());
  return s;
}

// Computes the id without storing anything, which gives the tests an expected value that doesn't
// come from the backend. It reports with EXPECT because an ASSERT can't be used in a function that
// returns a value.
git_oid HashBlob(const std::string& inBytes) {
  git_oid id;
  EXPECT_EQ(git_odb_hash(&id, inBytes.data(), inBytes.size(), GIT_OBJECT_BLOB), 0);
  return id;
}

// libgit2 is started and shut down around each test. The tests hold their repositories as locals
// of the test body, so these are destroyed before TearDown runs, while libgit2 is still up. A
// repository kept as a fixture member would outlive the shutdown unless TearDown reset it first.
class OdbBackendTest : public ::testing::Test {
 protected:
  void SetUp() override { qelstorage::git::Startup(); }
  void TearDown() override { qelstorage::git::Shutdown(); }

  // The handle holds a reference of its own, so the caller has to release it with git_odb_free.
  static git_odb* Odb(const RopeRepo& inRepo) {
    git_odb* odb = nullptr;
    EXPECT_EQ(git_repository_odb(&odb, inRepo.repo->mGitObj), 0);
    return odb;
  }
  // The object's bytes through libgit2, or "<missing>".
  static std::string Read(const RopeRepo& inRepo, const git_oid& inID) {
    // Any failed read gives "<missing>", not just an absent object. An empty object gives an empty
    // string, so the two can be told apart.
    git_odb* odb = Odb(inRepo);
    git_odb_object* object = nullptr;
    std::string out = "<missing>";
    if (git_odb_read(&object, odb, &inID) == 0) {
      out = Bytes(git_odb_object_data(object), git_odb_object_size(object));
      git_odb_object_free(object);
    }
    git_odb_free(odb);
    return out;
  }
  // Writes through a libgit2 stream in the given chunks; the stream's result.
  static int StreamWrite(const RopeRepo& inRepo, const std::vector<std::string>& inChunks, git_oid& outID) {
    // libgit2 wants the object's full size when the stream is opened and checks the bytes received
    // against it, so the chunks are added up first.
    std::size_t total = 0;
    for (const auto& c : inChunks) total += c.size();
    git_odb* odb = Odb(inRepo);
    git_odb_stream* stream = nullptr;
    int result = git_odb_open_wstream(&stream, odb, total, GIT_OBJECT_BLOB);
    // After the first error the remaining chunks and the finalising are skipped, so the result is
    // that of the call that failed.
    for (const auto& c : inChunks)
      if (result == 0) result = git_odb_stream_write(stream, c.data(), c.size());
    if (result == 0) result = git_odb_stream_finalize_write(&outID, stream);
    // Reached on failure too. If opening failed, the stream is still null, which
    // git_odb_stream_free accepts.
    git_odb_stream_free(stream);
    git_odb_free(odb);
    return result;
  }
  // The result points into the caller's vector, so the vector has to be a named one that outlives
  // it. Null means that no object block has this id.
  static const WalkedBlock* FindBlock(const std::vector<WalkedBlock>& inBlocks, const git_oid& inID) {
    for (const auto& b : inBlocks)
      if (b.kind == kObjectBlockKind && git_oid_equal(&b.oid, &inID)) return &b;
    return nullptr;
  }

  TempDir mDir;
};

// Sizes around the raw limit and a large one, written whole and streamed,
// read back in the process (from the cache) and after reopening (from the
// file), with the stored form the size calls for.
TEST_F(OdbBackendTest, ObjectsReadBackByteForByteInTheProcessAndAfterReopening) {
  RopeRepo repo = CreateRopeRepo(mDir.Sub("repo.git"));
  const struct {
    std::size_t size;
    bool noise;
  } cases[] = {{0, false}, {1, false}, {512, false}, {513, false}, {513, true}, {5000, true}, {16u << 20, false}};
  struct Written {
    git_oid id;
    std::string data;
    bool noise;
  };
  std::vector<Written> written;
  // Set up before the first write, because the warnings counted below come from the writes in this
  // loop.
  qelcore::testing::CaptureSink sink;
  for (const auto& c : cases) {
    for (const bool streamed : {false, true}) {
      SCOPED_TRACE(std::to_string(c.size) + (c.noise ? " noise" : " pattern") + (streamed ? " streamed" : " whole"));
      // Streamed and whole forms differ by one byte, so both are written.
      std::string data = c.noise ? Noise(c.size, 7) : Pattern(c.size, c.size);
      // Flipping one bit gives the streamed object an id of its own. With equal bytes the second
      // write would find the object present and store nothing, leaving one of the two roads
      // untested.
      if (streamed && !data.empty()) data[0] ^= 1;
      // An empty object has no byte to flip, so a streamed one would only repeat the whole one.
      if (streamed && data.empty()) continue;
      git_oid id;
      if (streamed) {
        ASSERT_EQ(StreamWrite(repo, {data}, id), 0);
      } else {
        git_odb* odb = Odb(repo);
        ASSERT_EQ(git_odb_write(&id, odb, data.data(), data.size(), GIT_OBJECT_BLOB), 0);
        git_odb_free(odb);
      }
      const git_oid hashed = HashBlob(data);
      EXPECT_TRUE(git_oid_equal(&id, &hashed)) << "libgit2's id for the bytes";
      EXPECT_EQ(Read(repo, id), data);
      written.push_back({id, data, c.noise});
    }
  }
  // The incompressible 513 and 5000 bytes are stored compressed all the same, with a warning.
  std::size_t warnings = 0;
  // rfind with position 0 matches only at the start of the text. Two noise sizes, each written
  // whole and streamed, make the 4 warnings.
  for (const auto& t : sink.Traces())
    if (t.text.rfind("inefficiency warning: incompressible data written as ", 0) == 0) ++warnings;
  EXPECT_EQ(warnings, 4u);

  const std::vector<WalkedBlock> blocks = WalkFile(repo.ropePath);
  const std::string fileBytes = ReadFile(repo.ropePath);
  for (const auto& [id, data, noise] : written) {
    const WalkedBlock* block = FindBlock(blocks, id);
    ASSERT_NE(block, nullptr) << git_oid_tostr_s(&id);
    EXPECT_EQ(block->size, data.size());
    EXPECT_EQ(block->sub, GIT_OBJECT_BLOB);
    // Up to the raw limit the file holds the object's bytes unchanged at the block's data offset,
    // so they can be compared directly.
    if (data.size() <= 512) {
      EXPECT_EQ(block->storedSize, data.size());
      EXPECT_EQ(fileBytes.substr(block->dataOffset, block->storedSize), data);
    } else if (!noise) {
      EXPECT_LT(block->storedSize, data.size());
    } else {
      EXPECT_GE(block->storedSize, data.size()) << "incompressible, stored compressed";
    }
  }
  // Seven cases written two ways, less the skipped empty stream, make 13 objects, so 14 blocks are
  // expected here.
  EXPECT_EQ(blocks.size(), 1 + written.size()) << "HEAD and one block per object";

  RopeRepo reopened = ReopenRopeRepo(repo);
  for (const auto& w : written) EXPECT_EQ(Read(reopened, w.id), w.data) << git_oid_tostr_s(&w.id);
}

// Objects copied from one rope repository into another keep their ids.
TEST_F(OdbBackendTest, ObjectsCopiedBetweenRepositoriesKeepTheirIds) {
  RopeRepo from = CreateRopeRepo(mDir.Sub("from.git"));
  RopeRepo to = CreateRopeRepo(mDir.Sub("to.git"));
  std::vector<git_oid> ids;
  git_odb* fromOdb = Odb(from);
  for (const std::size_t size : {512u, 1024u, 2048u}) {
    const std::string data = Pattern(size, size);
    git_oid id;
    ASSERT_EQ(git_odb_write(&id, fromOdb, data.data(), data.size(), GIT_OBJECT_BLOB), 0);
    ids.push_back(id);
  }
  // The id covers the object's type as well as its bytes, so the copy has to carry the type along.
  // A tree and a commit beside the blobs would show a type that got lost.
  git_oid tree, commit;
  ASSERT_EQ(git_odb_write(&tree, fromOdb, "", 0, GIT_OBJECT_TREE), 0);
  // git_oid_tostr_s returns a buffer that later calls reuse, so the text is copied into a string
  // at once.
  const std::string commitText = "tree " + std::string(git_oid_tostr_s(&tree)) +
                                 "\nauthor a <a@b> 1 +0000\ncommitter a <a@b> 1 +0000\n\nm\n";
  ASSERT_EQ(git_odb_write(&commit, fromOdb, commitText.data(), commitText.size(), GIT_OBJECT_COMMIT), 0);
  ids.push_back(tree);
  ids.push_back(commit);
  git_odb_free(fromOdb);

  // Reading the source through a fresh handle takes the objects from the file and not from what
  // the writing handle still has in memory.
  RopeRepo fromReopened = ReopenRopeRepo(from);
  git_odb* source = Odb(fromReopened);
  git_odb* target = Odb(to);
  for (const git_oid& id : ids) {
    git_odb_object* object = nullptr;
    ASSERT_EQ(git_odb_read(&object, source, &id), 0);
    git_oid hashed, copied;
    ASSERT_EQ(git_odb_hash(&hashed, git_odb_object_data(object), git_odb_object_size(object),
                           git_odb_object_type(object)),
              0);
    EXPECT_TRUE(git_oid_equal(&hashed, &id));
    ASSERT_EQ(git_odb_write(&copied, target, git_odb_object_data(object), git_odb_object_size(object),
                            git_odb_object_type(object)),
              0);
    EXPECT_TRUE(git_oid_equal(&copied, &id));
    // The data pointer belongs to the object, so it is freed only after the copy is written.
    git_odb_object_free(object);
  }
  git_odb_free(source);
  git_odb_free(target);
}

// The chunk rules of the stream; a stored block is the same whether the
// object was streamed in one chunk or written whole.
TEST_F(OdbBackendTest, TheStreamTakesTheChunksItCanStore) {
  const std::string a = Pattern(0, 300), b = Pattern(300, 300), c = Pattern(600, 200);
  // An object within the raw limit has to arrive in one chunk: 300+200 declares 500 bytes and its
  // second chunk is refused, even when that chunk is empty, while an empty chunk ahead of the data
  // is accepted. A larger object may be split, as 300+300 declares 600.
  const struct {
    const char* name;
    std::vector<std::string> chunks;
    const char* error;  // null: accepted
    bool raw;
  } cases[] = {
      {"512", {Pattern(1, 512)}, nullptr, true},
      {"513", {Pattern(1, 513)}, nullptr, false},
      {"300+300", {a, b}, nullptr, false},
      {"300+200", {a, c}, "qelstorage: unexpected streaming chunk size", true},
      {"300+0", {a, ""}, "qelstorage: unexpected streaming chunk size", true},
      {"0+300", {"", a}, nullptr, true},
      {"no chunk", {}, nullptr, true},
  };
  RopeRepo repo = CreateRopeRepo(mDir.Sub("stream.git"));
  // Writing an object again to the same file appends nothing, so the whole form needs a second
  // file to get a block to compare.
  RopeRepo whole = CreateRopeRepo(mDir.Sub("whole.git"));
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    std::string all;
    for (const auto& chunk : t.chunks) all += chunk;
    const std::size_t before = ReadFile(repo.ropePath).size();
    git_oid id{};
    // Cleared so that an error found afterwards comes from this stream and not from an earlier
    // case.
    git_error_clear();
    const int result = StreamWrite(repo, t.chunks, id);
    if (t.error) {
      EXPECT_EQ(result, -1);
      ASSERT_NE(git_error_last(), nullptr);
      EXPECT_EQ(git_error_last()->klass, GIT_ERROR_ODB);
      EXPECT_STREQ(git_error_last()->message, t.error);
      EXPECT_EQ(ReadFile(repo.ropePath).size(), before) << "a failed stream leaves no trace";
      const git_oid hashed = HashBlob(all);
      // Asks the backend directly, without libgit2's object cache in between.
      EXPECT_EQ(RopeOdbExists(&repo.odb->mParent, &hashed), 0);
      continue;
    }
    ASSERT_EQ(result, 0);
    EXPECT_EQ(Read(repo, id), all);
    const std::string bytes = ReadFile(repo.ropePath);
    const std::vector<WalkedBlock> blocks = WalkBlocks(bytes);
    const WalkedBlock* block = FindBlock(blocks, id);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->storedSize == all.size(), t.raw);
    // A split object is checked by its contents and stored form alone; the comparison of blocks is
    // for streams of at most one chunk.
    if (t.chunks.size() <= 1) {
      git_odb* odb = Odb(whole);
      git_oid wholeID;
      ASSERT_EQ(git_odb_write(&wholeID, odb, all.data(), all.size(), GIT_OBJECT_BLOB), 0);
      git_odb_free(odb);
      const std::string wholeBytes = ReadFile(whole.ropePath);
      const std::vector<WalkedBlock> wholeBlocks = WalkBlocks(wholeBytes);
      const WalkedBlock* wholeBlock = FindBlock(wholeBlocks, wholeID);
      ASSERT_NE(wholeBlock, nullptr);
      // Compares the block from start to end, not just its data. The two blocks can sit at
      // different offsets in their files, so nothing inside a block may depend on its position.
      EXPECT_EQ(wholeBytes.substr(wholeBlock->start, wholeBlock->end - wholeBlock->start),
                bytes.substr(block->start, block->end - block->start));
    }
  }
  // Finalising an object that is there already appends nothing.
  const std::size_t before = ReadFile(repo.ropePath).size();
  git_oid again;
  // These are the bytes of the 513 case above. A duplicate write still reports success.
  ASSERT_EQ(StreamWrite(repo, {Pattern(1, 513)}, again), 0);
  EXPECT_EQ(ReadFile(repo.ropePath).size(), before);
}

TEST_F(OdbBackendTest, MissesAndUnsupportedCalls) {
  RopeRepo repo = CreateRopeRepo(mDir.Sub("repo.git"));
  git_odb_backend* backend = &repo.odb->mParent;
  const git_oid absent = HashBlob("nowhere");
  // The outputs start with values a miss must not leave behind, so the checks below prove that the
  // callback resets them. The pointer is a mere marker and is never followed or freed.
  void* data = reinterpret_cast<void*>(1);
  std::size_t size = 9;
  git_object_t type = GIT_OBJECT_BLOB;
  EXPECT_EQ(RopeOdbRead(&data, &size, &type, backend, &absent), GIT_ENOTFOUND);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(type, GIT_OBJECT_INVALID);
  // Set again, because the read above has just cleared both.
  size = 9;
  type = GIT_OBJECT_BLOB;
  EXPECT_EQ(RopeOdbReadHeader(&size, &type, backend, &absent), GIT_ENOTFOUND);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(type, GIT_OBJECT_INVALID);
  EXPECT_EQ(RopeOdbExists(backend, &absent), 0);

  // With one object stored, zero calls from foreach can't be put down to an empty repository.
  const git_oid id = HashBlob("x");
  ASSERT_EQ(RopeOdbWrite(backend, &id, "x", 1, GIT_OBJECT_BLOB), 0);
  // Created after the write, so the single trace expected below is the one from foreach.
  qelcore::testing::CaptureSink sink;
  int calls = 0;
  EXPECT_EQ(backend->foreach(
                backend, [](const git_oid*, void* p) { return ++*static_cast<int*>(p), 0; }, &calls),
            0);
  EXPECT_EQ(calls, 0);
  ASSERT_EQ(sink.Traces().size(), 1u);
  EXPECT_EQ(sink.Traces()[0].text, "WARNING: unexpected call to Foreach\n");

  git_repository* plain = nullptr;
  ASSERT_EQ(git_repository_init(&plain, mDir.Sub("plain.git").c_str(), 1), 0);
  EXPECT_FALSE(HasRopeBackend(plain));
  git_repository_free(plain);
  EXPECT_TRUE(HasRopeBackend(repo.repo->mGitObj));
}

// Abbreviated ids find the one object they begin, in the process and after
// reopening; two objects under one prefix are ambiguous.
TEST_F(OdbBackendTest, AbbreviatedIdsFindTheirOneObject) {
  RopeRepo repo = CreateRopeRepo(mDir.Sub("repo.git"));
  git_oid first, second;
  // The ids are made up, not hashes of the data, so that the test can choose their prefixes. This
  // works because the callbacks are called directly; libgit2 would compute the id on a write and
  // check the hash on a read.
  ASSERT_EQ(git_oid_fromstr(&first, "abcd010000000000000000000000000000000000"), 0);
  ASSERT_EQ(git_oid_fromstr(&second, "abcd020000000000000000000000000000000000"), 0);
  ASSERT_EQ(RopeOdbWrite(&repo.odb->mParent, &first, "one", 3, GIT_OBJECT_BLOB), 0);
  ASSERT_EQ(RopeOdbWrite(&repo.odb->mParent, &second, "two", 3, GIT_OBJECT_BLOB), 0);
  // Ids whose byte order differs from the order of their little-endian words.
  git_oid third, fourth;
  // By bytes ab00ff comes before ab0100. Read as little-endian 32-bit words they are 0x00ff00ab
  // and 0x000001ab, the other way round, so a search that mixes the two orders would miss one of
  // them.
  ASSERT_EQ(git_oid_fromstr(&third, "ab00ff0000000000000000000000000000000000"), 0);
  ASSERT_EQ(git_oid_fromstr(&fourth, "ab01000000000000000000000000000000000000"), 0);
  ASSERT_EQ(RopeOdbWrite(&repo.odb->mParent, &third, "three", 5, GIT_OBJECT_BLOB), 0);
  ASSERT_EQ(RopeOdbWrite(&repo.odb->mParent, &fourth, "four", 4, GIT_OBJECT_BLOB), 0);
  RopeRepo reopened = ReopenRopeRepo(repo);
  const struct {
    const char* prefix;
    int result;
    const char* data;
  } cases[] = {{"abcd01", 0, "one"},          {"abcd02", 0, "two"},        {"abcd0", GIT_EAMBIGUOUS, nullptr},
               {"abcd03", GIT_ENOTFOUND, nullptr}, {"ffff", GIT_ENOTFOUND, nullptr}, {"ab00", 0, "three"},
               {"ab01", 0, "four"},             {"ab0", GIT_EAMBIGUOUS, nullptr}};
  for (const RopeRepo* r : {&repo, &reopened})
    for (const auto& c : cases) {
      SCOPED_TRACE(c.prefix);
      git_oid shortID, found{};
      ASSERT_EQ(git_oid_fromstrn(&shortID, c.prefix, std::strlen(c.prefix)), 0);
      // The length counts hex digits, not bytes: "abcd0" is 5 digits and ends in the middle of a
      // byte. The existence check and the read have to agree on the result.
      EXPECT_EQ(RopeOdbExistsPrefix(&found, &r->odb->mParent, &shortID, std::strlen(c.prefix)), c.result);
      void* data = nullptr;
      std::size_t size = 0;
      git_object_t type;
      EXPECT_EQ(RopeOdbReadPrefix(&found, &data, &size, &type, &r->odb->mParent, &shortID, std::strlen(c.prefix)),
                c.result);
      if (c.data) {
        EXPECT_EQ(Bytes(data, size), c.data);
        // Compares just the prefix digits, which shows that the full id handed back really begins
        // with the abbreviation.
        EXPECT_EQ(git_oid_ncmp(&found, &shortID, std::strlen(c.prefix)), 0);
      }
      git_odb_backend_data_free(&r->odb->mParent, data);
    }
}

// A write to a read-only rope file lives in this process only.
TEST_F(OdbBackendTest, AReadOnlyWriteLivesInMemoryOnly) {
  RopeRepo repo = CreateRopeRepo(mDir.Sub("repo.git"));
  RopeRepo readOnly = ReopenRopeRepo(repo, qelcore::filesupport::Access::kReadOnly);
  const std::string before = ReadFile(repo.ropePath);
  // One empty object, one within the raw limit and one above it.
  for (const std::size_t size : {0u, 100u, 5000u}) {
    const std::string data = Pattern(3, size);
    git_oid id;
    ASSERT_EQ(StreamWrite(readOnly, {data}, id), 0);
    EXPECT_EQ(Read(readOnly, id), data);
    std::size_t headerSize = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    EXPECT_EQ(RopeOdbReadHeader(&headerSize, &type, &readOnly.odb->mParent, &id), 0);
    EXPECT_EQ(headerSize, size);
    EXPECT_EQ(ReadFile(repo.ropePath), before);
    // A new handle misses the object even in the same process, so the unsaved object belongs to
    // the handle that wrote it.
    RopeRepo again = ReopenRopeRepo(repo, qelcore::filesupport::Access::kReadOnly);
    EXPECT_EQ(RopeOdbExists(&again.odb->mParent, &id), 0);
  }
}

// A block that cannot be appended leaves no entry: the object is reported
// missing and the same write succeeds later, with one block.
TEST_F(OdbBackendTest, AFailedAppendLeavesNoEntry) {
  RopeRepo repo = CreateRopeRepo(mDir.Sub("repo.git"));
  // One size on each side of the raw limit, so both stored forms meet the failure.
  for (const std::size_t size : {100u, 5000u}) {
    SCOPED_TRACE(size);
    const std::string data = Pattern(11, size);
    // Computed separately, because a failed stream hands back no id to look for.
    const git_oid expected = HashBlob(data);
    const std::size_t before = ReadFile(repo.ropePath).size();
    git_oid id;
    {
      // The fault ends with this block, so the retry below writes normally.
      io::ScopedFault full({io::CallKind::kWrite, 1, ENOSPC, io::FaultMode::kPartial, false});
      git_error_clear();
      EXPECT_EQ(StreamWrite(repo, {data}, id), -1);
      ASSERT_NE(git_error_last(), nullptr);
      EXPECT_EQ(git_error_last()->klass, GIT_ERROR_ODB);
      // ENOSPC is 28 on Linux, hence the number in the text.
      EXPECT_NE(std::string(git_error_last()->message).find("file writer fwrite error 28"), std::string::npos);
    }
    // Nothing of the failed block may stay in the file, or the retry's block would follow a
    // fragment.
    EXPECT_EQ(ReadFile(repo.ropePath).size(), before);
    EXPECT_EQ(RopeOdbExists(&repo.odb->mParent, &expected), 0);
    ASSERT_EQ(StreamWrite(repo, {data}, id), 0);
    EXPECT_EQ(Read(repo, id), data);
    std::size_t blocks = 0;
    for (const auto& b : WalkFile(repo.ropePath)) blocks += git_oid_equal(&b.oid, &expected);
    EXPECT_EQ(blocks, 1u);
  }
}

// Threads stream distinct and shared objects through the backend's own
// callbacks (libgit2 would serialise them on its lock) while reads run:
// one block per object, each at the offset its entry records.
TEST_F(OdbBackendTest, ManyThreadsWriteEachObjectOnce) {
  RopeRepo repo = CreateRopeRepo(mDir.Sub("repo.git"));
  git_odb_backend* backend = &repo.odb->mParent;
  constexpr int kThreads = 8;
  constexpr int kObjects = 60;
  std::vector<std::string> datas;
  // The sizes run from 1 byte to at most 6144 and differ for each object: i = 1 gives 312, i = 20
  // gives 6220 % 6144 + 1 = 77. Distinct sizes make distinct ids, which the count of kObjects
  // below depends on.
  for (int i = 0; i < kObjects; ++i) datas.push_back(Pattern(i * 977, 1 + (i * 311) % 6144));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // The thread number is captured by value, since the loop changes it while earlier threads are
  // running. The rest is captured by reference and stays alive until the joins.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < kObjects; ++k) {
        // Half the objects are written by every thread, half by one.
        const int i = (k + t * 7) % kObjects;
        // Even objects go to every thread. An odd one belongs to thread i % 8, so object 13 is
        // written by thread 5 alone.
        if (i % 2 == 1 && i % kThreads != t) continue;
        const std::string& data = datas[i];
        const git_oid id = HashBlob(data);
        // Just a shortcut: another thread can finish the same object between this check and the
        // finalising below, so storing it once is still up to the backend.
        if (RopeOdbExists(backend, &id)) continue;
        git_odb_stream* stream = nullptr;
        // Called without libgit2 in front, finalising gets the id from the caller, which hashed
        // the data beforehand.
        if (RopeOdbWriteStream(&stream, backend, data.size(), GIT_OBJECT_BLOB) != 0 ||
            stream->write(stream, data.data(), data.size()) != 0 || stream->finalize_write(stream, &id) != 0)
          ++failures;
        if (stream) stream->free(stream);
        void* read = nullptr;
        std::size_t size = 0;
        git_object_t type;
        if (RopeOdbRead(&read, &size, &type, backend, &id) != 0 || Bytes(read, size) != data) ++failures;
        git_odb_backend_data_free(backend, read);
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);

  const std::string bytes = ReadFile(repo.ropePath);
  std::map<std::string, int> blocksPerObject;
  for (const auto& b : WalkBlocks(bytes)) {
    if (b.kind != kObjectBlockKind) continue;
    // Keyed by the hex text, copied into the map because the returned buffer is reused.
    ++blocksPerObject[git_oid_tostr_s(&b.oid)];
    // The entry records this block's stored bytes.
    RopeOIDCache::Mutex::WriteWrapper writer(repo.odb->mIndex.GetMutex());
    // ReadOid takes the held lock as an argument. The lock is released at the end of each pass and
    // taken anew for the next block.
    RopeOIDCache::WriteLock lock(writer);
    std::size_t size = 0;
    git_object_t type;
    void* data = nullptr;
    OffsetInFile offset = 0;
    BlockSize stored = 0;
    ASSERT_TRUE(repo.odb->mIndex.ReadOid(lock, backend, &b.oid, &size, &type, &data, &offset, &stored));
    git_odb_backend_data_free(backend, data);
    // An offset taken before another thread's append, or a size from another block, would show up
    // here as a mismatch with the walked file.
    EXPECT_EQ(offset, b.dataOffset);
    EXPECT_EQ(stored, b.storedSize);
  }
  EXPECT_EQ(blocksPerObject.size(), std::size_t(kObjects));
  for (const auto& [id, count] : blocksPerObject) EXPECT_EQ(count, 1) << id;
  // Rereads each object from the finished file through a new handle, independent of the entries
  // the threads built up.
  RopeRepo reopened = ReopenRopeRepo(repo);
  for (const auto& data : datas) EXPECT_EQ(Read(reopened, HashBlob(data)), data);
}

}  // namespace
}  // namespace qeltest
