// Process-wide start-up state: counted Startup and Shutdown, the caching
// options and their refusal once libgit2 is started, owner validation.
// Each test leaves libgit2 stopped and the layer's count at 0.
#include <qelstorage/Git.h>

#include "src/GitWrap/GitWrapState.h"

#include <qelcore/TestSink.h>

#include <gtest/gtest.h>

#include <git2.h>

#include <cstddef>
#include <sys/types.h>

namespace {

using namespace qelstorage::git;
using qelcore::testing::CaptureSink;

// libgit2's own init count, read by one more init and its shutdown.
int LibGit2InitCount() {
  // git_libgit2_init returns the count including this call, so one earlier start gives 2 - 1 = 1.
  // The paired shutdown puts the count back. When libgit2 is stopped, this starts and stops it for
  // a moment without passing through the layer's Startup, so it adds neither a record nor a layer
  // count.
  const int count = git_libgit2_init() - 1;
  git_libgit2_shutdown();
  return count;
}

TEST(Startup, IsCountedAndRecordedOnlyWhenLibgit2Starts) {
  CaptureSink sink;
  ASSERT_EQ(LibGit2InitCount(), 0);

  Startup();
  EXPECT_EQ(LibGit2InitCount(), 1);
  Startup();
  EXPECT_EQ(LibGit2InitCount(), 1) << "a second Startup only counts";
  EXPECT_EQ(qelstorage::git::detail::sStartupCount, 2);
  Shutdown();
  EXPECT_EQ(LibGit2InitCount(), 1) << "libgit2 stays started";
  qelstorage::git::detail::sAllocatorEnabled = true;  // as an installed allocator leaves it
  Shutdown();
  EXPECT_EQ(LibGit2InitCount(), 0);
  EXPECT_FALSE(qelstorage::git::detail::sAllocatorEnabled) << "the full shut-down clears the flags";
  // The layer's count stays at 0 instead of falling to -1, so the next Startup is again a first
  // one and starts libgit2.
  Shutdown();  // unmatched
  EXPECT_EQ(qelstorage::git::detail::sStartupCount, 0);
  EXPECT_EQ(LibGit2InitCount(), 0);

  // One record per real start: the first one, and the one after the full shut-down.
  Startup();
  EXPECT_EQ(LibGit2InitCount(), 1);
  Shutdown();
  const auto logs = sink.Logs();
  ASSERT_EQ(logs.size(), 2u);
  // The feature bits are fixed when libgit2 is built, so they can be read here after the
  // shut-down.
  const int features = git_libgit2_features();
  for (const auto& log : logs) {
    EXPECT_EQ(log.level, 7);
    EXPECT_EQ(log.message, "git::Startup");
    EXPECT_EQ(log.Names(),
              (std::vector<std::string>{"major", "minor", "rev", "features", "threads", "https", "ssh"}));
    EXPECT_EQ(log.Int("major"), LIBGIT2_VER_MAJOR);
    EXPECT_EQ(log.Int("minor"), LIBGIT2_VER_MINOR);
    EXPECT_EQ(log.Int("rev"), LIBGIT2_VER_REVISION);
    EXPECT_EQ(log.Int("features"), features);
    // Bit 1 is threads, 2 is HTTPS and 4 is SSH: a value of 3 would be recorded as yes, yes, no.
    EXPECT_EQ(log.Text("threads"), (features & 1) ? "yes" : "no");
    EXPECT_EQ(log.Text("https"), (features & 2) ? "yes" : "no");
    EXPECT_EQ(log.Text("ssh"), (features & 4) ? "yes" : "no");
  }
  EXPECT_EQ(sink.Traces().size(), 2u);
}

// git_libgit2_opts is variadic, so the compiler converts no argument: the pointer must be to the
// exact type the option writes. EXPECT is used because ASSERT needs a function that returns void.
std::size_t GetSizeOption(int inOption) {
  std::size_t value = 0;
  EXPECT_EQ(git_libgit2_opts(inOption, &value), 0);
  return value;
}
// The option fills two values, the memory in use and the limit. Only the limit is returned.
ssize_t CacheMaxSize() {
  ssize_t current = 0, allowed = 0;
  EXPECT_EQ(git_libgit2_opts(GIT_OPT_GET_CACHED_MEMORY, &current, &allowed), 0);
  return allowed;
}

TEST(Startup, EnableCachingSetsTheOptionsOnlyWhileStopped) {
  CaptureSink sink;
  // The values expected below are windows of 50 MiB (50 * 1024 * 1024), a mapped limit of 1 GiB
  // and a cache limit of 1 GiB.
  ASSERT_TRUE(EnableCaching());
  EXPECT_EQ(GetSizeOption(GIT_OPT_GET_MWINDOW_SIZE), 52428800u);
  EXPECT_EQ(GetSizeOption(GIT_OPT_GET_MWINDOW_MAPPED_LIMIT), 1073741824u);
  EXPECT_EQ(CacheMaxSize(), 1073741824);

  // Once set, a second call does not touch libgit2: a value changed since stays.
  ASSERT_EQ(git_libgit2_opts(GIT_OPT_SET_MWINDOW_SIZE, static_cast<std::size_t>(4096)), 0);
  EXPECT_TRUE(EnableCaching());
  EXPECT_EQ(GetSizeOption(GIT_OPT_GET_MWINDOW_SIZE), 4096u);

  Startup();
  EXPECT_TRUE(EnableCaching()) << "already set: true, and no refusal";
  EXPECT_EQ(GetSizeOption(GIT_OPT_GET_MWINDOW_SIZE), 4096u);
  Shutdown();
  EXPECT_TRUE(sink.LogsWithMessage("git::EnableCaching must be called before git::Startup").empty());
  // If the flag outlived the shut-down, the next EnableCaching would return true without setting
  // anything.
  EXPECT_FALSE(qelstorage::git::detail::sCachingEnabled) << "the full shut-down clears the flag";

  // After the full shut-down the next call applies the options again.
  EXPECT_TRUE(EnableCaching());
  // The size goes from 4096 back to 52428800, so the options really were set a second time.
  EXPECT_EQ(GetSizeOption(GIT_OPT_GET_MWINDOW_SIZE), 52428800u);
  // EnableCaching left its flag set while libgit2 was stopped. This pair runs a full shut-down to
  // clear it, which the next test asserts at its start.
  Startup();
  Shutdown();
}

TEST(Startup, EnableCachingAfterStartupIsRefused) {
  ASSERT_FALSE(qelstorage::git::detail::sCachingEnabled);
  // 8192 differs from the size EnableCaching sets, so an option applied despite the refusal would
  // show. The cast matters, as a plain int would be passed to a variadic call that reads a size_t.
  ASSERT_EQ(git_libgit2_opts(GIT_OPT_SET_MWINDOW_SIZE, static_cast<std::size_t>(8192)), 0);
  CaptureSink sink;
  // One whole start and stop comes first, so the first refusal must report the current count of 1
  // and not the 2 calls made so far.
  Startup();
  Shutdown();
  Startup();
  EXPECT_FALSE(EnableCaching());
  Startup();
  EXPECT_FALSE(EnableCaching());
  EXPECT_EQ(GetSizeOption(GIT_OPT_GET_MWINDOW_SIZE), 8192u) << "a refusal calls no option";

  const auto refusals = sink.LogsWithMessage("git::EnableCaching must be called before git::Startup");
  ASSERT_EQ(refusals.size(), 2u);
  for (std::size_t k = 0; k < refusals.size(); ++k) {
    EXPECT_EQ(refusals[k].level, 4);
    EXPECT_EQ(refusals[k].Names(), (std::vector<std::string>{"startupCount", "expression"}));
    // The first refusal came after one open Startup and the second after two, so the records hold
    // 1 and then 2.
    EXPECT_EQ(refusals[k].Int("startupCount"), static_cast<std::int64_t>(k + 1));
    EXPECT_EQ(refusals[k].Text("expression"), "!sCachingEnabled");
  }

  Shutdown();
  Shutdown();
  EXPECT_TRUE(EnableCaching()) << "allowed again once stopped";
  Startup();
  EXPECT_EQ(LibGit2InitCount(), 1);
  Shutdown();
  EXPECT_EQ(LibGit2InitCount(), 0);
}

// Unlike EnableCaching, this call works before and after Startup, and it neither keeps a flag nor
// changes the start-up count.
TEST(Startup, DisableOwnerValidationActsEveryTime) {
  CaptureSink sink;
  auto validation = [] {
    // Starts at -1 so that an option call that wrote nothing cannot pass for "off".
    int value = -1;
    EXPECT_EQ(git_libgit2_opts(GIT_OPT_GET_OWNER_VALIDATION, &value), 0);
    return value;
  };
  // Validation is switched on again before each group of calls, so a 0 read afterwards can only
  // come from DisableOwnerValidation.
  ASSERT_EQ(git_libgit2_opts(GIT_OPT_SET_OWNER_VALIDATION, 1), 0);
  DisableOwnerValidation();  // before Startup
  EXPECT_EQ(validation(), 0);
  Startup();
  ASSERT_EQ(git_libgit2_opts(GIT_OPT_SET_OWNER_VALIDATION, 1), 0);
  DisableOwnerValidation();
  EXPECT_EQ(validation(), 0);
  ASSERT_EQ(git_libgit2_opts(GIT_OPT_SET_OWNER_VALIDATION, 1), 0);
  DisableOwnerValidation();
  DisableOwnerValidation();
  EXPECT_EQ(validation(), 0);
  EXPECT_EQ(qelstorage::git::detail::sStartupCount, 1);
  EXPECT_FALSE(qelstorage::git::detail::sCachingEnabled);
  Shutdown();
  EXPECT_TRUE(sink.Assertions().empty());
  EXPECT_EQ(sink.Logs().size(), 1u) << "only the start-up record";
}

}  // namespace
