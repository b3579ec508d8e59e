// One handle used by several threads while another of its threads runs the
// removing downgrade: a write held inside its window lands before the rows
// are looked at and keeps the database, which the handle goes on reading;
// writes and streams that meet the closed store go to the loose files; a
// stream opened before the removal and finished after it ends in a store
// that reads it; and many rounds of writers, streams and readers beside a
// removal, under a watchdog, lose nothing and never miss an object. Every
// object a write returned 0 for is read back byte for byte through a fresh
// open. The races are made to happen at their window through the store's
// test points (process-wide, hence this executable of their own).
#include "sqlitestore/StoreFixture.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace qeltest::store {
namespace {

namespace odb = qelstorage::git::SQLite3OdbBackend;
namespace internal = qelstorage::git::SQLite3OdbBackend::internal;
using internal::TestPoint;
using qelcore::testing::CaptureSink;
using Objects = std::vector<std::pair<git_oid, std::string>>;

// The store's test point, calling a function of the test while it is set.
std::function<void(TestPoint)>* sHook = nullptr;
void CallHook(TestPoint inPoint) {
  if (sHook) (*sHook)(inPoint);
}
class ScopedTestPoint {
 public:
  explicit ScopedTestPoint(std::function<void(TestPoint)> inHook) : mHook(std::move(inHook)) {
    sHook = &mHook;
    internal::sTestPoint = &CallHook;
  }
  ~ScopedTestPoint() {
    internal::sTestPoint = nullptr;
    sHook = nullptr;
  }
  ScopedTestPoint(const ScopedTestPoint&) = delete;
  ScopedTestPoint& operator=(const ScopedTestPoint&) = delete;

 private:
  std::function<void(TestPoint)> mHook;
};

// Ends the process, saying so, when a test has not finished in time: a hang
// becomes a failure with a name instead of a stalled run.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds inLimit)
      : mThread([this, inLimit] {
          std::unique_lock<std::mutex> lock(mMutex);
          if (!mDone.wait_for(lock, inLimit, [this] { return mFinished; })) {
            // Both streams: the test may be capturing the error stream.
            for (FILE* stream : {stdout, stderr})
              std::fprintf(stream, "watchdog: the test hangs (%lld s)\n", static_cast<long long>(inLimit.count()));
            std::fflush(stdout);
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mFinished = true;
    }
    mDone.notify_all();
    mThread.join();
  }

 private:
  std::mutex mMutex;
  std::condition_variable mDone;
  bool mFinished = false;
  std::thread mThread;
};

std::optional<std::string> ReadThrough(git_odb* inOdb, const git_oid& inID) {
  git_odb_object* object = nullptr;
  if (git_odb_read(&object, inOdb, &inID) != 0) return std::nullopt;
  std::string bytes(static_cast<const char*>(git_odb_object_data(object)), git_odb_object_size(object));
  git_odb_object_free(object);
  return bytes;
}

// A blob through libgit2's stream, in two chunks with inBetween run between
// them: the id, or nullopt when a step failed.
std::optional<git_oid> StreamBlob(git_odb* inOdb, const std::string& inBytes,
                                  const std::function<void()>& inBetween = {}) {
  git_odb_stream* stream = nullptr;
  if (git_odb_open_wstream(&stream, inOdb, inBytes.size(), GIT_OBJECT_BLOB) != 0) return std::nullopt;
  const std::size_t half = inBytes.size() / 2;
  git_oid id;
  bool ok = git_odb_stream_write(stream, inBytes.data(), half) == 0;
  if (ok && inBetween) inBetween();
  ok = ok && git_odb_stream_write(stream, inBytes.data() + half, inBytes.size() - half) == 0 &&
       git_odb_stream_finalize_write(&id, stream) == 0;
  git_odb_stream_free(stream);
  if (!ok) return std::nullopt;
  return id;
}

class RemovalRaceTest : public StoreTest {
 protected:
  Objects WriteIntoStore(int inCount, unsigned inSeed) {
    Objects written;
    for (int i = 0; i < inCount; ++i) {
      const std::string bytes = TextBytes(40 + (i * 331) % 4000, inSeed * 1000 + i);
      git_oid id;
      EXPECT_EQ(qelstorage::git::WriteBlob(mRepo, qelcore::UTF8String(bytes.data(), bytes.size()), id), 0);
      written.emplace_back(id, bytes);
    }
    return written;
  }
  // The ids of inObjects that do not read back as their bytes.
  static std::vector<std::string> Unreadable(git_odb* inOdb, const Objects& inObjects) {
    std::vector<std::string> wrong;
    for (const auto& [id, bytes] : inObjects)
      if (ReadThrough(inOdb, id) != bytes) wrong.push_back(Hex(id));
    return wrong;
  }
  // Through a new handle on the folder (the store attached again).
  std::vector<std::string> UnreadableAfterReopen(const Objects& inObjects) {
    Reopen(true);
    return Unreadable(mOdb->mGitObj, inObjects);
  }
  static std::vector<std::string> Reasons(const CaptureSink& inSink) {
    std::vector<std::string> reasons;
    for (const auto& record : inSink.LogsWithMessage("Downgrading SQLite3OdbBackend: database kept"))
      reasons.push_back(record.Text("reason").value_or(""));
    return reasons;
  }
  void Downgrade() {
    testing::internal::CaptureStderr();
    odb::DowngradeRepositoryInPlace(mRepo, true);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Done."), std::string::npos) << err;
  }
};

// A write held inside its window (its use of the connection admitted, its
// insert not yet run) until the removal has closed the store to writes: the
// removal waits for it, finds its row and keeps the database; the handle
// reads every object, the new one from the database, and goes on writing
// into it.
TEST_F(RemovalRaceTest, AWriteHeldInsideItsWindowLandsAndTheHandleKeepsReadingTheDatabase) {
  Watchdog watchdog(std::chrono::seconds(120));
  Objects objects = WriteIntoStore(20, 1);
  const std::string bytes = TextBytes(3000, 99);
  const git_oid id = HashOf(bytes);
  std::atomic<bool> inside{false};
  bool sawClosed = false;
  int result = -99;
  {
    Backend* backend = mBackend;
    ScopedTestPoint hook([&](TestPoint inPoint) {
      if (inPoint != TestPoint::kInsideWrite || inside.exchange(true)) return;
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!backend->mGate.ClosedToWritesForTesting() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      sawClosed = backend->mGate.ClosedToWritesForTesting();
    });
    // Called directly, as the migrations and libgit2's threads do, so that
    // libgit2's object-database lock does not order it before the removal.
    std::thread writer([&] { result = Backend::Write(Git(), &id, bytes.data(), bytes.size(), GIT_OBJECT_BLOB); });
    while (!inside.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    CaptureSink sink;
    Downgrade();
    writer.join();
    EXPECT_EQ(Reasons(sink), std::vector<std::string>{"rows left"});
  }
  EXPECT_TRUE(sawClosed) << "the write was held until the removal closed the store to writes";
  EXPECT_EQ(result, 0);
  objects.emplace_back(id, bytes);
  EXPECT_TRUE(odb::HasSQLite3Odb(mTemp.SubDir("repo.git")));
  EXPECT_EQ(Row(id).substr(0, 7), "3000|3|");
  EXPECT_EQ(Unreadable(mOdb->mGitObj, objects), std::vector<std::string>{});
  // Still a store that takes writes.
  const std::string later = TextBytes(700, 100);
  git_oid laterID;
  ASSERT_EQ(qelstorage::git::WriteBlob(mRepo, later.data(), later.size(), laterID), 0);
  EXPECT_FALSE(IsLoose(laterID));
  EXPECT_NE(Row(laterID), "");
  objects.emplace_back(laterID, later);
  EXPECT_EQ(Unreadable(mOdb->mGitObj, objects), std::vector<std::string>{});
  EXPECT_EQ(UnreadableAfterReopen(objects), std::vector<std::string>{});
}

// Writes that arrive while the removal decides (every gate closed to writes):
// whole, streamed, and streams opened before the removal and finished now;
// each goes to the loose files, and reads through the handle go on.
TEST_F(RemovalRaceTest, WritesThatMeetTheClosedStoreGoToTheLooseFiles) {
  Watchdog watchdog(std::chrono::seconds(120));
  const Objects stored = WriteIntoStore(20, 2);
  Objects during;
  // Two streams, small (its bytes kept) and compressed, written whole before
  // the removal and finalised inside it.
  struct Open {
    git_odb_stream* stream = nullptr;
    std::string bytes;
  };
  std::vector<Open> open(2);
  open[0].bytes = TextBytes(300, 201);
  open[1].bytes = TextBytes(6000, 202);
  for (Open& o : open) {
    ASSERT_EQ(git_odb_open_wstream(&o.stream, mOdb->mGitObj, o.bytes.size(), GIT_OBJECT_BLOB), 0);
    ASSERT_EQ(git_odb_stream_write(o.stream, o.bytes.data(), o.bytes.size()), 0);
  }
  int calls = 0;
  {
    Backend* backend = mBackend;
    git_odb* gitOdb = mOdb->mGitObj;
    ScopedTestPoint hook([&](TestPoint inPoint) {
      if (inPoint != TestPoint::kRemovalDeciding) return;
      ++calls;
      EXPECT_TRUE(backend->mGate.ClosedToWritesForTesting());
      const std::string whole = TextBytes(2000, 203), streamed = TextBytes(4000, 204);
      git_oid id;
      EXPECT_EQ(qelstorage::git::WriteBlob(mRepo, qelcore::UTF8String(whole.data(), whole.size()), id), 0);
      during.emplace_back(id, whole);
      EXPECT_EQ(qelstorage::git::WriteBlob(mRepo, streamed.data(), streamed.size(), id), 0);
      during.emplace_back(id, streamed);
      for (Open& o : open) {
        git_error_clear();
        EXPECT_EQ(git_odb_stream_finalize_write(&id, o.stream), 0) << LastGitErrorText();
        during.emplace_back(id, o.bytes);
      }
      EXPECT_EQ(Unreadable(gitOdb, stored), std::vector<std::string>{});
    });
    CaptureSink sink;
    Downgrade();
    EXPECT_EQ(Reasons(sink), std::vector<std::string>{});
  }
  for (Open& o : open) git_odb_stream_free(o.stream);
  ASSERT_EQ(calls, 1);
  ASSERT_EQ(during.size(), 4u);
  EXPECT_FALSE(odb::HasSQLite3Odb(mTemp.SubDir("repo.git")));
  for (const auto& [id, bytes] : during) EXPECT_TRUE(IsLoose(id)) << Hex(id);
  Objects all = stored;
  all.insert(all.end(), during.begin(), during.end());
  EXPECT_EQ(Unreadable(mOdb->mGitObj, all), std::vector<std::string>{});
  mOdb.reset();
  mRepo.reset();
  GitCommand("fsck --strict --no-dangling");
  const std::string file = mTemp.Sub("cat");
  for (const auto& [id, bytes] : during) {
    MustRun("git --git-dir=" + ShellQuote(mRepoPath) + " cat-file blob " + Hex(id) + " > " + ShellQuote(file));
    EXPECT_EQ(ReadFile(file), bytes) << Hex(id);
  }
  EXPECT_EQ(UnreadableAfterReopen(all), std::vector<std::string>{});
}

// A stream opened and half written, a removing downgrade of the same handle,
// the rest written and the stream finalised: it ends where a plain write
// would, in the loose files when the database went, in the database when a
// second handle kept it; readable through the handle and a fresh one.
TEST_F(RemovalRaceTest, AStreamAcrossARemovalEndsInAStoreThatReadsIt) {
  Watchdog watchdog(std::chrono::seconds(120));
  const struct {
    const char* name;
    std::size_t size;
    bool keptByAnotherHandle;
  } cases[] = {
      {"small, removed", 300, false},
      {"compressed, removed", 9000, false},
      {"small, kept", 400, true},
      {"compressed, kept", 7000, true},
  };
  unsigned seed = 300;
  for (const auto& c : cases) {
    Reopen(true);
    Objects objects = WriteIntoStore(5, ++seed);
    qelstorage::git::RepoPtr second;
    if (c.keptByAnotherHandle) second = odb::OpenRepository(mTemp.SubDir("repo.git"), true);
    const std::string bytes = TextBytes(c.size, ++seed);
    git_error_clear();
    const std::optional<git_oid> id = StreamBlob(mOdb->mGitObj, bytes, [&] { Downgrade(); });
    ASSERT_TRUE(id) << c.name << ": " << LastGitErrorText();
    const git_oid expected = HashOf(bytes);
    EXPECT_TRUE(git_oid_equal(&*id, &expected)) << c.name;
    EXPECT_EQ(odb::HasSQLite3Odb(mTemp.SubDir("repo.git")), c.keptByAnotherHandle) << c.name;
    EXPECT_EQ(IsLoose(*id), !c.keptByAnotherHandle) << c.name;
    if (c.keptByAnotherHandle) {
      EXPECT_NE(Row(*id), "") << c.name;
    }
    objects.emplace_back(*id, bytes);
    EXPECT_EQ(Unreadable(mOdb->mGitObj, objects), std::vector<std::string>{}) << c.name;
    second.reset();
    EXPECT_EQ(UnreadableAfterReopen(objects), std::vector<std::string>{}) << c.name;
    // Leave no database behind for the next case.
    Downgrade();
  }
}

// A removal called from inside a listing of the same handle, whose
// connection that very thread holds: it keeps the database rather than wait
// for itself, and the next removal, called from outside, removes it.
TEST_F(RemovalRaceTest, ARemovalFromInsideAListingKeepsTheDatabaseInsteadOfWaitingForItself) {
  Watchdog watchdog(std::chrono::seconds(120));
  const Objects stored = WriteIntoStore(5, 4);
  struct Listing {
    qelstorage::git::RepoPtr* repo;
    int calls = 0;
  } listing{&mRepo};
  CaptureSink sink;
  testing::internal::CaptureStderr();
  EXPECT_EQ(git_odb_foreach(
                mOdb->mGitObj,
                [](const git_oid*, void* inListing) {
                  auto& self = *static_cast<Listing*>(inListing);
                  if (self.calls++ == 0) odb::DowngradeRepositoryInPlace(*self.repo, true);
                  return 0;
                },
                &listing),
            0);
  testing::internal::GetCapturedStderr();
  EXPECT_GE(listing.calls, 5);
  EXPECT_EQ(Reasons(sink), std::vector<std::string>{"in use on this thread"});
  EXPECT_TRUE(odb::HasSQLite3Odb(mTemp.SubDir("repo.git")));
  EXPECT_EQ(Unreadable(mOdb->mGitObj, stored), std::vector<std::string>{});
  Downgrade();
  EXPECT_FALSE(odb::HasSQLite3Odb(mTemp.SubDir("repo.git")));
  EXPECT_EQ(UnreadableAfterReopen(stored), std::vector<std::string>{});
}

// Many rounds, each on a new repository: writer threads (whole writes and
// two-chunk streams) and a reader thread on one handle while another thread
// runs the removing downgrade; in some rounds every write is held a moment
// inside its window. Every write that returned 0 reads back byte for byte,
// and no read through the handle ever misses an object written before it.
TEST_F(RemovalRaceTest, ManyRoundsOfWritersBesideARemovalLoseNothing) {
  Watchdog watchdog(std::chrono::seconds(240));
  const auto budget = std::chrono::seconds(SanitizerInBuild() ? 8 : 4);
  const auto start = std::chrono::steady_clock::now();
  int rounds = 0;
  std::size_t kept = 0, removed = 0, streamedTotal = 0;
  while (rounds < 6 || (std::chrono::steady_clock::now() - start < budget && rounds < 200)) {
    ++rounds;
    const std::string folder = mTemp.Sub("round" + std::to_string(rounds) + ".git");
    MustRun("git init -q --bare " + ShellQuote(folder));
    const qelcore::filesupport::Dir dir(U16(folder));
    qelstorage::git::RepoPtr repo = odb::OpenRepository(dir, rounds % 2 == 0);
    ASSERT_TRUE(repo);
    qelstorage::git::ODBPtr gitOdb;
    Backend* backend = nullptr;
    ASSERT_TRUE(internal::GetSQLite3OdbBackend(repo, backend, gitOdb));

    std::mutex mutex;
    Objects written;
    for (int i = 0; i < 15; ++i) {
      const std::string bytes = TextBytes(60 + i * 250, rounds * 10000 + i);
      git_oid id;
      ASSERT_EQ(qelstorage::git::WriteBlob(repo, qelcore::UTF8String(bytes.data(), bytes.size()), id), 0);
      written.emplace_back(id, bytes);
    }
    const bool holdWrites = rounds % 3 == 0;
    std::optional<ScopedTestPoint> hook;
    if (holdWrites)
      hook.emplace([](TestPoint inPoint) {
        if (inPoint == TestPoint::kInsideWrite) std::this_thread::sleep_for(std::chrono::microseconds(500));
      });

    std::atomic<bool> stop{false};
    std::atomic<int> failedWrites{0}, missedReads{0}, streamed{0};
    std::vector<std::thread> threads;
    // A number of writes each, so that some rounds end their writes before
    // the removal decides (and remove the database) and others do not.
    const int writes = rounds % 3 == 1 ? 1 + rounds % 4 : 3 + (rounds * 7) % 30;
    for (int w = 0; w < 3; ++w) {
      threads.emplace_back([&, w] {
        for (int i = 0; i < writes; ++i) {
          const std::string bytes = TextBytes(100 + (i * 977 + w * 131) % 3000, (rounds * 100 + w) * 1000 + i);
          std::optional<git_oid> id;
          if (w == 2) {
            id = StreamBlob(gitOdb->mGitObj, bytes, [] { std::this_thread::yield(); });
            if (id) ++streamed;
          } else {
            git_oid whole;
            if (git_odb_write(&whole, gitOdb->mGitObj, bytes.data(), bytes.size(), GIT_OBJECT_BLOB) == 0) id = whole;
          }
          if (!id) {
            ++failedWrites;
            continue;
          }
          std::lock_guard<std::mutex> lock(mutex);
          written.emplace_back(*id, bytes);
        }
      });
    }
    threads.emplace_back([&] {
      for (std::size_t i = 0; !stop.load(); ++i) {
        std::pair<git_oid, std::string> object;
        {
          std::lock_guard<std::mutex> lock(mutex);
          object = written[(i * 7919) % written.size()];
        }
        if (ReadThrough(gitOdb->mGitObj, object.first) != object.second) ++missedReads;
      }
    });
    testing::internal::CaptureStderr();
    std::thread removal([&] { odb::DowngradeRepositoryInPlace(repo, true); });
    removal.join();
    for (int w = 0; w < 3; ++w) threads[w].join();
    stop = true;
    threads.back().join();
    testing::internal::GetCapturedStderr();
    hook.reset();
    (odb::HasSQLite3Odb(dir) ? kept : removed)++;
    streamedTotal += static_cast<std::size_t>(streamed.load());
    EXPECT_EQ(failedWrites.load(), 0) << "round " << rounds;
    EXPECT_EQ(missedReads.load(), 0) << "round " << rounds;
    EXPECT_EQ(Unreadable(gitOdb->mGitObj, written), std::vector<std::string>{}) << "round " << rounds;

    gitOdb.reset();
    repo.reset();
    repo = odb::OpenRepository(dir, true);
    ASSERT_TRUE(repo);
    ASSERT_TRUE(internal::GetSQLite3OdbBackend(repo, backend, gitOdb));
    EXPECT_EQ(Unreadable(gitOdb->mGitObj, written), std::vector<std::string>{}) << "round " << rounds;
    gitOdb.reset();
    repo.reset();
    MustRun("rm -rf " + ShellQuote(folder));
  }
  std::printf("%d rounds: %zu kept the database, %zu removed it; %zu streams\n", rounds, kept, removed,
              streamedTotal);
  EXPECT_GT(streamedTotal, 0u);
}

}  // namespace
}  // namespace qeltest::store
