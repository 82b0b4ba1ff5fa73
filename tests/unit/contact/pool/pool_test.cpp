#include "contact/pool/pool.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "contact/envelope/envelope_messages.h"
#include "contact/media/envelope_files.h"
#include "contact/token/token.h"
#include "core/text.h"
#include "crypto/sha256.h"
#include "json/writer.h"
#include "support/result_matchers.h"
#include "support/send_fixture.h"
#include "support/slurp.h"
#include "unit/contact/media/fixed_clock.h"

namespace contact::pool {
namespace {

namespace fs = std::filesystem;
using contact::testing::FixedClock;
using envelope::SarnPacket;
using envelope::SarnPayload;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using testing_support::slurp;

// Lists every entry, including names without the envelope suffix, so leftovers show up. The sort
// is needed because directory iteration has no defined order.
std::vector<std::string> dirNames(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The namespace is empty by default, which lets tests see that a send fills it in.
SarnPayload payloadOf(std::string text, std::string ns = {}) {
  return SarnPayload{
      .Kind = "task", .Namespace = std::move(ns), .Target = "t", .Text = std::move(text), .Via = "vorn-web-agent"};
}

SarnPacket packetOf(std::string id, std::string text) {
  return SarnPacket{
      .ID = std::move(id), .Source = "peer", .Kind = "message", .Payload = payloadOf(std::move(text)), .At = 7};
}

// Adds the line feed that a sent file ends with. If sealing fails, the returned text is no
// envelope, so a comparison or read that relies on it fails visibly.
std::string sealed(std::string_view alg, std::string_view password, const SarnPacket& packet) {
  core::Result<std::string> text = envelope::sealEnvelope(alg, token::LazyKey(password), packet);
  return text ? *text + "\n" : "unsealable";
}

// Packets are compared through their JSON text, which covers all encoded fields at once and
// matches how read entries carry them.
std::string packetJson(const SarnPacket& p) { return json::encode(envelope::toJSON(p)); }

class PoolTest : public testing_support::SendFixture {
 protected:
  fs::path root() const { return tmp_ / "pool-root"; }
  fs::path messages() const { return root() / "pool" / "messages"; }
  fs::path inbox() const { return messages() / "inbox"; }
  fs::path outbox() const { return messages() / "outbox"; }

  core::Result<media::ContactRecord> send(SarnPayload& payload, std::string_view alg = "none",
                                          std::string_view password = {}) {
    return contactSendPool(root().string(), "src-1", "task", payload, alg, token::LazyKey(password), clock_, dirs_);
  }
  void putInbox(const std::string& name, const std::string& content) { putFile(inbox(), name, content); }
};

TEST_F(PoolTest, SendWritesOneEnvelopeFileIntoTheOutbox) {
  SarnPayload payload = payloadOf("hello <world> & 你好");
  core::Result<media::ContactRecord> rec = send(payload);
  ASSERT_THAT(rec, IsOk());

  std::smatch m;
  // The pattern rejects a leading zero, and its group yields the send time that the packet's ID
  // and At must repeat.
  ASSERT_TRUE(std::regex_match(rec->File, m, std::regex(R"(pc-([1-9][0-9]*)\.sarn)"))) << rec->File;
  const std::int64_t at = std::stoll(m[1]);
  EXPECT_EQ(rec->Dir, outbox().string());
  EXPECT_EQ(rec->Alg, "none");
  // The pool leaves mode and reason empty in the record it returns.
  EXPECT_EQ(rec->Mode, "");
  EXPECT_EQ(rec->Why, "");
  EXPECT_THAT(dirNames(outbox()), ElementsAre(rec->File));
  EXPECT_THAT(dirNames(inbox()), IsEmpty());
  EXPECT_TRUE(fs::is_directory(messages() / "archive"));
  EXPECT_EQ(fs::status(outbox() / rec->File).permissions(), fs::perms(0644));

  const std::string bytes = slurp(outbox() / rec->File);
  // The hash covers the bytes of the file as stored, including the final line feed.
  EXPECT_EQ(rec->SHA256, crypto::sha256Hex(bytes));
  core::Result<envelope::Opened> opened = envelope::openEnvelope(bytes, token::LazyKey(""));
  ASSERT_THAT(opened, IsOk());
  const SarnPacket& p = opened->packet;
  EXPECT_EQ(opened->envelope.Alg, "none");
  // The ID is the file's stem plus 16 lowercase hex digits. The doubled braces are fmt escapes and
  // reach the regex as {16}.
  EXPECT_TRUE(std::regex_match(p.ID, std::regex(fmt::format("pc-{}-[0-9a-f]{{16}}", at)))) << p.ID;
  EXPECT_EQ(p.At, at);
  EXPECT_EQ(p.Source, "src-1");
  EXPECT_EQ(p.Kind, "task");
  ASSERT_TRUE(p.Payload.has_value());
  EXPECT_EQ(p.Payload->Text, "hello <world> & 你好");
  EXPECT_EQ(p.Payload->Namespace, "default");
  EXPECT_EQ(payload.Namespace, "default");  // filled in the caller's payload too
  // The whole file: the envelope text of exactly this packet and one line feed.
  EXPECT_EQ(bytes, sealed("none", "", p));
}

TEST_F(PoolTest, SealedSendOpensWithItsPasswordOnly) {
  SarnPayload payload = payloadOf("secret", "ns");
  core::Result<media::ContactRecord> rec = send(payload, "aes-256-gcm", "pw");
  ASSERT_THAT(rec, IsOk());
  EXPECT_EQ(rec->Alg, "aes-256-gcm");
  const std::string bytes = slurp(outbox() / rec->File);
  EXPECT_EQ(rec->SHA256, crypto::sha256Hex(bytes));
  // Only the start of the message is compared, which is enough to show that opening failed at the
  // decryption step.
  EXPECT_THAT(envelope::openEnvelope(bytes, token::LazyKey("other")),
              HasErrorText(StartsWith(std::string(envelope::kWrapGcmOpen))));
  core::Result<envelope::Opened> opened = envelope::openEnvelope(bytes, token::LazyKey("pw"));
  ASSERT_THAT(opened, IsOk());
  EXPECT_EQ(opened->envelope.Alg, "aes-256-gcm");
  // A namespace that is already set is kept and not replaced by the default.
  EXPECT_EQ(opened->packet.Payload->Namespace, "ns");
  EXPECT_EQ(rec->File, fmt::format("pc-{}.sarn", opened->packet.At));
}

TEST_F(PoolTest, FailedSealWritesNoFileButLeavesTheDirectories) {
  struct Case {
    std::string_view alg, password;
    std::string want;
  };
  // Algorithm names are matched exactly: capitals are unknown, and an empty name is an error
  // instead of meaning "none". A sealing algorithm without a password fails on its own text.
  const Case cases[] = {
      {"aes-256-gcm", "", std::string(envelope::kErrNeedPassword)},
      {"AES-256-GCM", "pw", fmt::format(fmt::runtime(envelope::kErrSealUnknownAlg), core::quote("AES-256-GCM"))},
      {"", "", fmt::format(fmt::runtime(envelope::kErrSealUnknownAlg), core::quote(""))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alg);
    SarnPayload payload = payloadOf("x");
    EXPECT_THAT(send(payload, c.alg, c.password), HasErrorText(c.want));
    // The layout is created before sealing, so the directories remain after a failure, while the
    // outbox holds not even a temporary file.
    EXPECT_THAT(dirNames(outbox()), IsEmpty());
    EXPECT_TRUE(fs::is_directory(inbox()));
    EXPECT_TRUE(fs::is_directory(messages() / "archive"));
  }
}

TEST_F(PoolTest, TakenNameGoesToTheNextMillisecondAndTheOtherFileStays) {
  FixedClock wall(1700000000000);
  media::SendClock clock(wall);
  core::DurableDirectories dirs;
  fs::create_directories(outbox());
  std::ofstream(outbox() / "pc-1700000000000.sarn") << "another program's envelope\n";
  SarnPayload payload = payloadOf("x");
  core::Result<media::ContactRecord> rec =
      contactSendPool(root().string(), "s", "message", payload, "none", token::LazyKey(""), clock, dirs);
  ASSERT_THAT(rec, IsOk());
  EXPECT_EQ(rec->File, "pc-1700000000001.sarn");
  EXPECT_EQ(slurp(outbox() / "pc-1700000000000.sarn"), "another program's envelope\n");
  core::Result<envelope::Opened> opened = envelope::openEnvelope(slurp(outbox() / rec->File), token::LazyKey(""));
  ASSERT_THAT(opened, IsOk());
  EXPECT_EQ(opened->packet.At, 1700000000001);
  EXPECT_THAT(opened->packet.ID, StartsWith("pc-1700000000001-"));
}

TEST_F(PoolTest, BlockedPoolRootFailsSendAndRead) {
  std::ofstream(root()) << "a plain file";
  SarnPayload payload = payloadOf("x");
  // Send and read both prepare the layout first, so a plain file in place of the root gives them
  // the same error.
  const std::string want = fmt::format("mkdir {}: not a directory", root().string());
  EXPECT_THAT(send(payload), HasErrorText(want));
  EXPECT_THAT(contactReadPool(root().string(), token::LazyKey("")), HasErrorText(want));
}

// Even a read creates all three directories, so an unused root is an empty result and not an
// error.
TEST_F(PoolTest, ReadOfAFreshRootCreatesTheLayoutAndIsEmpty) {
  core::Result<media::ReadResult> r = contactReadPool(root().string(), token::LazyKey(""));
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(json::encode(media::toJSON(*r)), R"({"bad":[],"count":0,"entries":[]})");
  for (const char* sub : {"inbox", "outbox", "archive"}) EXPECT_TRUE(fs::is_directory(messages() / sub)) << sub;
}

// Every file of a directory with its content, to see that reads change nothing.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    // is_regular_file follows symbolic links, so a dangling link and a directory both get the
    // placeholder and slurp is not called on them.
    files[e.path().filename().string()] = e.is_regular_file() ? slurp(e.path()) : "(not a file)";
  }
  return files;
}

// The reason is matched by prefix because its tail carries detail from the layer that failed.
struct WantBad {
  std::string file, stage, reasonPrefix;
};

TEST_F(PoolTest, ReadSortsGoodAndBadFilesAndLeavesTheInboxAsItWas) {
  const SarnPacket plain = packetOf("p-1", "plain");
  const SarnPacket secret = packetOf("p-2", "secret");
  putInbox("a-plain.sarn", sealed("none", "", plain));
  putInbox("b-garbage.sarn", "not json at all");
  putInbox("c-other.txt", sealed("none", "", plain));
  putInbox("d-sealed.sarn", sealed("aes-256-gcm", "pw", secret));
  fs::create_symlink(inbox() / "gone", inbox() / "e-dangling.sarn");
  // Links are not followed, whatever they lead to: here an envelope that would open.
  fs::create_directories(root() / "elsewhere");
  std::ofstream(root() / "elsewhere" / "private") << sealed("none", "", plain);
  fs::create_symlink(root() / "elsewhere" / "private", inbox() / "e-link.sarn");
  fs::create_directory(inbox() / "f-dir.sarn");
  const auto before = snapshot(inbox());

  const WantBad garbage{"b-garbage.sarn", "envelope", std::string(envelope::kWrapEnvelopeJson)};
  const WantBad locked{"d-sealed.sarn", "envelope", std::string(envelope::kWrapGcmOpen)};
  const WantBad dangling{"e-dangling.sarn", "read",
                         "read " + (inbox() / "e-dangling.sarn").string() + ": not a regular file"};
  const WantBad link{"e-link.sarn", "read", "read " + (inbox() / "e-link.sarn").string() + ": not a regular file"};
  struct Case {
    std::string_view password;
    std::vector<std::string> entries;
    std::vector<WantBad> bad;
  };
  const Case cases[] = {
      {"", {"a-plain.sarn"}, {garbage, locked, dangling, link}},
      {"wrong", {"a-plain.sarn"}, {garbage, locked, dangling, link}},
      {"pw", {"a-plain.sarn", "d-sealed.sarn"}, {garbage, dangling, link}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    core::Result<media::ReadResult> r = contactReadPool(root().string(), token::LazyKey(c.password));
    ASSERT_THAT(r, IsOk());
    std::vector<std::string> entries;
    for (const media::ReadEntry& e : r->Entries) entries.push_back(e.File);
    EXPECT_EQ(entries, c.entries);
    ASSERT_EQ(r->Bad.size(), c.bad.size());
    for (std::size_t i = 0; i < c.bad.size(); ++i) {
      EXPECT_EQ(r->Bad[i].File, c.bad[i].file);
      EXPECT_EQ(r->Bad[i].Stage, c.bad[i].stage);
      EXPECT_THAT(r->Bad[i].Reason, StartsWith(c.bad[i].reasonPrefix));
    }
    EXPECT_EQ(r->Entries[0].Alg, "none");
    EXPECT_EQ(json::encode(r->Entries[0].Packet), packetJson(plain));
    if (r->Entries.size() == 2) {
      EXPECT_EQ(r->Entries[1].Alg, "aes-256-gcm");
      EXPECT_EQ(json::encode(r->Entries[1].Packet), packetJson(secret));
    }
  }
  EXPECT_EQ(snapshot(inbox()), before);
}

TEST_F(PoolTest, SentFilesCopiedIntoTheInboxReadBackAsSent) {
  for (const auto& [alg, password] : {std::pair{"none", ""}, std::pair{"aes-256-gcm", "pw"}}) {
    SarnPayload payload = payloadOf(std::string("via ") + alg);
    core::Result<media::ContactRecord> rec = send(payload, alg, password);
    ASSERT_THAT(rec, IsOk());
    // The copy relies on the send having created the inbox along with the outbox.
    fs::copy_file(outbox() / rec->File, inbox() / rec->File);
  }
  core::Result<media::ReadResult> r = contactReadPool(root().string(), token::LazyKey("pw"));
  ASSERT_THAT(r, IsOk());
  // One password serves both files, since an unsealed envelope opens whatever key is given.
  ASSERT_EQ(r->Entries.size(), 2u);
  EXPECT_THAT(r->Bad, IsEmpty());
  for (const media::ReadEntry& e : r->Entries) {
    core::Result<envelope::Opened> sent = envelope::openEnvelope(slurp(outbox() / e.File), token::LazyKey("pw"));
    ASSERT_THAT(sent, IsOk());
    EXPECT_EQ(json::encode(e.Packet), packetJson(sent->packet));
    EXPECT_EQ(e.Alg, sent->envelope.Alg);
  }
}

TEST_F(PoolTest, FannedOutReadKeepsNameOrder) {
  for (int i = 0; i < 60; ++i) {
    const std::string name = fmt::format("m-{:03}.sarn", i);
    const SarnPacket p = packetOf(fmt::format("id-{}", i), fmt::format("text {}", i));
    // Of 60 files, the 12 at multiples of 5 are garbage and 48 are good. Of the good ones, 16 are
    // sealed, namely the 20 multiples of 3 less the 4 that are also multiples of 5.
    putInbox(name, i % 5 == 0 ? "garbage" : sealed(i % 3 == 0 ? "aes-256-gcm" : "none", "pw", p));
  }
  // The read without a fan-out supplies the expected result.
  core::Result<media::ReadResult> alone = contactReadPool(root().string(), token::LazyKey("pw"));
  boost::asio::thread_pool threads(4);
  // The tasks run on four pool threads and can finish in any order, so equal JSON shows that
  // results are put back in name order. The thread pool is declared first and so outlives the
  // callback that refers to it.
  const ReadFanOut fan{[&](std::function<void()> task) { boost::asio::post(threads, std::move(task)); }, 3};
  core::Result<media::ReadResult> spread = contactReadPool(root().string(), token::LazyKey("pw"), fan);
  ASSERT_THAT(alone, IsOk());
  ASSERT_THAT(spread, IsOk());
  EXPECT_EQ(alone->Entries.size(), 48u);
  EXPECT_EQ(alone->Bad.size(), 12u);
  EXPECT_EQ(json::encode(media::toJSON(*spread)), json::encode(media::toJSON(*alone)));
}

// A read whose client has gone stops before its next batch: nothing after it is opened.
TEST_F(PoolTest, AnAbandonedReadStopsBeforeItsNextBatch) {
  // All files are garbage, so each file that is read adds exactly one bad entry and the size of
  // Bad counts the files handled.
  for (int i = 0; i < 600; ++i) putInbox(fmt::format("m-{:03}.sarn", i), "garbage");
  struct Case {
    int goneAfterChecks;  // the check that first answers "gone"; 0: never
    std::size_t wantAdded;
  };
  // With 600 files, giving up at the first check leaves 0 and at the second 512, so a check
  // precedes each batch and a full batch holds 512 files. Without giving up, the remaining 88
  // follow.
  for (const Case c : {Case{0, 600}, Case{1, 0}, Case{2, 512}}) {
    SCOPED_TRACE(c.goneAfterChecks);
    int checks = 0;
    // The counter is raised before the comparison, so it is never 0 and a case of 0 does not give
    // up.
    const ReadFanOut fan{{}, 0, [&] { return ++checks == c.goneAfterChecks; }};
    // The collector lives outside the call, so what was read before giving up stays available
    // although the returned status holds only the error.
    media::ReadCollector collector;
    const core::Status read = contactReadPool(root().string(), token::LazyKey(""), collector, fan);
    if (c.goneAfterChecks == 0) {
      EXPECT_THAT(read, IsOk());
    } else {
      EXPECT_THAT(read, HasErrorText(std::string(kErrAbandoned)));
    }
    EXPECT_EQ(collector.result.Bad.size(), c.wantAdded);
  }
}

// Many sends at once, each on a clock of its own standing on one millisecond, so that they meet on
// every name: each lands once, under a name whose packet agrees with it, and no temporary file is
// left.
TEST_F(PoolTest, ConcurrentSendsOnOneMillisecondEachLandOnce) {
  FixedClock wall(1700000000000);
  constexpr int kThreads = 12, kEach = 25;
  const auto records = testing_support::sendAtOnce(
      wall, kThreads, kEach, [&](int t, int i, media::SendClock& own, core::DurableDirectories& ownDirs) {
        SarnPayload payload = payloadOf(fmt::format("{}-{}", t, i));
        return contactSendPool(root().string(), "s", "task", payload, "none", token::LazyKey(""), own, ownDirs);
      });
  std::set<std::string> texts;
  std::size_t sent = 0;
  for (const auto& rs : records) {
    sent += rs.size();
    for (const media::ContactRecord& rec : rs) {
      const std::string bytes = slurp(outbox() / rec.File);
      EXPECT_EQ(rec.SHA256, crypto::sha256Hex(bytes));
      core::Result<envelope::Opened> opened = envelope::openEnvelope(bytes, token::LazyKey(""));
      ASSERT_THAT(opened, IsOk());
      EXPECT_EQ(rec.File, fmt::format("pc-{}.sarn", opened->packet.At));
      EXPECT_THAT(opened->packet.ID, StartsWith(fmt::format("pc-{}-", opened->packet.At)));
      texts.insert(opened->packet.Payload->Text);
    }
  }
  EXPECT_EQ(sent, std::size_t{kThreads * kEach});
  EXPECT_EQ(texts.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(media::envelopeFiles(outbox().string()).value().size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(dirNames(outbox()).size(), std::size_t{kThreads * kEach});  // no temporary left
}

}  // namespace
}  // namespace contact::pool
