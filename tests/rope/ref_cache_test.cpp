// The reference index: libgit2 writes under the force and compare-and-swap
// rules (one table over a small fixture index), texts too long for a block
// refused before anything changes, replayed changes from the file, deletion,
// prefix gathering, values and libgit2 references, and check-and-change as one
// step under threads.
#include "src/RopeRefBackend/RefCache.h"

#include <qelstorage/Git.h>
#include <qelstorage/RopeErrors.h>

#include <qelcore/Diagnostics.h>
#include <qelcore/TestSink.h>

#include <git2.h>
#include <git2/sys/refs.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qeltest {
namespace {

using namespace qelstorage::git::RopeBackends;
using qelcore::testing::CaptureSink;

// Fills every byte with the same value, so ids made from different bytes differ, and ID(0) is the
// all-zero id that the zero-old-id case and git_oid_is_zero rely on.
git_oid ID(unsigned char inByte) {
  git_oid id{};
  for (auto& b : id.id) b = inByte;
  return id;
}

// Lets a unique_ptr own a libgit2 reference, so it is released even when an ASSERT leaves the test
// early or a refused write throws.
struct RefFree {
  void operator()(git_reference* r) const { git_reference_free(r); }
};
using RefPtr = std::unique_ptr<git_reference, RefFree>;

RefPtr Direct(const std::string& inName, const git_oid& inID) {
  return RefPtr(git_reference__alloc(inName.c_str(), &inID, nullptr));
}
RefPtr Symbolic(const std::string& inName, const std::string& inTarget) {
  return RefPtr(git_reference__alloc_symbolic(inName.c_str(), inTarget.c_str()));
}

// Turns the found flag and out value of ReadReference into one optional, so an absent name can be
// compared like any other state. Callers that dereference the result directly count on the name
// being present.
std::optional<RefData> Read(const RefCache& inCache, const RefName& inName) {
  RefData d;
  if (!inCache.ReadReference(inName, &d)) return std::nullopt;
  return d;
}

class RefCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qelstorage::git::Startup();
    // Some tests switch the headless setting through a free function, outside any object of the
    // test. Its value is kept here and put back in TearDown so that the switch does not carry over
    // into the next test.
    mWasHeadless = qelcore::config::GetAppIsHeadless();
  }
  void TearDown() override {
    qelcore::config::SetAppIsHeadless(mWasHeadless);
    qelstorage::git::Shutdown();
  }

  // main -> A (direct), HEAD -> refs/heads/main (symbolic).
  static void Fill(RefCache& ioCache) {
    // The index starts with one reference of each type, so old-id and old-target rules can each
    // meet both a matching type and the wrong one. UpdateReference puts the values in directly,
    // without force or old-value arguments.
    ioCache.UpdateReference("refs/heads/main", RefData(ID(0xA)));
    ioCache.UpdateReference("HEAD", RefData(std::string("refs/heads/main")));
  }

  bool mWasHeadless = false;
};

TEST_F(RefCacheTest, WritesFollowTheForceAndOldValueRules) {
  const git_oid a = ID(0xA), b = ID(0xB), zero = ID(0);
  // The rows also pin the order of the checks. With no force and a wrong old id on an existing
  // name the code is GIT_EEXISTS, not GIT_EMODIFIED, so the exists check comes before the
  // old-value check. The length limit counts the whole name: "refs/heads/" is 11 bytes, so 11 +
  // 500 = 511 is accepted and 11 + 501 = 512 is refused. Symbolic targets have the same limit.
  const struct {
    const char* name;
    std::string refName;
    bool symbolic;
    std::string target;  // symbolic target
    git_oid id;          // direct target
    int force;
    const git_oid* oldID;
    const char* oldTarget;
    int code;      // 0: no GitError
    // False is not a refusal: a forced write of the value already stored is accepted but reports
    // that nothing changed.
    bool changed;  // the result when there is no error
  } cases[] = {
      {"new name, no force", "refs/heads/new", false, "", b, 0, nullptr, nullptr, 0, true},
      {"existing name, no force, same value", "refs/heads/main", false, "", a, 0, nullptr, nullptr, GIT_EEXISTS, false},
      {"existing name, no force, wrong old id", "refs/heads/main", false, "", b, 0, &b, nullptr, GIT_EEXISTS, false},
      {"existing name, force, same value", "refs/heads/main", false, "", a, 1, nullptr, nullptr, 0, false},
      {"existing name, force, other value", "refs/heads/main", false, "", b, 1, nullptr, nullptr, 0, true},
      {"old id, absent name", "refs/heads/new", false, "", b, 1, &a, nullptr, GIT_EMODIFIED, false},
      {"old id, symbolic reference", "HEAD", false, "", b, 1, &a, nullptr, GIT_EMODIFIED, false},
      {"old id differs", "refs/heads/main", false, "", b, 1, &b, nullptr, GIT_EMODIFIED, false},
      {"old id matches", "refs/heads/main", false, "", b, 1, &a, nullptr, 0, true},
      {"zero old id is no wildcard", "refs/heads/main", false, "", b, 1, &zero, nullptr, GIT_EMODIFIED, false},
      {"old target, direct reference", "refs/heads/main", true, "refs/heads/x", zero, 1, nullptr, "refs/heads/main",
       GIT_EMODIFIED, false},
      {"old target differs", "HEAD", true, "refs/heads/x", zero, 1, nullptr, "refs/heads/other", GIT_EMODIFIED, false},
      {"old target matches", "HEAD", true, "refs/heads/x", zero, 1, nullptr, "refs/heads/main", 0, true},
      {"direct replaces symbolic", "HEAD", false, "", a, 1, nullptr, nullptr, 0, true},
      {"name of 511 bytes", "refs/heads/" + std::string(500, 'n'), false, "", a, 0, nullptr, nullptr, 0, true},
      {"name of 512 bytes", "refs/heads/" + std::string(501, 'n'), false, "", a, 0, nullptr, nullptr,
       GIT_EINVALIDSPEC, false},
      {"target of 512 bytes", "HEAD", true, "refs/heads/" + std::string(501, 't'), zero, 1, nullptr, nullptr,
       GIT_EINVALIDSPEC, false},
      {"too long, before the exists check", "refs/heads/" + std::string(600, 'n'), false, "", a, 0, nullptr, nullptr,
       GIT_EINVALIDSPEC, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a fresh index, so an accepted write in one row cannot alter what a later row
    // finds.
    RefCache cache;
    Fill(cache);
    RefPtr ref = c.symbolic ? Symbolic(c.refName, c.target) : Direct(c.refName, c.id);
    ASSERT_TRUE(ref);
    // The expected value comes from the libgit2 reference itself, the same object handed to the
    // index, so one comparison serves direct and symbolic rows alike.
    const RefData wanted(ref.get());
    // Taken before the call because a refused write must leave exactly this state, which is an
    // empty optional for a name the fixture lacks.
    const auto before = Read(cache, c.refName);
    try {
      const bool changed = cache.ValidateAndUpdateReference(ref.get(), c.force, c.oldID, c.oldTarget);
      // Reaching this line means nothing was thrown, so a row that expects an error code fails
      // here. A row that expects 0 but is refused fails in the handler instead.
      EXPECT_EQ(c.code, 0) << "no GitError raised";
      EXPECT_EQ(changed, c.changed);
      const auto after = Read(cache, c.refName);
      ASSERT_TRUE(after);
      EXPECT_TRUE(*after == wanted);
    } catch (const GitError& e) {
      EXPECT_EQ(e.Code(), c.code) << e.what();
      const auto after = Read(cache, c.refName);
      // Fatal on purpose: once both sides agree on presence, checking one of them is enough to
      // dereference both below.
      ASSERT_EQ(after.has_value(), before.has_value()) << "the index is unchanged";
      if (after) {
        EXPECT_TRUE(*after == *before);
      }
    }
    // The other reference of the fixture is never touched.
    const RefName other = c.refName == "HEAD" ? "refs/heads/main" : "HEAD";
    EXPECT_TRUE(Read(cache, other).has_value());
  }
}

TEST_F(RefCacheTest, RefusalsCarryTheirTexts) {
  RefCache cache;
  Fill(cache);
  // The new id differs from the stored 0xA, and the same reference serves both refusals. The
  // second one works only if the first left the stored value alone.
  auto main = Direct("refs/heads/main", ID(0xB));
  try {
    cache.ValidateAndUpdateReference(main.get(), 0, nullptr, nullptr);
    ADD_FAILURE() << "no GitError";
  } catch (const GitError& e) {
    EXPECT_STREQ(e.what(), "qelstorage: Rope RefWrite() can't overwrite existing 'refs/heads/main'.");
  }
  // This old id equals the new value but not the stored one, so comparing it with the incoming
  // reference by mistake would let the write through.
  const git_oid b = ID(0xB);
  try {
    cache.ValidateAndUpdateReference(main.get(), 1, &b, nullptr);
    ADD_FAILURE() << "no GitError";
  } catch (const GitError& e) {
    EXPECT_STREQ(e.what(), "old Rope reference value does not match");
  }
}

TEST_F(RefCacheTest, BothOldValuesAssertAndTheOldIDDecides) {
  const git_oid a = ID(0xA), b = ID(0xB);
  RefCache cache;
  Fill(cache);
  auto main = Direct("refs/heads/main", b);
  CaptureSink sink;
  // The old target is wrong and would refuse on its own; the old id matches.
  EXPECT_TRUE(cache.ValidateAndUpdateReference(main.get(), 1, &a, "refs/heads/wrong"));
  // The conflicting arguments are reported by one assertion, yet the call carries on and returns a
  // result, so the write below must really have happened.
  const auto asserts = sink.Assertions();
  ASSERT_EQ(asserts.size(), 1u);
  EXPECT_EQ(asserts[0].text, "!(oldP0 && old_targetP0)");
  EXPECT_TRUE(*Read(cache, "refs/heads/main") == RefData(b));
}

TEST_F(RefCacheTest, ReplayedChangesFromTheFile) {
  // Both modes run the same expectations, so replaying changes may not depend on whether there is
  // a user interface.
  for (const bool headless : {false, true}) {
    SCOPED_TRACE(headless ? "headless" : "with user interface");
    qelcore::config::SetAppIsHeadless(headless);
    RefCache cache;
    Fill(cache);
    // Replay replaces an existing value with no force flag, unlike ValidateAndUpdateReference,
    // which would refuse this without force.
    cache.UpdateReference("refs/heads/main", RefData(ID(0xC)));
    EXPECT_TRUE(*Read(cache, "refs/heads/main") == RefData(ID(0xC)));
    // A default-constructed value has no reference type and stands for a deletion.
    cache.UpdateReference("refs/heads/main", RefData());
    EXPECT_FALSE(Read(cache, "refs/heads/main"));

    // A deletion of a name the index lacks only traces, so a sound file with
    // such a block still opens.
    CaptureSink sink;
    // The sink is created just before this call, so the single trace counted below belongs to this
    // deletion and not to the earlier changes.
    EXPECT_NO_THROW(cache.UpdateReference("refs/heads/gone", RefData()));
    const auto traces = sink.Traces();
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ(traces[0].level, 5);
    EXPECT_EQ(traces[0].text,
              "qelstorage: Rope UpdateReference() can't find 'refs/heads/gone' to delete it. Will continue unphased.\n");
    EXPECT_TRUE(sink.Logs().empty());
    EXPECT_TRUE(Read(cache, "HEAD").has_value());
  }
}

TEST_F(RefCacheTest, DeletingAnAbsentNameFailsWhateverTheMode) {
  for (const bool headless : {false, true}) {
    qelcore::config::SetAppIsHeadless(headless);
    RefCache cache;
    Fill(cache);
    cache.DeleteReference("refs/heads/main");
    EXPECT_FALSE(Read(cache, "refs/heads/main"));
    try {
      // The second deletion of the same name is the failing one. Unlike an empty value passed to
      // UpdateReference, which only traces, DeleteReference throws for an absent name.
      cache.DeleteReference("refs/heads/main");
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "qelstorage: Rope DeleteReference() can't find 'refs/heads/main'.");
    }
    EXPECT_TRUE(Read(cache, "HEAD").has_value());
  }
}

TEST_F(RefCacheTest, ReadingAnAbsentNameLeavesTheOutValue) {
  RefCache cache;
  // The out value starts with a recognisable id, so clearing or overwriting it on a miss would
  // show.
  RefData out(ID(0x7));
  EXPECT_FALSE(cache.ReadReference("refs/heads/none", &out));
  EXPECT_TRUE(out == RefData(ID(0x7)));
}

TEST_F(RefCacheTest, GatheringByPrefix) {
  RefCache cache;
  // The names go in unsorted, and the expected lists are in byte order: "Main" precedes "alpha"
  // because capitals sort before small letters, and "refs/headsX" follows the "refs/heads/" names
  // because '/' sorts before 'X'.
  for (const char* name : {"refs/heads/main", "refs/heads/alpha", "refs/heads/alpha/beta", "refs/tags/release",
                           "refs/heads/Main", "refs/headsX"})
    cache.UpdateReference(name, RefData(ID(0x1)));
  cache.UpdateReference("HEAD", RefData(std::string("refs/heads/main")));

  // Each call gathers into a new list, which keeps clear of the assertion about lists that are not
  // empty.
  const auto names = [&](const std::string& inPrefix) {
    RefCache::IterItems items;
    cache.GatherMatchingRefs(inPrefix, &items);
    std::vector<std::string> out;
    for (const auto& [name, data] : items) out.push_back(name);
    return out;
  };
  // The prefix is matched with its final slash, so "refs/headsX" stays out, while the nested
  // "alpha/beta" is included.
  EXPECT_EQ(names("refs/heads/"), (std::vector<std::string>{"refs/heads/Main", "refs/heads/alpha",
                                                            "refs/heads/alpha/beta", "refs/heads/main"}));
  // An empty prefix matches every name, including HEAD, which lies outside "refs/".
  EXPECT_EQ(names(""), (std::vector<std::string>{"HEAD", "refs/heads/Main", "refs/heads/alpha", "refs/heads/alpha/beta",
                                                 "refs/heads/main", "refs/headsX", "refs/tags/release"}));
  EXPECT_TRUE(names("refs/remotes/").empty());

  // The copies are the list's own: later changes of the index leave them.
  RefCache::IterItems items;
  cache.GatherMatchingRefs("HEAD", &items);
  // Deletes HEAD from the index after it was gathered. An item that pointed into the index would
  // lose its value here.
  cache.UpdateReference("HEAD", RefData());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items.front().second == RefData(std::string("refs/heads/main")));

  // Into a list that is not empty: the assertion, then the copies go after.
  CaptureSink sink;
  // The list still holds the HEAD copy from above, so the one matching tag makes two items.
  cache.GatherMatchingRefs("refs/tags/", &items);
  ASSERT_EQ(sink.Assertions().size(), 1u);
  EXPECT_EQ(sink.Assertions()[0].text, "inOutIterItemsP->empty()");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items.back().first, "refs/tags/release");
}

TEST_F(RefCacheTest, ValuesCompareByTypeAndTheirOwnTarget) {
  RefData symbolicA(std::string("refs/heads/a"));
  RefData symbolicA2(std::string("refs/heads/a"));
  symbolicA2.mOID = ID(0x9);  // ignored for a symbolic value
  const struct {
    const char* name;
    RefData left, right;
    bool equal;
  } cases[] = {
      {"direct, same id", RefData(ID(1)), RefData(ID(1)), true},
      {"direct, other id", RefData(ID(1)), RefData(ID(2)), false},
      {"symbolic, same target, other ids", symbolicA, symbolicA2, true},
      {"symbolic, other target", symbolicA, RefData(std::string("refs/heads/b")), false},
      {"direct and symbolic", RefData(ID(1)), symbolicA, false},
      {"none and direct", RefData(), RefData(ID(1)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.left == c.right, c.equal);
  }
  // Two empty values have equal types but no target to compare, so the comparison throws. An empty
  // value against a direct one is settled by the type alone and gives false, as in the table.
  EXPECT_THROW((void)(RefData() == RefData()), std::runtime_error);
}

TEST_F(RefCacheTest, ValuesBecomeLibgitReferencesAndBack) {
  const git_oid five = ID(0x5);
  RefPtr direct(AllocGitReference(RefData(five), "refs/heads/main"));
  ASSERT_TRUE(direct);
  EXPECT_STREQ(git_reference_name(direct.get()), "refs/heads/main");
  EXPECT_EQ(git_reference_type(direct.get()), GIT_REFERENCE_DIRECT);
  EXPECT_TRUE(git_oid_equal(git_reference_target(direct.get()), &five));
  // No peeled id is made up for a direct reference.
  EXPECT_EQ(git_reference_target_peel(direct.get()), nullptr);
  EXPECT_TRUE(RefData(direct.get()) == RefData(ID(0x5)));

  RefPtr symbolic(AllocGitReference(RefData(std::string("refs/heads/main")), "HEAD"));
  ASSERT_TRUE(symbolic);
  EXPECT_EQ(git_reference_type(symbolic.get()), GIT_REFERENCE_SYMBOLIC);
  EXPECT_STREQ(git_reference_symbolic_target(symbolic.get()), "refs/heads/main");
  const RefData back(symbolic.get());
  EXPECT_EQ(back.mType, GIT_REFERENCE_SYMBOLIC);
  EXPECT_EQ(back.mTarget, "refs/heads/main");
  // A symbolic value read back has a zeroed id rather than leftover bytes, although equality would
  // ignore them.
  EXPECT_TRUE(git_oid_is_zero(&back.mOID));

  try {
    // An empty value has no libgit2 counterpart, so this must throw before it returns a reference,
    // and there is no result to free.
    AllocGitReference(RefData(), "HEAD");
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Rope AllocGitReference: bad ref type");
  }
}

// Check and change are one step: of many threads creating the same name
// without force, exactly one succeeds and every other gets -4.
TEST_F(RefCacheTest, OneOfManyConcurrentCreatorsWins) {
  RefCache cache;
  // 8 threads times 50 names makes 400 attempts: 50 must create a name and the other 350 must be
  // refused.
  constexpr int kThreads = 8, kRounds = 50;
  std::atomic<int> created{0}, refused{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        // All threads go through the same names in the same order, so that they collide. Each
        // offers its own id, 1 to 8, so the competing values differ.
        auto ref = Direct("refs/heads/race" + std::to_string(r), ID(static_cast<unsigned char>(t + 1)));
        try {
          // Without force, a successful call must have created the name, so a false result counts
          // as an unexpected outcome, as does any error code but GIT_EEXISTS.
          if (cache.ValidateAndUpdateReference(ref.get(), 0, nullptr, nullptr)) ++created;
          else ++other;
        } catch (const GitError& e) {
          (e.Code() == GIT_EEXISTS ? refused : other)++;
        }
      }
    });
  // The threads use the index and the counters by reference, so all must end before the totals are
  // read and those locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), kRounds);
  EXPECT_EQ(refused.load(), kRounds * (kThreads - 1));
  EXPECT_EQ(other.load(), 0);
}

}  // namespace
}  // namespace qeltest
