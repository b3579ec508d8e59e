// The custom libgit2 allocator. Its own executable: it installs the hooks as
// libgit2's process-wide allocator before anything else starts libgit2, and
// its tests run in the order written.
#include "git/GitFixture.h"

#include "src/GitWrap/Allocator.h"

#include <git2.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace qeltest {
namespace {

using namespace qelstorage::git;

using namespace qelstorage::git::detail;
using qelcore::testing::CaptureSink;

bool AllBytesAre(const void* inBlock, std::size_t inSize, unsigned char inByte) {
  const auto* bytes = static_cast<const unsigned char*>(inBlock);
  for (std::size_t i = 0; i < inSize; ++i)
    if (bytes[i] != inByte) return false;
  return true;
}

bool LastErrorIsOutOfMemory() {
  const git_error* error = git_error_last();
  return error && error->klass == GIT_ERROR_NOMEMORY;
}

// libgit2 frees memory from thread-local destructors and the host's static
// destructors, after main. This object, made before main, frees a large
// block after main returns; a table destroyed with the other statics would be
// used after its destruction here (the address sanitizer build reports it).
struct FreedAtExit {
  void* mBlock = nullptr;
  ~FreedAtExit() {
    if (!mBlock) return;
    const std::size_t count = LargeAllocationCount();
    GitFree(mBlock);
    if (LargeAllocationCount() != count - 1) std::_Exit(3);
  }
} sFreedAtExit;

// Runs first: nothing has started libgit2 yet.
TEST(CustomAllocator, InstallsOnlyWhileLibgit2IsNotStarted) {
  CaptureSink sink;
  EXPECT_TRUE(EnableCustomAllocator());
  EXPECT_TRUE(EnableCustomAllocator());
  Startup();
  EXPECT_TRUE(EnableCustomAllocator());  // installed before: no refusal
  EXPECT_TRUE(sink.LogsWithMessage("git::EnableCustomAllocator must be called before git::Startup").empty());

  // The full shut-down clears the flag; a start without installing refuses it.
  Shutdown();
  Startup();
  Startup();
  EXPECT_FALSE(EnableCustomAllocator());
  auto refusals = sink.LogsWithMessage("git::EnableCustomAllocator must be called before git::Startup");
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].level, 4);
  EXPECT_EQ(refusals[0].Names(), (std::vector<std::string>{"startupCount", "expression"}));
  EXPECT_EQ(refusals[0].Int("startupCount"), 2);
  EXPECT_EQ(refusals[0].Text("expression"), "!sAllocatorEnabled");
  Shutdown();
  Shutdown();
  EXPECT_TRUE(EnableCustomAllocator());
}

// The hooks, called directly while libgit2 runs on them.
class AllocatorHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(EnableCustomAllocator());
    Startup();
    mStartCount = LargeAllocationCount();
  }
  void TearDown() override {
    EXPECT_EQ(LargeAllocationCount(), mStartCount);
    Shutdown();
  }
  std::size_t mStartCount = 0;
};

TEST(CustomAllocator, BlockFreedAfterMainReturns) {
  sFreedAtExit.mBlock = GitMalloc(8192, __FILE__, __LINE__);
  EXPECT_EQ(LargeAllocationSize(sFreedAtExit.mBlock), 8192u);
}

TEST_F(AllocatorHooks, RequestsOf4096BytesAndMoreAreRecordedLargeBlocks) {
  struct Case {
    std::size_t count, size;
    bool large;
  } cases[] = {{1, 1, false}, {1, 4095, false}, {1, 4096, true}, {1, 100000, true},
               {4095, 1, false}, {1024, 4, true}};
  for (const Case& c : cases) {
    for (bool asArray : {false, true}) {
      const std::size_t bytes = c.count * c.size;
      SCOPED_TRACE(std::to_string(bytes) + (asArray ? " as array" : ""));
      void* block = asArray ? GitMallocArray(c.count, c.size, __FILE__, __LINE__) : GitMalloc(bytes, __FILE__, __LINE__);
      ASSERT_NE(block, nullptr);
      std::memset(block, 0x5a, bytes);
      EXPECT_EQ(LargeAllocationSize(block), c.large ? bytes : 0);
      EXPECT_EQ(LargeAllocationCount(), mStartCount + (c.large ? 1 : 0));
      GitFree(block);
      EXPECT_EQ(LargeAllocationSize(block), 0u);
      EXPECT_EQ(LargeAllocationCount(), mStartCount);
    }
  }
  GitFree(nullptr);
}

TEST_F(AllocatorHooks, ReallocKeepsContentsAndNeverShrinks) {
  char* small = static_cast<char*>(GitMalloc(100, __FILE__, __LINE__));
  for (int i = 0; i < 100; ++i) small[i] = static_cast<char>(i);
  const std::size_t usable = qelcore::allocator::details::memsize(small);
  EXPECT_EQ(GitRealloc(small, 10, __FILE__, __LINE__), small);
  EXPECT_EQ(GitRealloc(small, usable, __FILE__, __LINE__), small);

  // Growing past 4095 bytes moves it into a recorded large block.
  char* large = static_cast<char*>(GitRealloc(small, 5000, __FILE__, __LINE__));
  ASSERT_NE(large, nullptr);
  EXPECT_EQ(LargeAllocationSize(large), 5000u);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(large[i], static_cast<char>(i));
  std::memset(large + 100, 0x77, 4900);

  // A large block asked to hold less stays where it is, large and recorded.
  EXPECT_EQ(GitRealloc(large, 100, __FILE__, __LINE__), large);
  EXPECT_EQ(GitRealloc(large, 5000, __FILE__, __LINE__), large);
  EXPECT_EQ(LargeAllocationSize(large), 5000u);

  char* larger = static_cast<char*>(GitRealloc(large, 20000, __FILE__, __LINE__));
  ASSERT_NE(larger, nullptr);
  EXPECT_EQ(LargeAllocationSize(large), 0u);
  EXPECT_EQ(LargeAllocationSize(larger), 20000u);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(larger[i], static_cast<char>(i));
  EXPECT_TRUE(AllBytesAre(larger + 100, 4900, 0x77));

  // A failed growth leaves the block readable and recorded.
  git_error_clear();
  EXPECT_EQ(GitRealloc(larger, SIZE_MAX - 8, __FILE__, __LINE__), nullptr);
  EXPECT_TRUE(LastErrorIsOutOfMemory());
  EXPECT_EQ(LargeAllocationSize(larger), 20000u);
  EXPECT_TRUE(AllBytesAre(larger + 100, 4900, 0x77));

  EXPECT_EQ(GitRealloc(larger, 0, __FILE__, __LINE__), nullptr);  // frees
  EXPECT_EQ(LargeAllocationCount(), mStartCount);

  // From null it allocates.
  void* fresh = GitRealloc(nullptr, 10, __FILE__, __LINE__);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(LargeAllocationSize(fresh), 0u);
  GitFree(fresh);
  fresh = GitReallocArray(nullptr, 2, 4096, __FILE__, __LINE__);
  EXPECT_EQ(LargeAllocationSize(fresh), 8192u);
  GitFree(fresh);
}

TEST_F(AllocatorHooks, CallocZeroesReusedBlocks) {
  for (std::size_t size : {64, 4000, 4096, 10000, 300000}) {
    SCOPED_TRACE(size);
    for (int round = 0; round < 3; ++round) {
      void* dirty = GitMalloc(size, __FILE__, __LINE__);
      std::memset(dirty, 0xab, size);
      GitFree(dirty);  // back to the recycler, which hands such blocks out again
      void* clean = GitCalloc(1, size, __FILE__, __LINE__);
      ASSERT_NE(clean, nullptr);
      EXPECT_TRUE(AllBytesAre(clean, size, 0));
      GitFree(clean);
    }
  }
}

TEST_F(AllocatorHooks, OverflowingArraysFailWithOutOfMemory) {
  void* block = GitMalloc(16, __FILE__, __LINE__);
  const std::size_t half = SIZE_MAX / 2 + 1;
  git_error_clear();
  EXPECT_EQ(GitCalloc(half, 2, __FILE__, __LINE__), nullptr);
  EXPECT_TRUE(LastErrorIsOutOfMemory());
  git_error_clear();
  EXPECT_EQ(GitMallocArray(2, half, __FILE__, __LINE__), nullptr);
  EXPECT_TRUE(LastErrorIsOutOfMemory());
  git_error_clear();
  EXPECT_EQ(GitReallocArray(block, half, 4, __FILE__, __LINE__), nullptr);
  EXPECT_TRUE(LastErrorIsOutOfMemory());
  GitFree(block);
}

TEST_F(AllocatorHooks, StringCopies) {
  struct Case {
    const char* what;
    char* copy;
    std::string expected;  // the bytes up to and including the terminator
  } cases[] = {
      {"strdup empty", GitStrdup("", __FILE__, __LINE__), std::string(1, '\0')},
      {"strdup", GitStrdup("text", __FILE__, __LINE__), std::string("text", 5)},
      {"strndup 0", GitStrndup("abc", 0, __FILE__, __LINE__), std::string(1, '\0')},
      {"strndup short", GitStrndup("abcdef", 3, __FILE__, __LINE__), std::string("abc", 4)},
      {"strndup long", GitStrndup("ab", 10, __FILE__, __LINE__), std::string("ab", 3)},
      {"substrdup 0", GitSubstrdup("abc", 0, __FILE__, __LINE__), std::string(1, '\0')},
      {"substrdup", GitSubstrdup("abcdef", 4, __FILE__, __LINE__), std::string("abcd", 5)},
      {"substrdup past NUL", GitSubstrdup("ab", 5, __FILE__, __LINE__), std::string("ab\0\0\0\0", 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(c.copy, nullptr);
    EXPECT_EQ(std::string(c.copy, c.expected.size()), c.expected);
    GitFree(c.copy);
  }
  const std::string longText(5000, 'x');
  char* copy = GitStrdup(longText.c_str(), __FILE__, __LINE__);
  EXPECT_EQ(LargeAllocationSize(copy), 5001u);
  EXPECT_EQ(copy, longText);
  GitFree(copy);
}

// libgit2 on the hooks from many threads: sixteen readers of 32768-byte blobs
// through one repository handle, beside a writer of blobs, trees and commits.
TEST_F(AllocatorHooks, ConcurrentLibgit2WorkReturnsEveryLargeBlock) {
  TempDir temp;
  const std::string path = temp.Sub("repo.git");
  {
    Signature signature(N("Ada Author"), N("ada@example.com"));
    RepoPtr repo;
    CommitPtr first;
    ODBPayloadVector payloads;
    payloads.emplace_back(N("a.txt"), qelcore::allocator::RecycledMemory::CreateCopy("first", 5));
    ASSERT_TRUE(
        InitRepository(qelcore::filesupport::Dir(U16(path)), payloads, signature, signature, "first\n", repo, first));

    constexpr std::size_t kBlobSize = 32768;
    std::vector<std::string> ids;
    for (int i = 0; i < 8; ++i) {
      std::string content(kBlobSize, static_cast<char>('a' + i));
      git_oid id = WriteBlob(repo, content.data(), content.size());
      ids.push_back(OIDToImmutableString(&id).c_str());
    }

    std::atomic<bool> writing{true};
    std::atomic<int> badReads{0};
    std::atomic<int> reads{0};
    std::vector<std::thread> threads;
    for (int r = 0; r < 16; ++r) {
      threads.emplace_back([&, r] {
        for (int i = 0; writing || i < 20; ++i) {
          const std::size_t k = static_cast<std::size_t>(r + i) % ids.size();
          BlobPtr blob = GetBlob(repo, N(ids[k]));
          ++reads;
          if (!blob || blob->Size() != kBlobSize ||
              !AllBytesAre(blob->Buffer(), kBlobSize, static_cast<unsigned char>('a' + k)))
            ++badReads;
        }
      });
    }
    threads.emplace_back([&] {
      RepoPtr writer = OpenRepository(qelcore::filesupport::Dir(U16(path)));
      for (int i = 0; i < 40; ++i) {
        std::string content(kBlobSize, static_cast<char>('A' + i % 26));
        content += std::to_string(i);
        TreeBuilderPtr builder = CreateTreeBuilder(writer, TreePtr());
        TreeBuilderInsertBuffer(writer, builder, N("big.bin"), content.data(), content.size());
        git_oid treeId = FinalizeTreeBuilder(builder);
        TreePtr tree = GetTree(writer, OIDToImmutableString(&treeId));
        if (!WriteCommit(writer, tree, signature, signature, "write\n", N("main"), N("main-backup")))
          ++badReads;
      }
      writing = false;
    });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(badReads, 0);
    EXPECT_GE(reads, 16 * 20);
    EXPECT_EQ(Trim(qeltest::Run("git -C " + ShellQuote(path) + " rev-list --count main").output), "40");
  }
  // Every handle is gone: every large block libgit2 took has come back.
  EXPECT_EQ(LargeAllocationCount(), mStartCount);
  ExpectFsckClean(path);
}

}  // namespace
}  // namespace qeltest
