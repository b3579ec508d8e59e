// The recycling allocator, its raw functions and the shared byte buffers.
#include <qelcore/Memory.h>
#include <qelcore/TestSink.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace qelcore::allocator;

TEST(MemoryRecycler, GivesAtLeastTheSizeAndReusesFreedBlocks) {
  for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(16), std::size_t(17), std::size_t(128),
                           std::size_t(129), std::size_t(4095), std::size_t(4096), std::size_t(131072),
                           std::size_t(1) << 20, (std::size_t(1) << 20) + 1, std::size_t(5) << 20}) {
    SCOPED_TRACE(size);
    std::size_t capacity = 0;
    void* block = MemoryRecycler::Allocate(size, &capacity);
    ASSERT_NE(block, nullptr);
    EXPECT_GE(capacity, size);
    EXPECT_EQ(MemoryRecycler::UsableSize(block), capacity);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 16, 0u);
    std::memset(block, 0xAB, capacity);  // the whole capacity is usable
    MemoryRecycler::Recycle(block);
  }
  // A freed block comes back for the next request of its size class.
  void* first = MemoryRecycler::Allocate(1000);
  MemoryRecycler::Recycle(first);
  void* second = MemoryRecycler::Allocate(990);
  EXPECT_EQ(second, first);
  MemoryRecycler::Recycle(second);

  EXPECT_EQ(MemoryRecycler::UsableSize(nullptr), 0u);
  MemoryRecycler::Recycle(nullptr);
  EXPECT_EQ(MemoryRecycler::Allocate(std::size_t(-1) - 8), nullptr);
}

TEST(MemoryRecycler, ManyThreadsNeverShareABlock) {
  // Each thread stamps its blocks and checks the stamp before giving them back:
  // a block handed out twice, or reused while held, breaks a stamp. Blocks
  // left over go to another thread to be freed there, after their threads
  // have ended (and handed their caches back).
  constexpr int kThreads = 8;
  using Held = std::vector<std::pair<unsigned char*, std::size_t>>;
  std::vector<Held> leftovers(kThreads);
  std::atomic<int> broken{0};
  auto check = [&broken](unsigned char* p, std::size_t size, int stamp) {
    for (std::size_t k = 0; k < size; k += 61)
      if (p[k] != static_cast<unsigned char>(stamp)) ++broken;
  };
  auto work = [&](int t, Held* inheritance) {
    std::mt19937 rng(t);
    Held held;
    for (int i = 0; i < 20000; ++i) {
      if (held.size() < 64 && (rng() % 3 != 0 || held.empty())) {
        const std::size_t size = rng() % 3 == 0 ? rng() % 70000 : rng() % 600;
        auto* p = static_cast<unsigned char*>(details::malloc(size));
        std::memset(p, t + 1, size);
        held.emplace_back(p, size);
      } else {
        const std::size_t at = rng() % held.size();
        check(held[at].first, held[at].second, t + 1);
        details::free(held[at].first);
        held[at] = held.back();
        held.pop_back();
      }
      if (inheritance && !inheritance->empty() && i % 8 == 0) {
        check(inheritance->back().first, inheritance->back().second, (t + kThreads - 1) % kThreads + 1);
        details::free(inheritance->back().first);
        inheritance->pop_back();
      }
    }
    leftovers[t] = std::move(held);
  };
  for (int round = 0; round < 2; ++round) {
    std::vector<Held> inherited = std::move(leftovers);
    leftovers.assign(kThreads, Held());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back(work, t, round == 0 ? nullptr : &inherited[(t + kThreads - 1) % kThreads]);
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads && round > 0; ++t)
      for (auto [p, size] : inherited[t]) details::free(p);
  }
  for (int t = 0; t < kThreads; ++t)
    for (auto [p, size] : leftovers[t]) details::free(p);
  EXPECT_EQ(broken.load(), 0);
}

// A block freed on a thread after its cache was handed back (by a
// thread-local destructor that runs late) goes to the shared lists, where the
// next request of its class finds it.
TEST(MemoryRecycler, FreesAfterAThreadsCacheIsGoneReachTheSharedLists) {
  constexpr std::size_t kSize = 40000;
  static void* sLateBlock = nullptr;
  struct LateFree {
    ~LateFree() {
      sLateBlock = MemoryRecycler::Allocate(kSize);
      std::memset(sLateBlock, 0x5A, kSize);
      MemoryRecycler::Recycle(sLateBlock);
    }
  };
  std::thread([] {
    thread_local LateFree late;  // made before the cache, so destroyed after it
    (void)late;
    MemoryRecycler::Recycle(MemoryRecycler::Allocate(64));
  }).join();
  ASSERT_NE(sLateBlock, nullptr);
  // A new thread's cache is empty, so it takes from the shared list's top.
  void* again = nullptr;
  std::thread([&again] { again = MemoryRecycler::Allocate(kSize); }).join();
  EXPECT_EQ(again, sLateBlock);
  MemoryRecycler::Recycle(again);
}

TEST(MemoryDetails, RawFunctions) {
  EXPECT_EQ(details::memsize(nullptr), 0u);
  details::free(nullptr);

  // calloc zeroes also a reused block that held other bytes.
  void* dirty = details::malloc(300);
  std::memset(dirty, 0xFF, details::memsize(dirty));
  details::free(dirty);
  auto* zeroed = static_cast<unsigned char*>(details::calloc(30, 10));
  ASSERT_EQ(static_cast<void*>(zeroed), dirty);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(zeroed[i], 0) << i;
  details::free(zeroed);
  EXPECT_EQ(details::calloc(std::size_t(1) << 40, std::size_t(1) << 40), nullptr);

  // realloc keeps the contents when growing and when moving to a smaller class.
  auto* grown = static_cast<char*>(details::realloc(nullptr, 10));
  std::memcpy(grown, "0123456789", 10);
  grown = static_cast<char*>(details::realloc(grown, 100000));
  ASSERT_NE(grown, nullptr);
  EXPECT_GE(details::memsize(grown), 100000u);
  EXPECT_EQ(std::memcmp(grown, "0123456789", 10), 0);
  grown = static_cast<char*>(details::realloc(grown, 20));
  EXPECT_EQ(std::memcmp(grown, "0123456789", 10), 0);
  EXPECT_GE(details::memsize(grown), 20u);
  details::free(grown);
}

TEST(MemoryDetails, SQLiteMemoryMethodsContract) {
  // xRoundup gives what xMalloc really allocates and xSize reports; xRealloc
  // receives sizes from xRoundup; non-positive sizes make allocations fail.
  EXPECT_EQ(details::malloc_int(0), nullptr);
  EXPECT_EQ(details::malloc_int(-5), nullptr);
  EXPECT_EQ(details::memsize_roundup_int(0), 0);
  EXPECT_EQ(details::memsize_roundup_int(-1), 0);
  EXPECT_EQ(details::memsize_int(nullptr), 0);
  EXPECT_EQ(details::memsize_roundup_int(INT_MAX), 0);  // cannot be had as an int-sized block

  void* block = nullptr;
  for (int size : {1, 8, 15, 16, 100, 129, 1000, 4096, 65537, 1 << 20, (1 << 20) + 3, 3 << 20}) {
    SCOPED_TRACE(size);
    const int rounded = details::memsize_roundup_int(size);
    EXPECT_GE(rounded, size);
    EXPECT_EQ(details::memsize_roundup_int(rounded), rounded);
    void* fresh = details::malloc_int(size);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(details::memsize_int(fresh), rounded);
    details::free(fresh);

    const int before = details::memsize_int(block);
    if (block) std::memset(block, 0x5A, static_cast<std::size_t>(before));
    block = details::realloc_int(block, rounded);
    ASSERT_NE(block, nullptr);
    EXPECT_GE(details::memsize_int(block), rounded);
    const int kept = std::min(before, rounded);
    for (int i = 0; i < kept; i += 7) ASSERT_EQ(static_cast<unsigned char*>(block)[i], 0x5A) << i;
  }
  EXPECT_EQ(details::realloc_int(block, 0), nullptr);  // frees, as sqlite3_realloc(p, 0) does
}

TEST(RecycledMemory, FactoriesAndSize) {
  RecycledMemoryPtr buffer = RecycledMemory::Create(513);
  ASSERT_NE(buffer->data(), nullptr);
  EXPECT_EQ(buffer->size(), 513u);
  EXPECT_GE(buffer->capacity(), 513u);
  EXPECT_TRUE(buffer->SetSize(buffer->capacity()));
  EXPECT_TRUE(buffer->SetSize(10));
  EXPECT_EQ(buffer->size(), 10u);
  EXPECT_FALSE(buffer->SetSize(buffer->capacity() + 1));
  EXPECT_EQ(buffer->size(), 10u);

  RecycledMemoryPtr empty = RecycledMemory::Create(0);
  EXPECT_EQ(empty->data(), nullptr);
  EXPECT_EQ(empty->size(), 0u);

  ConstRecycledMemoryPtr copy = RecycledMemory::CreateCopy("hello", 5);
  EXPECT_EQ(std::string(static_cast<const char*>(copy->data()), copy->size()), "hello");
  EXPECT_EQ(RecycledMemory::CreateCopy(nullptr, 0)->size(), 0u);

  ConstRecycledMemoryPtr nullData = RecycledMemory::CreateWithNullData(40);
  EXPECT_EQ(nullData->data(), nullptr);
  EXPECT_EQ(nullData->size(), 40u);
}

TEST(RecycledMemory, BorrowedBytesAreNeitherCopiedNorFreed) {
  void* owned = MemoryRecycler::Allocate(777);
  std::memcpy(owned, "borrowed", 8);
  {
    ConstRecycledMemoryPtr borrowed = RecycledMemory::CreateBorrowed(owned, 8);
    EXPECT_EQ(borrowed->data(), owned);
    EXPECT_EQ(borrowed->size(), 8u);
  }
  // Had the buffer freed the block, the recycler would hand it out again now.
  void* next = MemoryRecycler::Allocate(777);
  EXPECT_NE(next, owned);
  EXPECT_EQ(std::memcmp(owned, "borrowed", 8), 0);
  MemoryRecycler::Recycle(next);
  MemoryRecycler::Recycle(owned);
}

TEST(RecycledMemory, WritableBorrowedViewKeepsItsOwnerAlive) {
  auto owner = std::make_shared<std::vector<char>>(64, 'o');
  const std::weak_ptr<std::vector<char>> watch = owner;
  RecycledMemoryPtr view = MakeBorrowedRecycledMemory(owner, owner->data() + 8, 16);
  ConstRecycledMemoryPtr source = MakeBorrowedRecycledMemory(owner, static_cast<const void*>(owner->data()), 8);
  char* const bytes = owner->data();
  owner.reset();
  ASSERT_FALSE(watch.expired());  // the views hold it

  EXPECT_EQ(view->data(), bytes + 8);
  EXPECT_EQ(view->size(), 16u);
  EXPECT_EQ(view->capacity(), 16u);
  EXPECT_TRUE(view->IsBorrowed());
  EXPECT_TRUE(source->IsBorrowed());
  EXPECT_FALSE(RecycledMemory::Create(16)->IsBorrowed());
  EXPECT_FALSE(view->SetSize(17));  // no room beyond the borrowed bytes
  EXPECT_TRUE(view->SetSize(4));

  // Writes land in the owner's bytes, in place.
  std::memcpy(view->data(), "fill", 4);
  EXPECT_EQ(std::string(bytes + 6, 8), "oofilloo");

  view.reset();
  EXPECT_FALSE(watch.expired());
  source.reset();
  EXPECT_TRUE(watch.expired());

  // Without an owner the caller keeps the bytes; the view frees nothing.
  void* block = MemoryRecycler::Allocate(555);
  {
    RecycledMemoryPtr plain = MakeBorrowedRecycledMemory(nullptr, block, 10);
    std::memcpy(plain->data(), "0123456789", 10);
  }
  void* next = MemoryRecycler::Allocate(555);
  EXPECT_NE(next, block);
  EXPECT_EQ(std::memcmp(block, "0123456789", 10), 0);
  MemoryRecycler::Recycle(next);
  MemoryRecycler::Recycle(block);
}

TEST(RecycledMemory, SubRanges) {
  RecycledMemoryPtr whole = RecycledMemory::Create(100);
  for (int i = 0; i < 100; ++i) static_cast<unsigned char*>(whole->data())[i] = static_cast<unsigned char>(i);
  ConstRecycledMemoryPtr parent = whole;
  // A range cut short by the end of the buffer is served as far as it goes
  // and reported with a non-fatal assertion.
  struct Case {
    std::size_t offset, size, expectedSize;
    bool reported;
  } cases[] = {
      {0, 100, 100, false}, {10, 20, 20, false}, {99, 1, 1, false},   {0, 0, 0, false},  {100, 0, 0, false},
      {90, 20, 10, true},   {100, 1, 0, true},   {150, 5, 0, true},    {5, SIZE_MAX, 95, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.size);
    qelcore::testing::CaptureSink sink;
    ConstRecycledMemoryPtr sub = MakeSubRangeOfRecycledMemory(parent, c.offset, c.size);
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->size(), c.expectedSize);
    if (c.expectedSize) {
      EXPECT_EQ(sub->data(), static_cast<const char*>(parent->data()) + c.offset);
    }
    EXPECT_EQ(sink.Assertions().size(), c.reported ? 1u : 0u);
  }
  {
    qelcore::testing::CaptureSink sink;
    EXPECT_EQ(MakeSubRangeOfRecycledMemory(nullptr, 0, 10)->size(), 0u);
    EXPECT_EQ(MakeSubRangeOfRecycledMemory(RecycledMemory::CreateWithNullData(50), 0, 10)->size(), 0u);
    EXPECT_EQ(sink.Assertions().size(), 2u);
    EXPECT_EQ(MakeSubRangeOfRecycledMemory(nullptr, 0, 0)->size(), 0u);
    EXPECT_EQ(sink.Assertions().size(), 2u);
  }

  // A sub-range, and a sub-range of it, keep the whole buffer alive.
  std::weak_ptr<const RecycledMemory> watch = parent;
  ConstRecycledMemoryPtr inner = RecycledMemory::MakeSubRangeOfRecycledMemory(
      RecycledMemory::MakeSubRangeOfRecycledMemory(parent, 10, 50), 5, 10);
  whole.reset();
  parent.reset();
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(static_cast<const unsigned char*>(inner->data())[0], 15);
  inner.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(SmallBlockAllocator, PoolsBlocksPerSize) {
  std::set<void*> distinct;
  std::vector<void*> blocks;
  for (int i = 0; i < 2000; ++i) {
    void* p = SmallBlockAllocator::Allocate(48);
    ASSERT_NE(p, nullptr);
    std::memset(p, i, 48);
    EXPECT_TRUE(distinct.insert(p).second);
    blocks.push_back(p);
  }
  for (void* p : blocks) SmallBlockAllocator::Free(p, 48);
  void* again = SmallBlockAllocator::Allocate(48);
  EXPECT_TRUE(distinct.count(again));
  SmallBlockAllocator::Free(again, 48);

  // Sizes beyond the pools, and null, are handled too.
  void* big = SmallBlockAllocator::Allocate(100000);
  ASSERT_NE(big, nullptr);
  std::memset(big, 1, 100000);
  SmallBlockAllocator::Free(big, 100000);
  SmallBlockAllocator::Free(nullptr, 16);
}

TEST(STLAllocator, BacksStandardContainers) {
  std::map<int, std::string, std::less<int>, STLAllocator<std::pair<const int, std::string>>> map;
  std::vector<int, STLAllocator<int>> vector;
  for (int i = 0; i < 10000; ++i) {
    map[i] = std::to_string(i);
    vector.push_back(i);
  }
  EXPECT_EQ(map[1234], "1234");
  EXPECT_EQ(vector[9999], 9999);
  EXPECT_THROW(STLAllocator<std::uint64_t>().allocate(std::size_t(-1) / 4), std::bad_array_new_length);
}
