// Many threads reading blobs by id through copies of one repository handle,
// with libgit2's object cache on (as a host runs) so the threads also meet in it.
#include "git/GitFixture.h"

#include <atomic>
#include <cstring>
#include <thread>

namespace qeltest {
namespace {

using namespace qelstorage::git;

TEST(ConcurrentRead, SixteenThreadsReadBlobsThroughOneHandle) {
  ASSERT_TRUE(EnableCaching());
  Startup();
  {
    TempDir temp;
    MustRun("git init -q --bare " + ShellQuote(temp.Sub("r.git")));
    RepoPtr repo = OpenRepository(temp.SubDir("r.git"));
    ASSERT_TRUE(repo);

    struct Stored {
      std::string bytes;
      ODBHash id;
    };
    std::vector<Stored> blobs;
    for (int k = 0; k < 48; ++k) {
      std::string bytes(static_cast<std::size_t>(k) * 1500 + 1, static_cast<char>('A' + k % 26));
      bytes[0] = static_cast<char>(k);
      const git_oid id = WriteBlob(repo, bytes.data(), bytes.size());
      blobs.push_back({bytes, OIDToImmutableString(&id)});
    }
    repo = OpenRepository(temp.SubDir("r.git"));  // a fresh handle: nothing cached yet
    ASSERT_TRUE(repo);

    std::atomic<int> wrong{0}, read{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
      threads.emplace_back([&, t, handle = repo] {
        while (!go.load()) std::this_thread::yield();
        for (int pass = 0; pass < 3; ++pass) {
          for (std::size_t k = 0; k < blobs.size(); ++k) {
            const Stored& s = blobs[(k + static_cast<std::size_t>(t) * 3) % blobs.size()];
            BlobPtr blob = GetBlob(handle, s.id);
            ++read;
            if (!blob || blob->Size() != s.bytes.size() ||
                std::memcmp(blob->Buffer(), s.bytes.data(), s.bytes.size()) != 0)
              ++wrong;
          }
        }
      });
    }
    go = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(read.load(), 16 * 3 * 48);
    EXPECT_EQ(wrong.load(), 0);
  }
  Shutdown();
}

}  // namespace
}  // namespace qeltest
