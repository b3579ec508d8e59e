// Interning: one copy per text however and wherever it was made, the null
// string, and release of the last copy, also under races between threads.
#include <qelcore/ImmutableString.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

using qelcore::ImmutableString;
using qelcore::allocator::MemoryRecycler;

TEST(ImmutableString, EqualTextsShareOneCopy) {
  const unsigned char bytes[] = {'r', 'e', 'f', 's'};
  std::string built = "re";
  built += "fs";
  ImmutableString a = ImmutableString::Create("refs");
  ImmutableString b = ImmutableString::Create(bytes, 4);
  ImmutableString c = ImmutableString::Create(built.c_str(), built.size());
  ImmutableString d = ImmutableString::Create(std::string_view("refs/heads", 4));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  EXPECT_EQ(a, d);
  EXPECT_EQ(a.c_str(), b.c_str());
  EXPECT_EQ(a.Hash(), d.Hash());
  EXPECT_EQ(a.view(), "refs");
  EXPECT_EQ(a.size(), 4u);
  EXPECT_EQ(a.c_str()[4], '\0');

  EXPECT_NE(a, ImmutableString::Create("ref"));
  EXPECT_NE(a, ImmutableString::Create("Refs"));
  // Texts with a NUL inside are whole texts, not their prefix.
  ImmutableString withNul = ImmutableString::Create("ab\0c", 4);
  EXPECT_NE(withNul, ImmutableString::Create("ab"));
  EXPECT_EQ(withNul.size(), 4u);

  // As map keys, separately made equal texts are one key.
  std::map<ImmutableString, int> map;
  map[ImmutableString::Create("main")] = 1;
  map[ImmutableString::Create(reinterpret_cast<const unsigned char*>("main"), 4)] = 2;
  map[ImmutableString::Create("v186_4.0")] = 3;
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map[ImmutableString::Create("main")], 2);
}

TEST(ImmutableString, NullString) {
  const ImmutableString forms[] = {
      ImmutableString(),
      ImmutableString::Create(""),
      ImmutableString::Create(static_cast<const char*>(nullptr)),
      ImmutableString::Create("abc", 0),
      ImmutableString::Create(static_cast<const unsigned char*>(nullptr), 0),
      ImmutableString::Create(std::string_view()),
  };
  for (const ImmutableString& s : forms) {
    EXPECT_TRUE(s.IsNull());
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.size(), 0u);
    EXPECT_EQ(s.c_str(), ImmutableString::sNullString);
    EXPECT_STREQ(s.c_str(), "");
    EXPECT_EQ(s, forms[0]);
  }
  EXPECT_NE(ImmutableString::Create("x"), forms[0]);
}

TEST(ImmutableString, CopiesShareAndTheLastOneFrees) {
  ImmutableString original = ImmutableString::Create("a text only this test makes");
  const char* text = original.c_str();
  ImmutableString copy = original;
  ImmutableString assigned;
  assigned = copy;
  assigned = assigned;  // self-assignment keeps the text
  ImmutableString moved = std::move(copy);
  EXPECT_TRUE(copy.IsNull());
  original = ImmutableString();
  EXPECT_EQ(moved.c_str(), text);
  EXPECT_EQ(assigned.c_str(), text);
  EXPECT_EQ(ImmutableString::Create("a text only this test makes").c_str(), text);  // still interned

  // With the last copy gone, the text's block is back in the recycler: the
  // next block of its size class is that one.
  moved = ImmutableString();
  assigned = ImmutableString();
  const std::size_t size = std::string_view("a text only this test makes").size();
  bool reused = false;
  std::vector<void*> blocks;
  for (std::size_t request = size + 1; request <= size + 64 && !reused; ++request) {
    void* block = MemoryRecycler::Allocate(request);
    blocks.push_back(block);
    const char* begin = static_cast<const char*>(block);
    reused = text >= begin && text < begin + MemoryRecycler::UsableSize(block);
  }
  for (void* block : blocks) MemoryRecycler::Recycle(block);
  EXPECT_TRUE(reused);
}

TEST(ImmutableString, IdentityAcrossThreadsWhileTextsComeAndGo) {
  // Threads make and drop the same texts, so counts keep falling to zero and
  // texts are freed and interned again while others look them up. Every
  // string must read back its own text, and strings of one text held at the
  // same time must be one copy.
  constexpr int kThreads = 8;
  constexpr int kTexts = 40;
  std::vector<std::string> texts;
  for (int i = 0; i < kTexts; ++i) texts.push_back("shared/text/" + std::to_string(i));
  std::vector<std::vector<ImmutableString>> kept(kThreads);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        const std::string& text = texts[(i * 7 + t) % kTexts];
        ImmutableString a = ImmutableString::Create(text.c_str());
        ImmutableString b =
            ImmutableString::Create(reinterpret_cast<const unsigned char*>(text.data()), text.size());
        ImmutableString c = b;
        if (a != b || a != c || a.view() != text || c.view() != text) ++wrong;
      }
      for (const std::string& text : texts) kept[t].push_back(ImmutableString::Create(text.c_str()));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  for (int t = 1; t < kThreads; ++t)
    for (int i = 0; i < kTexts; ++i) EXPECT_EQ(kept[t][i], kept[0][i]) << t << " " << i;
  std::unordered_set<ImmutableString> distinct(kept[0].begin(), kept[0].end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kTexts));
}
