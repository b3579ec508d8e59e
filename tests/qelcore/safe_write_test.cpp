// Safe writes (OPlatformByteStream, File::CreateExclusive) and their
// temporary files: every name the file system takes can be written, a killed
// writer's temporary is removed by the next safe write to the same target,
// and a live writer's temporary is never taken for a leftover.
#include <qelcore/Files.h>
#include <qelcore/TestSink.h>

#include "qelcore/SafeWriteTemporary.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qelcore;
using namespace qelcore::filesupport;
using qeltest::ChildProcess;
using qeltest::ReadFile;
using qeltest::TempDir;
using qeltest::U16;
using qeltest::WriteFile;

constexpr const char* kChildMode = "QEL_SAFE_WRITE_CHILD";
constexpr const char* kChildTarget = "QEL_SAFE_WRITE_TARGET";
constexpr int kReportFd = 3;

// The names in a folder, hidden ones included.
std::set<std::string> NamesIn(const std::string& inFolder) {
  std::set<std::string> names;
  for (const auto& entry : boost::filesystem::directory_iterator(inFolder)) names.insert(entry.path().filename().string());
  return names;
}

// What stands in inFolder besides inName: temporaries left behind.
std::set<std::string> OthersIn(const std::string& inFolder, const std::string& inName) {
  std::set<std::string> names = NamesIn(inFolder);
  names.erase(inName);
  return names;
}

std::size_t NameMax(const std::string& inFolder) {
  const long nameMax = ::pathconf(inFolder.c_str(), _PC_NAME_MAX);
  return nameMax > 0 ? static_cast<std::size_t>(nameMax) : 255;
}

bool StreamWrite(const std::string& inPath, const std::string& inBytes) {
  OPlatformByteStream stream(File(U16(inPath)), OPlatformByteStream::kReplace);
  const bool written = stream.WriteBlock(inBytes.data(), inBytes.size());
  return stream.Close() && written;
}

// A pid that named a process a moment ago and names none now.
pid_t GonePid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// ---------------------------------------------------------------- names of every length

TEST(SafeWrite, EveryNameTheFileSystemTakesCanBeWritten) {
  TempDir temp;
  const std::size_t nameMax = NameMax(temp.path());
  ASSERT_GE(nameMax, 64u);
  struct Case {
    std::string name;
    bool fits;
  };
  std::vector<Case> cases;
  // Every length up to the limit, and one beyond it.
  for (std::size_t length = 1; length <= nameMax + 1; ++length)
    cases.push_back({std::string(length, static_cast<char>('a' + length % 26)), length <= nameMax});
  // Two-byte characters, so that a shortened stem would fall inside one.
  for (std::size_t length = nameMax - 40; length <= nameMax; ++length) {
    std::string name;
    while (name.size() + 2 <= length) name += "\xc3\xa9";
    if (name.size() < length) name += "x";
    cases.push_back({name, true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.name.size()));
    const std::string path = temp.Sub(c.name);
    const File file(U16(path));
    const std::string bytes = "bytes of a name of " + std::to_string(c.name.size());
    if (!c.fits) {
      EXPECT_EQ(file.CreateExclusive(bytes.data(), bytes.size()), ENAMETOOLONG);
      EXPECT_THROW(StreamWrite(path, bytes), config::qel_exception);
      EXPECT_TRUE(NamesIn(temp.path()).empty());
      continue;
    }
    EXPECT_EQ(file.CreateExclusive(bytes.data(), bytes.size()), 0);
    EXPECT_EQ(file.CreateExclusive("again", 5), EEXIST);
    EXPECT_EQ(ReadFile(path), bytes);
    ASSERT_TRUE(StreamWrite(path, bytes + " replaced"));
    EXPECT_EQ(ReadFile(path), bytes + " replaced");
    EXPECT_EQ(NamesIn(temp.path()), (std::set<std::string>{c.name}));
    ASSERT_TRUE(file.Delete());
  }
}

// Long names that differ only at their end get temporaries of their own.
TEST(SafeWrite, LongNamesThatShareTheirStartDoNotMeet) {
  TempDir temp;
  const std::size_t nameMax = NameMax(temp.path());
  const std::string start(nameMax - 1, 'n');
  OPlatformByteStream first(File(U16(temp.Sub(start + "1"))), OPlatformByteStream::kReplace);
  OPlatformByteStream second(File(U16(temp.Sub(start + "2"))), OPlatformByteStream::kReplace);
  ASSERT_TRUE(first.WriteBlock("one", 3));
  ASSERT_TRUE(second.WriteBlock("two", 3));
  // A third write to the first name meanwhile takes neither for a leftover.
  EXPECT_EQ(File(U16(temp.Sub(start + "1"))).CreateExclusive("three", 5), 0);
  EXPECT_EQ(NamesIn(temp.path()).size(), 3u);
  EXPECT_TRUE(first.Close());
  EXPECT_TRUE(second.Close());
  EXPECT_EQ(ReadFile(temp.Sub(start + "1")), "one");
  EXPECT_EQ(ReadFile(temp.Sub(start + "2")), "two");
  EXPECT_EQ(NamesIn(temp.path()), (std::set<std::string>{start + "1", start + "2"}));
}

// ---------------------------------------------------------------- killed and live writers

void Report(const std::string& inLine) {
  const std::string line = inLine + "\n";
  ASSERT_EQ(::write(kReportFd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
}

// Runs in the child only. "stream" and "exclusive": safe writes of up to
// 4 MiB to the target, one after the other, until killed. "hold": one stream
// write that waits, half done, until the parent closes our input.
TEST(SafeWriteChild, Run) {
  const char* mode = std::getenv(kChildMode);
  const char* target = std::getenv(kChildTarget);
  if (!mode || !target) GTEST_SKIP() << "run by the safe write tests in a child process";
  const std::string m(mode);
  const File file(U16(target));
  if (m == "hold") {
    OPlatformByteStream stream(file, OPlatformByteStream::kReplace);
    ASSERT_TRUE(stream.WriteBlock("first half, ", 12));
    Report("holding");
    char c;
    (void)!::read(0, &c, 1);
    ASSERT_TRUE(stream.WriteBlock("second half", 11));
    ASSERT_TRUE(stream.Close());
    Report("done");
    return;
  }
  std::mt19937 random(static_cast<unsigned>(::getpid()));
  const std::string block(65536, 'k');
  for (int i = 0;; ++i) {
    const std::size_t size = std::uniform_int_distribution<std::size_t>(1, 64)(random) * block.size();
    Report("writing " + std::to_string(i));
    if (m == "stream") {
      OPlatformByteStream stream(file, OPlatformByteStream::kReplace);
      for (std::size_t at = 0; at < size; at += block.size()) ASSERT_TRUE(stream.WriteBlock(block.data(), block.size()));
      ASSERT_TRUE(stream.Close());
    } else {
      // A kill may come between the write and the next delete: delete first.
      ASSERT_TRUE(file.Delete());
      const std::string bytes(size, 'x');
      ASSERT_EQ(file.CreateExclusive(bytes.data(), bytes.size()), 0);
    }
  }
}

std::unique_ptr<ChildProcess> StartChild(const std::string& inMode, const std::string& inTarget,
                                         const std::string& inTemp) {
  ChildProcess::Options options;
  options.env = {std::string(kChildMode) + "=" + inMode, std::string(kChildTarget) + "=" + inTarget,
                 "TMPDIR=" + inTemp};
  options.pipeInput = true;
  options.reportFd = kReportFd;
  return std::make_unique<ChildProcess>("SafeWriteChild.Run", options);
}

TEST(SafeWrite, WhatKilledWritersLeftIsRemovedByTheNextWrite) {
  TempDir temp;
  const std::size_t nameMax = NameMax(temp.path());
  const struct Case {
    const char* writer;
    std::string name;
  } cases[] = {
      {"stream", "HEAD"},
      {"exclusive", "HEAD"},
      {"stream", std::string(nameMax, 'L')},
      {"exclusive", std::string(nameMax, 'L')},
  };
  std::mt19937 random(20260101);
  int leftBehind = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.writer) + ", a name of " + std::to_string(c.name.size()));
    const std::string folder = temp.Sub(std::string(c.writer) + std::to_string(c.name.size()));
    boost::filesystem::create_directories(folder);
    const std::string target = folder + "/" + c.name;
    for (int kill = 0; kill < 6; ++kill) {
      std::unique_ptr<ChildProcess> child = StartChild(c.writer, target, temp.path());
      std::string line;
      ASSERT_TRUE(child->ReadLine(line)) << child->Output();
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 30)(random)));
      child->Kill(SIGKILL);
      EXPECT_TRUE(child->ExpectCleanEnd(true));
    }
    // Without the removal each kill inside a write would leave one for good.
    leftBehind += static_cast<int>(OthersIn(folder, c.name).size());

    const std::string bytes = "the last word";
    if (std::string(c.writer) == "stream") {
      ASSERT_TRUE(StreamWrite(target, bytes));
    } else {
      // Refused where the name is taken (the last child may have finished
      // a write), it still removes what the killed ones left.
      WriteFile(target, bytes);
      ASSERT_EQ(File(U16(target)).CreateExclusive("refused", 7), EEXIST);
    }
    EXPECT_EQ(ReadFile(target), bytes);
    EXPECT_EQ(OthersIn(folder, c.name), std::set<std::string>());
  }
  // The kills landed inside writes often enough to show the removal at work.
  EXPECT_GT(leftBehind, 0);
  RecordProperty("leftBehind", leftBehind);
}

TEST(SafeWrite, ALiveWritersTemporaryIsNeverTakenForALeftover) {
  TempDir temp;
  const std::string folder = temp.Sub("w");  // the child's home goes beside it
  boost::filesystem::create_directories(folder);
  const std::string target = folder + "/HEAD";
  std::unique_ptr<ChildProcess> child = StartChild("hold", target, temp.path());
  std::string line;
  ASSERT_TRUE(child->ReadLine(line)) << child->Output();
  ASSERT_EQ(line, "holding");
  const std::set<std::string> held = OthersIn(folder, "HEAD");
  ASSERT_EQ(held.size(), 1u);

  // Writes of this process to the same target, meanwhile, of both kinds.
  ASSERT_TRUE(StreamWrite(target, "ours"));
  ASSERT_TRUE(File(U16(target)).Delete());
  ASSERT_EQ(File(U16(target)).CreateExclusive("ours", 4), 0);
  EXPECT_EQ(OthersIn(folder, "HEAD"), held);

  child->CloseInput();
  ASSERT_TRUE(child->ReadLine(line)) << child->Output();
  EXPECT_EQ(line, "done");
  EXPECT_TRUE(child->ExpectCleanEnd());
  EXPECT_EQ(ReadFile(target), "first half, second half");
  EXPECT_EQ(OthersIn(folder, "HEAD"), std::set<std::string>());
}

// Files named as temporaries of the target: which the next safe write removes.
TEST(SafeWrite, OnlyTemporariesOfGoneWritersToTheSameTargetAreRemoved) {
  TempDir temp;
  const std::size_t nameMax = NameMax(temp.path());
  const std::string longName(nameMax, 'L');
  const pid_t gone = GonePid();
  const pid_t running = ::getppid();  // whoever started us is alive
  using details::SafeWriteStem;
  using details::SafeWriteTemporaryName;
  const std::string stem = SafeWriteStem("target", nameMax);
  const std::string longStem = SafeWriteStem(longName, nameMax);
  ASSERT_NE(longStem, longName);

  int lockHolder = -1;
  const struct Case {
    const char* what;
    std::string name;
    bool removed;
    char kind = 'f';  // 'f' a file, 'd' a folder, 'l' a link to a file, 'k' a file this process keeps locked
  } cases[] = {
      {"its writer is gone", SafeWriteTemporaryName(stem, gone, 7), true},
      {"a previous process with our pid", SafeWriteTemporaryName(stem, ::getpid(), 999999), true},
      {"a long name's temporary, its writer gone", SafeWriteTemporaryName(longStem, gone, 3), true, 'f'},
      {"its writer is running", SafeWriteTemporaryName(stem, running, 7), false},
      {"its lock is held", SafeWriteTemporaryName(stem, gone, 8), false, 'k'},
      {"a folder", SafeWriteTemporaryName(stem, gone, 9), false, 'd'},
      {"a link", SafeWriteTemporaryName(stem, gone, 10), false, 'l'},
      {"another target's", SafeWriteTemporaryName("other", gone, 7), false},
      {"a target whose name starts alike", SafeWriteTemporaryName("target.tmp1", gone, 7), false},
      {"no count", "." + stem + ".tmp" + std::to_string(gone) + "-", false},
      {"not digits", "." + stem + ".tmp" + std::to_string(gone) + "-7x", false},
      {"pid 0", "." + stem + ".tmp0-7", false},
  };
  for (const Case& c : cases) {
    const std::string path = temp.Sub(c.name);
    if (c.kind == 'd') {
      boost::filesystem::create_directory(path);
    } else if (c.kind == 'l') {
      WriteFile(temp.Sub("linked"), "l");
      ASSERT_EQ(::symlink("linked", path.c_str()), 0);
    } else {
      WriteFile(path, c.what);
    }
    if (c.kind == 'k') {
      lockHolder = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_EQ(::flock(lockHolder, LOCK_EX), 0);
    }
  }
  {
    qelcore::testing::CaptureSink capture;
    ASSERT_TRUE(StreamWrite(temp.Sub("target"), "t"));
    ASSERT_EQ(File(U16(temp.Sub(longName))).CreateExclusive("l", 1), 0);
    EXPECT_EQ(capture.LogsWithMessage("Removed the temporary file of a safe write whose writer is gone").size(), 3u);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    struct stat st;
    EXPECT_EQ(::lstat(temp.Sub(c.name).c_str(), &st) != 0, c.removed);
  }
  ::close(lockHolder);
}

}  // namespace
