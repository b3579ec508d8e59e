// The write seam: it behaves as the C calls it wraps, and an armed fault fails
// exactly the Nth call of its kind, with its errno, from any thread; a partial
// fault does part of the work first, as failing devices do.
#include <qelcore/FileIO.h>
#include <qelcore/Files.h>

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <thread>

using namespace qelcore;
using namespace qelcore::filesupport;
using io::CallKind;
using io::Fault;
using io::FaultInjector;
using io::FaultMode;
using io::ScopedFault;
using qeltest::ReadFile;
using qeltest::TempDir;
using qeltest::U16;

namespace {

struct Stream {
  std::FILE* f;
  explicit Stream(const std::string& inPath) : f(std::fopen(inPath.c_str(), "ab")) {}
  ~Stream() {
    if (f) std::fclose(f);
  }
};

// One call of inKind on the stream; true when it succeeded.
bool CallOnce(CallKind inKind, std::FILE* inStream) {
  switch (inKind) {
    case CallKind::kWrite: return io::Write(inStream, "abcd", 4) == 4;
    case CallKind::kFlush: return io::Flush(inStream) == 0;
    case CallKind::kSync: return io::Sync(inStream) == 0;
    case CallKind::kTruncate: return io::Truncate(inStream, 0) == 0;
  }
  return false;
}

bool CallOnce(CallKind inKind, int inFD) {
  switch (inKind) {
    case CallKind::kWrite: return io::Write(inFD, "abcd", 4);
    case CallKind::kFlush: return true;  // descriptors have nothing to flush
    case CallKind::kSync: return io::Sync(inFD) == 0;
    case CallKind::kTruncate: return io::Truncate(inFD, 0) == 0;
  }
  return false;
}

const CallKind kKinds[] = {CallKind::kWrite, CallKind::kFlush, CallKind::kSync, CallKind::kTruncate};

}  // namespace

TEST(FileIO, FailsExactlyTheNthCallOfItsKind) {
  TempDir temp;
  Stream s(temp.Sub("f"));
  ASSERT_TRUE(s.f);
  for (CallKind kind : kKinds) {
    for (bool persist : {false, true}) {
      SCOPED_TRACE(testing::Message() << "kind " << int(kind) << " persist " << persist);
      ScopedFault fault({kind, 3, EIO, FaultMode::kFail, persist});
      for (int call = 1; call <= 6; ++call) {
        // Calls of the other kinds in between are neither counted nor failed.
        for (CallKind other : kKinds) {
          if (other != kind) {
            EXPECT_TRUE(CallOnce(other, s.f));
          }
        }
        errno = 0;
        const bool ok = CallOnce(kind, s.f);
        const bool shouldFail = call == 3 || (persist && call > 3);
        EXPECT_EQ(ok, !shouldFail) << "call " << call;
        if (shouldFail) {
          EXPECT_EQ(errno, EIO);
        }
        std::clearerr(s.f);
      }
      EXPECT_EQ(FaultInjector::CallsSeen(kind), 6u);
      EXPECT_EQ(FaultInjector::FailuresInjected(kind), persist ? 4u : 1u);
    }
  }
  // Disarmed, nothing fails and nothing is counted.
  for (CallKind kind : kKinds) EXPECT_TRUE(CallOnce(kind, s.f));
  EXPECT_EQ(FaultInjector::CallsSeen(CallKind::kWrite), 0u);

  // The descriptor forms share the counts.
  const int fd = ::open(temp.Sub("g").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  for (CallKind kind : {CallKind::kWrite, CallKind::kSync, CallKind::kTruncate}) {
    ScopedFault fault({kind, 2, ENOSPC});
    EXPECT_TRUE(CallOnce(kind, fd));
    errno = 0;
    EXPECT_FALSE(CallOnce(kind, fd));
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_TRUE(CallOnce(kind, fd));
  }
  ::close(fd);
}

TEST(FileIO, PutCharIsAWriteCall) {
  TempDir temp;
  Stream s(temp.Sub("f"));
  ScopedFault fault({CallKind::kWrite, 2, ENOSPC, FaultMode::kPartial});
  EXPECT_EQ(io::PutChar(s.f, 'x'), 'x');
  errno = 0;
  EXPECT_EQ(io::PutChar(s.f, 'y'), EOF);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(io::Write(s.f, "z", 1), 1u);
  ASSERT_EQ(io::Flush(s.f), 0);
  EXPECT_EQ(ReadFile(temp.Sub("f")), "xz");
}

TEST(FileIO, PartialFaultsDoPartOfTheWork) {
  TempDir temp;
  {
    // A short write hands over the first half and reports the error.
    Stream s(temp.Sub("short"));
    ScopedFault fault({CallKind::kWrite, 1, ENOSPC, FaultMode::kPartial});
    errno = 0;
    EXPECT_EQ(io::Write(s.f, "0123456789", 10), 5u);
    EXPECT_EQ(errno, ENOSPC);
    ASSERT_EQ(io::Flush(s.f), 0);
    EXPECT_EQ(ReadFile(temp.Sub("short")), "01234");
  }
  {
    const int fd = ::open(temp.Sub("shortfd").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ScopedFault fault({CallKind::kWrite, 1, ENOSPC, FaultMode::kPartial});
    EXPECT_FALSE(io::Write(fd, "0123456789", 10));
    ::close(fd);
    EXPECT_EQ(ReadFile(temp.Sub("shortfd")), "01234");
  }
  {
    // A flush that fails after the bytes reached the file.
    Stream s(temp.Sub("late"));
    ASSERT_EQ(io::Write(s.f, "block", 5), 5u);
    ScopedFault fault({CallKind::kFlush, 1, EIO, FaultMode::kPartial});
    EXPECT_EQ(io::Flush(s.f), EOF);
    EXPECT_EQ(ReadFile(temp.Sub("late")), "block");
  }
}

TEST(FileIO, TruncateCutsBackAFailedBlockWithItsBufferedBytes) {
  // The writer's road after a failed block: the flush failed with bytes still
  // buffered; cutting back to the block's start must drop them too, so the
  // next block begins exactly there and nothing of the failed one follows.
  TempDir temp;
  const std::string path = temp.Sub("rope");
  Stream s(path);
  ASSERT_EQ(io::Write(s.f, "first;", 6), 6u);
  ASSERT_EQ(io::Flush(s.f), 0);
  const off_t start = ftello(s.f);
  ASSERT_EQ(start, 6);
  ASSERT_EQ(io::Write(s.f, "failed-block", 12), 12u);
  {
    ScopedFault fault({CallKind::kFlush, 1, ENOSPC});
    EXPECT_EQ(io::Flush(s.f), EOF);
  }
  ASSERT_EQ(io::Truncate(s.f, static_cast<std::uint64_t>(start)), 0);
  EXPECT_EQ(ftello(s.f), start);
  ASSERT_EQ(io::Write(s.f, "second;", 7), 7u);
  ASSERT_EQ(io::Flush(s.f), 0);
  EXPECT_EQ(ftello(s.f), 13);
  EXPECT_EQ(ReadFile(path), "first;second;");

  // Also bytes that did reach the file are cut.
  ASSERT_EQ(io::Write(s.f, "landed", 6), 6u);
  ASSERT_EQ(io::Flush(s.f), 0);
  ASSERT_EQ(io::Truncate(s.f, 13), 0);
  EXPECT_EQ(ReadFile(path), "first;second;");
}

TEST(FileIO, TheNthCallAcrossThreadsFailsOnce) {
  TempDir temp;
  const int fd = ::open(temp.Sub("f").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ScopedFault fault({CallKind::kWrite, 500, ENOSPC});
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        if (!io::Write(fd, "x", 1)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  ::close(fd);
  EXPECT_EQ(failures.load(), 1);
  EXPECT_EQ(FaultInjector::CallsSeen(CallKind::kWrite), 800u);
  EXPECT_EQ(ReadFile(temp.Sub("f")).size(), 799u);
}

TEST(FileIO, WholeFileReplacementGoesThroughTheSeam) {
  // A failed write or sync leaves the old file exactly as it was.
  TempDir temp;
  qeltest::WriteFile(temp.Sub("f"), "old");
  const File file(U16(temp.Sub("f")));
  for (CallKind kind : {CallKind::kWrite, CallKind::kSync}) {
    ScopedFault fault({kind, 1, ENOSPC});
    OPlatformByteStream stream(file, OPlatformByteStream::kReplace);
    stream.WriteBlock("new bytes", 9);
    EXPECT_FALSE(stream.Close());
    EXPECT_EQ(ReadFile(temp.Sub("f")), "old");
  }
}
