// The rope reference backend: a new repository's HEAD, lookups and misses,
// the glob rule, writes that append exactly one block per change (none for
// an unchanged value), deletions, read-only changes that live in memory,
// failed appends that undo their change, the callbacks the store does not
// support, a commit on HEAD, and many threads updating one reference.
#include "rope/RopeRepoSupport.h"
#include "rope/RopeTestSupport.h"

#include <qelstorage/Git.h>

#include <qelcore/FileIO.h>
#include <qelcore/TestSink.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qeltest {
namespace {

using namespace qelstorage::git::RopeBackends;
namespace io = qelcore::filesupport::io;

// Builds a repeatable id from a seed. The fill is taken modulo 256, so it can repeat between
// seeds; the seed's high and low bytes then overwrite bytes 0 and 1. Seed 400 gives 1 and 144
// there, since 400 = 256 + 144. Seed 0 still gives a non-zero id (byte 2 is 2), which matters
// because an all-zero old id has a meaning of its own in a write.
git_oid Oid(int inSeed) {
  git_oid oid;
  for (int i = 0; i < 20; ++i) oid.id[i] = static_cast<unsigned char>(inSeed * 3 + i);
  oid.id[0] = static_cast<unsigned char>(inSeed >> 8);  // distinct for every seed below 65536
  oid.id[1] = static_cast<unsigned char>(inSeed);
  return oid;
}

// Owns one libgit2 reference handle and frees it at the end of the scope, so a test may return or
// fail early without leaking it. A null handle is fine, as git_reference_free accepts null.
struct Ref {
  explicit Ref(git_reference* inRef = nullptr) : ref(inRef) {}
  ~Ref() { git_reference_free(ref); }
  git_reference* ref;
};

// Gives each test its own repository in a temporary folder and calls the backend's callbacks
// directly, so the codes checked are the backend's answers and not those of libgit2's reference
// functions above it.
class RefdbBackendTest : public ::testing::Test {
 protected:
  // The library must be started before the repository is made. mBackend is borrowed: it points
  // into mRepo's refdb and is valid as long as that is.
  void SetUp() override {
    qelstorage::git::Startup();
    mRepo = CreateRopeRepo(mDir.Sub("repo.git"));
    mBackend = &mRepo.refdb->mParent;
  }
  void TearDown() override {
    // Assigning an empty RopeRepo lets go of the repository while the library is still up; left to
    // the member's destructor, that would happen after Shutdown(). mBackend must not be used from
    // here on.
    mRepo = RopeRepo();
    qelstorage::git::Shutdown();
  }
  // Writes a direct reference through the callback, with no signature and no reflog message. inOld
  // is the value the reference is expected to hold; null asks for no such check. The temporary
  // handle is freed on return, whatever the result.
  int WriteDirect(const char* inName, const git_oid& inTarget, int inForce, const git_oid* inOld = nullptr) {
    Ref ref(git_reference__alloc(inName, &inTarget, nullptr));
    return mBackend->write(mBackend, ref.ref, inForce, nullptr, nullptr, inOld, nullptr);
  }
  // The names an iterator over inGlob hands out, or "<-1>" when it is refused.
  std::vector<std::string> Names(const char* inGlob) {
    git_reference_iterator* iter = nullptr;
    const int result = mBackend->iterator(&iter, mBackend, inGlob);
    if (result != 0) {
      // A refused glob must also leave the output null, so there is nothing to free on this path.
      EXPECT_EQ(iter, nullptr);
      return {"<" + std::to_string(result) + ">"};
    }
    std::vector<std::string> names;
    const char* name = nullptr;
    while (iter->next_name(&name, iter) == 0) names.push_back(name);
    // The end is lasting: asking again, by name or by reference, must keep answering GIT_ITEROVER.
    // The names were copied into strings, so they outlive the iterator freed below.
    EXPECT_EQ(iter->next_name(&name, iter), GIT_ITEROVER);
    git_reference* ref = nullptr;
    EXPECT_EQ(iter->next(&ref, iter), GIT_ITEROVER);
    iter->free(iter);
    return names;
  }
  std::string FileBytes() { return ReadFile(mRepo.ropePath); }

  TempDir mDir;
  RopeRepo mRepo;
  git_refdb_backend* mBackend = nullptr;
};

TEST_F(RefdbBackendTest, ANewRepositoryHasHeadOnMain) {
  const std::vector<WalkedBlock> blocks = WalkFile(mRepo.ropePath);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].end, 40u);
  EXPECT_EQ(blocks[0].name, "HEAD");
  EXPECT_EQ(blocks[0].target, "refs/heads/main");

  git_reference* head = nullptr;
  ASSERT_EQ(mBackend->lookup(&head, mBackend, "HEAD"), 0);
  EXPECT_EQ(git_reference_type(head), GIT_REFERENCE_SYMBOLIC);
  EXPECT_STREQ(git_reference_symbolic_target(head), "refs/heads/main");
  git_reference_free(head);

  // Cleared first, so that the check for no error after the miss cannot be fooled by an older one.
  git_error_clear();
  // A non-null filler that is never dereferenced: the null check below then proves that a miss
  // resets the output. The -1 in exists serves the same end.
  git_reference* absent = reinterpret_cast<git_reference*>(1);
  EXPECT_EQ(mBackend->lookup(&absent, mBackend, "refs/heads/none"), GIT_ENOTFOUND);
  EXPECT_EQ(absent, nullptr);
  EXPECT_EQ(git_error_last(), nullptr) << "a miss is no error";
  int exists = -1;
  EXPECT_EQ(mBackend->exists(&exists, mBackend, "refs/heads/none"), 0);
  EXPECT_EQ(exists, 0);
  EXPECT_EQ(mBackend->exists(&exists, mBackend, "HEAD"), 0);
  EXPECT_EQ(exists, 1);
}

TEST_F(RefdbBackendTest, GlobsSelectByPrefix) {
  // Written out of order on purpose: the expected lists are sorted by name, with HEAD before
  // "refs" because 'H' sorts before 'r'.
  for (const char* name : {"refs/heads/main", "refs/heads/b", "refs/heads/a/deep", "refs/tags/v1"})
    ASSERT_EQ(WriteDirect(name, Oid(1), 0), 0);
  using NameList = std::vector<std::string>;
  const NameList heads = {"refs/heads/a/deep", "refs/heads/b", "refs/heads/main"};
  const NameList all = {"HEAD", "refs/heads/a/deep", "refs/heads/b", "refs/heads/main", "refs/tags/v1"};
  const NameList refused = {"<-1>"};
  // The accepted forms are a null glob or a lone star for everything, one star at the end for a
  // prefix (which need not stop at a slash, as "refs/t*" shows), and no star for an exact name, so
  // "refs/heads/mai" finds nothing. An empty glob, a star elsewhere, and '?', '[' or ']' are
  // refused.
  const struct {
    const char* glob;
    NameList names;
  } cases[] = {
      {"refs/heads/*", heads}, {"*", all},           {nullptr, all},         {"refs/t*", {"refs/tags/v1"}},
      {"refs/x/*", {}},        {"refs/heads/?", refused}, {"refs/[ab]*", refused}, {"refs/]*", refused},
      {"refs/*/*", refused},   {"*refs", refused},   {"refs/heads/main", {"refs/heads/main"}},
      {"refs/heads/mai", {}},  {"", refused},
  };
  for (const auto& c : cases) EXPECT_EQ(Names(c.glob), c.names) << (c.glob ? c.glob : "(null)");

  // An iterator works on what was there when it was made.
  git_reference_iterator* iter = nullptr;
  ASSERT_EQ(mBackend->iterator(&iter, mBackend, "refs/heads/*"), 0);
  // A fourth name that matches the glob, added after the iterator was made; the count below must
  // stay 3.
  ASSERT_EQ(WriteDirect("refs/heads/later", Oid(2), 0), 0);
  int count = 0;
  git_reference* ref = nullptr;
  while (iter->next(&ref, iter) == 0) {
    ++count;
    git_reference_free(ref);
  }
  iter->free(iter);
  EXPECT_EQ(count, 3);
}

// Each accepted change appends one block; an unchanged value none.
TEST_F(RefdbBackendTest, WritesAppendOneBlockPerChange) {
  const git_oid first = Oid(1), second = Oid(2);
  std::size_t size = FileBytes().size();
  ASSERT_EQ(WriteDirect("refs/heads/main", first, 0), 0);
  // The block for this name and id takes 54 bytes.
  EXPECT_EQ(FileBytes().size(), size + 16 + 1 + 36 + 1);
  size = FileBytes().size();

  EXPECT_EQ(WriteDirect("refs/heads/main", first, 1), 0);
  EXPECT_EQ(FileBytes().size(), size) << "a forced write of the same value appends nothing";
  git_error_clear();
  // Without force an existing reference is not overwritten.
  EXPECT_EQ(WriteDirect("refs/heads/main", second, 0), GIT_EEXISTS);
  EXPECT_EQ(git_error_last()->klass, GIT_ERROR_REFERENCE);
  // Force does not switch off the old-value check: main holds first, the caller claims second, so
  // the write is refused. With first as the old value the same write passes below.
  EXPECT_EQ(WriteDirect("refs/heads/main", second, 1, &second), GIT_EMODIFIED);
  EXPECT_EQ(FileBytes().size(), size);
  EXPECT_EQ(WriteDirect("refs/heads/main", second, 1, &first), 0);
  EXPECT_GT(FileBytes().size(), size);

  // An all-zero old id asks that the reference not exist yet (libgit2's convention).
  const git_oid zero{};
  EXPECT_EQ(WriteDirect("refs/heads/fresh", first, 1, &zero), 0);
  // The reference exists by now, so the demand that it be absent fails, and with GIT_EMODIFIED
  // rather than GIT_EEXISTS since the write is forced.
  EXPECT_EQ(WriteDirect("refs/heads/fresh", second, 1, &zero), GIT_EMODIFIED);

  // A deletion of a 14-byte name is a 33-byte block.
  ASSERT_EQ(WriteDirect("refs/heads/abc", first, 0), 0);
  size = FileBytes().size();
  EXPECT_EQ(mBackend->del(mBackend, "refs/heads/abc", &first, nullptr), 0);
  EXPECT_EQ(FileBytes().size(), size + 33);
  git_error_clear();
  // The reference is already gone. The backend answers the general -1 here, not GIT_ENOTFOUND, and
  // sets an error, unlike a lookup that misses.
  EXPECT_EQ(mBackend->del(mBackend, "refs/heads/abc", nullptr, nullptr), -1);
  ASSERT_NE(git_error_last(), nullptr);
  EXPECT_EQ(git_error_last()->klass, GIT_ERROR_REFERENCE);
  EXPECT_STREQ(git_error_last()->message, "qelstorage: Rope DeleteReference() can't find 'refs/heads/abc'.");

  // The file says what the index says.
  RopeRepo reopened = ReopenRopeRepo(mRepo);
  git_reference* main = nullptr;
  ASSERT_EQ(reopened.refdb->mParent.lookup(&main, &reopened.refdb->mParent, "refs/heads/main"), 0);
  EXPECT_TRUE(git_oid_equal(git_reference_target(main), &second));
  git_reference_free(main);
  int exists = 1;
  EXPECT_EQ(reopened.refdb->mParent.exists(&exists, &reopened.refdb->mParent, "refs/heads/abc"), 0);
  EXPECT_EQ(exists, 0);
}

// A change whose block cannot be appended is undone: the index keeps the
// value the file has.
TEST_F(RefdbBackendTest, AFailedAppendUndoesTheChange) {
  const git_oid first = Oid(1), second = Oid(2);
  ASSERT_EQ(WriteDirect("refs/heads/main", first, 0), 0);
  const std::string before = FileBytes();
  const struct {
    const char* name;
    std::function<int()> change;
  } changes[] = {
      {"update", [&] { return WriteDirect("refs/heads/main", second, 1); }},
      {"create", [&] { return WriteDirect("refs/heads/new", second, 0); }},
      {"delete", [&] { return mBackend->del(mBackend, "refs/heads/main", nullptr, nullptr); }},
  };
  // The cases share one repository and rely on each other's undo: main must be back at first
  // before the next change runs.
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    {
      // The inner scope ends the fault before the checks, so the reads below run undisturbed.
      io::ScopedFault full({io::CallKind::kWrite, 1, ENOSPC, io::FaultMode::kFail, false});
      EXPECT_EQ(c.change(), -1);
    }
    // Compared byte for byte, so a partly written block left behind would show.
    EXPECT_EQ(FileBytes(), before);
    git_reference* main = nullptr;
    ASSERT_EQ(mBackend->lookup(&main, mBackend, "refs/heads/main"), 0);
    EXPECT_TRUE(git_oid_equal(git_reference_target(main), &first));
    git_reference_free(main);
    int exists = 1;
    EXPECT_EQ(mBackend->exists(&exists, mBackend, "refs/heads/new"), 0);
    EXPECT_EQ(exists, 0);
  }
}

TEST_F(RefdbBackendTest, AReadOnlyChangeLivesInMemoryOnly) {
  // Opened next to the writable instance on the same file. Both a create and a delete must succeed
  // and show in this instance's index while the file keeps its bytes.
  RopeRepo readOnly = ReopenRopeRepo(mRepo, qelcore::filesupport::Access::kReadOnly);
  git_refdb_backend* backend = &readOnly.refdb->mParent;
  const std::string before = FileBytes();
  const git_oid id = Oid(4);
  Ref ref(git_reference__alloc("refs/heads/ro", &id, nullptr));
  EXPECT_EQ(backend->write(backend, ref.ref, 0, nullptr, nullptr, nullptr, nullptr), 0);
  int exists = 0;
  EXPECT_EQ(backend->exists(&exists, backend, "refs/heads/ro"), 0);
  EXPECT_EQ(exists, 1);
  EXPECT_EQ(backend->del(backend, "HEAD", nullptr, nullptr), 0);
  EXPECT_EQ(backend->exists(&exists, backend, "HEAD"), 0);
  EXPECT_EQ(exists, 0);
  EXPECT_EQ(FileBytes(), before);
}

// Reflogs and renames are not kept: the warning callbacks answer 0 where
// libgit2 reads no output, and fail where it would.
TEST_F(RefdbBackendTest, UnsupportedCallbacksWarn) {
  qelcore::testing::CaptureSink sink;
  EXPECT_EQ(mBackend->has_log(mBackend, "HEAD"), 0);
  EXPECT_EQ(mBackend->ensure_log(mBackend, "HEAD"), 0);
  EXPECT_EQ(mBackend->reflog_write(mBackend, nullptr), 0);
  EXPECT_EQ(mBackend->reflog_rename(mBackend, "a", "b"), 0);
  git_reference* renamed = reinterpret_cast<git_reference*>(1);
  EXPECT_LT(mBackend->rename(&renamed, mBackend, "HEAD", "refs/heads/x", 0, nullptr, nullptr), 0);
  EXPECT_EQ(renamed, nullptr);
  git_reflog* reflog = reinterpret_cast<git_reflog*>(1);
  EXPECT_LT(mBackend->reflog_read(&reflog, mBackend, "HEAD"), 0);
  EXPECT_EQ(reflog, nullptr);
  // Counted before reflog_delete, then compared with the full list taken after it: equal numbers
  // mean the deletion added no trace.
  const std::size_t warnings = sink.Traces().size();
  EXPECT_EQ(mBackend->reflog_delete(mBackend, "HEAD"), 0);
  std::vector<std::string> texts;
  for (const auto& t : sink.Traces()) texts.push_back(t.text);
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "WARNING: unexpected call to RefHasLog\n", "WARNING: unexpected call to RefEnsureLog\n",
                       "WARNING: unexpected call to RefReflogWrite\n", "WARNING: unexpected call to RefReflogRename\n",
                       "WARNING: unexpected call to RefRename\n", "WARNING: unexpected call to RefReflogRead\n"}));
  EXPECT_EQ(warnings, texts.size()) << "deleting a reflog is silent";
}

// A commit made on HEAD in a new repository moves main, HEAD's target.
TEST_F(RefdbBackendTest, ACommitOnHeadWritesMain) {
  git_repository* repo = mRepo.repo->mGitObj;
  git_treebuilder* builder = nullptr;
  ASSERT_EQ(git_treebuilder_new(&builder, repo, nullptr), 0);
  git_oid blob, tree, commit;
  ASSERT_EQ(git_blob_create_from_buffer(&blob, repo, "hello", 5), 0);
  ASSERT_EQ(git_treebuilder_insert(nullptr, builder, "a.txt", &blob, GIT_FILEMODE_BLOB), 0);
  ASSERT_EQ(git_treebuilder_write(&tree, builder), 0);
  git_treebuilder_free(builder);
  git_tree* treeObject = nullptr;
  ASSERT_EQ(git_tree_lookup(&treeObject, repo, &tree), 0);
  git_signature* who = nullptr;
  ASSERT_EQ(git_signature_new(&who, "u", "u@example.com", 1, 0), 0);
  // Counted after the blob and tree are stored, so the difference below covers the commit call
  // alone.
  const std::size_t before = WalkFile(mRepo.ropePath).size();
  // A commit without parents. main does not exist yet, so libgit2 follows the symbolic HEAD and
  // creates its target.
  ASSERT_EQ(git_commit_create(&commit, repo, "HEAD", who, who, nullptr, "m", treeObject, 0, nullptr), 0);
  git_signature_free(who);
  git_tree_free(treeObject);

  const std::vector<WalkedBlock> blocks = WalkFile(mRepo.ropePath);
  ASSERT_EQ(blocks.size(), before + 2) << "the commit and one reference block";
  // The reference block comes last, after the commit it points to, and it bears main's name: HEAD
  // itself is not rewritten.
  EXPECT_EQ(blocks.back().name, "refs/heads/main");
  EXPECT_TRUE(git_oid_equal(&blocks.back().oid, &commit));
  git_object* resolved = nullptr;
  // Goes the whole way back: HEAD to main, main to the commit, the commit to its tree.
  ASSERT_EQ(git_revparse_single(&resolved, repo, "HEAD^{tree}"), 0);
  EXPECT_TRUE(git_oid_equal(git_object_id(resolved), &tree));
  git_object_free(resolved);
}

// Threads move one reference by compare-and-swap through the backend's own
// callback: every accepted change is one block, in the order of the index,
// so the reopened file ends at the value the process has.
TEST_F(RefdbBackendTest, CompareAndSwapFromManyThreads) {
  const git_oid start = Oid(0);
  ASSERT_EQ(WriteDirect("refs/heads/main", start, 0), 0);
  constexpr int kThreads = 8;
  constexpr int kTries = 50;
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kTries; ++i) {
        git_reference* current = nullptr;
        if (mBackend->lookup(&current, mBackend, "refs/heads/main") != 0) continue;
        // Copied before the free, because the target pointer belongs to the reference.
        const git_oid old = *git_reference_target(current);
        git_reference_free(current);
        // Seeds run from 1 to 400 (1 + 7 * 50 + 49), each used once and none equal to the start's
        // 0. A repeated value could be accepted without appending a block, which would break the
        // count below.
        const git_oid next = Oid(1 + t * kTries + i);
        // Force is needed because main exists; the old id makes it a compare-and-swap. A thread
        // that lost the race does not retry, so accepted may end below 400.
        if (WriteDirect("refs/heads/main", next, 1, &old) == 0) ++accepted;
      }
    });
  for (auto& thread : threads) thread.join();

  std::size_t mainBlocks = 0;
  for (const auto& b : WalkFile(mRepo.ropePath)) mainBlocks += b.name == "refs/heads/main";
  // The extra one is the block of the starting write.
  EXPECT_EQ(mainBlocks, 1u + accepted.load());
  git_reference* inMemory = nullptr;
  ASSERT_EQ(mBackend->lookup(&inMemory, mBackend, "refs/heads/main"), 0);
  RopeRepo reopened = ReopenRopeRepo(mRepo);
  git_reference* fromFile = nullptr;
  ASSERT_EQ(reopened.refdb->mParent.lookup(&fromFile, &reopened.refdb->mParent, "refs/heads/main"), 0);
  // Were blocks appended in another order than the index took the changes, the last block could
  // hold a value that was since replaced, and the two would differ.
  EXPECT_TRUE(git_oid_equal(git_reference_target(inMemory), git_reference_target(fromFile)));
  git_reference_free(inMemory);
  git_reference_free(fromFile);
}

}  // namespace
}  // namespace qeltest
