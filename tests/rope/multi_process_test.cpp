// The rope file across processes: a child process (this same executable,
// running only RopeChild.Run) writes through the entry points while this
// one watches or kills it.
//  - A reader's change check picks up the complete blocks a writer appended
//    and stops before a block the writer was stopped inside; it reads that
//    block once it is whole.
//  - A second writer in another process is refused while the child holds the file.
//  - Two writers that open a file in need of repair at nearly the same time:
//    one repairs and writes, the other is refused (or opens after the first
//    is done); every write either acknowledged is in the file, and there is
//    one damaged copy.
//  - A writer killed with SIGKILL at random moments, 100 times: after reopening,
//    every object and reference it had acknowledged (its FlushFile returned)
//    is there with its bytes; a reference update the kill cut short holds
//    its acknowledged value or the new one, nothing else.
#include "rope/RopeRepoSupport.h"
#include "support/ChildProcess.h"

#include <qelstorage/Git.h>
#include <qelstorage/RopeBackends.h>

#include <git2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace qeltest {
namespace {

namespace rb = qelstorage::git::RopeBackends;
using qelcore::filesupport::Access;
using qelcore::filesupport::Dir;
using qelcore::filesupport::File;
using qelstorage::git::RepoPtr;

constexpr const char* kChildMode = "QEL_ROPE_CHILD_MODE";
constexpr const char* kChildRepo = "QEL_ROPE_CHILD_REPO";
constexpr const char* kChildSeed = "QEL_ROPE_CHILD_SEED";
// The child reports on this descriptor, one line per acknowledged write.
constexpr int kReportFd = 3;

// Object i of a run: sizes from empty to 256 KiB, raw and compressed,
// compressible and not.
std::string ObjectBytes(unsigned inSeed, int inIndex) {
  std::mt19937 random(inSeed * 100003u + static_cast<unsigned>(inIndex));
  static const std::size_t kSizes[] = {0, 1, 100, 512, 513, 4000, 70000, 262144};
  const std::size_t size = kSizes[random() % (sizeof kSizes / sizeof kSizes[0])];
  std::string bytes(size, '\0');
  const bool noise = random() % 2;
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = noise ? static_cast<char>(random()) : static_cast<char>('a' + (i / 64 + inIndex) % 26);
  return bytes;
}

// A whole symbolic reference block, built from the format's own pieces.
std::string SymbolicBlock(const std::string& inName, const std::string& inTarget) {
  std::string payload;
  const rb::VarInt nameSize = rb::MakeForwardVarInt(inName.size());
  payload.append(nameSize.begin(), nameSize.end());
  payload += inName;
  const rb::VarInt targetSize = rb::MakeForwardVarInt(inTarget.size());
  payload.append(targetSize.begin(), targetSize.end());
  payload += inTarget;
  std::string block(rb::kBlockStartMarker.begin(), rb::kBlockStartMarker.end());
  block.push_back(static_cast<char>(rb::kReferenceBlockKind));
  block.push_back(static_cast<char>(rb::kSymbolicReferenceSubByte));
  const rb::VarInt payloadSize = rb::MakeForwardVarInt(payload.size());
  block.append(payloadSize.begin(), payloadSize.end());
  block += payload;
  const rb::VarInt trailer = rb::TrailingBlockSize(payload.size());
  block.append(trailer.begin(), trailer.end());
  return block;
}

void Report(const std::string& inLine) {
  const std::string line = inLine + "\n";
  ASSERT_EQ(::write(kReportFd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
}

// Runs in the child only.
TEST(RopeChild, Run) {
  const char* mode = std::getenv(kChildMode);
  const char* repoPath = std::getenv(kChildRepo);
  if (!mode || !repoPath) GTEST_SKIP() << "run by the multi-process tests in a child process";
  const unsigned seed = std::getenv(kChildSeed) ? std::atoi(std::getenv(kChildSeed)) : 1;
  qelstorage::git::Startup();
  {
    rb::BinderP binder;
    RepoPtr repo;
    try {
      rb::OpenRepository(Dir(U16(repoPath)), File(), binder, repo);
    } catch (const std::exception& e) {
      Report(std::string("refused ") + e.what());
      qelstorage::git::Shutdown();
      return;
    }
    const std::string m(mode);
    float percent = 0;
    qelcore::UTF8String copy;
    if (rb::CheckForRecoveryInfo(binder, &percent, &copy)) Report("repaired");
    if (m == "hold") {
      Report("holding");
      char c;
      (void)!::read(0, &c, 1);  // until the parent closes our input
    } else {
      // "append": a few objects and a branch, then the start of one more
      // block, and the end. "write": objects and references until killed.
      // "repair": a few, after the open repaired the file or found it sound.
      const int count = m == "append" || m == "repair" ? 6 : 1000000;
      for (int i = 0; i < count; ++i) {
        const std::string bytes = ObjectBytes(seed, i);
        git_oid id;
        ASSERT_EQ(qelstorage::git::WriteBlob(repo, bytes.data(), bytes.size(), id), 0);
        rb::FlushFile(binder);
        Report("o " + std::to_string(i) + " " + git_oid_tostr_s(&id));
        if (i % 3 == 2) {
          const std::string name = "refs/heads/b" + std::to_string(i % 7);
          // Announced first: a kill between the flush and the report below
          // leaves the new value in the file unacknowledged.
          Report("w " + name + " " + git_oid_tostr_s(&id));
          git_reference* ref = nullptr;
          ASSERT_EQ(git_reference_create(&ref, repo->mGitObj, name.c_str(), &id, 1, nullptr), 0);
          git_reference_free(ref);
          rb::FlushFile(binder);
          Report("r " + name + " " + git_oid_tostr_s(&id));
        }
      }
    }
  }
  if (std::string(mode) == "append") {
    // Half of a reference block, as a writer stopped inside it leaves it.
    const std::string block = SymbolicBlock("refs/heads/late", "refs/heads/b2");
    std::FILE* f = std::fopen((std::string(repoPath) + "/projectdata.rope").c_str(), "ab");
    ASSERT_TRUE(f);
    ASSERT_EQ(std::fwrite(block.data(), 1, block.size() / 2, f), block.size() / 2);
    std::fclose(f);
    Report("half " + std::to_string(block.size() / 2));
  }
  qelstorage::git::Shutdown();
}

class RopeMultiProcess : public RopeGitTest {
 protected:
  // A child running RopeChild.Run in inMode on inRepo; its temporary home
  // goes with ours.
  std::unique_ptr<ChildProcess> Start(const char* inMode, const std::string& inRepo, unsigned inSeed = 1) {
    ChildProcess::Options options;
    options.env = {std::string(kChildMode) + "=" + inMode, std::string(kChildRepo) + "=" + inRepo,
                   std::string(kChildSeed) + "=" + std::to_string(inSeed), "TMPDIR=" + mTemp.path()};
    options.pipeInput = true;
    options.reportFd = kReportFd;
    return std::make_unique<ChildProcess>("RopeChild.Run", options);
  }

  // The next report line, or "" at the end of the child's reports.
  static std::string NextLine(ChildProcess& ioChild) {
    std::string line;
    return ioChild.ReadLine(line) ? line : "";
  }
};

// A writer in another process appends blocks and stops inside one; this
// process's read-only change check picks up the complete ones, then the last
// once its end has arrived.
TEST_F(RopeMultiProcess, AChangeCheckReadsWhatAnotherProcessAppended) {
  const std::string gitDir = mTemp.Sub("project.git");
  {
    rb::BinderP binder;
    RepoPtr repo;
    rb::OpenRepository(Dir(U16(gitDir)), File(), binder, repo);
  }
  RepoPtr repo = qelstorage::git::OpenRepository(Dir(U16(gitDir)));
  rb::BinderP binder = rb::ConstructBinderAndSetBackends(repo, Access::kReadOnly);
  EXPECT_FALSE(rb::CheckForFileChangesOnDisk(binder));

  std::unique_ptr<ChildProcess> child = Start("append", gitDir);
  std::string line;
  std::map<int, std::string> objects;
  std::map<std::string, std::string> refs;
  std::size_t half = 0;
  while (!(line = NextLine(*child)).empty()) {
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    if (kind == "o") {
      int i;
      std::string id;
      in >> i >> id;
      objects[i] = id;
    } else if (kind == "r") {
      std::string name, id;
      in >> name >> id;
      refs[name] = id;
    } else if (kind == "half") {
      in >> half;
    }
  }
  ASSERT_TRUE(child->ExpectCleanEnd());
  ASSERT_EQ(objects.size(), 6u);
  ASSERT_GT(half, 0u);

  const std::string path = gitDir + "/projectdata.rope";
  const std::uint64_t size = ReadFile(path).size();
  EXPECT_TRUE(rb::CheckForFileChangesOnDisk(binder));
  EXPECT_EQ(binder->mKnownFileSize, size);
  EXPECT_EQ(binder->mNextBlockOffset, size - half) << "the next check starts with the incomplete block";
  for (const auto& [i, id] : objects) {
    qelstorage::git::BlobPtr blob = qelstorage::git::GetBlob(repo, qelcore::utility::ImmutableString::Create(id.c_str()));
    ASSERT_TRUE(blob) << i;
    EXPECT_EQ(std::string(static_cast<const char*>(blob->Buffer()), blob->Size()), ObjectBytes(1, i)) << i;
  }
  for (const auto& [name, id] : refs) {
    git_reference* ref = nullptr;
    ASSERT_EQ(git_reference_lookup(&ref, repo->mGitObj, name.c_str()), 0) << name;
    EXPECT_EQ(git_oid_tostr_s(git_reference_target(ref)), id);
    git_reference_free(ref);
  }
  EXPECT_FALSE(rb::CheckForFileChangesOnDisk(binder)) << "same size: nothing read";

  // The rest of the block arrives.
  const std::string block = SymbolicBlock("refs/heads/late", "refs/heads/b2");
  std::FILE* f = std::fopen(path.c_str(), "ab");
  ASSERT_TRUE(f);
  ASSERT_EQ(std::fwrite(block.data() + half, 1, block.size() - half, f), block.size() - half);
  std::fclose(f);
  EXPECT_TRUE(rb::CheckForFileChangesOnDisk(binder));
  EXPECT_EQ(binder->mNextBlockOffset, size - half + block.size());
  git_reference* late = nullptr;
  ASSERT_EQ(git_reference_lookup(&late, repo->mGitObj, "refs/heads/late"), 0);
  EXPECT_STREQ(git_reference_symbolic_target(late), "refs/heads/b2");
  git_reference_free(late);
}

// While another process writes the file, this one cannot, and the other
// cannot while this one does.
TEST_F(RopeMultiProcess, OneWriterAcrossProcesses) {
  const std::string gitDir = mTemp.Sub("project.git");
  std::unique_ptr<ChildProcess> holder = Start("hold", gitDir);
  ASSERT_EQ(NextLine(*holder), "holding");
  rb::BinderP binder;
  RepoPtr repo;
  EXPECT_THROW(rb::OpenRepository(Dir(U16(gitDir)), File(), binder, repo), std::runtime_error);
  holder->CloseInput();
  EXPECT_TRUE(holder->ExpectCleanEnd());

  rb::OpenRepository(Dir(U16(gitDir)), File(), binder, repo);
  std::unique_ptr<ChildProcess> refused = Start("hold", gitDir);
  EXPECT_EQ(NextLine(*refused).rfind("refused file writer flock error", 0), 0u);
  EXPECT_TRUE(refused->ExpectCleanEnd());
}

// A file of 24 MiB whose last block is unfinished, as a writer killed inside
// it leaves it: opening it read-write copies the sound part, which takes a
// while. Two writers start at a range of delays apart; the second must never
// write beside the first, nor repair what the first is repairing.
TEST_F(RopeMultiProcess, TwoWritersOfAFileInNeedOfRepair) {
  const std::string base = mTemp.Sub("base.git");
  {
    rb::BinderP binder;
    RepoPtr repo;
    rb::OpenRepository(Dir(U16(base)), File(), binder, repo);
    std::mt19937 random(7);
    std::string noise(1u << 20, '\0');
    for (int i = 0; i < 24; ++i) {
      for (char& c : noise) c = static_cast<char>(random());
      git_oid id;
      ASSERT_EQ(qelstorage::git::WriteBlob(repo, noise.data(), noise.size(), id), 0);
    }
  }
  const std::string block = SymbolicBlock("refs/heads/cut", "refs/heads/main");
  {
    std::FILE* f = std::fopen((base + "/projectdata.rope").c_str(), "ab");
    ASSERT_TRUE(f);
    ASSERT_EQ(std::fwrite(block.data(), 1, block.size() / 2, f), block.size() / 2);
    std::fclose(f);
  }

  int refusals = 0;
  for (const int delayMs : {0, 0, 1, 2, 5, 10, 20, 40}) {
    SCOPED_TRACE("delay " + std::to_string(delayMs) + " ms");
    const std::string gitDir = mTemp.Sub("two" + std::to_string(delayMs) + "-" + std::to_string(refusals) + ".git");
    ASSERT_EQ(qeltest::Run("cp -r " + ShellQuote(base) + " " + ShellQuote(gitDir)).exitCode, 0);
    std::unique_ptr<ChildProcess> first = Start("repair", gitDir, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    std::unique_ptr<ChildProcess> second = Start("repair", gitDir, 2);

    std::map<std::string, std::string> objects;  // id -> bytes
    std::map<std::string, std::string> refs;
    int repairs = 0, opened = 0;
    for (const auto& [child, seed] : {std::make_pair(first.get(), 1u), std::make_pair(second.get(), 2u)}) {
      for (std::string line = NextLine(*child); !line.empty(); line = NextLine(*child)) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        if (kind == "refused") {
          EXPECT_NE(line.find("file writer flock error"), std::string::npos) << line;
          ++refusals;
        } else if (kind == "repaired") {
          ++repairs;
        } else if (kind == "o") {
          int i;
          std::string id;
          in >> i >> id;
          if (i == 0) ++opened;
          objects[id] = ObjectBytes(seed, i);
        } else if (kind == "r") {
          std::string name, id;
          in >> name >> id;
          refs[name + "@" + std::to_string(seed)] = id;
        }
      }
      EXPECT_TRUE(child->ExpectCleanEnd());
    }
    EXPECT_EQ(repairs, 1) << "exactly one opener repairs";
    EXPECT_GE(opened, 1);

    std::size_t copies = 0;
    for (const auto& entry : std::filesystem::directory_iterator(gitDir)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("projectdata-damaged-at-", 0) == 0) ++copies;
      EXPECT_NE(name, "projectdata.rope.lock") << "the lock file goes with its holder";
    }
    EXPECT_EQ(copies, 1u);

    rb::BinderP binder;
    RepoPtr repo;
    ASSERT_NO_THROW(rb::OpenRepository(Dir(U16(gitDir)), File(), binder, repo));
    for (const auto& [id, bytes] : objects) {
      qelstorage::git::BlobPtr blob =
          qelstorage::git::GetBlob(repo, qelcore::utility::ImmutableString::Create(id.c_str()));
      ASSERT_TRUE(blob) << id;
      EXPECT_EQ(std::string(static_cast<const char*>(blob->Buffer()), blob->Size()), bytes) << id;
    }
    // The two writers use the same branch names: the one that wrote last
    // holds each, and both of their values are objects that are there.
    for (const auto& [name, id] : refs) {
      const std::string branch = name.substr(0, name.find('@'));
      git_reference* ref = nullptr;
      ASSERT_EQ(git_reference_lookup(&ref, repo->mGitObj, branch.c_str()), 0) << branch;
      git_reference_free(ref);
      EXPECT_TRUE(objects.count(id)) << name;
    }
    binder.reset();
    repo.reset();
    qeltest::Run("rm -rf " + ShellQuote(gitDir));
  }
  RecordProperty("refusals", refusals);
}

// SIGKILL at random moments of a writer: every acknowledged object and
// reference is in the file after reopening (a block cut by the kill is
// repaired away), and the file takes new writes.
TEST_F(RopeMultiProcess, AKilledWriterLosesNothingAcknowledged) {
  std::mt19937 random(20261231);
  std::uniform_int_distribution<int> delayMs(0, 60);
  int repaired = 0, acknowledged = 0, withFile = 0, cutUpdatesKept = 0;
  for (int run = 0; run < 100; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const std::string gitDir = mTemp.Sub("kill" + std::to_string(run) + ".git");
    std::unique_ptr<ChildProcess> child = Start("write", gitDir, static_cast<unsigned>(run));
    // Odd runs: a kill point counted from the start, which may fall into the
    // child's start-up or its creation of the file. Even runs: counted from
    // its first acknowledged write, so half the kills land in the writing
    // however slowly the child starts (sanitizer builds). The reports
    // already sent stay readable in the pipe after the kill.
    std::string first;
    if (run % 2 == 0) first = NextLine(*child);
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
    child->Kill(SIGKILL);
    std::map<int, std::string> objects;
    std::map<std::string, std::string> refs;
    std::string updatingName, updatingId;  // announced, not acknowledged
    for (std::string line = first.empty() ? NextLine(*child) : first; !line.empty(); line = NextLine(*child)) {
      std::istringstream in(line);
      std::string kind;
      in >> kind;
      if (kind == "o") {
        int i;
        in >> i;
        in >> objects[i];
      } else if (kind == "w") {
        in >> updatingName >> updatingId;
      } else if (kind == "r") {
        std::string name;
        in >> name;
        in >> refs[name];
        updatingName.clear();
      }
    }
    // Killed, or done with its writes before the kill came.
    EXPECT_TRUE(child->ExpectCleanEnd(true));
    acknowledged += static_cast<int>(objects.size() + refs.size());
    if (!rb::HasRopeFile(Dir(U16(gitDir)))) {
      EXPECT_TRUE(objects.empty());
      continue;
    }

    rb::BinderP binder;
    RepoPtr repo;
    ASSERT_NO_THROW(rb::OpenRepository(Dir(U16(gitDir)), File(), binder, repo));
    ++withFile;
    float percent = 0;
    qelcore::UTF8String copy;
    if (rb::CheckForRecoveryInfo(binder, &percent, &copy)) ++repaired;
    for (const auto& [i, id] : objects) {
      qelstorage::git::BlobPtr blob =
          qelstorage::git::GetBlob(repo, qelcore::utility::ImmutableString::Create(id.c_str()));
      ASSERT_TRUE(blob) << "object " << i;
      EXPECT_EQ(std::string(static_cast<const char*>(blob->Buffer()), blob->Size()),
                ObjectBytes(static_cast<unsigned>(run), i));
    }
    // A kill can fall after a reference update reached the file and before
    // its report: the announced update may stand in place of the last report.
    for (const auto& [name, id] : refs) {
      git_reference* ref = nullptr;
      ASSERT_EQ(git_reference_lookup(&ref, repo->mGitObj, name.c_str()), 0) << name;
      const std::string target = git_oid_tostr_s(git_reference_target(ref));
      git_reference_free(ref);
      if (name == updatingName && target == updatingId && target != id) {
        ++cutUpdatesKept;
        continue;
      }
      EXPECT_EQ(target, id) << name << " names " << target << ", last acknowledged " << id;
    }
    if (!updatingName.empty() && !refs.count(updatingName)) {
      // The cut update created the branch or left no trace of it.
      git_reference* ref = nullptr;
      const int found = git_reference_lookup(&ref, repo->mGitObj, updatingName.c_str());
      if (found == 0) {
        EXPECT_EQ(git_oid_tostr_s(git_reference_target(ref)), updatingId) << updatingName;
      } else {
        EXPECT_EQ(found, GIT_ENOTFOUND) << updatingName;
      }
      git_reference_free(ref);
    }
    git_oid id;
    EXPECT_EQ(qelstorage::git::WriteBlob(repo, "after the kill", 14, id), 0);
    binder.reset();
    repo.reset();
    qeltest::Run("rm -rf " + ShellQuote(gitDir));
  }
  // The kill points must reach into the writing, not only the start-up.
  EXPECT_GE(acknowledged, 100);
  EXPECT_GE(withFile, 50);
  RecordProperty("repaired", repaired);
  RecordProperty("acknowledged", acknowledged);
  RecordProperty("cutUpdatesKept", cutUpdatesKept);
}

}  // namespace
}  // namespace qeltest
