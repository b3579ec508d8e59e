// Repository creation with a first commit, checked with git's own tools;
// several creators of one new folder at once, threads of this process and
// child processes (this same executable running InitRaceChild.Run).
#include "git/GitFixture.h"
#include "support/ChildProcess.h"

#include <boost/filesystem.hpp>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace qelstorage::git;
using qelcore::testing::CaptureSink;
using qeltest::GitIn;
using qeltest::Hex;
using qeltest::N;

namespace {

using namespace std::string_literals;

// The size travels with the pointer, so text with zero bytes in it goes in whole; a.bin below
// depends on that.
ConstRecycledMemoryPtr Bytes(const std::string& inText) {
  return qelcore::allocator::RecycledMemory::CreateCopy(inText.data(), inText.size());
}

ODBPayloadVector OneFile(const std::string& inBytes) {
  ODBPayloadVector payloads;
  payloads.emplace_back(N("f"), Bytes(inBytes));
  return payloads;
}

class InitRepositoryTest : public ::testing::Test {
 protected:
  // Static and inherited, so googletest runs this pair for InitRaceTest's suite as well.
  // InitRaceChild uses no fixture and has to call Startup and Shutdown itself.
  static void SetUpTestSuite() { Startup(); }
  static void TearDownTestSuite() { Shutdown(); }

  // Passes the outputs straight through, so tests can see which of the two a failing call replaced
  // and which it left alone. Tests that need other signatures call InitRepository directly.
  bool Init(const std::string& inName, const ODBPayloadVector& inPayloads, RepoPtr& outRepo, CommitPtr& outCommit,
            const char* inMessage = "first") {
    return InitRepository(mTemp.SubDir(inName), inPayloads, mAuthor, mCommitter, inMessage, outRepo, outCommit);
  }
  std::string Path(const std::string& inName) { return mTemp.Sub(inName); }
  // Works out the id from the bytes and asks git for that object. This also finds blobs that no
  // tree or commit refers to, which is how tests see what was written before a failure.
  bool BlobExists(const std::string& inName, const std::string& inBytes) {
    const ODBHash id = ComputeContentHash(inBytes.data(), inBytes.size());
    return qeltest::Run("git --git-dir=" + qeltest::ShellQuote(Path(inName)) + " cat-file -e " + id.c_str())
               .exitCode == 0;
  }
  // With --verify, git exits non-zero while HEAD points at a branch that has no commit yet, so a
  // repository that was created but never committed to gives false.
  bool HasCommit(const std::string& inName) {
    return qeltest::Run("git --git-dir=" + qeltest::ShellQuote(Path(inName)) + " rev-parse -q --verify HEAD")
               .exitCode == 0;
  }

  // googletest builds a new fixture object for each test, so several tests can use the name
  // repo.git without meeting each other's folder.
  qeltest::TempDir mTemp;
  Signature mAuthor{N("Ada Author"), N("ada@example.invalid")};
  Signature mCommitter{N("Cy Committer"), N("cy@example.invalid")};
};

// Six payloads go in and four entries come out: the one with a null pointer is left out and the
// two named dup collapse into one.
TEST_F(InitRepositoryTest, FirstCommitHoldsThePayloads) {
  ODBPayloadVector payloads;
  payloads.emplace_back(N("b.txt"), Bytes("bee"));
  payloads.emplace_back(N("skipped"), ConstRecycledMemoryPtr());
  // The length 4 is needed because the literal starts with a zero byte; built from the pointer
  // alone, the string would be empty.
  payloads.emplace_back(N("a.bin"), Bytes(std::string("\0\1\2\xff", 4)));
  // Unlike the null pointer above, this is a real memory object without data. It must give an
  // entry, and the listing below expects its size as 0, not 5.
  payloads.emplace_back(N("empty"), qelcore::allocator::RecycledMemory::CreateWithNullData(5));
  payloads.emplace_back(N("dup"), Bytes("first"));
  payloads.emplace_back(N("dup"), Bytes("second"));
  // Holds what a message clean-up would alter: a carriage return, two line breaks in a row and no
  // final newline. The letter after \xa9 must not be a hex digit, or the compiler would read it
  // into the escape.
  const char* message = "Initial \xc3\xa9tat\r\n\nbody line\nno newline at the end";

  RepoPtr repo = InitRepository(mTemp.SubDir("other.git"), mAuthor, mCommitter, "other");
  ASSERT_TRUE(repo);
  // A weak pointer does not keep the handle alive, so its expiry shows that the last owner let go.
  // A shared copy here would make the check below fail.
  std::weak_ptr<Wrap<git_repository>> oldWatch = repo;
  CommitPtr commit;
  ASSERT_TRUE(Init("repo.git", payloads, repo, commit, message));
  EXPECT_TRUE(oldWatch.expired());  // the handle the caller passed in was released
  ASSERT_TRUE(repo && commit && *commit);

  const std::string path = Path("repo.git");
  qeltest::ExpectFsckClean(path);
  EXPECT_EQ(GitIn(path, "rev-parse HEAD"), Hex(*git_commit_id(commit->Get())));
  // symbolic-ref fails on a detached HEAD, so this checks that HEAD names a branch, not the commit
  // directly.
  EXPECT_EQ(GitIn(path, "symbolic-ref HEAD"), "refs/heads/master");
  EXPECT_EQ(GitIn(path, "rev-parse --is-bare-repository"), "true");

  // git's order of names, the skipped pair absent, the later duplicate kept.
  EXPECT_EQ(GitIn(path, "ls-tree HEAD --format='%(objectmode) %(objectsize) %(path)'"),
            "100644 4 a.bin\n100644 3 b.txt\n100644 6 dup\n100644 0 empty");
  EXPECT_EQ(GitIn(path, "cat-file blob HEAD:dup"), "second");
  // Uses Run because od's leading space and final newline are part of the expected text.
  EXPECT_EQ(qeltest::Run("git --git-dir=" + qeltest::ShellQuote(path) + " cat-file blob HEAD:a.bin | od -An -tx1").output,
            " 00 01 02 ff\n");
  // Both duplicates were written, only the later one is in the tree.
  EXPECT_TRUE(BlobExists("repo.git", "first"));

  // The message byte for byte, no encoding header, the signatures' own times.
  const std::string raw = qeltest::Run("git --git-dir=" + qeltest::ShellQuote(path) + " cat-file commit HEAD").output;
  const std::string expectedHead =
      "author Ada Author <ada@example.invalid> " + std::to_string(mAuthor->when.time) + " +0000\n" +
      "committer Cy Committer <cy@example.invalid> " + std::to_string(mCommitter->when.time) + " +0000\n\n";
  // The raw commit starts with its tree line, whose id is not compared here. A parent or encoding
  // line could escape the comparison from this point, so both are searched for separately.
  const auto headEnd = raw.find("author ");
  ASSERT_NE(headEnd, std::string::npos);
  // The substring runs to the end of the object, so a newline added after the message would fail
  // here.
  EXPECT_EQ(raw.substr(headEnd), expectedHead + message);
  EXPECT_EQ(raw.find("encoding"), std::string::npos);
  EXPECT_EQ(raw.find("parent"), std::string::npos);
  EXPECT_EQ(GitIn(path, "log --format=%an/%cn/%s"), "Ada Author/Cy Committer/Initial \xc3\xa9tat");
}

TEST_F(InitRepositoryTest, FolderIsCreatedOrRefused) {
  ODBPayloadVector payloads = OneFile("x");
  RepoPtr repo;
  CommitPtr commit;
  ASSERT_TRUE(Init("missing.git", payloads, repo, commit));
  qeltest::ExpectFsckClean(Path("missing.git"));

  // The parent is a file: libgit2 cannot make the folder.
  qeltest::WriteFile(Path("plain"), "not a folder");
  // Copies of the pointers, to show that a call which cannot create the folder leaves both outputs
  // as they were.
  RepoPtr keptRepo = repo;
  CommitPtr keptCommit = commit;
  // Created after the successful call, so the check at the end concerns the failing call.
  CaptureSink sink;
  EXPECT_FALSE(Init("plain/repo.git", payloads, repo, commit));
  EXPECT_EQ(repo, keptRepo);
  EXPECT_EQ(commit, keptCommit);
  qeltest::ExpectOnlyGitError(sink);
}

TEST_F(InitRepositoryTest, ExistingRepositoryWithCommitIsNotCommittedAgain) {
  ODBPayloadVector payloads = OneFile("x");
  RepoPtr repo;
  CommitPtr commit;
  ASSERT_TRUE(Init("repo.git", payloads, repo, commit));
  const std::string head = GitIn(Path("repo.git"), "rev-parse HEAD");

  // The variable repo still owns the first handle, so a new one cannot get the same address and
  // the pointer comparison below is meaningful.
  RepoPtr second = repo;
  CommitPtr kept = commit;
  CaptureSink sink;
  // The payload differs from the first, so a second commit would move HEAD to another id. The
  // outputs part ways here: the repository was opened and is handed back, while the commit stays
  // the caller's old one.
  EXPECT_FALSE(Init("repo.git", OneFile("y"), second, kept));
  ASSERT_TRUE(second);
  EXPECT_NE(second, repo);  // the new handle replaced the one passed in
  EXPECT_EQ(kept, commit);
  qeltest::ExpectOnlyGitError(sink);
  EXPECT_EQ(GitIn(Path("repo.git"), "rev-parse HEAD"), head);
  qeltest::ExpectFsckClean(Path("repo.git"));
}

// A list with no payloads and a list of null ones end alike: no tree is written, the root id stays
// zero, and the commit step fails with the repository already in place.
TEST_F(InitRepositoryTest, NoFileToCommitFailsAfterCreating) {
  ODBPayloadVector none;
  ODBPayloadVector onlyEmpty;
  onlyEmpty.emplace_back(N("a"), ConstRecycledMemoryPtr());
  onlyEmpty.emplace_back(N("b"), ConstRecycledMemoryPtr());
  int n = 0;
  for (const ODBPayloadVector* payloads : {&none, &onlyEmpty}) {
    const std::string name = "repo" + std::to_string(n++) + ".git";
    RepoPtr repo;
    CommitPtr commit;
    CaptureSink sink;
    EXPECT_FALSE(Init(name, *payloads, repo, commit)) << name;
    EXPECT_TRUE(repo) << name;
    EXPECT_FALSE(commit) << name;
    auto assertions = sink.Assertions();
    ASSERT_EQ(assertions.size(), 1u) << name;
    // This is the text of the asserted expression, so renaming that variable in the code under
    // test means changing it here too.
    EXPECT_EQ(assertions[0].text, "!git_oid_is_zero(&rootTreeOID)");
    EXPECT_EQ(assertions[0].message, "");
    qeltest::ExpectOnlyGitError(sink, name);  // the lookup of the zero id
    EXPECT_FALSE(HasCommit(name));
  }
}

// Payloads are handled in order and the slash in the second name is refused. The first blob is
// therefore in the store, the third is not, and no commit follows.
TEST_F(InitRepositoryTest, RefusedNameStopsAfterEarlierBlobs) {
  ODBPayloadVector payloads;
  payloads.emplace_back(N("fine"), Bytes("written before"));
  payloads.emplace_back(N("dir/file"), Bytes("never"));
  payloads.emplace_back(N("later"), Bytes("not reached"));
  RepoPtr repo;
  CommitPtr commit;
  CaptureSink sink;
  EXPECT_FALSE(Init("repo.git", payloads, repo, commit));
  EXPECT_TRUE(repo);
  EXPECT_FALSE(commit);
  qeltest::ExpectOnlyGitError(sink);
  EXPECT_TRUE(BlobExists("repo.git", "written before"));
  EXPECT_FALSE(BlobExists("repo.git", "not reached"));
  EXPECT_FALSE(HasCommit("repo.git"));
}

// A signature git could not store is refused before anything is written.
TEST_F(InitRepositoryTest, UnwritableSignaturesWriteNothing) {
  // asAuthor picks which signature is replaced by the bad one, and role is the value the log
  // record must then carry.
  struct Case {
    std::string name;
    std::string email;
    bool asAuthor;
    const char* role;
  };
  // Each row spoils one field with one kind of character: an angle bracket, a line break, a
  // carriage return or a zero byte. The s suffix keeps the text after the zero byte; a plain
  // literal would end there and the row would test a valid signature.
  const Case cases[] = {
      {"Eve <eve@x>", "e@x", true, "author"},   {"Eve", "e@x>", true, "author"},
      {"Eve\nInjected: 1", "e@x", false, "committer"}, {"Eve", "e@x\r", false, "committer"},
      {"Eve\0Mallory"s, "e@x", true, "author"},  {"Eve", "e@x\0.evil"s, false, "committer"},
  };
  ODBPayloadVector payloads = OneFile("x");
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "repo" + std::to_string(n++) + ".git";
    Signature bad(N(c.name), N(c.email));
    RepoPtr repo;
    CommitPtr commit;
    CaptureSink sink;
    const Signature& author = c.asAuthor ? bad : mAuthor;
    const Signature& committer = c.asAuthor ? mCommitter : bad;
    EXPECT_FALSE(InitRepository(mTemp.SubDir(name), payloads, author, committer, "m", repo, commit)) << c.name;
    EXPECT_FALSE(repo);
    EXPECT_FALSE(commit);
    // The folder must not even exist, so the signatures have to be checked before the repository
    // is created.
    EXPECT_FALSE(boost::filesystem::exists(Path(name))) << c.name;
    // Taken before the second form is called below, so the count of one record belongs to the form
    // with payloads.
    auto logs = sink.Logs();
    ASSERT_EQ(logs.size(), 1u) << c.name;
    EXPECT_EQ(logs[0].level, 4);
    EXPECT_EQ(logs[0].message, "Signature cannot be written to a commit");
    EXPECT_EQ(logs[0].Text("role").value_or(""), c.role);
    EXPECT_FALSE(InitRepository(mTemp.SubDir(name), author, committer, "m")) << c.name;
    EXPECT_FALSE(boost::filesystem::exists(Path(name))) << c.name;
  }
}

// Without payloads the first commit holds the empty tree.
TEST_F(InitRepositoryTest, FormWithoutPayloadsCommitsTheEmptyTree) {
  CaptureSink sink;
  RepoPtr repo = InitRepository(mTemp.SubDir("repo.git"), mAuthor, mCommitter, "empty start");
  ASSERT_TRUE(repo && repo->mGitObj);
  EXPECT_TRUE(sink.Logs().empty());
  EXPECT_TRUE(sink.Assertions().empty());
  const std::string path = Path("repo.git");
  qeltest::ExpectFsckClean(path);
  // The id git gives to a tree without entries; it follows from the content alone and is the same
  // in every SHA-1 repository.
  EXPECT_EQ(GitIn(path, "rev-parse HEAD^{tree}"), "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
  EXPECT_EQ(GitIn(path, "log --format=%an/%s"), "Ada Author/empty start");

  qeltest::WriteFile(Path("plain"), "not a folder");
  EXPECT_FALSE(InitRepository(mTemp.SubDir("plain/repo.git"), mAuthor, mCommitter, "m"));
}

// ---- several creators of one new folder at once

constexpr const char* kRaceFolder = "QEL_INIT_RACE_FOLDER";
// Both variables must be set for InitRaceChild.Run to do its work; in an ordinary run of the tests
// it skips itself.
constexpr const char* kRaceName = "QEL_INIT_RACE_NAME";
// The first descriptor after the three standard streams. Reports go here so they do not mix with
// what googletest prints on standard output.
constexpr int kRaceReportFd = 3;
constexpr int kRaceThreads = 3;  // per child process

// What creators of one folder reported: the ids of the first commits that
// came back with true, and how many calls returned false.
struct RaceResult {
  // Guards the two fields below while the creators run. Once they are joined, the results are read
  // without it.
  std::mutex mutex;
  std::vector<std::string> written;
  int refused = 0;
};

// inThreads threads, released together, each creating inFolder with a first
// commit of its own (a file naming inName and the thread).
void RaceToCreate(const std::string& inFolder, const std::string& inName, int inThreads, RaceResult& outResult) {
  // One signature serves all threads as author and committer, so the commits differ through their
  // payloads.
  const Signature author(N("Ada Author"), N("ada@example.invalid"));
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < inThreads; ++t)
    threads.emplace_back([&, t] {
      // Built before the wait, so that once released the threads go straight into InitRepository.
      // The thread number t is captured by value because the loop goes on changing its own.
      const ODBPayloadVector payloads = OneFile(inName + " thread " + std::to_string(t));
      while (!go) std::this_thread::yield();
      RepoPtr repo;
      CommitPtr commit;
      const bool made = InitRepository(qelcore::filesupport::Dir(qeltest::U16(inFolder)), payloads, author, author,
                                       "first", repo, commit);
      // Locked only after the call has returned; taking it earlier would run the creators one
      // after another and there would be no race.
      std::lock_guard<std::mutex> lock(outResult.mutex);
      // A call that returns true without a commit counts as refused, so the two totals still add
      // up to the number of calls.
      if (made && commit)
        outResult.written.push_back(Hex(*git_commit_id(commit->Get())));
      else
        ++outResult.refused;
    });
  go = true;
  for (std::thread& thread : threads) thread.join();
}

// Runs in the child only: creates the folder its environment names when its
// standard input ends, and reports "ok <id>" or "refused" per thread.
TEST(InitRaceChild, Run) {
  const char* folder = std::getenv(kRaceFolder);
  const char* name = std::getenv(kRaceName);
  if (!folder || !name) GTEST_SKIP() << "run by the tests of this file in a child process";
  Startup();
  auto report = [](const std::string& inLine) {
    const std::string line = inLine + "\n";
    ASSERT_EQ(::write(kRaceReportFd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  };
  // Tells the parent that start-up is done; it holds back the release until each child of the
  // round has said so.
  report("ready");
  char buffer[16];
  // Blocks until the parent closes its end of the pipe, when read returns 0. The bytes themselves
  // do not matter.
  while (::read(0, buffer, sizeof buffer) > 0) {
  }
  RaceResult result;
  RaceToCreate(folder, name, kRaceThreads, result);
  for (const std::string& id : result.written) report("ok " + id);
  for (int i = 0; i < result.refused; ++i) report("refused");
  Shutdown();
}

class InitRaceTest : public InitRepositoryTest {
 protected:
  // At most one creator of a folder was told its first commit is written,
  // and HEAD names that commit; every call was answered.
  void ExpectOneFirstCommit(const std::string& inFolder, RaceResult& inResult, int inCalls) {
    EXPECT_EQ(static_cast<int>(inResult.written.size()) + inResult.refused, inCalls) << inFolder;
    ASSERT_LE(inResult.written.size(), 1u) << inFolder;
    // A round in which every creator was refused is accepted, since the rule concerns commits that
    // were reported as written.
    if (inResult.written.empty()) return;
    EXPECT_EQ(GitIn(inFolder, "rev-parse HEAD"), inResult.written.front()) << inFolder;
    EXPECT_EQ(GitIn(inFolder, "rev-list --all --count"), "1") << inFolder;
    qeltest::ExpectFsckClean(inFolder);
    // Counts the rounds that had a winner. The tests require at least one, as otherwise a creator
    // that refused every call would pass.
    ++mRoundsWithACommit;
  }
  int mRoundsWithACommit = 0;
};

TEST_F(InitRaceTest, ThreadsCreatingOneFolderLoseNoReportedFirstCommit) {
  constexpr int kRounds = 60, kThreads = 8;
  for (int round = 0; round < kRounds; ++round) {
    const std::string folder = Path("race" + std::to_string(round) + ".git");
    RaceResult result;
    CaptureSink sink;
    RaceToCreate(folder, "round " + std::to_string(round), kThreads, result);
    ExpectOneFirstCommit(folder, result, kThreads);
    // Each refused call says why.
    EXPECT_GE(sink.LogsWithMessage("Git operation error").size(), static_cast<std::size_t>(result.refused));
  }
  EXPECT_GT(mRoundsWithACommit, 0);
}

TEST_F(InitRaceTest, ProcessesCreatingOneFolderLoseNoReportedFirstCommit) {
  constexpr int kRounds = 20, kProcesses = 4;
  for (int round = 0; round < kRounds; ++round) {
    const std::string folder = Path("race" + std::to_string(round) + ".git");
    std::vector<std::unique_ptr<qeltest::ChildProcess>> children;
    for (int p = 0; p < kProcesses; ++p) {
      qeltest::ChildProcess::Options options;
      // Folder and name are what the child test looks for; the name gives each process its own
      // payload text, and TMPDIR places the child's temporary files inside this test's folder.
      options.env = {std::string(kRaceFolder) + "=" + folder,
                     std::string(kRaceName) + "=round " + std::to_string(round) + " process " + std::to_string(p),
                     "TMPDIR=" + mTemp.path()};
      options.pipeInput = true;
      options.reportFd = kRaceReportFd;
      children.push_back(std::make_unique<qeltest::ChildProcess>("InitRaceChild.Run", options));
      ASSERT_TRUE(children.back()->Started());
    }
    std::string line;
    // All children must be ready before any input is closed, or the first ones could finish before
    // the last had started.
    for (auto& child : children) {
      ASSERT_TRUE(child->ReadLine(line)) << child->Output();
      ASSERT_EQ(line, "ready");
    }
    for (auto& child : children) child->CloseInput();  // all released at once
    RaceResult result;
    for (auto& child : children) {
      while (child->ReadLine(line)) {
        // rfind at position 0 is a prefix test: "ok 12ab" gives the id "12ab". A line of neither
        // form is not counted, and the total checked below then falls short.
        if (line.rfind("ok ", 0) == 0)
          result.written.push_back(line.substr(3));
        else if (line == "refused")
          ++result.refused;
      }
      EXPECT_TRUE(child->ExpectCleanEnd());
    }
    // Four processes with three threads each make 12 calls to account for.
    ExpectOneFirstCommit(folder, result, kProcesses * kRaceThreads);
  }
  EXPECT_GT(mRoundsWithACommit, 0);
}

}  // namespace
