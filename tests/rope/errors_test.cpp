// Rope store errors: ThrowGitError records libgit2's last error before it
// raises the bad-operation error; the exception barrier answers libgit2 with
// the code, error class and text of each kind of exception, also when libgit2
// itself calls the callback.
#include "src/RopeUtils/ExceptionBarrier.h"
#include "src/RopeUtils/ThrowGitError.h"

#include <qelstorage/Git.h>
#include <qelstorage/RopeErrors.h>

#include <qelcore/Diagnostics.h>
#include <qelcore/TestSink.h>

#include <git2.h>
#include <git2/sys/odb_backend.h>
#include <git2/sys/refdb_backend.h>
#include <git2/sys/repository.h>

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

namespace qeltest {
namespace {

using namespace qelstorage::git::RopeBackends;
using qelcore::testing::CaptureSink;

// Keeps the library started for the length of one test. The last libgit2 error is state that
// outlives a call, so tests that depend on a clean slate call git_error_clear themselves; the
// fixture does not do it for them.
class RopeErrorsTest : public ::testing::Test {
 protected:
  void SetUp() override { qelstorage::git::Startup(); }
  void TearDown() override { qelstorage::git::Shutdown(); }

  // A copy of libgit2's last error. A klass of -1 means git_error_last returned null, which keeps
  // "no error recorded" apart from GIT_ERROR_NONE, which is 0.
  struct Last {
    int klass = -1;
    std::string message;
  };
  // Copies the text into a string because the git_error belongs to libgit2 and a later failing
  // call may overwrite it. A null message becomes an empty one.
  static Last LastError() {
    const git_error* e = git_error_last();
    return e ? Last{e->klass, e->message ? e->message : ""} : Last{};
  }
};

// Turns the expected throw into a value the tests can inspect. ADD_FAILURE is used because the
// fatal FAIL cannot be used in a function that returns a value; the "none" exception only
// satisfies the return type after the failure is recorded.
qelcore::config::qel_exception CatchThrowGitError(const char* inOperation, int inResult) {
  try {
    ThrowGitError(inOperation, inResult);
  } catch (const qelcore::config::qel_exception& e) {
    return e;
  }
  ADD_FAILURE() << "ThrowGitError returned";
  return qelcore::config::qel_exception("none");
}

TEST_F(RopeErrorsTest, ThrowGitErrorWithoutAPendingError) {
  git_error_clear();
  CaptureSink sink;
  // The -7 must come back twice: as the exception's ID and as the "result" field of the log
  // record.
  const auto e = CatchThrowGitError("git_odb_new(&newOdb.mGitObj)", -7);
  EXPECT_EQ(e.Key(), "$$$/private/qelstorage/badGitOperation");
  EXPECT_EQ(e.DefaultText(), "Bad rope operation.");
  EXPECT_EQ(e.Level(), 1);
  EXPECT_EQ(e.ID(), -7);

  auto logs = sink.LogsWithMessage("Rope git operation error");
  // Fatal on a mismatch, since the lines below index logs[0].
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, 4);
  EXPECT_EQ(logs[0].Names(), (std::vector<std::string>{"result", "error class", "message"}));
  EXPECT_EQ(logs[0].Int("result"), -7);
  // With nothing pending, the record holds class 0 and an empty message, not the -1 that Last uses
  // for the same state.
  EXPECT_EQ(logs[0].Int("error class"), 0);
  EXPECT_EQ(logs[0].Text("message"), "");
  // Both forms: the trace line follows the log record.
  bool traced = false;
  // Other traces may be present, so one exact match is enough; the text must match to the closing
  // newline.
  for (const auto& t : sink.Traces())
    traced |= t.text == "Rope git operation error, result: -7, error class: 0, message: \"\"\n";
  EXPECT_TRUE(traced);
}

TEST_F(RopeErrorsTest, ThrowGitErrorAfterAFailedCall) {
  TempDir temp;
  git_repository* repo = nullptr;
  git_error_clear();
  const int result = git_repository_open(&repo, temp.Sub("missing").c_str());
  ASSERT_LT(result, 0);
  // Taken before ThrowGitError runs, so the log is compared with what libgit2 really reported
  // instead of a hard-coded text.
  const Last left = LastError();
  // Without a real pending error this test would only repeat the case above.
  ASSERT_GT(left.klass, 0);

  CaptureSink sink;
  const auto e = CatchThrowGitError("git_repository_open(&repo, path)", result);
  EXPECT_EQ(e.ID(), result);
  EXPECT_EQ(e.Key(), "$$$/private/qelstorage/badGitOperation");
  auto logs = sink.LogsWithMessage("Rope git operation error");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Int("result"), result);
  EXPECT_EQ(logs[0].Int("error class"), left.klass);
  EXPECT_EQ(logs[0].Text("message"), left.message);
}

TEST_F(RopeErrorsTest, EachBarrierAnswersEachKindOfException) {
  enum Raise { kNothing, kGitError, kRuntime, kBadAlloc, kNotStd };
  // GitError brings its own code, while the other exceptions give -1. The class follows the
  // barrier except for bad_alloc, which gives GIT_ERROR_NOMEMORY from both. For example, a
  // runtime_error "broken read" in the object barrier yields -1, GIT_ERROR_ODB and that same text.
  const struct {
    const char* name;
    int klass;  // the barrier's class
    Raise raise;
    int result;
    // -1 here means that no error may be left behind, as in the row without an exception.
    int lastClass;
    const char* message;  // null: libgit2's own text
  } cases[] = {
      {"reference, GitError", GIT_ERROR_REFERENCE, kGitError, GIT_EEXISTS, GIT_ERROR_REFERENCE, "exists already"},
      {"object, GitError", GIT_ERROR_ODB, kGitError, GIT_EEXISTS, GIT_ERROR_ODB, "exists already"},
      {"object, runtime_error", GIT_ERROR_ODB, kRuntime, -1, GIT_ERROR_ODB, "broken read"},
      {"reference, runtime_error", GIT_ERROR_REFERENCE, kRuntime, -1, GIT_ERROR_REFERENCE, "broken read"},
      {"object, bad_alloc", GIT_ERROR_ODB, kBadAlloc, -1, GIT_ERROR_NOMEMORY, nullptr},
      {"reference, bad_alloc", GIT_ERROR_REFERENCE, kBadAlloc, -1, GIT_ERROR_NOMEMORY, nullptr},
      {"reference, not a std::exception", GIT_ERROR_REFERENCE, kNotStd, -1, GIT_ERROR_REFERENCE,
       "qelstorage: unknown exception in a rope store callback"},
      {"object, no exception", GIT_ERROR_ODB, kNothing, 7, -1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts clean; otherwise the last row would find the error of the row before it
    // instead of none.
    git_error_clear();
    auto body = [&]() -> int {
      switch (c.raise) {
        case kGitError: throw GitError(GIT_EEXISTS, "exists already");
        case kRuntime: throw std::runtime_error("broken read");
        case kBadAlloc: throw std::bad_alloc();
        case kNotStd: throw 42;
        case kNothing: break;
      }
      // Reached only for kNothing; the barrier must hand this value through unchanged.
      return 7;
    };
    const int result = c.klass == GIT_ERROR_ODB ? ObjectCallbackBarrier(body) : ReferenceCallbackBarrier(body);
    EXPECT_EQ(result, c.result);
    const Last last = LastError();
    EXPECT_EQ(last.klass, c.lastClass);
    if (c.message) {
      EXPECT_EQ(last.message, c.message);
    }
    // The runtime_error rows run earlier with "broken read", so this catches their text turning up
    // in an out-of-memory answer.
    if (c.raise == kBadAlloc) {
      EXPECT_EQ(last.message.find("broken"), std::string::npos);
    }
  }
}

// Callbacks that libgit2 itself calls: a reference backend whose lookup
// refuses with a GitError, and an object backend whose read fails.
int RefusingLookup(git_reference**, git_refdb_backend*, const char*) {
  return ReferenceCallbackBarrier([]() -> int { throw GitError(GIT_EMODIFIED, "old Rope reference value does not match"); });
}
int FailingRead(void**, size_t*, git_object_t*, git_odb_backend*, const git_oid*) {
  return ObjectCallbackBarrier([]() -> int { throw std::runtime_error("rope read failed"); });
}
// Matches the plain new in the test; libgit2 calls it through the backend's free pointer.
void FreeRefdb(git_refdb_backend* b) { delete b; }
// libgit2 takes only a complete reference backend; these are never called here.
int NoExists(int*, git_refdb_backend*, const char*) { return -1; }
int NoIterator(git_reference_iterator**, git_refdb_backend*, const char*) { return -1; }
int NoWrite(git_refdb_backend*, const git_reference*, int, const git_signature*, const char*, const git_oid*,
            const char*) { return -1; }
int NoRename(git_reference**, git_refdb_backend*, const char*, const char*, int, const git_signature*,
             const char*) { return -1; }
int NoDel(git_refdb_backend*, const char*, const git_oid*, const char*) { return -1; }
int NoHasLog(git_refdb_backend*, const char*) { return 0; }
int NoEnsureLog(git_refdb_backend*, const char*) { return -1; }
int NoReflogRead(git_reflog**, git_refdb_backend*, const char*) { return -1; }
int NoReflogWrite(git_refdb_backend*, git_reflog*) { return -1; }
int NoReflogRename(git_refdb_backend*, const char*, const char*) { return -1; }
int NoReflogDelete(git_refdb_backend*, const char*) { return -1; }
void FreeOdb(git_odb_backend* b) { delete b; }

TEST_F(RopeErrorsTest, LibgitReceivesTheBarriersAnswer) {
  git_odb* odb = nullptr;
  ASSERT_EQ(git_odb_new(&odb), 0);
  auto* objects = new git_odb_backend{};
  // Must come before the callbacks are assigned, because initialising writes the whole struct and
  // would wipe them.
  ASSERT_EQ(git_odb_init_backend(objects, GIT_ODB_BACKEND_VERSION), 0);
  objects->read = FailingRead;
  objects->free = FreeOdb;
  // From here the odb owns the backend and releases it through FreeOdb.
  ASSERT_EQ(git_odb_add_backend(odb, objects, 1000), 0);
  git_repository* repo = nullptr;
  // Builds a repository around the odb alone, so nothing is needed on disk.
  ASSERT_EQ(git_repository_wrap_odb(&repo, odb), 0);

  git_refdb* refdb = nullptr;
  ASSERT_EQ(git_refdb_new(&refdb, repo), 0);
  auto* refs = new git_refdb_backend{};
  ASSERT_EQ(git_refdb_init_backend(refs, GIT_REFDB_BACKEND_VERSION), 0);
  refs->lookup = RefusingLookup;
  refs->free = FreeRefdb;
  refs->exists = NoExists;
  refs->iterator = NoIterator;
  refs->write = NoWrite;
  refs->rename = NoRename;
  refs->del = NoDel;
  refs->has_log = NoHasLog;
  refs->ensure_log = NoEnsureLog;
  refs->reflog_read = NoReflogRead;
  refs->reflog_write = NoReflogWrite;
  refs->reflog_rename = NoReflogRename;
  refs->reflog_delete = NoReflogDelete;
  // libgit2 checks the required callbacks here, so the stubs must be in place by now; on success
  // the refdb owns the backend.
  ASSERT_EQ(git_refdb_set_backend(refdb, refs), 0);
  git_repository_set_refdb(repo, refdb);

  git_reference* ref = nullptr;
  // The name has to be a valid reference name, or libgit2 would reject it before asking the
  // backend. The GitError's code then comes back unchanged.
  EXPECT_EQ(git_reference_lookup(&ref, repo, "refs/heads/main"), GIT_EMODIFIED);
  EXPECT_EQ(ref, nullptr);
  EXPECT_EQ(LastError().klass, GIT_ERROR_REFERENCE);
  EXPECT_EQ(LastError().message, "old Rope reference value does not match");

  git_oid id;
  // A non-zero id, since libgit2 refuses the all-zero one without calling any backend.
  ASSERT_EQ(git_oid_fromstr(&id, "0123456789abcdef0123456789abcdef01234567"), 0);
  git_odb_object* object = nullptr;
  // A plain -1 ends the read at once and keeps the callback's text, whereas GIT_ENOTFOUND would
  // make libgit2 go on and report its own.
  EXPECT_EQ(git_odb_read(&object, odb, &id), -1);
  EXPECT_EQ(LastError().klass, GIT_ERROR_ODB);
  EXPECT_EQ(LastError().message, "rope read failed");

  // The repository holds its own references to both databases, so each handle obtained here is
  // released separately; the last release of each runs FreeRefdb or FreeOdb.
  git_refdb_free(refdb);
  git_repository_free(repo);
  git_odb_free(odb);
}

}  // namespace
}  // namespace qeltest
