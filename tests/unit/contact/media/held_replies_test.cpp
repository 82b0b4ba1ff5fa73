#include "contact/media/held_replies.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "contact/media/media_messages.h"
#include "contact/media/read_spool.h"
#include "support/result_matchers.h"
#include "support/temp_dir.h"

namespace contact::media {
namespace {

// A bad entry whose encoding fills a spool piece.
BadEntry pieceEntry(std::size_t pieces = 1) {
  return BadEntry{"f.sarn", std::string(pieces * kSpoolPieceBytes, 'r'), "read"};
}

std::uint64_t pieceBytes() {
  std::string encoded;
  encodeBadEntryTo(encoded, pieceEntry());
  return encoded.size();
}

// The spool's budgets and the replies that hold room in them, with room for `pieces` pieces in
// memory (and the commas between them) and none on disk (no temporary directory).
struct Budgets {
  explicit Budgets(std::uint64_t pieces) : memory(pieces * (pieceBytes() + 1)) {}

  // A read of `entries` entries of `pieces` pieces each, handed over as a reply; none when it
  // ran out of room.
  std::unique_ptr<HeldText> reply(int entries = 1, std::size_t pieces = 1) {
    ReadSpool spool(place);
    for (int i = 0; i < entries; ++i) {
      if (!spool.add(pieceEntry(pieces))) return nullptr;
    }
    return std::make_unique<HeldText>(spool.finish().bad, &replies);
  }

  core::ByteBudget disk{0};
  core::ByteBudget memory;
  HeldReplies replies;
  const SpoolPlace place{"/nonexistent/spool", disk, memory, nullptr, &replies};
};

bool readable(const HeldText& text) {
  char byte = 0;
  return text.read(0, std::span<char>(&byte, 1)).has_value();
}

// A read that finds the budgets spent takes the room back from the reply read least recently,
// one reply at a time; those read since keep theirs.
TEST(HeldRepliesTest, RoomIsTakenBackFromTheReplyReadLeastRecently) {
  Budgets b(3);
  std::unique_ptr<HeldText> first = b.reply();
  std::unique_ptr<HeldText> second = b.reply();
  std::unique_ptr<HeldText> third = b.reply();
  ASSERT_TRUE(first && second && third);
  EXPECT_LT(b.memory.left(), pieceBytes());
  EXPECT_TRUE(readable(*first));  // first is read after second and third were made

  std::unique_ptr<HeldText> fourth = b.reply();
  ASSERT_TRUE(fourth);
  EXPECT_FALSE(readable(*second));
  EXPECT_TRUE(readable(*third));
  EXPECT_TRUE(readable(*first));
  EXPECT_THAT(second->read(0, {}), HasErrorText(::testing::HasSubstr("taken back")));
  EXPECT_EQ(second->size(), pieceBytes());  // its connection still knows what it promised

  // Two pieces: the two replies read least recently go (fourth, then third).
  std::unique_ptr<HeldText> fifth = b.reply(2);
  ASSERT_TRUE(fifth);
  EXPECT_FALSE(readable(*fourth));
  EXPECT_FALSE(readable(*third));
  EXPECT_TRUE(readable(*first));
  EXPECT_TRUE(readable(*fifth));
}

// What a read cannot get back is refused as before: room held by reads still being built, and
// room a read could not fit even with every reply's room (then nothing is taken back).
TEST(HeldRepliesTest, ReadsBeingBuiltAndReadsLargerThanTheBudgetsTakeNothing) {
  Budgets b(3);
  std::unique_ptr<HeldText> held = b.reply();
  ASSERT_TRUE(held);
  EXPECT_EQ(b.reply(1, 4), nullptr);
  EXPECT_TRUE(readable(*held));
  {
    ReadSpool building(b.place);
    ASSERT_THAT(building.add(pieceEntry()), IsOk());
    ASSERT_THAT(building.add(pieceEntry()), IsOk());
    ReadSpool refused(b.place);
    EXPECT_THAT(refused.add(pieceEntry()), IsOk());  // takes `held`'s room
    EXPECT_FALSE(readable(*held));
    EXPECT_THAT(refused.add(pieceEntry()), HasErrorText(std::string(kErrNoRoom)));
    EXPECT_TRUE(refused.outOfRoom());
  }
  // Just inside: a read as large as both budgets takes the room of every reply.
  std::unique_ptr<HeldText> other = b.reply(2);
  ASSERT_TRUE(other);
  EXPECT_TRUE(b.reply(3));
  EXPECT_FALSE(readable(*other));
}

// The room comes back whether the reply goes first or its room is taken back first, also while
// its connection reads it on another thread.
TEST(HeldRepliesTest, RoomComesBackOnceWhileTheReplyIsRead) {
  Budgets b(2);
  {
    std::unique_ptr<HeldText> gone = b.reply();
    ASSERT_TRUE(gone);
  }
  EXPECT_EQ(b.memory.left(), b.memory.total());
  EXPECT_FALSE(b.replies.takeBackOne());

  std::unique_ptr<HeldText> read = b.reply();
  ASSERT_TRUE(read);
  std::atomic<bool> failed = false;
  std::jthread connection([&] {
    std::vector<char> piece(4096);
    for (std::uint64_t at = 0; !failed;) {
      const core::Result<std::size_t> n = read->read(at, piece);
      failed = !n.has_value();
      if (n) at = *n == 0 ? 0 : at + *n;
    }
  });
  EXPECT_TRUE(b.replies.takeBackOne());
  connection.join();
  EXPECT_EQ(b.memory.left(), b.memory.total());
  read.reset();
  EXPECT_EQ(b.memory.left(), b.memory.total());
  EXPECT_FALSE(b.replies.takeBackOne());
}

}  // namespace
}  // namespace contact::media
