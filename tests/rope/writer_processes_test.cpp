// Read-write openers in other processes (this same executable, running only
// WriterChild.Run) that die at chosen points or race each other:
//  - A writer killed inside a large object whose bytes do not compress and
//    hold block markers (copies of a rope file): the next read-write open
//    cuts that unfinished last block, keeps the damaged file, and every
//    object and reference acknowledged before it reads back byte for byte.
//  - Read-write opens killed while they repair a large file, round after
//    round: each round's open removes what the killed one before it left,
//    so the folder never holds more than the one repair being killed, and
//    after a last open and close it holds none; the data reads back. A
//    repair that cannot write its copy (a full disk) leaves nothing either.
//  - Eight openers racing to open one repository read-write, existing or not
//    there yet: every open either gets through or gets the one-writer
//    refusal, and opening an existing repository leaves its configuration
//    byte for byte and mode for mode as it was.
// A kill at a chosen point: the child sets its file size limit there, so
// the write that reaches it stops at exactly that byte and raises SIGXFSZ,
// whose handler says so and waits for the parent's SIGKILL.
#include "rope/RopeRepoSupport.h"
#include "support/ChildProcess.h"

#include <qelstorage/Git.h>
#include <qelstorage/RopeBackends.h>

#include <git2.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qeltest {
namespace {

namespace fs = std::filesystem;
namespace rb = qelstorage::git::RopeBackends;
using qelcore::filesupport::Dir;
using qelcore::filesupport::File;
using qelstorage::git::RepoPtr;

constexpr const char* kChildMode = "QEL_WRITER_CHILD_MODE";
constexpr const char* kChildRepo = "QEL_WRITER_CHILD_REPO";
constexpr const char* kChildLimit = "QEL_WRITER_CHILD_LIMIT";
constexpr const char* kChildOpens = "QEL_WRITER_CHILD_OPENS";
constexpr int kReportFd = 3;

constexpr std::size_t kBlobSize = 4u << 20;

// The small objects a "blob" child writes before its large one.
std::string SmallObject(int inIndex) {
  return std::string(static_cast<std::size_t>(1 + inIndex * 997), static_cast<char>('a' + inIndex)) +
         std::to_string(inIndex);
}

// Bytes that do not compress, with a copy of inRopeFile every 300,000 bytes.
std::string LargeObject(const std::string& inRopeFile) {
  std::mt19937 random(29);
  std::string bytes(kBlobSize, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  for (std::size_t at = 50000; at + inRopeFile.size() < bytes.size(); at += 300000)
    bytes.replace(at, inRopeFile.size(), inRopeFile);
  return bytes;
}

void Report(const std::string& inLine) {
  const std::string line = inLine + "\n";
  ASSERT_EQ(::write(kReportFd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
}

extern "C" void OnFileSizeLimit(int) {
  static const char kLine[] = "cut\n";
  (void)!::write(kReportFd, kLine, sizeof kLine - 1);
  for (;;) ::pause();
}

// From here on no file grows beyond inLimit bytes: the write that reaches it
// stops there, and the process waits to be killed; or, with inAsFullDisk,
// the write fails (EFBIG) as on a full disk and the process goes on.
void LimitFileSizeTo(std::uint64_t inLimit, bool inAsFullDisk = false) {
  struct sigaction action {};
  action.sa_handler = inAsFullDisk ? SIG_IGN : OnFileSizeLimit;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGXFSZ, &action, nullptr), 0);
  const struct rlimit limit = {static_cast<rlim_t>(inLimit), static_cast<rlim_t>(inLimit)};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
}

std::string OpenRefusal(const std::string& inRepo, rb::BinderP& outBinder, RepoPtr& outRepo) {
  try {
    rb::OpenRepository(Dir(U16(inRepo)), File(), outBinder, outRepo);
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Runs in the child only.
TEST(WriterChild, Run) {
  const char* mode = std::getenv(kChildMode);
  const char* repoPath = std::getenv(kChildRepo);
  if (!mode || !repoPath) GTEST_SKIP() << "run by the writer process tests in a child process";
  const std::string m(mode);
  const std::uint64_t limit = std::getenv(kChildLimit) ? std::strtoull(std::getenv(kChildLimit), nullptr, 10) : 0;
  qelstorage::git::Startup();
  if (m == "blob") {
    // Small objects and a branch, acknowledged; then the large object,
    // stopped by the limit that far into its block.
    rb::BinderP binder;
    RepoPtr repo;
    rb::OpenRepository(Dir(U16(repoPath)), File(), binder, repo);
    git_oid id;
    for (int i = 0; i < 5; ++i) {
      const std::string bytes = SmallObject(i);
      ASSERT_EQ(qelstorage::git::WriteBlob(repo, bytes.data(), bytes.size(), id), 0);
      rb::FlushFile(binder);
      Report("o " + std::to_string(i) + " " + git_oid_tostr_s(&id));
    }
    git_reference* ref = nullptr;
    ASSERT_EQ(git_reference_create(&ref, repo->mGitObj, "refs/heads/before", &id, 1, nullptr), 0);
    git_reference_free(ref);
    rb::FlushFile(binder);
    Report(std::string("r refs/heads/before ") + git_oid_tostr_s(&id));
    const std::string rope = ReadFile(std::string(repoPath) + "/projectdata.rope");
    const std::string large = LargeObject(rope);
    Report("start " + std::to_string(rope.size()));
    LimitFileSizeTo(rope.size() + limit);
    ASSERT_EQ(qelstorage::git::WriteBlob(repo, large.data(), large.size(), id), 0);
    Report("whole");
  } else if (m == "repair" || m == "full") {
    LimitFileSizeTo(limit, m == "full");
    rb::BinderP binder;
    RepoPtr repo;
    const std::string refusal = OpenRefusal(repoPath, binder, repo);
    Report(refusal.empty() ? "opened" : "refused " + refusal);
  } else if (m == "race") {
    // Every opener starts when the parent closes the input of all of them.
    char c;
    (void)!::read(0, &c, 1);
    const int opens = std::atoi(std::getenv(kChildOpens));
    for (int i = 0; i < opens; ++i) {
      rb::BinderP binder;
      RepoPtr repo;
      const std::string refusal = OpenRefusal(repoPath, binder, repo);
      Report(refusal.empty() ? "ok" : "refused " + refusal);
    }
  }
  qelstorage::git::Shutdown();
}

class WriterProcesses : public RopeGitTest {
 protected:
  std::unique_ptr<ChildProcess> Start(const char* inMode, const std::string& inRepo,
                                      const std::vector<std::string>& inEnv = {}) {
    ChildProcess::Options options;
    options.env = {std::string(kChildMode) + "=" + inMode, std::string(kChildRepo) + "=" + inRepo,
                   "TMPDIR=" + mTemp.path()};
    options.env.insert(options.env.end(), inEnv.begin(), inEnv.end());
    options.pipeInput = true;
    options.reportFd = kReportFd;
    return std::make_unique<ChildProcess>("WriterChild.Run", options);
  }
  static std::string LimitAssignment(std::uint64_t inLimit) {
    return std::string(kChildLimit) + "=" + std::to_string(inLimit);
  }
  static std::string NextLine(ChildProcess& ioChild) {
    std::string line;
    return ioChild.ReadLine(line) ? line : "";
  }
};

// Names in inFolder that a repair's temporary file has.
std::vector<std::string> RepairLeftovers(const std::string& inFolder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(inFolder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(".projectdata.rope.repair-", 0) == 0) names.push_back(name);
  }
  return names;
}

std::size_t DamagedCopies(const std::string& inFolder) {
  std::size_t copies = 0;
  for (const auto& entry : fs::directory_iterator(inFolder))
    copies += entry.path().filename().string().rfind("projectdata-damaged-at-", 0) == 0;
  return copies;
}

void ExpectBlob(const RepoPtr& inRepo, const std::string& inID, const std::string& inBytes) {
  qelstorage::git::BlobPtr blob =
      qelstorage::git::GetBlob(inRepo, qelcore::utility::ImmutableString::Create(inID.c_str()));
  ASSERT_TRUE(blob) << inID;
  EXPECT_EQ(std::string(static_cast<const char*>(blob->Buffer()), blob->Size()), inBytes) << inID;
}

TEST_F(WriterProcesses, AWriterKilledInsideALargeObjectHoldingMarkers) {
  const std::string marker(rb::kBlockStartMarker.begin(), rb::kBlockStartMarker.end());
  // How far into the large object's block the writer got.
  for (const std::uint64_t into : {std::uint64_t(200000), std::uint64_t(1000003), std::uint64_t(2500000),
                                   std::uint64_t(kBlobSize - 10)}) {
    SCOPED_TRACE("killed " + std::to_string(into) + " bytes into the block");
    const std::string gitDir = mTemp.Sub("blob" + std::to_string(into) + ".git");
    std::unique_ptr<ChildProcess> child = Start("blob", gitDir, {LimitAssignment(into)});
    std::map<int, std::string> objects;
    std::string branch, start;
    for (std::string line = NextLine(*child); !line.empty(); line = NextLine(*child)) {
      std::istringstream in(line);
      std::string kind;
      in >> kind;
      if (kind == "o") {
        int i;
        in >> i;
        in >> objects[i];
      } else if (kind == "r") {
        std::string name;
        in >> name >> branch;
      } else if (kind == "start") {
        in >> start;
      } else if (kind == "cut") {
        child->Kill(SIGKILL);
      } else {
        ADD_FAILURE() << line;
      }
    }
    EXPECT_TRUE(child->ExpectCleanEnd(true));
    ASSERT_EQ(objects.size(), 5u);
    ASSERT_FALSE(branch.empty());
    ASSERT_FALSE(start.empty());

    // The writer died inside the block, after block markers of its payload.
    const std::string path = gitDir + "/projectdata.rope";
    const std::string left = ReadFile(path);
    const std::uint64_t blockStart = std::stoull(start);
    ASSERT_EQ(left.size(), blockStart + into);
    ASSERT_NE(left.find(marker, blockStart + marker.size()), std::string::npos);

    rb::BinderP binder;
    RepoPtr repo;
    ASSERT_NO_THROW(rb::OpenRepository(Dir(U16(gitDir)), File(), binder, repo));
    float percent = 0;
    qelcore::UTF8String copy;
    ASSERT_TRUE(rb::CheckForRecoveryInfo(binder, &percent, &copy));
    EXPECT_EQ(ReadFile(qelcore::string::UTF8toStdString(copy)), left);
    EXPECT_EQ(ReadFile(path), left.substr(0, blockStart));
    for (const auto& [i, id] : objects) ExpectBlob(repo, id, SmallObject(i));
    git_oid target;
    ASSERT_EQ(git_reference_name_to_id(&target, repo->mGitObj, "refs/heads/before"), 0);
    EXPECT_EQ(git_oid_tostr_s(&target), branch);
    // The project is written on at the cut.
    git_oid id;
    EXPECT_EQ(qelstorage::git::WriteBlob(repo, "after", 5, id), 0);
  }
}

TEST_F(WriterProcesses, ARepairKilledLeavesNothingForLong) {
  // About 8 MiB of sound blocks, then half a block.
  const std::string gitDir = mTemp.Sub("project.git");
  std::map<std::string, std::string> objects;
  {
    rb::BinderP binder;
    RepoPtr repo;
    rb::OpenRepository(Dir(U16(gitDir)), File(), binder, repo);
    std::mt19937 random(114);
    for (int i = 0; i < 8; ++i) {
      std::string bytes(1u << 20, '\0');
      for (char& c : bytes) c = static_cast<char>(random());
      git_oid id;
      ASSERT_EQ(qelstorage::git::WriteBlob(repo, bytes.data(), bytes.size(), id), 0);
      objects[git_oid_tostr_s(&id)] = bytes;
    }
  }
  const std::string path = gitDir + "/projectdata.rope";
  const std::string sound = ReadFile(path);
  const std::string damaged = sound + sound.substr(0, 20);  // a block's start, and nothing of the rest
  WriteFile(path, damaged);

  // Each round's open is killed inside its repair's copy, at another point;
  // it has first removed what the round before left.
  for (const std::uint64_t limit : {std::uint64_t(1) << 20, std::uint64_t(3u << 20) + 7, std::uint64_t(6u << 20)}) {
    SCOPED_TRACE("killed after copying " + std::to_string(limit) + " bytes");
    std::unique_ptr<ChildProcess> child = Start("repair", gitDir, {LimitAssignment(limit)});
    const std::string line = NextLine(*child);
    EXPECT_EQ(line, "cut");
    child->Kill(SIGKILL);
    EXPECT_TRUE(child->ExpectCleanEnd(true));
    const std::vector<std::string> leftovers = RepairLeftovers(gitDir);
    ASSERT_EQ(leftovers.size(), 1u) << "only the repair just killed";
    EXPECT_EQ(leftovers[0], ".projectdata.rope.repair-" + std::to_string(child->Pid()) + "-0");
    EXPECT_EQ(fs::file_size(gitDir + "/" + leftovers[0]), limit);
    EXPECT_EQ(ReadFile(path), damaged) << "a killed repair leaves the file as it was";
    EXPECT_EQ(DamagedCopies(gitDir), 0u);
  }

  // A repair whose copy cannot be written (the disk full) fails the open
  // and leaves nothing of its own; the killed one's leftover is gone too.
  {
    std::unique_ptr<ChildProcess> child = Start("full", gitDir, {LimitAssignment(2u << 20)});
    const std::string line = NextLine(*child);
    EXPECT_EQ(line.rfind("refused rope file repair write error " + std::to_string(EFBIG), 0), 0u) << line;
    EXPECT_TRUE(child->ExpectCleanEnd());
    EXPECT_TRUE(RepairLeftovers(gitDir).empty());
    EXPECT_EQ(ReadFile(path), damaged);
    EXPECT_EQ(DamagedCopies(gitDir), 0u);
  }

  {
    rb::BinderP binder;
    RepoPtr repo;
    rb::OpenRepository(Dir(U16(gitDir)), File(), binder, repo);
    float percent = 0;
    qelcore::UTF8String copy;
    EXPECT_TRUE(rb::CheckForRecoveryInfo(binder, &percent, &copy));
    EXPECT_TRUE(RepairLeftovers(gitDir).empty());
    for (const auto& [id, bytes] : objects) ExpectBlob(repo, id, bytes);
  }
  EXPECT_TRUE(RepairLeftovers(gitDir).empty());
  EXPECT_EQ(DamagedCopies(gitDir), 1u);
  EXPECT_EQ(ReadFile(path), sound);
}

struct FileState {
  std::string bytes;
  mode_t mode = 0;
  bool operator==(const FileState& inOther) const { return bytes == inOther.bytes && mode == inOther.mode; }
};
FileState StateOf(const std::string& inPath) {
  struct stat st {};
  EXPECT_EQ(::stat(inPath.c_str(), &st), 0) << inPath;
  return {ReadFile(inPath), st.st_mode};
}

// Eight openers at once, each opening and closing again and again; on an
// existing repository and on a folder that is not there yet.
TEST_F(WriterProcesses, RacingOpenersGetThroughOrTheOneWriterRefusal) {
  constexpr int kOpeners = 8, kOpens = 12;
  for (const bool exists : {true, false}) {
    SCOPED_TRACE(exists ? "an existing repository" : "a repository not made yet");
    const std::string gitDir = mTemp.Sub(exists ? "existing.git" : "new.git");
    FileState config;
    if (exists) {
      rb::BinderP binder;
      RepoPtr repo;
      rb::OpenRepository(Dir(U16(gitDir)), File(), binder, repo);
      config = StateOf(gitDir + "/config");
    }
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (int i = 0; i < kOpeners; ++i)
      children.push_back(Start("race", gitDir, {std::string(kChildOpens) + "=" + std::to_string(kOpens)}));
    for (auto& child : children) child->CloseInput();
    int opened = 0, refused = 0;
    for (auto& child : children) {
      for (std::string line = NextLine(*child); !line.empty(); line = NextLine(*child)) {
        if (line == "ok") {
          ++opened;
        } else {
          ++refused;
          EXPECT_EQ(line.rfind("refused file writer flock error", 0), 0u) << line;
        }
      }
      EXPECT_TRUE(child->ExpectCleanEnd());
    }
    EXPECT_EQ(opened + refused, kOpeners * kOpens);
    EXPECT_GE(opened, 1);
    RecordProperty(exists ? "refusedExisting" : "refusedNew", refused);
    if (exists) {
      EXPECT_TRUE(StateOf(gitDir + "/config") == config) << "an open rewrote the configuration";
    }
    // git's own check of what the racers made, and one more open that
    // changes nothing of the configuration.
    const CommandResult fsck = qeltest::Run("git --git-dir=" + ShellQuote(gitDir) + " fsck --strict 2>&1");
    EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
    const FileState after = StateOf(gitDir + "/config");
    rb::BinderP binder;
    RepoPtr repo;
    rb::OpenRepository(Dir(U16(gitDir)), File(), binder, repo);
    EXPECT_TRUE(StateOf(gitDir + "/config") == after);
  }
}

}  // namespace
}  // namespace qeltest
