/*
 * Checks sending and reading through contactSendDirect and contactReadDirect on real directories
 * under a scratch root. The send tests take the record a send returns, open the file it names and
 * compare name, packet id and time, which must agree. The read tests plant files by hand with
 * putEvent and signalFile, so the timestamps in their names, and with them the order, are known.
 * Where the millisecond itself matters, a FixedClock takes the place of the fixture's wall clock.
 */
#include "contact/direct/direct.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "contact/envelope/envelope_messages.h"
#include "contact/media/envelope_files.h"
#include "contact/token/token.h"
#include "json/writer.h"
#include "support/result_matchers.h"
#include "support/send_fixture.h"
#include "support/slurp.h"
#include "unit/contact/media/fixed_clock.h"
#include "unit/contact/media/working_directory.h"

namespace contact::direct {
namespace {

namespace fs = std::filesystem;
using contact::testing::WorkingDirectory;
using contact::testing::FixedClock;
using envelope::SarnPacket;
using envelope::SarnPayload;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

using testing_support::slurp;

std::size_t entryCount(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

SarnPayload payloadOf(std::string text) {
  return SarnPayload{
      .Kind = "message", .Namespace = {}, .Target = {}, .Text = std::move(text), .Via = "vorn-web-agent"};
}

// Seals a signal by the rules the sent ones follow: the id holds the same millisecond as At, as in
// sig-1700000000001-0, and a newline ends the file.
std::string signalFile(std::int64_t at, std::string_view text) {
  const SarnPacket p{.ID = fmt::format("sig-{}-0", at),
                     .Source = "quaestor-send",
                     .Kind = "task",
                     .Payload = payloadOf(std::string(text)),
                     .At = at};
  return *envelope::sealEnvelope("none", token::LazyKey(""), p) + "\n";
}

class DirectTest : public testing_support::SendFixture {
 protected:
  fs::path root() const { return tmp_ / "q-root"; }
  fs::path events() const { return root() / "events"; }
  void putEvent(const std::string& name, const std::string& content) { putFile(events(), name, content); }
};

TEST_F(DirectTest, SendWritesOneUnsealedSignalIntoFreshEvents) {
  const SarnPayload payload = payloadOf("ping");
  core::Result<media::ContactRecord> rec = contactSendDirect(root().string(), "message", payload, clock_, dirs_);
  ASSERT_THAT(rec, IsOk());
  std::smatch m;
  // The digits may not start with 0, and the group is kept to compare them with the packet's At
  // below.
  ASSERT_TRUE(std::regex_match(rec->File, m, std::regex(R"(sig-([1-9][0-9]*)-0\.sarn)"))) << rec->File;
  EXPECT_EQ(rec->Dir, events().string());
  // mode and why are in the record but empty after a direct send, and there is no alg or sha256
  // member.
  EXPECT_EQ(json::encode(media::toJSON(*rec)),
            fmt::format(R"({{"file":"{}","dir":"{}","mode":"","why":""}})", rec->File, rec->Dir));
  EXPECT_THAT(media::envelopeFiles(events().string()), ::testing::Optional(ElementsAre(rec->File)));
  // Counts every name, also those envelopeFiles might pass over, so a temporary file left behind
  // would show.
  EXPECT_EQ(entryCount(events()), 1u);
  EXPECT_EQ(fs::status(events() / rec->File).permissions(), fs::perms(0644));

  const std::string bytes = slurp(events() / rec->File);
  core::Result<envelope::Opened> opened = envelope::openEnvelope(bytes, token::LazyKey(""));
  ASSERT_THAT(opened, IsOk());
  EXPECT_EQ(opened->envelope.Alg, "none");
  EXPECT_EQ(opened->packet.ID + ".sarn", rec->File);
  EXPECT_EQ(opened->packet.At, std::stoll(m[1]));
  EXPECT_EQ(opened->packet.Source, "quaestor-send");
  EXPECT_EQ(opened->packet.Kind, "message");
  // Sealing the opened packet again must give the same bytes, which shows that nothing in the file
  // was lost in opening it.
  EXPECT_EQ(bytes, *envelope::sealEnvelope("none", token::LazyKey(""), opened->packet) + "\n");
}

TEST_F(DirectTest, EmptyNamespaceStaysOutOfThePacket) {
  core::Result<media::ContactRecord> rec = contactSendDirect(root().string(), "task", payloadOf("x"), clock_, dirs_);
  ASSERT_THAT(rec, IsOk());
  core::Result<envelope::Opened> opened = envelope::openEnvelope(slurp(events() / rec->File), token::LazyKey(""));
  ASSERT_THAT(opened, IsOk());
  EXPECT_EQ(opened->packet.Payload->Namespace, "");
  // An absent and an empty namespace look alike once opened. The encoder leaves the empty one out,
  // and the byte comparison below shows that the file on disk has none either.
  const std::string packet = json::encode(envelope::toJSON(opened->packet));
  EXPECT_THAT(packet, Not(HasSubstr("namespace")));
  EXPECT_EQ(slurp(events() / rec->File), *envelope::sealEnvelope("none", token::LazyKey(""), opened->packet) + "\n");
}

TEST_F(DirectTest, RelativeRootStaysRelative) {
  WorkingDirectory cwd(tmp_.path());
  // The path is normalised, so ./rel//q/ gives rel/q/events, but it is not made absolute; the
  // working directory decides where the file lands.
  core::Result<media::ContactRecord> rec = contactSendDirect("./rel//q/", "task", payloadOf("x"), clock_, dirs_);
  ASSERT_THAT(rec, IsOk());
  EXPECT_EQ(rec->Dir, "rel/q/events");
  EXPECT_TRUE(fs::exists(tmp_ / "rel" / "q" / "events" / rec->File));
}

TEST_F(DirectTest, TakenNameGoesToTheNextMillisecondAndTheOtherFileStays) {
  FixedClock wall(1700000000000);
  media::SendClock clock(wall);
  core::DurableDirectories dirs;
  // The fixed clock stands at 1700000000000 and that name is taken, so the send must move to
  // 1700000000001, in the file name and also in the packet's id and time, without touching the
  // first file.
  putEvent("sig-1700000000000-0.sarn", "quaestor's own\n");
  core::Result<media::ContactRecord> rec = contactSendDirect(root().string(), "task", payloadOf("x"), clock, dirs);
  ASSERT_THAT(rec, IsOk());
  EXPECT_EQ(rec->File, "sig-1700000000001-0.sarn");
  EXPECT_EQ(slurp(events() / "sig-1700000000000-0.sarn"), "quaestor's own\n");
  core::Result<envelope::Opened> opened = envelope::openEnvelope(slurp(events() / rec->File), token::LazyKey(""));
  ASSERT_THAT(opened, IsOk());
  EXPECT_EQ(opened->packet.ID, "sig-1700000000001-0");
  EXPECT_EQ(opened->packet.At, 1700000000001);
}

TEST_F(DirectTest, BlockedEventsDirectoryFailsTheSend) {
  fs::create_directories(root());
  std::ofstream(events()) << "a plain file";
  EXPECT_THAT(contactSendDirect(root().string(), "task", payloadOf("x"), clock_, dirs_),
              HasErrorText(fmt::format("mkdir {}: not a directory", events().string())));
}

TEST_F(DirectTest, ReadOfMissingEventsIsEmptyAndCreatesNothing) {
  EXPECT_EQ(json::encode(media::toJSON(contactReadDirect(root().string(), 50).value())),
            R"({"bad":[],"count":0,"entries":[]})");
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(DirectTest, ReadKeepsTheGreatestNamesUpToTheLimit) {
  for (int i = 0; i < 60; ++i)
    putEvent(fmt::format("sig-{}-0.sarn", 1700000000000 + i), signalFile(1700000000000 + i, "x"));
  struct Case {
    std::int64_t limit;
    std::size_t want;
  };
  // A limit above the 60 files gives them all, and so do 0 and -3.
  for (const Case c : {Case{50, 50}, Case{100, 60}, Case{60, 60}, Case{1, 1}, Case{0, 60}, Case{-3, 60}}) {
    SCOPED_TRACE(c.limit);
    const media::ReadResult r = contactReadDirect(root().string(), c.limit).value();
    ASSERT_EQ(r.Entries.size(), c.want);
    EXPECT_THAT(r.Bad, IsEmpty());
    for (std::size_t i = 0; i < c.want; ++i) {
      // The greatest names, still in ascending order: with a limit of 50 the first is
      // 1700000000000 + 60 - 50 + 0, ending in 010, and the last ends in 059.
      EXPECT_EQ(r.Entries[i].File, fmt::format("sig-{}-0.sarn", 1700000000000 + 60 - c.want + i));
    }
  }
}

TEST_F(DirectTest, BadFilesCountAgainstTheLimitAndCarryNoStage) {
  putEvent("sig-1700000000001-0.sarn", signalFile(1700000000001, "old"));
  putEvent("sig-1700000000002-0.sarn", "garbage");
  const SarnPacket p{.ID = "pc-1-x", .Source = "s", .Kind = "task", .Payload = payloadOf("sealed"), .At = 1};
  // Sealed under a password, which a direct read is not given, so it must turn up in Bad with the
  // decryption reason.
  putEvent("sig-1700000000003-0.sarn", *envelope::sealEnvelope("aes-256-gcm", token::LazyKey("pw"), p) + "\n");
  putEvent("sig-1700000000004-0.sarn", signalFile(1700000000004, "new"));
  putEvent("sig-1700000000005-0.txt", signalFile(1700000000005, "ignored"));

  // The limit picks names before they are opened: 2, 3 and 4 fill the three places, so the good
  // file 1 is left out although two of the three are bad. The .txt name is not counted.
  const media::ReadResult r = contactReadDirect(root().string(), 3).value();
  ASSERT_EQ(r.Entries.size(), 1u);
  EXPECT_EQ(r.Entries[0].File, "sig-1700000000004-0.sarn");
  EXPECT_EQ(r.Entries[0].Alg, "none");
  ASSERT_EQ(r.Bad.size(), 2u);
  EXPECT_EQ(r.Bad[0].File, "sig-1700000000002-0.sarn");
  EXPECT_THAT(r.Bad[0].Reason, StartsWith(std::string(envelope::kWrapEnvelopeJson)));
  EXPECT_EQ(r.Bad[1].File, "sig-1700000000003-0.sarn");
  EXPECT_THAT(r.Bad[1].Reason, StartsWith(std::string(envelope::kWrapGcmOpen)));
  const std::string json = json::encode(media::toJSON(r));
  EXPECT_THAT(json, Not(HasSubstr("stage")));
  EXPECT_THAT(json, HasSubstr(R"({"file":"sig-1700000000002-0.sarn","reason":")"));
}

TEST_F(DirectTest, ConcurrentSendsOnOneMillisecondEachLandOnce) {
  // Every thread's clock reads the same millisecond, so all 12 * 25 = 300 sends compete for names
  // from 1700000000000 upwards, and a send has to step past the names already taken.
  FixedClock wall(1700000000000);
  constexpr int kThreads = 12, kEach = 25;
  const auto records = testing_support::sendAtOnce(
      wall, kThreads, kEach, [&](int t, int i, media::SendClock& own, core::DurableDirectories& ownDirs) {
        return contactSendDirect(root().string(), "task", payloadOf(fmt::format("{}-{}", t, i)), own, ownDirs);
      });
  // Duplicates vanish in a set: 300 names show that no two sends reported the same file, 300 texts
  // that none overwrote another's.
  std::set<std::string> texts, names;
  for (const auto& perThread : records) {
    EXPECT_EQ(perThread.size(), std::size_t{kEach});
    for (const media::ContactRecord& rec : perThread) {
      const std::string& f = rec.File;
      names.insert(f);
      core::Result<envelope::Opened> opened = envelope::openEnvelope(slurp(events() / f), token::LazyKey(""));
      ASSERT_THAT(opened, IsOk());
      EXPECT_EQ(opened->packet.ID + ".sarn", f);
      EXPECT_EQ(opened->packet.ID, fmt::format("sig-{}-0", opened->packet.At));
      texts.insert(opened->packet.Payload->Text);
    }
  }
  EXPECT_EQ(names.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(texts.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(entryCount(events()), std::size_t{kThreads * kEach});  // no temporary left
}

}  // namespace
}  // namespace contact::direct
