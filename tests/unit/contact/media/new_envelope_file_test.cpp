#include "contact/media/new_envelope_file.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "contact/media/envelope_files.h"
#include "support/result_matchers.h"
#include "support/slurp.h"
#include "support/temp_dir.h"
#include "unit/contact/media/fixed_clock.h"

namespace contact::media {
namespace {

namespace fs = std::filesystem;
using contact::testing::FixedClock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using testing_support::slurp;

// Name and content both carry the send time, as the media's files do.
core::Result<EnvelopeFileText> makeFile(std::int64_t at) {
  // For 1000 this gives f-1000.sarn with the text at=1000, so text built for one millisecond but
  // stored under the name of another is noticed.
  return EnvelopeFileText{fmt::format("f-{}.sarn", at), fmt::format("at={}\n", at)};
}

// The wall clock's millisecond unless this clock handed it out already; no floor, so after the
// wall clock steps back the sends carry its time again at once.
TEST(SendClockTest, TakesTheWallClockUnlessItsMillisecondWasHandedOut) {
  FixedClock wall(1000);
  SendClock clock(wall);
  struct Step {
    std::int64_t wall;
    std::int64_t atLeast;
    std::int64_t want;
  };
  constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::min();
  const Step steps[] = {
      {1000, kNone, 1000},                      // the wall clock
      {1000, kNone, 1001},                      // 1000 handed out: the next free one
      {1000, 5000, 5000},                       // a clash asks for later: no floor is left behind it
      {1000, kNone, 1002}, {1000, 10, 1003},    // atLeast below the wall clock counts for nothing
      {1500, kNone, 1500},                      // the wall clock moved on
      {900, kNone, 900},                        // and stepped back: its time again, not 1501
      {900, kNone, 901},   {1001, 1001, 1004},  // 1001 to 1003 handed out
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(fmt::format("wall {} atLeast {}", step.wall, step.atLeast));
    wall.set(step.wall);
    EXPECT_EQ(clock.next(step.atLeast), step.want);
  }
}

TEST(SendClockTest, ConcurrentCallersGetDistinctValues) {
  FixedClock wall(1000);
  SendClock clock(wall);
  constexpr int kThreads = 8, kEach = 500;
  // The outer vector has its full size from the start and each thread appends only to its own
  // element, so no lock is needed.
  std::vector<std::vector<std::int64_t>> got(kThreads);
  {
    // The jthreads join when this scope closes, so got is complete before it is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) got[t].push_back(clock.next());
      });
  }
  std::set<std::int64_t> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  EXPECT_EQ(all.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(*all.begin(), 1000);
  // 4000 distinct values running from 1000 to 4999 leave no room for a gap.
  EXPECT_EQ(*all.rbegin(), 1000 + kThreads * kEach - 1);
}

TEST(WriteNewEnvelopeFileTest, WritesDurableFileWithMode0644) {
  testing_support::TempDir tmp;
  FixedClock wall(1000);
  SendClock clock(wall);
  core::DurableDirectories dirs;
  core::Result<WrittenEnvelopeFile> w = writeNewEnvelopeFile(tmp.str(), clock, dirs, makeFile);
  ASSERT_THAT(w, IsOk());
  EXPECT_EQ(w->at, 1000);
  EXPECT_EQ(w->file.name, "f-1000.sarn");
  EXPECT_EQ(slurp(tmp / "f-1000.sarn"), "at=1000\n");
  EXPECT_EQ(fs::status(tmp / "f-1000.sarn").permissions(), fs::perms(0644));
  EXPECT_THAT(envelopeFiles(tmp.str()), ::testing::Optional(ElementsAre("f-1000.sarn")));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST(WriteNewEnvelopeFileTest, TakenNameIsKeptAndTheFileIsRebuiltForALaterMillisecond) {
  testing_support::TempDir tmp;
  std::ofstream(tmp / "f-1000.sarn") << "theirs";
  fs::create_directory(tmp / "f-1001.sarn");  // a directory in the way counts as taken too
  FixedClock wall(1000);
  SendClock clock(wall);
  core::DurableDirectories dirs;
  std::vector<std::int64_t> built;
  core::Result<WrittenEnvelopeFile> w = writeNewEnvelopeFile(tmp.str(), clock, dirs, [&](std::int64_t at) {
    built.push_back(at);
    return makeFile(at);
  });
  ASSERT_THAT(w, IsOk());
  EXPECT_THAT(built, ElementsAre(1000, 1001, 1002));
  EXPECT_EQ(w->file.name, "f-1002.sarn");
  EXPECT_EQ(slurp(tmp / "f-1002.sarn"), "at=1002\n");
  EXPECT_EQ(slurp(tmp / "f-1000.sarn"), "theirs");
}

// Names taken ahead of the clock: a send goes past up to kMaxTakenNames - 1 of them, and gives up
// at the kMaxTakenNames-th without writing anything.
TEST(WriteNewEnvelopeFileTest, GivesUpAfterSoManyTakenNames) {
  struct Case {
    int taken;
    bool lands;
  };
  for (const Case c : {Case{kMaxTakenNames - 1, true}, Case{kMaxTakenNames, false}}) {
    SCOPED_TRACE(c.taken);
    testing_support::TempDir tmp;
    for (int i = 0; i < c.taken; ++i) std::ofstream(tmp / fmt::format("f-{}.sarn", 1000 + i)) << "theirs";
    FixedClock wall(1000);
    SendClock clock(wall);
    core::DurableDirectories dirs;
    int built = 0;
    core::Result<WrittenEnvelopeFile> w = writeNewEnvelopeFile(tmp.str(), clock, dirs, [&](std::int64_t at) {
      ++built;
      return makeFile(at);
    });
    if (c.lands) {
      ASSERT_THAT(w, IsOk());
      EXPECT_EQ(w->file.name, fmt::format("f-{}.sarn", 1000 + c.taken));
    } else {
      EXPECT_THAT(
          w, HasErrorText(fmt::format("已有 1000 个文件名被占用，放弃发送（目录 {}，首个 f-1000.sarn）", tmp.str())));
      EXPECT_EQ(built, kMaxTakenNames);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), c.taken + (c.lands ? 1 : 0));
  }
}

TEST(WriteNewEnvelopeFileTest, FailuresComeBackUnchangedAndLeaveNothing) {
  testing_support::TempDir tmp;
  FixedClock wall(1000);
  SendClock clock(wall);
  core::DurableDirectories dirs;
  EXPECT_THAT(
      writeNewEnvelopeFile(tmp.str(), clock, dirs,
                           [](std::int64_t) -> core::Result<EnvelopeFileText> { return core::fail("seal failed"); }),
      HasErrorText("seal failed"));
  EXPECT_THAT(writeNewEnvelopeFile((tmp / "missing").string(), clock, dirs, makeFile),
              HasErrorText(HasSubstr((tmp / "missing").string())));
  EXPECT_FALSE(fs::exists(tmp / "missing"));
  EXPECT_THAT(envelopeFiles(tmp.str()), ::testing::Optional(IsEmpty()));
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// Writers that do not share a clock (other processes) meet on every name; each file still lands
// under a name of its own and nothing is replaced or left behind.
TEST(WriteNewEnvelopeFileTest, IndependentWritersOnOneMillisecondAllLand) {
  testing_support::TempDir tmp;
  FixedClock wall(1000);
  constexpr int kWriters = 8, kEach = 40;
  std::vector<std::vector<std::string>> names(kWriters);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kWriters; ++t)
      threads.emplace_back([&, t] {
        SendClock own(wall);
        core::DurableDirectories ownDirs;  // another process
        for (int i = 0; i < kEach; ++i) {
          core::Result<WrittenEnvelopeFile> w = writeNewEnvelopeFile(tmp.str(), own, ownDirs, makeFile);
          if (w) names[t].push_back(w->file.name);
        }
      });
  }
  std::set<std::string> all;
  for (const auto& n : names) {
    EXPECT_EQ(n.size(), std::size_t{kEach});
    all.insert(n.begin(), n.end());
  }
  EXPECT_EQ(all.size(), std::size_t{kWriters * kEach});
  const std::vector<std::string> listed = envelopeFiles(tmp.str()).value();
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), all);
  for (const std::string& name : listed) {
    const std::string at = name.substr(2, name.size() - 2 - 5);
    EXPECT_EQ(slurp(tmp / name), "at=" + at + "\n") << name;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), kWriters * kEach);
}

}  // namespace
}  // namespace contact::media
