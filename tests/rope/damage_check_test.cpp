// The damage-check helper: a check that holds calls nothing; one that fails
// notes its step, line and condition on this thread and hands block start and
// step to the handler, whose exception passes on; a handler that returns
// never lets the damaged block go on.
#include "src/RopeUtils/DamageCheck.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace qeltest {
namespace {

using namespace qelstorage::git::RopeBackends;

struct Handled : std::runtime_error {
  Handled(OffsetInFile inStart, int inStep) : std::runtime_error("handled"), start(inStart), step(inStep) {}
  OffsetInFile start;
  int step;
};

void RaisingHandler(OffsetInFile inStart, int inStep) { throw Handled(inStart, inStep); }

// Stands in for the parser: two checks that share step 3.
int gNameCheckLine = 0, gTargetCheckLine = 0;
void CheckLengths(std::uint64_t inName, std::uint64_t inTarget, OffsetInFile inStart) {
  gNameCheckLine = __LINE__ + 1;
  QS_ROPE_DAMAGE_CHECK(IsRefTextLengthAllowed(inName), DamageStep::kRefTextTooLong, inStart, RaisingHandler);
  gTargetCheckLine = __LINE__ + 1;
  QS_ROPE_DAMAGE_CHECK(IsRefTextLengthAllowed(inTarget), DamageStep::kRefTextTooLong, inStart, RaisingHandler);
}

TEST(DamageCheckTest, APassingCheckCallsNothing) {
  ClearLastDamageCheck();
  EXPECT_NO_THROW(CheckLengths(511, 0, 40));
  EXPECT_FALSE(LastDamageCheck());
}

TEST(DamageCheckTest, AFailedCheckNotesWhichOneFiredAndCallsTheHandler) {
  const struct {
    std::uint64_t name, target;
    const int* line;
    const char* condition;
  } cases[] = {
      {512, 0, &gNameCheckLine, "IsRefTextLengthAllowed(inName)"},
      {3, 512, &gTargetCheckLine, "IsRefTextLengthAllowed(inTarget)"},
  };
  for (const auto& c : cases) {
    ClearLastDamageCheck();
    try {
      CheckLengths(c.name, c.target, 1234);
      ADD_FAILURE() << "no damage";
    } catch (const Handled& e) {
      EXPECT_EQ(e.start, 1234u);
      EXPECT_EQ(e.step, 3);
    }
    auto fired = LastDamageCheck();
    ASSERT_TRUE(fired);
    EXPECT_EQ(fired->step, DamageStep::kRefTextTooLong);
    EXPECT_EQ(fired->line, *c.line);
    EXPECT_STREQ(fired->condition, c.condition);
    EXPECT_EQ(fired->blockStart, 1234u);
  }
}

TEST(DamageCheckTest, AHandlerThatReturnsStopsTheBlock) {
  int calls = 0;
  auto returning = [&](OffsetInFile, int) { ++calls; };
  EXPECT_THROW(QS_ROPE_DAMAGE(DamageStep::kEndOfFileInBlock, "end of file inside the block", 7, returning),
               std::logic_error);
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(LastDamageCheck());
  EXPECT_EQ(LastDamageCheck()->step, DamageStep::kEndOfFileInBlock);
  EXPECT_STREQ(LastDamageCheck()->condition, "end of file inside the block");
}

TEST(DamageCheckTest, TheNoteBelongsToTheThreadThatFailed) {
  ClearLastDamageCheck();
  std::thread other([] {
    try {
      QS_ROPE_DAMAGE_CHECK(false, DamageStep::kMagic, 0, RaisingHandler);
    } catch (const Handled&) {
    }
    EXPECT_TRUE(LastDamageCheck());
  });
  other.join();
  EXPECT_FALSE(LastDamageCheck());
}

}  // namespace
}  // namespace qeltest
