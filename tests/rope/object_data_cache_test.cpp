// The object-data cache: stores, replaces and hands out shared buffers by id;
// the process-wide pointer installs, replaces and uninstalls; one cache is
// safe under concurrent callers.
#include <qelstorage/ObjectDataCache.h>

#include <qelcore/Memory.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qeltest {
namespace {

using namespace qelstorage::git;
using qelcore::ConstRecycledMemoryPtr;

git_oid ID(unsigned char inLast, unsigned char inFirst = 0xAB) {
  git_oid id{};
  id.id[0] = inFirst;
  id.id[GIT_OID_RAWSZ - 1] = inLast;
  return id;
}

ConstRecycledMemoryPtr Data(const std::string& inText) {
  return qelcore::allocator::RecycledMemory::CreateCopy(inText.data(), inText.size());
}

TEST(ObjectDataCacheTest, StoresReplacesAndMisses) {
  BasicObjectDataCache cache;
  const git_oid a = ID(1), b = ID(2);
  EXPECT_FALSE(cache.GetObjectData(&a)) << "empty cache";

  auto first = Data("first");
  std::weak_ptr<const qelcore::allocator::RecycledMemory> firstWatch = first;
  cache.SetObjectData(&a, first);
  first.reset();
  EXPECT_FALSE(cache.GetObjectData(&b)) << "ids differing only in their last byte are separate";
  ASSERT_TRUE(cache.GetObjectData(&a));
  EXPECT_FALSE(firstWatch.expired());

  // The second buffer replaces the first, and the cache lets go of the first.
  auto second = Data("second");
  cache.SetObjectData(&a, second);
  EXPECT_EQ(cache.GetObjectData(&a), second) << "the very buffer, not a copy";
  EXPECT_TRUE(firstWatch.expired());

  cache.SetObjectData(&b, nullptr);
  EXPECT_FALSE(cache.GetObjectData(&b));
  EXPECT_EQ(cache.GetObjectData(&a), second);
}

// Thousands of ids, far past the table's first size and several chunks of
// entries: every one keeps its own buffer through the growth, a replacement
// made after it releases the first buffer, and the cache's end releases all.
TEST(ObjectDataCacheTest, EntriesSurviveGrowthAndAreReleasedWithTheCache) {
  constexpr int kIDs = 5000;
  const auto id = [](int inIndex) {
    git_oid out{};
    out.id[7] = static_cast<unsigned char>(inIndex >> 8);  // ids alike but for two bytes
    out.id[GIT_OID_RAWSZ - 1] = static_cast<unsigned char>(inIndex);
    return out;
  };
  std::vector<std::weak_ptr<const qelcore::allocator::RecycledMemory>> firsts, seconds;
  {
    BasicObjectDataCache cache;
    for (int i = 0; i < kIDs; ++i) {
      const git_oid key = id(i);
      const ConstRecycledMemoryPtr data = Data("first " + std::to_string(i));
      firsts.push_back(data);
      cache.SetObjectData(&key, data);
    }
    for (int i = 0; i < kIDs; i += 2) {
      const git_oid key = id(i);
      const ConstRecycledMemoryPtr data = Data("second " + std::to_string(i));
      seconds.push_back(data);
      cache.SetObjectData(&key, data);
    }
    for (int i = 0; i < kIDs; ++i) {
      const git_oid key = id(i);
      const ConstRecycledMemoryPtr data = cache.GetObjectData(&key);
      ASSERT_TRUE(data) << i;
      EXPECT_EQ(std::string(static_cast<const char*>(data->data()), data->size()),
                (i % 2 ? "first " : "second ") + std::to_string(i));
      EXPECT_EQ(firsts[static_cast<std::size_t>(i)].expired(), i % 2 == 0) << i;
    }
    const git_oid absent = id(kIDs);
    EXPECT_FALSE(cache.GetObjectData(&absent));
  }
  for (const auto& w : firsts) EXPECT_TRUE(w.expired());
  for (const auto& w : seconds) EXPECT_TRUE(w.expired());
}

TEST(ObjectDataCacheTest, TheProcessWideCacheInstallsAndUninstalls) {
  EXPECT_FALSE(GetGlobalObjectDataCache());
  auto a = std::make_shared<BasicObjectDataCache>();
  auto b = std::make_shared<BasicObjectDataCache>();
  InstallGlobalObjectDataCache(a);
  EXPECT_EQ(GetGlobalObjectDataCache(), a);
  // A holder of the cache taken earlier keeps it after a replacement.
  std::shared_ptr<ObjectDataCache> taken = GetGlobalObjectDataCache();
  InstallGlobalObjectDataCache(b);
  EXPECT_EQ(GetGlobalObjectDataCache(), b);
  EXPECT_EQ(taken, a);
  InstallGlobalObjectDataCache(nullptr);
  EXPECT_FALSE(GetGlobalObjectDataCache());
  // Uninstalling released the library's reference.
  std::weak_ptr<BasicObjectDataCache> bWatch = b;
  b.reset();
  EXPECT_TRUE(bWatch.expired());
}

// A host's own cache is called through the same interface.
class CountingCache : public ObjectDataCache {
 public:
  void SetObjectData(const git_oid*, const ConstRecycledMemoryPtr& inData) override { mLast = inData; ++mSets; }
  ConstRecycledMemoryPtr GetObjectData(const git_oid*) override { return mLast; }
  ConstRecycledMemoryPtr mLast;
  int mSets = 0;
};

TEST(ObjectDataCacheTest, AHostCacheIsInstalledAsItIs) {
  auto host = std::make_shared<CountingCache>();
  InstallGlobalObjectDataCache(host);
  const git_oid a = ID(1);
  GetGlobalObjectDataCache()->SetObjectData(&a, Data("x"));
  EXPECT_EQ(host->mSets, 1);
  InstallGlobalObjectDataCache(nullptr);
}

TEST(ObjectDataCacheTest, ConcurrentWritersAndReadersOfOneCache) {
  BasicObjectDataCache cache;
  constexpr int kThreads = 8, kIDs = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kIDs; ++i) {
        // Every thread writes its own ids and reads everyone's.
        const git_oid mine = ID(static_cast<unsigned char>(i), static_cast<unsigned char>(t));
        cache.SetObjectData(&mine, Data(std::to_string(t) + ":" + std::to_string(i)));
        const git_oid other = ID(static_cast<unsigned char>(i), static_cast<unsigned char>((t + 1) % kThreads));
        if (auto d = cache.GetObjectData(&other)) {
          EXPECT_EQ(d->size(), std::to_string((t + 1) % kThreads).size() + 1 + std::to_string(i).size());
        }
      }
    });
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kIDs; ++i) {
      const git_oid id = ID(static_cast<unsigned char>(i), static_cast<unsigned char>(t));
      auto d = cache.GetObjectData(&id);
      ASSERT_TRUE(d);
      EXPECT_EQ(std::string(static_cast<const char*>(d->data()), d->size()), std::to_string(t) + ":" + std::to_string(i));
    }
}

}  // namespace
}  // namespace qeltest
