/*
 * Drives sendReply, readReply and statusReply directly, without a server, and compares status and
 * body. The fixture points the pool and direct roots below a scratch directory and creates
 * neither, so a test can tell from the disk which medium was touched. send and read build the
 * arguments; onlyEnvelope opens what a send left behind. Tests change mode, algorithm and password
 * in the shared config_ before they call. The later tests cover large read replies, which go
 * through a spool with disk and memory budgets, and directories that cannot be listed.
 */
#include "contact/endpoints/blocking_replies.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "contact/direct/direct.h"
#include "contact/endpoints/endpoint_messages.h"
#include "contact/envelope/envelope.h"
#include "contact/envelope/envelope_messages.h"
#include "contact/media/media_messages.h"
#include "contact/media/read_result.h"
#include "contact/media/read_spool.h"
#include "contact/pool/pool.h"
#include "contact/token/token.h"
#include "core/byte_budget.h"
#include "crypto/sha256.h"
#include "support/result_matchers.h"
#include "support/slurp.h"
#include "support/temp_dir.h"
#include "unit/contact/endpoints/wire_bytes.h"
#include "unit/contact/media/fixed_clock.h"

namespace contact::endpoints {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kPassword = "pool-secret-Zq81";

using testing_support::slurp;

// The message goes in as it is, without JSON escaping, so this only fits messages that have no
// quotes or backslashes.
std::string errorBody(std::string_view type, std::string_view message) {
  return fmt::format(R"({{"error":{{"message":"{}","type":"{}"}}}})", message, type) + "\n";
}

class BlockingRepliesTest : public ::testing::Test {
 protected:
  BlockingRepliesTest() {
    config_.poolRoot = (tmp_ / "pool-root").string();
    config_.quaestorRoot = (tmp_ / "q-root").string();
    // With no mode set, the presence of the pool's inbox decides, so a test gets direct unless it
    // makes that directory or sets a mode.
    config_.poolMode = "";
    config_.poolAlg = "none";
    config_.poolPassword = std::string(kPassword);
    config_.source = "vorn-web-agent";
  }

  core::ByteBudget spoolDisk_{std::uint64_t{1} << 30};
  core::ByteBudget spoolMemory_{std::uint64_t{64} << 20};

  fs::path messages() const { return fs::path(config_.poolRoot) / "pool" / "messages"; }
  fs::path outbox() const { return messages() / "outbox"; }
  fs::path inbox() const { return messages() / "inbox"; }
  fs::path events() const { return fs::path(config_.quaestorRoot) / "events"; }

  // A send as the service makes one: the mode resolved first, the key of the configured password.
  http::Reply send(std::string_view body) {
    const token::LazyKey poolKey(config_.poolPassword);
    return sendReply(config_, media::resolve(config_.poolMode, config_.poolRoot), clock_, dirs_, poolKey, body);
  }
  http::Reply read(std::string query) { return onTheWire(spooledRead(std::move(query), tmp_.str())); }
  http::Reply spooledRead(std::string query, const std::string& spoolDir, media::SpoolWrite write = nullptr) {
    http::Request r;
    r.method = http::Verb::get;
    r.path = "/contact/read";
    r.query = std::move(query);
    r.target = r.path + (r.query.empty() ? "" : "?" + r.query);
    const media::SpoolPlace place{spoolDir, spoolDisk_, spoolMemory_, write};
    return readReply(config_, r, pool::ReadFanOut{}, place, keys_);
  }
  // The single envelope file written so far into `dir`, opened.
  envelope::Opened onlyEnvelope(const fs::path& dir, std::string_view password = {}) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
    // A non-fatal check, as the ASSERT macros cannot be used in a function that returns a value.
    // With no file an empty text goes to openEnvelope, and an envelope that does not open comes
    // back as an empty Opened.
    EXPECT_EQ(files.size(), 1u);
    core::Result<envelope::Opened> o =
        envelope::openEnvelope(files.empty() ? "" : slurp(files[0]), token::LazyKey(password));
    EXPECT_THAT(o, IsOk());
    return o ? *o : envelope::Opened{};
  }

  testing_support::TempDir tmp_;
  ContactConfig config_;
  // wall_ must stay above clock_ and keys_, which are built from it; members are initialised in
  // the order they are declared.
  core::SystemClock wall_;
  media::SendClock clock_{wall_};
  KeyMemo keys_{wall_};
  core::DurableDirectories dirs_;
};

TEST_F(BlockingRepliesTest, StatusReportsModeAndConfigurationButNoPassword) {
  struct Case {
    std::string_view poolMode;
    bool inbox;
    std::string_view mode, why;
  };
  // Empty and auto both look for the inbox; pool and direct are taken as given, whatever is on
  // disk. Mode names are case-sensitive: Pool is reported as configured, but gives direct with
  // kWhyBadMode even with an inbox there.
  const Case cases[] = {
      {"", false, "direct", media::kWhyAutoDirect}, {"auto", true, "pool", media::kWhyAutoPool},
      {"pool", false, "pool", media::kWhyExplicit}, {"direct", true, "direct", media::kWhyExplicit},
      {"Pool", true, "direct", media::kWhyBadMode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.poolMode);
    config_.poolMode = std::string(c.poolMode);
    if (c.inbox) fs::create_directories(inbox());
    const http::Reply r = statusReply(config_);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.contentType, "application/json");
    EXPECT_EQ(r.body, fmt::format(R"({{"configured_mode":"{}","mode":"{}","note":"{}","pool_alg":"none",)"
                                  R"("pool_root":"{}","quaestor_root":"{}","service_id":"vorn-web-agent","why":"{}"}})",
                                  c.poolMode, c.mode, kStatusNote, config_.poolRoot, config_.quaestorRoot, c.why) +
                          "\n");
    EXPECT_THAT(r.body, Not(HasSubstr(kPassword)));
    // Removes the inbox, which would turn a later empty or auto mode into pool.
    fs::remove_all(tmp_ / "pool-root");
  }
}

TEST_F(BlockingRepliesTest, RejectedBodiesAnswer400AndWriteNothingInEitherMode) {
  struct Case {
    std::string_view body, message;
  };
  // The order of the checks shows here: a body that does not decode, or has no text, answers
  // kErrSendBody whatever its kind, and only then is the kind looked at. A null kind counts as
  // missing, while the number 5 is a decoding failure.
  const Case cases[] = {
      {R"({"kind":"task"})", kErrSendBody},
      {R"({"text":"","kind":"task"})", kErrSendBody},
      {R"({"text":5,"kind":"task"})", kErrSendBody},
      {"null", kErrSendBody},
      {"", kErrSendBody},
      {"[]", kErrSendBody},
      {R"(["text","hi"])", kErrSendBody},
      {R"({"text":"hi","kind":"task"} x)", kErrSendBody},
      {R"({"text":"hi","kind":"ta)", kErrSendBody},
      {R"({"text":"hi","kind":5})", kErrSendBody},  // a wrong type fails decoding before the kind check
      {R"({"text":"hi","kind":"task","source":7})", kErrSendBody},
      {R"({"text":"hi"})", kErrKind},
      {R"({"text":"hi","kind":"Task"})", kErrKind},
      {R"({"text":"hi","kind":""})", kErrKind},
      {R"({"text":"hi","kind":null})", kErrKind},
      {R"({"text":"hi","kind":"task "})", kErrKind},
  };
  for (std::string_view mode : {"pool", "direct"}) {
    config_.poolMode = std::string(mode);
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}: {}", mode, c.body));
      const http::Reply r = send(c.body);
      EXPECT_EQ(r.status, 400u);
      EXPECT_EQ(r.body, errorBody("invalid_request", c.message));
    }
  }
  // After 16 bodies in two modes, 32 sends, neither root exists: a body is rejected before any
  // directory is made.
  EXPECT_FALSE(fs::exists(config_.poolRoot));
  EXPECT_FALSE(fs::exists(config_.quaestorRoot));
}

TEST_F(BlockingRepliesTest, DirectSendAnswersTheRecordWithoutAlgOrHash) {
  config_.poolMode = "direct";
  // The source and alg of the body play no part in direct mode, nor do capitals in member names.
  const http::Reply r = send(R"({"TEXT":"hi","Kind":"task","source":"x","alg":"aes-256-gcm","extra":[1]})");
  ASSERT_EQ(r.status, 200u) << r.body;
  std::smatch m;
  // The pattern passes through fmt first, where a doubled brace means one: \{{ reaches the regex
  // as \{, a literal brace. The captured file name is compared with the packet's id below.
  ASSERT_TRUE(std::regex_match(
      r.body, m,
      std::regex(fmt::format(R"re(\{{"ok":true,"record":\{{"file":"(sig-[0-9]+-0\.sarn)","dir":"{}","mode":"direct",)re"
                             R"re("why":"explicit"\}},"submitted_to":"quaestor/events"\}}\n)re",
                             events().string()))))
      << r.body;
  const envelope::Opened o = onlyEnvelope(events());
  EXPECT_EQ(o.packet.ID + ".sarn", m[1].str());
  EXPECT_EQ(o.envelope.Alg, "none");
  EXPECT_EQ(o.packet.Source, "quaestor-send");
  EXPECT_EQ(o.packet.Payload->Text, "hi");
  EXPECT_EQ(o.packet.Payload->Via, "vorn-web-agent");
  EXPECT_FALSE(fs::exists(config_.poolRoot));
}

TEST_F(BlockingRepliesTest, PoolSendAnswersTheRecordWithAlgAndHash) {
  fs::create_directories(inbox());  // auto finds the pool
  const http::Reply r = send(R"({"text":"hi","kind":"message","target":"bob","namespace":""})");
  ASSERT_EQ(r.status, 200u) << r.body;
  std::smatch m;
  // Group 1 is the file name and group 2 the hash; {{64}} leaves fmt as {64}, a repeat count. The
  // parentheses in the auto reason are escaped so that they match themselves and do not form a
  // third group.
  ASSERT_TRUE(std::regex_match(
      r.body, m,
      std::regex(fmt::format(
          R"re(\{{"ok":true,"record":\{{"file":"(pc-[0-9]+\.sarn)","dir":"{}","alg":"none",)re"
          R"re("sha256":"([0-9a-f]{{64}})","mode":"pool","why":"auto\(池根可见\)"\}},"submitted_to":"outbox"\}}\n)re",
          outbox().string()))))
      << r.body;
  // The hash covers every byte of the file as it lies on disk, not just the packet inside.
  EXPECT_EQ(m[2].str(), crypto::sha256Hex(slurp(outbox() / m[1].str())));
  const envelope::Opened o = onlyEnvelope(outbox());
  EXPECT_EQ(o.packet.Source, "vorn-web-agent");
  EXPECT_EQ(o.packet.Kind, "message");
  EXPECT_EQ(o.packet.Payload->Namespace, "default");
  EXPECT_EQ(o.packet.Payload->Target, "bob");
  EXPECT_FALSE(fs::exists(config_.quaestorRoot));
}

TEST_F(BlockingRepliesTest, PoolSendSealsUnderTheRequestedOrConfiguredAlgorithm) {
  config_.poolMode = "pool";
  config_.poolAlg = "aes-256-gcm";
  // There is no alg in the body, so the configured aes-256-gcm applies, under the configured
  // password; onlyEnvelope needs that password to open the file.
  const http::Reply r = send(R"({"text":"hi","kind":"task","source":"caller-7"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_THAT(r.body, HasSubstr(R"("alg":"aes-256-gcm")"));
  EXPECT_THAT(r.body, Not(HasSubstr(kPassword)));
  const envelope::Opened o = onlyEnvelope(outbox(), kPassword);
  EXPECT_EQ(o.envelope.Alg, "aes-256-gcm");
  EXPECT_EQ(o.packet.Source, "caller-7");

  // Without a configured password the requested aes-256-gcm cannot be sealed.
  config_.poolAlg = "none";
  config_.poolPassword.clear();
  const http::Reply failed = send(R"({"text":"hi","kind":"task","alg":"aes-256-gcm"})");
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(failed.body, errorBody("contact_error", envelope::kErrNeedPassword));
  const http::Reply unknown = send(R"({"text":"hi","kind":"task","alg":"rot13"})");
  EXPECT_EQ(unknown.status, 500u);
  EXPECT_THAT(unknown.body, HasSubstr("未知 alg \\\"rot13\\\"（已知：none / aes-256-gcm）"));
  // Still the one file of the first send: the two failed ones left nothing behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(outbox()), fs::directory_iterator()), 1);
}

TEST_F(BlockingRepliesTest, MediumFailureIs500ContactError) {
  config_.poolMode = "direct";
  fs::create_directories(config_.quaestorRoot);
  std::ofstream(events()) << "in the way";
  const http::Reply r = send(R"({"text":"hi","kind":"task"})");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, errorBody("contact_error", fmt::format("mkdir {}: not a directory", events().string())));

  config_.poolMode = "pool";
  // A pool read makes the pool's directories before it lists them, so a plain file at the root
  // fails it with a mkdir error that names the root, the first path in the way.
  std::ofstream(config_.poolRoot) << "in the way";
  const http::Reply readFailed = read("");
  EXPECT_EQ(readFailed.status, 500u);
  EXPECT_EQ(readFailed.body, errorBody("contact_error", fmt::format("mkdir {}: not a directory", config_.poolRoot)));
}

// Names taken ahead of the clock: the send just inside the bound lands past them, the one that
// finds 1,000 taken answers 500 and writes nothing.
TEST_F(BlockingRepliesTest, ASendThatFindsAThousandNamesTakenIs500ContactError) {
  constexpr std::int64_t kAt = 1767225600000;
  config_.poolMode = "direct";
  fs::create_directories(events());
  // When taken is 999, the names kAt to kAt + 998 exist and the send lands on the thousandth, kAt
  // + 999. That file is removed and then written again as another program's, so the loop ends with
  // 1,000 names taken.
  for (int taken = 0; taken < 1000; ++taken) {
    if (taken == 999) {
      contact::testing::FixedClock wall(kAt);
      media::SendClock clock(wall);
      const http::Reply landed = sendReply(config_, media::resolve(config_.poolMode, config_.poolRoot), clock, dirs_,
                                           token::LazyKey(""), R"({"text":"hi","kind":"task"})");
      EXPECT_EQ(landed.status, 200u) << landed.body;
      EXPECT_TRUE(fs::exists(events() / fmt::format("sig-{}-0.sarn", kAt + 999)));
      fs::remove(events() / fmt::format("sig-{}-0.sarn", kAt + 999));
    }
    std::ofstream(events() / fmt::format("sig-{}-0.sarn", kAt + taken)) << "another program's signal\n";
  }
  // A fresh send clock on the same fixed time, so the search starts again at kAt and the message
  // names that first file.
  contact::testing::FixedClock wall(kAt);
  media::SendClock clock(wall);
  const http::Reply r = sendReply(config_, media::resolve(config_.poolMode, config_.poolRoot), clock, dirs_,
                                  token::LazyKey(""), R"({"text":"hi","kind":"task"})");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body,
            errorBody("contact_error", fmt::format("已有 1000 个文件名被占用，放弃发送（目录 {}，首个 sig-{}-0.sarn）",
                                                   events().string(), kAt)));
  EXPECT_EQ(std::distance(fs::directory_iterator(events()), fs::directory_iterator()), 1000);
}

TEST_F(BlockingRepliesTest, PoolReadIgnoresTheLimitAndUsesTheQueryPassword) {
  config_.poolMode = "pool";
  fs::create_directories(inbox());
  const envelope::SarnPacket p{
      .ID = "x-1",
      .Source = "peer",
      .Kind = "task",
      .Payload = envelope::SarnPayload{.Kind = "task", .Namespace = {}, .Target = {}, .Text = "t", .Via = {}},
      .At = 1};
  for (const char* name : {"a.sarn", "b.sarn"})
    std::ofstream(inbox() / name) << *envelope::sealEnvelope("none", token::LazyKey(""), p) << "\n";
  std::ofstream(inbox() / "c.sarn") << *envelope::sealEnvelope("aes-256-gcm", token::LazyKey("q pw&"), p) << "\n";

  const std::string packet =
      R"({"id":"x-1","source":"peer","kind":"task","payload":{"kind":"task","text":"t"},"at":1})";
  // The query is form-encoded: q+pw%26 decodes to q pw&, the password c.sarn was sealed with.
  const http::Reply withPassword = read("limit=1&password=q+pw%26");
  EXPECT_EQ(withPassword.status, 200u);
  EXPECT_EQ(
      withPassword.body,
      fmt::format(R"({{"mode":"pool","ok":true,"result":{{"bad":[],"count":3,"entries":[)"
                  R"({{"alg":"none","file":"a.sarn","packet":{0}}},{{"alg":"none","file":"b.sarn","packet":{0}}},)"
                  R"({{"alg":"aes-256-gcm","file":"c.sarn","packet":{0}}}]}},"why":"explicit"}})",
                  packet) +
          "\n");
  // The configured pool password is not used for reading.
  config_.poolPassword = "q pw&";
  const http::Reply without = read("limit=1");
  // With no password in the query c.sarn moves to bad with the stage envelope, and count falls to
  // 2, since it counts the opened entries only.
  EXPECT_THAT(without.body, HasSubstr(R"("bad":[{"file":"c.sarn","reason":"aes-256-gcm 解密失败: )"));
  EXPECT_THAT(without.body, HasSubstr(R"(","stage":"envelope"}],"count":2,)"));
}

TEST_F(BlockingRepliesTest, DirectReadTakesTheNewestLimitFiles) {
  config_.poolMode = "direct";
  fs::create_directories(events());
  for (int i = 0; i < 10; ++i) {
    const envelope::SarnPacket p{.ID = fmt::format("sig-{}-0", 1000 + i),
                                 .Source = "quaestor-send",
                                 .Kind = "task",
                                 .Payload = envelope::SarnPayload{},
                                 .At = 1000 + i};
    std::ofstream(events() / (p.ID + ".sarn")) << *envelope::sealEnvelope("none", token::LazyKey(""), p) << "\n";
  }
  struct Case {
    std::string query;
    std::size_t want;
  };
  // The limit is read from the leading digits after optional blanks: 7x gives 7, and %203, a space
  // and a 3, gives 3. Empty, abc, 0 and -3 leave all ten files in the reply, and of two limits the
  // first counts.
  for (const Case& c :
       {Case{"", 10}, Case{"limit=7x", 7}, Case{"limit=", 10}, Case{"limit=abc", 10}, Case{"limit=0", 10},
        Case{"limit=-3", 10}, Case{"limit=2&limit=5", 2}, Case{"limit=%203", 3}, Case{"password=x&limit=1", 1}}) {
    SCOPED_TRACE(c.query);
    const http::Reply r = read(c.query);
    EXPECT_EQ(r.status, 200u);
    EXPECT_THAT(r.body, HasSubstr(fmt::format(R"("count":{},)", c.want)));
    EXPECT_THAT(r.body, HasSubstr(R"("file":"sig-1009-0.sarn")"));
    EXPECT_THAT(r.body, HasSubstr(R"({"mode":"direct","ok":true,"result":{"bad":[],)"));
    EXPECT_THAT(r.body, HasSubstr(R"(},"why":"explicit"})"));
  }
}

// What the spool wrote to its file, for the checks that nothing opened reaches the disk in the
// clear; and a disk that is full.
std::string spoolWritten;
// SpoolWrite takes a plain function, which can carry no state of its own, so the bytes are
// gathered in spoolWritten, and a test must clear it before each read. The real pwrite still runs,
// so the reply can be read back.
ssize_t recordingWrite(int fd, const void* data, std::size_t n, off_t at) {
  spoolWritten.append(static_cast<const char*>(data), n);
  return ::pwrite(fd, data, n, at);
}
ssize_t fullDiskWrite(int, const void*, std::size_t, off_t) {
  errno = ENOSPC;
  return -1;
}

// The reply carries exactly the bytes of the whole reply encoded in memory, whether it was small
// enough to stay in memory, or its lists went to a spool file, or (no usable temporary directory,
// a full disk) stayed in memory. What went to the file is not the clear text.
TEST_F(BlockingRepliesTest, SpooledReadEqualsTheReplyEncodedInMemory) {
  // The packet holds what an encoder or a joining of lists could get wrong: quotes, angle
  // brackets, U+2028 and a piece of text that looks like the reply's own entries list.
  const envelope::SarnPacket p{
      .ID = "x-1",
      .Source = "peer",
      .Kind = "task",
      .Payload =
          envelope::SarnPayload{
              .Kind = "task", .Namespace = "n", .Target = "<t>", .Text = "\"quoted\" \u2028 \"entries\":[]", .Via = {}},
      .At = 1};
  const std::string none = *envelope::sealEnvelope("none", token::LazyKey(""), p) + "\n";
  const std::string sealed = *envelope::sealEnvelope("aes-256-gcm", token::LazyKey("pw"), p) + "\n";
  struct Case {
    const char* name;
    const char* mode;
    int good, garbage, sealedFiles;
    const char* query;
    bool large;  // past a spool piece in one of its lists
  };
  const Case cases[] = {
      {"empty", "pool", 0, 0, 0, "", false},
      {"bad only", "pool", 0, 3, 0, "", false},
      {"mixed", "pool", 5, 2, 0, "", false},
      {"sealed, with its password", "pool", 1, 0, 3, "password=pw", false},
      {"sealed, without", "pool", 1, 0, 3, "", false},
      {"more than a batch and a piece", "pool", 1300, 1, 0, "", true},
      {"many bad entries", "pool", 1, 3000, 0, "", true},
      {"many of both", "pool", 1300, 3000, 0, "", true},
      {"many sealed, with the password", "pool", 0, 0, 1300, "password=pw", true},
      {"many sealed, without", "pool", 0, 0, 3000, "", true},
      {"direct, mixed", "direct", 4, 2, 1, "limit=100000", false},
      {"direct, many bad", "direct", 2, 3000, 0, "limit=100000", true},
  };
  struct Place {
    const char* name;
    std::string dir;
    media::SpoolWrite write;
  };
  const Place places[] = {
      {"spool file", tmp_.str(), recordingWrite},
      {"no temporary directory", (tmp_ / "no such dir").string(), nullptr},
      {"a full disk", tmp_.str(), fullDiskWrite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_ / "pool-root");
    fs::remove_all(tmp_ / "q-root");
    config_.poolMode = c.mode;
    const fs::path dir = std::string_view(c.mode) == "pool" ? inbox() : events();
    fs::create_directories(dir);
    // n runs on through the three loops, so the names never collide and sort as good, garbage,
    // sealed; in the mixed case f-00000 to f-00004 are good, f-00005 and f-00006 garbage.
    int n = 0;
    for (int i = 0; i < c.good; ++i) std::ofstream(dir / fmt::format("f-{:05}.sarn", n++)) << none;
    for (int i = 0; i < c.garbage; ++i) std::ofstream(dir / fmt::format("f-{:05}.sarn", n++)) << "garbage <&>";
    for (int i = 0; i < c.sealedFiles; ++i) std::ofstream(dir / fmt::format("f-{:05}.sarn", n++)) << sealed;

    const media::ContactMode mode{c.mode, "explicit"};
    http::Request request;
    request.query = c.query;
    const std::string password = request.queryParam("password");
    // The expected reply comes from the readers that return the whole result in memory. The direct
    // limit of 100000 equals the one in the queries and lies above every file count here.
    const core::Result<media::ReadResult> inMemory =
        mode.mode == "pool" ? pool::contactReadPool(config_.poolRoot, token::LazyKey(password))
                            : direct::contactReadDirect(config_.quaestorRoot, 100000);
    ASSERT_THAT(inMemory, IsOk());
    const http::Reply want = http::writeJSON(
        200, json::Object{{"mode", mode.mode}, {"ok", true}, {"result", media::toJSON(*inMemory)}, {"why", mode.why}});

    for (const Place& place : places) {
      SCOPED_TRACE(place.name);
      spoolWritten.clear();
      const http::Reply r = spooledRead(c.query, place.dir, place.write);
      // r.file is set for each large reply, also when its lists stayed in memory, so it tells how
      // the body is sent and not that a file is on disk.
      EXPECT_EQ(r.file != nullptr, c.large);
      EXPECT_EQ(r.status, 200u);
      EXPECT_EQ(r.contentType, "application/json");
      EXPECT_EQ(onTheWire(r).body, want.body);
      // Bytes are recorded only for a large reply and only where recordingWrite is the writer; a
      // small reply must not reach the spool file at all.
      EXPECT_EQ(spoolWritten.empty(), !c.large || place.write != recordingWrite);
      // Three marks of clear text: quoted comes from the packets, garbage from the bad files, and
      // the file member stands in each list entry, so the last check also covers lists with
      // neither word.
      EXPECT_THAT(spoolWritten, Not(HasSubstr("quoted")));
      EXPECT_THAT(spoolWritten, Not(HasSubstr("garbage")));
      EXPECT_THAT(spoolWritten, Not(HasSubstr(R"("file":)")));
    }
    EXPECT_EQ(spoolDisk_.left(), std::uint64_t{1} << 30) << "the replies are gone, and with them their room";
    EXPECT_EQ(spoolMemory_.left(), std::uint64_t{64} << 20);
  }
}

// A read that fits neither the spool budget nor the memory budget is 503 with the error reply; the
// same read within the memory budget is answered in full.
TEST_F(BlockingRepliesTest, AReadPastBothBudgetsIs503) {
  config_.poolMode = "pool";
  fs::create_directories(inbox());
  for (int i = 0; i < 3000; ++i) std::ofstream(inbox() / fmt::format("f-{:05}.sarn", i)) << "garbage";
  http::Request r;
  r.method = http::Verb::get;
  r.target = r.path = "/contact/read";
  // Each bad entry takes at least 36 bytes of JSON with its separator, counting only its braces,
  // member names and file name, so 3,000 take about 108,000 or more: past the 65,536 of
  // littleMemory, while the 1,048,576 of enoughMemory must do.
  core::ByteBudget noDisk(0), littleMemory(64 * 1024), enoughMemory(1024 * 1024);
  const http::Reply refused = readReply(config_, r, {}, media::SpoolPlace{tmp_.str(), noDisk, littleMemory}, keys_);
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.body, errorBody("contact_error", media::kErrNoRoom));
  // The refused read has returned whatever it had taken from the budget.
  EXPECT_EQ(littleMemory.left(), 64u * 1024);
  const http::Reply answered = readReply(config_, r, {}, media::SpoolPlace{tmp_.str(), noDisk, enoughMemory}, keys_);
  EXPECT_EQ(answered.status, 200u);
  EXPECT_THAT(onTheWire(answered).body, HasSubstr(R"("bad":[{"file":"f-00000.sarn",)"));
}

TEST_F(BlockingRepliesTest, AnEventsDirectoryThatCannotBeListedIs500) {
  config_.poolMode = "direct";
  fs::create_directories(config_.quaestorRoot);
  std::ofstream(events()) << "not a directory";
  // A direct read does not create events, so the error comes from open here, where a send in the
  // same state fails at mkdir.
  EXPECT_EQ(read("").body, errorBody("contact_error", fmt::format("open {}: not a directory", events().string())));
}

// An inbox this process may not list (the pool's inbox cannot be a plain file: its creation fails
// first). Root lists every directory, so the read runs in a child that drops root.
TEST_F(BlockingRepliesTest, AnInboxThatCannotBeListedIs500) {
  config_.poolMode = "pool";
  // The pool's directories are made up front, as the read creates missing ones and the
  // unprivileged child could not.
  fs::create_directories(inbox());
  fs::create_directories(outbox());
  fs::create_directories(messages() / "archive");
  // mkdtemp makes its directory for the owner alone, so each level from messages up to the scratch
  // directory is opened to others; without this the child would be refused before it reached the
  // inbox.
  for (fs::path p = inbox().parent_path(); p != tmp_.path().parent_path(); p = p.parent_path()) {
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  }
  // Without the read bit the inbox can be entered but not listed, even by its owner.
  fs::permissions(inbox(), fs::perms::owner_write | fs::perms::owner_exec);
  const std::string want = errorBody("contact_error", fmt::format("open {}: permission denied", inbox().string()));
  if (::geteuid() != 0) {
    EXPECT_EQ(read("").body, want);
    // TempDir restores the rights of its top directory only, so the inbox must be made listable
    // again for the removal to get through.
    fs::permissions(inbox(), fs::perms::owner_all);
    return;
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit code alone. _exit skips destructors, so tmp_ is not removed
  // under the parent, and the rest of the test run is not repeated.
  if (child == 0) {
    // The group goes first, because after setuid the process may no longer change it. Code 3 means
    // that the change of user failed, kept apart from 1 for a wrong body.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    ::_exit(read("").body == want ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 3) << "could not become an unprivileged user";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "want " << want;
}

}  // namespace
}  // namespace contact::endpoints
