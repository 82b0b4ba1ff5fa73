#include "core/free_space_budget.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace core {
namespace {

using namespace std::chrono_literals;

// A budget's total may move under its holders: they keep what they hold, and after a shrink
// below it nothing is taken until enough came back.
TEST(ByteBudgetTest, ResizeKeepsWhatIsHeld) {
  ByteBudget budget(100);
  ASSERT_TRUE(budget.take(60));
  budget.resize(150);
  EXPECT_EQ(budget.left(), 90u);
  budget.resize(40);
  EXPECT_EQ(budget.left(), 0u);
  EXPECT_EQ(budget.held(), 60u);
  EXPECT_FALSE(budget.take(1));
  budget.give(30);
  EXPECT_EQ(budget.left(), 10u);
  EXPECT_FALSE(budget.take(11));
  EXPECT_TRUE(budget.take(10));
}

// The total is a quarter of what would be free without the holders, within the limit, looked
// up again at most once a second; a directory whose free space cannot be read gives no room.
TEST(FreeSpaceBudgetTest, FollowsTheFreeSpaceAtMostOnceASecond) {
  std::optional<std::uint64_t> free = 400;
  std::string asked;
  FreeSpaceBudget budget("/spool", 1000, [&](const std::string& dir) -> Result<std::uint64_t> {
    asked = dir;
    if (!free) return errorf("statfs {}: gone", dir);
    return *free;
  });
  EXPECT_EQ(asked, "/spool");
  EXPECT_EQ(budget.total(), 100u);
  ASSERT_TRUE(budget.take(60));

  const auto start = std::chrono::steady_clock::now() + FreeSpaceBudget::kRefreshEvery;
  struct Step {
    const char* name;
    std::chrono::milliseconds at;  // after the first look-up that refresh() may make
    std::optional<std::uint64_t> free;
    std::uint64_t total;
  };
  const Step steps[] = {
      {"others filled the disk: the 60 held are part of what is gone", 0ms, 40, 25},
      {"within the second: not looked up", 500ms, 4000, 25},
      {"a second later: the limit caps it", 1000ms, 4000, 1000},
      {"unreadable: no room", 2000ms, std::nullopt, 0},
      {"readable again", 3000ms, 200, 65},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    free = s.free;
    budget.refreshAt(start + s.at);
    EXPECT_EQ(budget.total(), s.total);
    EXPECT_EQ(budget.held(), 60u);
  }
  budget.give(60);
  EXPECT_EQ(budget.left(), 65u);
}

}  // namespace
}  // namespace core
