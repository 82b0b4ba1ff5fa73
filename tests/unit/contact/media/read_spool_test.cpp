#include "contact/media/read_spool.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "contact/media/media_messages.h"
#include "support/result_matchers.h"
#include "support/temp_dir.h"

namespace contact::media {
namespace {

// A bad entry whose encoding takes exactly `bytes` bytes.
BadEntry badOf(std::size_t bytes) {
  std::string frame;
  encodeBadEntryTo(frame, BadEntry{"f.sarn", "", "read"});
  return BadEntry{"f.sarn", std::string(bytes - frame.size(), 'r'), "read"};
}

// The whole text, read back in pieces of an awkward size.
std::string readBack(const SpooledText& text) {
  std::string out(text.size(), '\0');
  for (std::size_t at = 0; at < out.size();) {
    const core::Result<std::size_t> n =
        text.read(at, std::span<char>(out).subspan(at, std::min<std::size_t>(out.size() - at, 4093)));
    if (!n || *n == 0) return "(short)";
    at += *n;
  }
  return out;
}

// A read spools while the disk budget allows, then keeps its pieces in memory while the memory
// budget allows, and only past both fails; the room is given back with the text. A read that
// needs exactly what is left is not refused.
TEST(ReadSpoolTest, SpoolsThenKeepsInMemoryThenRunsOutOfRoom) {
  testing_support::TempDir tmp;
  // One entry fills a piece; the pieces after the first carry its comma too.
  constexpr std::uint64_t kPiece = kSpoolPieceBytes + 100;
  struct Case {
    const char* name;
    std::uint64_t disk, memory;
    int pieces;
    std::uint64_t wantDisk, wantMemory;  // held once the lists are handed over
    bool outOfRoom;
  };
  const Case cases[] = {
      {"all on disk", 4 * kPiece, 0, 3, 3 * kPiece + 2, 0, false},
      {"disk, then memory", 2 * kPiece + 1, 4 * kPiece, 3, 2 * kPiece + 1, kPiece + 1, false},
      {"memory just enough", 0, 3 * kPiece + 2, 3, 0, 3 * kPiece + 2, false},
      {"memory one byte short", 0, 3 * kPiece + 1, 3, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::ByteBudget disk(c.disk), memory(c.memory);
    const SpoolPlace place{tmp.str(), disk, memory};
    ReadSpool spool(place);
    std::string want;
    core::Status added = core::ok();
    for (int i = 0; i < c.pieces && added; ++i) {
      std::string encoded;
      encodeBadEntryTo(encoded, badOf(kPiece));
      want += (i > 0 ? "," : "") + encoded;
      added = spool.add(badOf(kPiece));
    }
    EXPECT_EQ(spool.outOfRoom(), c.outOfRoom);
    if (c.outOfRoom) {
      EXPECT_THAT(added, HasErrorText(std::string(kErrNoRoom)));
      EXPECT_THAT(spool.add(ReadEntry{"none", "g.sarn", json::Object{}}), HasErrorText(std::string(kErrNoRoom)));
      continue;
    }
    ASSERT_THAT(added, IsOk());
    {
      SpooledRead lists = spool.finish();
      EXPECT_EQ(c.disk - disk.left(), c.wantDisk);
      EXPECT_EQ(c.memory - memory.left(), c.wantMemory);
      EXPECT_EQ(readBack(lists.bad), want);
      EXPECT_EQ(lists.entries.size(), 0u);
    }
    EXPECT_EQ(disk.left(), c.disk);
    EXPECT_EQ(memory.left(), c.memory);
  }
}

// A disk budget whose total moves outside the spool, as the temporary directory's free space does.
class MovingBudget final : public core::ByteBudget {
 public:
  MovingBudget() : ByteBudget(0) {}
  void refresh() override { resize(next); }
  std::uint64_t next = 0;
};

// The disk budget is brought up to date as a read needs room: room that came free on the disk
// since the server started is used, and room that went is no longer taken.
TEST(ReadSpoolTest, FollowsTheDiskBudgetAsItMoves) {
  testing_support::TempDir tmp;
  MovingBudget disk;
  core::ByteBudget memory(4 * kSpoolPieceBytes);
  const SpoolPlace place{tmp.str(), disk, memory};
  ReadSpool spool(place);
  disk.next = 2 * kSpoolPieceBytes + 100;
  ASSERT_THAT(spool.add(badOf(kSpoolPieceBytes + 50)), IsOk());
  EXPECT_EQ(disk.held(), kSpoolPieceBytes + 50);
  disk.next = 0;
  ASSERT_THAT(spool.add(badOf(kSpoolPieceBytes + 50)), IsOk());
  EXPECT_EQ(disk.held(), kSpoolPieceBytes + 50);
  EXPECT_EQ(memory.held(), kSpoolPieceBytes + 51);
}

}  // namespace
}  // namespace contact::media
