// Blob writing: every form stores the exact bytes under git's id for them, and
// the streaming form's retries (driven by a backend that fails on demand)
// report each failure and never name an object by a wrong id.
#include "git/GitFixture.h"
#include "git/TestBackend.h"

#include <qelcore/Memory.h>

#include <cstring>
#include <functional>
#include <optional>

namespace qeltest {
namespace {

using namespace qelstorage::git;
using qelcore::testing::CaptureSink;
using qelcore::testing::CapturedEvent;

// The id git gives to zero bytes of blob content; it is constant because the hash covers only the
// object type, the length and the content.
constexpr const char* kEmptyBlob = "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391";

class BlobTest : public GitStoreTest {
 protected:
  TestBackend* AddBackend() { return AddTestBackend(); }
  // A repository whose object database is the test backend alone.
  RepoPtr RepoOnBackendAlone(TestBackend*& outBackend) {
    // Reference counts decide the order here. The database owns the backend once it is added, and
    // the repository takes its own reference when it wraps the database, so `git_odb_free` drops
    // only ours. `outBackend` is therefore valid just as long as the returned repository keeps the
    // database alive.
    git_odb* odb = nullptr;
    EXPECT_EQ(git_odb_new(&odb), 0);
    outBackend = TestBackend::Create();
    EXPECT_EQ(git_odb_add_backend(odb, &outBackend->parent, kInFrontOfEveryStore), 0);
    git_repository* repo = nullptr;
    EXPECT_EQ(git_repository_wrap_odb(&repo, odb), 0);
    git_odb_free(odb);
    return std::make_shared<Wrap<git_repository>>(repo);
  }
  // Reads through `mRepo`, whatever repository the caller wrote to. A missing blob gives a marker
  // text, so the comparison fails with something readable instead of dereferencing null.
  std::string ReadBack(const git_oid& inID) {
    BlobPtr blob = GetBlob(mRepo, OIDToImmutableString(&inID));
    if (!blob) return "<no blob>";
    return std::string(static_cast<const char*>(blob->Buffer()), blob->Size());
  }
};

using Writer = std::function<int(const RepoPtr&, const std::string&, git_oid&)>;

TEST_P(BlobTest, EveryFormStoresTheBytesUnderGitsID) {
  const struct Form {
    const char* name;
    Writer write;
  } forms[] = {
      {"streaming",
       [](const RepoPtr& r, const std::string& b, git_oid& id) {
         // This form returns the id and no code, so a zero id is its only sign of failure; it is
         // mapped to -1 to fit `Writer`.
         id = WriteBlob(r, b.data(), b.size());
         return git_oid_is_zero(&id) ? -1 : 0;
       }},
      {"pointer and size", [](const RepoPtr& r, const std::string& b, git_oid& id) {
         return WriteBlob(r, static_cast<const void*>(b.data()), b.size(), id);
       }},
      {"recycled buffer",
       [](const RepoPtr& r, const std::string& b, git_oid& id) {
         ConstRecycledMemoryPtr buffer = qelcore::allocator::RecycledMemory::CreateCopy(b.data(), b.size());
         return WriteBlob(r, buffer, id);
       }},
      {"UTF-8 string",
       [](const RepoPtr& r, const std::string& b, git_oid& id) {
         return WriteBlob(r, qelcore::UTF8String(b.data(), b.size()), id);
       }},
      {"immutable string",
       [](const RepoPtr& r, const std::string& b, git_oid& id) {
         return WriteBlob(r, qelcore::ImmutableString::Create(b.data(), b.size()), id);
       }},
  };
  CaptureSink sink;
  char letter = 'a';
  for (const Form& form : forms) {
    for (std::size_t size : {0u, 512u, 513u, 32768u}) {
      // Each form writes bytes of its own, so each really stores an object.
      std::string bytes(size, letter);
      // At size 0, index 0 is the string's terminator, which must not be overwritten, hence the
      // guard. At 513 the newline lands on index 256.
      if (size > 1) bytes[size / 2] = '\n';
      git_oid id = ZeroOID();
      ASSERT_EQ(form.write(mRepo, bytes, id), 0) << form.name << " " << size;
      const std::string hex = Hex(id);
      EXPECT_EQ(hex, ComputeContentHash(bytes.data(), bytes.size()).c_str()) << form.name << " " << size;
      EXPECT_EQ(hex, GitHashObject(bytes)) << form.name << " " << size;
      EXPECT_EQ(ReadBack(id), bytes) << form.name << " " << size;
      EXPECT_EQ(GitCatBlob(hex), bytes) << form.name << " " << size;
    }
    // The five forms use 'a' to 'e'. Only size 0 is shared: there every form yields the same empty
    // blob.
    ++letter;
  }
  // The sink has captured since before the first of the 20 writes (5 forms by 4 sizes), so a
  // record from any of them fails here.
  EXPECT_TRUE(sink.Logs().empty()) << "writes that succeed report nothing";
  ExpectFsckClean();
}

TEST_P(BlobTest, RecycledBufferWithoutDataIsTheEmptyBlob) {
  git_oid id = ZeroOID();
  // With null data there is nothing to read, so the blob must come out with zero bytes, whatever
  // the buffer was created with.
  ASSERT_EQ(WriteBlob(mRepo, qelcore::allocator::RecycledMemory::CreateWithNullData(5), id), 0);
  EXPECT_EQ(Hex(id), kEmptyBlob);
  EXPECT_EQ(Git("cat-file -s " + Hex(id)), "0");

  // No buffer at all is refused, and the caller's id stays as it was.
  git_oid kept = id;
  // `kept` starts as a real, non-zero id, so a refusal that cleared it would be noticed as well.
  EXPECT_EQ(WriteBlob(mRepo, ConstRecycledMemoryPtr(), kept), GIT_EINVALID);
  EXPECT_TRUE(git_oid_equal(&kept, &id));
}

// One expected log record. `i` counts the streams tried and `j` the finalisations within one `i`;
// an empty `j` means the record must not have that field at all.
struct Expected {
  const char* message;
  std::optional<std::uint64_t> i, j;
};

void ExpectRecords(const std::vector<CapturedEvent>& inLogs, const std::vector<Expected>& inExpected,
                   std::uint64_t inSize, const char* inCase, bool inSilent) {
  // A mismatch leaves only this helper, since ASSERT returns from the function it stands in; the
  // calling test goes on with its other checks.
  ASSERT_EQ(inLogs.size(), inExpected.size()) << inCase;
  for (std::size_t k = 0; k < inLogs.size(); ++k) {
    const CapturedEvent& log = inLogs[k];
    const Expected& want = inExpected[k];
    SCOPED_TRACE(std::string(inCase) + ", record " + std::to_string(k) + ": " + want.message);
    EXPECT_EQ(log.level, 4);
    EXPECT_EQ(log.message, want.message);
    EXPECT_EQ(log.UInt("size"), inSize);
    if (log.message == "WriteBlob failed") {
      EXPECT_EQ(log.Names(), std::vector<std::string>{"size"});
      continue;
    }
    std::vector<std::string> names = {"i", "size", "result", "error", "message"};
    // Field order is compared too: `j` goes straight after `i`, giving i, j, size, result, error,
    // message.
    if (want.j) names.insert(names.begin() + 1, "j");
    EXPECT_EQ(log.Names(), names);
    EXPECT_EQ(log.UInt("i"), want.i);
    if (want.j) {
      EXPECT_EQ(log.UInt("j"), want.j);
    }
    // The value `TestBackend::Fail` returns, expected to reach the log unchanged.
    EXPECT_EQ(log.Int("result"), -1);
    if (inSilent) {
      // libgit2 holds no error for this failure; an older one must not show.
      EXPECT_EQ(log.Int("error"), 0);
      EXPECT_EQ(log.Text("message"), "");
    } else {
      EXPECT_EQ(log.Int("error"), GIT_ERROR_ODB);
      EXPECT_EQ(log.Text("message")->rfind("test backend refuses to ", 0), 0u) << *log.Text("message");
    }
  }
}

TEST_P(BlobTest, StreamingWriteRetriesEachFailureOnAFreshStream) {
  constexpr const char* kOpen = "git_odb_open_wstream failed";
  constexpr const char* kWrite = "git_odb_stream_write failed";
  constexpr const char* kFinal = "git_odb_stream_finalize_write failed";
  constexpr const char* kFailed = "WriteBlob failed";
  // The records spell out the retry rule: two rounds of `i`, each with up to two finalisations.
  // Three failed finalisations use up (0,0), (0,1) and (1,0), and (1,1) stores the blob; a fourth
  // failure ends the write. A failed open or write moves on to the next `i` at once, so two of
  // those are enough to fail.
  const struct Case {
    const char* name;
    int failOpen, failWrite, failFinalize;
    bool backendAlone;  // a failed open would otherwise fall through to the loose files
    std::vector<Expected> records;
    bool stored;
    bool silent = false;
  } cases[] = {
      {"finalisation fails once", 0, 0, 1, false, {{kFinal, 0, 0}}, true},
      {"finalisation fails three times", 0, 0, 3, false, {{kFinal, 0, 0}, {kFinal, 0, 1}, {kFinal, 1, 0}}, true},
      {"every finalisation fails",
       0,
       0,
       4,
       false,
       {{kFinal, 0, 0}, {kFinal, 0, 1}, {kFinal, 1, 0}, {kFinal, 1, 1}, {kFailed, {}, {}}},
       false},
      {"write fails once", 0, 1, 0, false, {{kWrite, 0, {}}}, true},
      {"write fails twice", 0, 2, 0, false, {{kWrite, 0, {}}, {kWrite, 1, {}}, {kFailed, {}, {}}}, false},
      {"open fails twice", 2, 0, 0, true, {{kOpen, 0, {}}, {kOpen, 1, {}}, {kFailed, {}, {}}}, false},
      {"write fails once, setting no error", 0, 1, 0, false, {{kWrite, 0, {}}}, true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    TestBackend* backend = nullptr;
    RepoPtr repo = c.backendAlone ? RepoOnBackendAlone(backend) : mRepo;
    if (!c.backendAlone) backend = AddBackend();
    backend->failOpen = c.failOpen;
    backend->failWrite = c.failWrite;
    backend->failFinalize = c.failFinalize;
    backend->silent = c.silent;

    // The number keeps each case's bytes distinct. For an object that already exists libgit2 skips
    // the backend's finalisation, so the planned failures would not happen.
    const std::string bytes = std::string(700, 'r') + "case " + std::to_string(n++);  // new to the repository
    const std::string expected = ComputeContentHash(bytes.data(), bytes.size()).c_str();
    // Planted so that a stale error can be told apart: in the silent case, a record that picked it
    // up would show GIT_ERROR_NET and this text.
    git_error_set_str(GIT_ERROR_NET, "an older failure");
    CaptureSink sink;
    const git_oid id = WriteBlob(repo, bytes.data(), bytes.size());
    ExpectRecords(sink.Logs(), c.records, bytes.size(), c.name, c.silent);

    if (c.stored) {
      EXPECT_EQ(Hex(id), expected) << c.name;
      EXPECT_EQ(GitCatBlob(expected), bytes) << c.name;
    } else {
      EXPECT_TRUE(git_oid_is_zero(&id)) << c.name;
    }
    // Every finalisation, first or retried, was handed the bytes' true id.
    for (const git_oid& handed : backend->finalizedIDs) EXPECT_EQ(Hex(handed), expected) << c.name;
    // Three failures and then a success make 4 calls, four failures also make 4, and two failed
    // writes make 0. This has to be read before `mRepo` is replaced below, as the backend may be
    // freed with the old handle.
    EXPECT_EQ(backend->finalizedIDs.size(), static_cast<std::size_t>(c.failFinalize + (c.stored ? 1 : 0)))
        << c.name;
    if (!c.backendAlone) {
      // Fresh repository handle for the next case, so its backend goes.
      mRepo = mStore->Open();
      ASSERT_TRUE(mRepo);
    }
  }
  ExpectFsckClean();
}

TEST_P(BlobTest, SingleAttemptFormsReportNothingAndKeepTheCallersID) {
  TestBackend* backend = AddBackend();
  backend->failFinalize = 1;
  const std::string bytes = "single attempt";
  git_oid id = ZeroOID();
  // A non-zero byte makes the starting id differ from a cleared one, so zeroing it on failure
  // would be caught.
  id.id[0] = 0xab;
  const git_oid before = id;
  CaptureSink sink;
  EXPECT_EQ(WriteBlob(mRepo, static_cast<const void*>(bytes.data()), bytes.size(), id), -1);
  EXPECT_TRUE(git_oid_equal(&id, &before));
  // The first call used up the only planned failure, so this one gets through; had that call
  // retried by itself, it would have returned 0 rather than -1.
  EXPECT_EQ(WriteBlob(mRepo, static_cast<const void*>(bytes.data()), bytes.size(), id), 0) << "no retry inside";
  EXPECT_EQ(Hex(id), GitHashObject(bytes));
  EXPECT_TRUE(sink.Logs().empty());
}

TEST_P(BlobTest, EmptyRepositoryHandleFailsWithOneRecord) {
  CaptureSink sink;
  const std::string bytes = "x";
  const git_oid id = WriteBlob(RepoPtr(), bytes.data(), bytes.size());
  EXPECT_TRUE(git_oid_is_zero(&id));
  ASSERT_EQ(Messages(sink), std::vector<std::string>{"4 Git operation error"});
  EXPECT_EQ(sink.Logs()[0].Int("arg1"), 0);
  EXPECT_EQ(sink.Logs()[0].Int("error"), GIT_ERROR_INVALID);

  // Cleared so that the last check sees only the calls below, which report by return code alone.
  sink.Clear();
  git_oid single = ZeroOID();
  EXPECT_LT(WriteBlob(RepoPtr(), static_cast<const void*>(bytes.data()), bytes.size(), single), 0);
  EXPECT_LT(WriteBlob(RepoPtr(), qelcore::UTF8String("x"), single), 0);
  EXPECT_LT(WriteBlob(RepoPtr(), qelcore::ImmutableString::Create("x"), single), 0);
  EXPECT_TRUE(sink.Logs().empty());
}

// Parameterised tests run only once instantiated; a TEST_P added to this fixture is picked up here
// without further registration.
QS_INSTANTIATE_OVER_GIT_STORES(BlobTest);

}  // namespace
}  // namespace qeltest
