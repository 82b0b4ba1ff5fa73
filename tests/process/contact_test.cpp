// The contact endpoints against the real binary: the mode as each request finds it, sends checked
// on disk in both media, reads of mixed inboxes and event directories, the key check, the body cut,
// and many sends at once.
#include <openssl/sha.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "contact/endpoints/endpoint_messages.h"
#include "contact/media/media_messages.h"
#include "core/base64.h"
#include "core/text.h"
#include "support/child_process.h"
#include "support/http_client.h"
#include "support/result_matchers.h"
#include "support/slurp.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace endpoints = contact::endpoints;
namespace media = contact::media;
using testing_support::HttpClient;
using testing_support::HttpResponse;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Headers = std::vector<std::pair<std::string, std::string>>;

// start() hands this key to the service, and withKey() sends it back as X-API-Key. The 401 test
// also sends it as a Bearer token, so both header forms carry the same value.
constexpr std::string_view kKey = "Kq7-contact-key-0123456789";
// The text is distinctive so that a substring search over a log or a body can find it. The same
// value has to open sealed envelopes in the interop test.
constexpr std::string_view kPoolPassword = "pool-pw-Vx93-never-shown";
constexpr std::size_t kSendBodyLimit = 1024 * 1024;  // bytes of a send body that are read

Headers withKey() { return {{"X-API-Key", std::string(kKey)}}; }

using testing_support::slurp;

// SHA256 fills 32 raw bytes, which become 64 lower-case hex digits. The view gets its length from
// sizeof, because a digest may hold zero bytes that would end a C string early.
std::string sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return core::hexLower(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// With the error_code overload a directory that does not exist gives an empty list instead of an
// exception; SendUnderAutoTakesTheModeBeforeItsBody needs this for an outbox that was not created.
// The names are sorted because directory_iterator promises no order.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The packet JSON inside an envelope file sealed under "none".
std::string plainPacketOf(const std::string& fileText) {
  std::smatch m;
  // regex_match must cover the whole text, so a missing final newline or an extra field fails too.
  // The raw string has its own delimiter because the pattern contains a parenthesis followed by a
  // quote. A mismatch comes back as text, so the caller's comparison prints what the file held.
  if (!std::regex_match(fileText, m, std::regex(R"re(\{"v":1,"alg":"none","ct":"([A-Za-z0-9+/=]*)"\}\n)re"))) {
    return "not a none envelope: " + fileText;
  }
  core::Result<std::string> packet = core::base64Decode(m[1].str());
  return packet ? *packet : "bad base64";
}

// The independent implementation of the envelope format, when this machine can run it.
class InteropTool {
 public:
  // Both python3 with its cryptography package and the script are needed. The shell's exit status
  // tells whether the import worked, and the redirection keeps its output out of the test log.
  static bool available() {
    return std::system("python3 -c 'import cryptography' >/dev/null 2>&1") == 0 && fs::exists(path());
  }
  // Runs `command` of the tool with `input` on standard input; the standard output, or nullopt.
  static std::optional<std::string> run(const std::string& args, const std::string& input, const fs::path& scratch) {
    // popen in "r" mode gives a pipe from the child's output and none to its input, so the input
    // goes through a file that every run overwrites. The unnamed stream is closed at the end of
    // its statement, so the bytes are on disk before the shell opens the file.
    const fs::path in = scratch / "interop-in";
    std::ofstream(in, std::ios::binary) << input;
    // The two paths are quoted here but args is inserted as it stands, so that it can hold several
    // words, such as a command and a password. A caller whose argument needs quoting must add the
    // quotes, as the open-envelope call with kPoolPassword does.
    const std::string cmd = fmt::format("python3 '{}' {} < '{}'", path().string(), args, in.string());
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return std::nullopt;
    std::string out;
    char buf[4096];
    while (const std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // The exit status is known only after the output has been drained. A non-zero status discards
    // whatever was read, which is how a wrong password becomes nullopt.
    if (::pclose(p) != 0) return std::nullopt;
    return out;
  }

 private:
  static fs::path path() { return fs::path(VWA_SOURCE_DIR) / "scripts" / "interop_tool.py"; }
};

// Every test gets a fresh fixture and so its own directory. start() passes the two roots without
// creating them, so a root that exists later was made by the service or by the test itself, and
// its absence shows that nothing was written.
class ContactProcessTest : public testing::Test {
 protected:
  fs::path poolRoot() const { return dir_ / "pool-root"; }
  fs::path quaestorRoot() const { return dir_ / "quaestor-root"; }
  // The layout the service uses below the pool root: inbox is read and its presence decides
  // "auto", while outbox receives the sends.
  fs::path messages() const { return poolRoot() / "pool" / "messages"; }
  fs::path inbox() const { return messages() / "inbox"; }
  fs::path outbox() const { return messages() / "outbox"; }
  fs::path events() const { return quaestorRoot() / "events"; }

  // Starts the service with the two roots of this test and `extra` options.
  void start(std::vector<std::string> extra = {}) {
    // Port 0 lets the system choose a free port; requests go to the actual one in service_->port.
    std::vector<std::string> args = {"--bind",          "127.0.0.1:0",
                                     "--api-key",       std::string(kKey),
                                     "--state-dir",     (dir_ / "state").string(),
                                     "--pool-root",     poolRoot().string(),
                                     "--quaestor-root", quaestorRoot().string(),
                                     "--pool-password", std::string(kPoolPassword)};
    args.insert(args.end(), extra.begin(), extra.end());
    core::Result<testing_support::RunningService> svc = testing_support::startService(args);
    // A failed ASSERT leaves only this function, with service_ still empty. Callers therefore wrap
    // start() in ASSERT_NO_FATAL_FAILURE, or call() would dereference an empty optional.
    ASSERT_THAT(svc, IsOk());
    service_.emplace(std::move(*svc));
  }

  // Needs a started service. A transport error is recorded as a non-fatal failure and a default
  // response is returned, so the test runs on to its own checks.
  HttpResponse call(std::string_view method, std::string_view target, const Headers& headers = {},
                    std::string_view body = {}) {
    core::Result<HttpResponse> r = HttpClient::fetch(service_->port, method, target, headers, body);
    EXPECT_THAT(r, IsOk());
    return r ? *std::move(r) : HttpResponse{};
  }
  HttpResponse send(std::string_view body) { return call("POST", "/contact/send", withKey(), body); }

  // Builds the exact bytes of the status reply, with the keys in alphabetical order. The newline
  // is added outside the raw strings, where "\n" would stay a backslash and an n.
  std::string statusBody(std::string_view configured, std::string_view mode, std::string_view why) const {
    return fmt::format(R"({{"configured_mode":"{}","mode":"{}","note":"{}","pool_alg":"{}","pool_root":"{}",)"
                       R"("quaestor_root":"{}","service_id":"vorn-web-agent","why":"{}"}})",
                       configured, mode, endpoints::kStatusNote, poolAlg_, poolRoot().string(), quaestorRoot().string(),
                       why) +
           "\n";
  }

  // Runs after every test and searches the whole log of a service that is still held. Tests that
  // reset service_ inside a loop leave nothing to search here.
  void TearDown() override {
    if (service_) {
      EXPECT_THAT(service_->process.stderrText(), Not(HasSubstr(kPoolPassword)));
    }
  }

  // Members are destroyed in reverse order, so service_ goes before dir_ and the service's handle
  // does not outlive the directory it works in.
  testing_support::TempDir dir_;
  std::optional<testing_support::RunningService> service_;
  // What statusBody() expects as "pool_alg". A test that passes another --pool-alg must change
  // this as well.
  std::string poolAlg_ = "none";
};

// No --pool-mode is given, so "configured_mode" is empty and the service chooses for itself.
TEST_F(ContactProcessTest, StatusUnderAutoFollowsTheInboxBetweenTwoRequests) {
  ASSERT_NO_FATAL_FAILURE(start());
  HttpResponse r = call("GET", "/contact/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, statusBody("", "direct", media::kWhyAutoDirect));
  // Asking for the status must not create the pool tree, since a new inbox would change the answer
  // of the next request.
  EXPECT_FALSE(fs::exists(poolRoot()));

  // The inbox is made while the service runs and without a restart, so the second answer can
  // differ only if the mode is worked out per request.
  fs::create_directories(inbox());
  r = call("GET", "/contact/status");
  EXPECT_EQ(r.body, statusBody("", "pool", media::kWhyAutoPool));
  // TearDown() searches the log only, so the reply body is searched here.
  EXPECT_THAT(r.body, Not(HasSubstr(kPoolPassword)));
}

TEST_F(ContactProcessTest, StatusWithAConfiguredMode) {
  struct Case {
    std::string_view configured, mode, why;
  };
  // "auto" resolves to direct because no inbox exists. "POOL" shows that the mode's case counts:
  // it is echoed as configured, runs as direct and gets a reason of its own.
  for (const Case& c : {Case{"pool", "pool", media::kWhyExplicit}, Case{"direct", "direct", media::kWhyExplicit},
                        Case{"auto", "direct", media::kWhyAutoDirect}, Case{"POOL", "direct", media::kWhyBadMode}}) {
    SCOPED_TRACE(c.configured);
    ASSERT_NO_FATAL_FAILURE(start({"--pool-mode", std::string(c.configured)}));
    EXPECT_EQ(call("GET", "/contact/status").body, statusBody(c.configured, c.mode, c.why));
    // start() launches the new service before emplace() drops the old one, so without this reset
    // two services would briefly share one state directory.
    service_.reset();
  }
}

TEST_F(ContactProcessTest, DirectSendWritesTheSignalFile) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The request names a source and a cipher, yet the packet below has the source "quaestor-send"
  // and lies in a "none" envelope: the direct medium uses neither field.
  const HttpResponse r = send(R"({"text":"hi <b>","kind":"task","source":"x","alg":"aes-256-gcm"})");
  ASSERT_EQ(r.status, 200) << r.body;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      r.body, m,
      std::regex(
          fmt::format(R"re(\{{"ok":true,"record":\{{"file":"sig-([0-9]+)-0\.sarn","dir":"{}",)re"
                      R"re("mode":"direct","why":"auto\(无池根 ⇒ 直连\)"\}},"submitted_to":"quaestor/events"\}}\n)re",
                      events().string()))))
      << r.body;
  // These digits appear in the file name, in the packet's id and in its "at". Taking them from the
  // reply lets the checks below be exact without knowing the clock.
  const std::string at = m[1].str();
  // Comparing the whole listing also shows that no temporary file stays beside the signal.
  ASSERT_EQ(namesIn(events()), std::vector<std::string>{"sig-" + at + "-0.sarn"});
  EXPECT_EQ(plainPacketOf(slurp(events() / ("sig-" + at + "-0.sarn"))),
            fmt::format(R"({{"id":"sig-{0}-0","source":"quaestor-send","kind":"task",)"
                        R"("payload":{{"kind":"task","text":"hi \u003cb\u003e","via":"vorn-web-agent"}},"at":{0}}})",
                        at));
  EXPECT_FALSE(fs::exists(poolRoot()));
}

TEST_F(ContactProcessTest, PoolSendWritesTheEnvelopeAndItsHash) {
  // --contact-source is what the packet below carries as "source". The request names no namespace,
  // which is why "default" is expected there.
  ASSERT_NO_FATAL_FAILURE(start({"--pool-mode", "pool", "--contact-source", "src-9"}));
  const HttpResponse r = send(R"({"text":"hi","kind":"message","target":"t1"})");
  ASSERT_EQ(r.status, 200) << r.body;
  std::smatch m;
  // fmt halves doubled braces before the regex sees them: {{64}} becomes {64}, a repeat count, and
  // \{{ becomes \{, a literal brace.
  ASSERT_TRUE(std::regex_match(
      r.body, m,
      std::regex(fmt::format(
          R"re(\{{"ok":true,"record":\{{"file":"pc-([0-9]+)\.sarn","dir":"{}","alg":"none",)re"
          R"re("sha256":"([0-9a-f]{{64}})","mode":"pool","why":"explicit"\}},"submitted_to":"outbox"\}}\n)re",
          outbox().string()))))
      << r.body;
  const std::string at = m[1].str();
  const std::string file = "pc-" + at + ".sarn";
  ASSERT_EQ(namesIn(outbox()), std::vector<std::string>{file});
  const std::string bytes = slurp(outbox() / file);
  // The hash covers the file as it lies on disk, envelope and final newline included, and not the
  // packet inside it.
  EXPECT_EQ(m[2].str(), sha256Hex(bytes));
  // The id adds 16 hex digits to the file's number. The test cannot predict them, so the packet is
  // matched by pattern instead of compared.
  EXPECT_THAT(
      plainPacketOf(bytes),
      testing::MatchesRegex(fmt::format(
          R"re(\{{"id":"pc-{0}-[0-9a-f]{{16}}","source":"src-9","kind":"message","payload":\{{"kind":"message",)re"
          R"re("namespace":"default","target":"t1","text":"hi","via":"vorn-web-agent"\}},"at":{0}\}})re",
          at)));
  // A pool send creates the sibling directories too, not just the outbox it writes to.
  for (const char* sub : {"inbox", "archive"}) EXPECT_TRUE(fs::is_directory(messages() / sub)) << sub;
}

TEST_F(ContactProcessTest, SealedPoolSendOpensInTheIndependentImplementation) {
  if (!InteropTool::available()) GTEST_SKIP() << "python3 with the cryptography package is not available";
  poolAlg_ = "aes-256-gcm";
  ASSERT_NO_FATAL_FAILURE(start({"--pool-mode", "pool", "--pool-alg", "aes-256-gcm"}));
  struct Case {
    std::string_view body, text;
  };
  // The first body leaves the cipher to --pool-alg and the second names it itself; both must end
  // up sealed.
  for (const Case& c :
       {Case{R"({"text":"configured alg","kind":"task"})", "configured alg"},
        Case{R"({"text":"requested alg","kind":"task","alg":"aes-256-gcm","source":"me"})", "requested alg"}}) {
    SCOPED_TRACE(c.body);
    const HttpResponse r = send(c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_THAT(r.body, HasSubstr(R"("alg":"aes-256-gcm")"));
    std::smatch m;
    // Group 1 is the whole file name and group 2 its digits: "pc-17.sarn" gives "pc-17.sarn" and
    // "17". The second pass needs the name because the outbox still holds the first pass's file.
    ASSERT_TRUE(std::regex_search(r.body, m, std::regex(R"re("file":"(pc-([0-9]+)\.sarn)")re")));
    const std::string bytes = slurp(outbox() / m[1].str());
    EXPECT_THAT(bytes, StartsWith(R"({"v":1,"alg":"aes-256-gcm","ct":")"));
    // The wrong password has to fail, or the successful open below would say nothing about the key
    // in use.
    EXPECT_EQ(InteropTool::run("open-envelope wrong-password", bytes, dir_.path()), std::nullopt);
    const std::optional<std::string> packet =
        InteropTool::run(fmt::format("open-envelope '{}'", kPoolPassword), bytes, dir_.path());
    ASSERT_TRUE(packet.has_value());
    EXPECT_THAT(*packet, HasSubstr(fmt::format(R"("at":{})", m[2].str())));
    EXPECT_THAT(*packet, HasSubstr(fmt::format(R"({{"id":"pc-{}-)", m[2].str())));
    EXPECT_THAT(*packet, HasSubstr(fmt::format(R"("text":"{}")", c.text)));
  }
}

TEST_F(ContactProcessTest, SendWithoutTheKeyIs401AndWritesNothing) {
  ASSERT_NO_FATAL_FAILURE(start({"--pool-mode", "pool"}));
  // One request has no key header and one has a wrong value; both must get the same status.
  for (const Headers& h : {Headers{}, Headers{{"X-API-Key", "wrong"}}}) {
    const HttpResponse r = call("POST", "/contact/send", h, R"({"text":"hi","kind":"task"})");
    EXPECT_EQ(r.status, 401);
  }
  // A missing root shows that the key is checked before any directory is made. This has to come
  // before the accepted send below, which creates the pool tree.
  EXPECT_FALSE(fs::exists(poolRoot()));
  EXPECT_FALSE(fs::exists(quaestorRoot()));
  // The same body passes once the key is right, here as a Bearer token, so the refusals above were
  // due to the key.
  EXPECT_EQ(call("POST", "/contact/send", {{"Authorization", "Bearer " + std::string(kKey)}},
                 R"({"text":"hi","kind":"task"})")
                .status,
            200);
}

// A client that ends its side after a complete request (nc -N, HTTP/1.0 tools, a script's
// shutdown(SHUT_WR)) still reads the reply: sends and reads alike are carried out and answered,
// reads of a plain and of a sealed inbox too.
TEST_F(ContactProcessTest, AfterAHalfCloseSendsAndReadsAreCarriedOut) {
  fs::create_directories(inbox());
  fs::create_directories(events());
  const std::string packet =
      R"({"id":"p-1","source":"peer","kind":"task","payload":{"kind":"task","text":"plain"},"at":5})";
  std::ofstream(inbox() / "plain.sarn") << R"({"v":1,"alg":"none","ct":")" << core::base64Encode(packet) << "\"}\n";
  // The sealed envelope is the service's own send, moved into the inbox.
  ASSERT_NO_FATAL_FAILURE(start({"--pool-mode", "pool"}));
  ASSERT_EQ(send(R"({"text":"sealed","kind":"task","alg":"aes-256-gcm"})").status, 200);
  const std::vector<std::string> sealed = namesIn(outbox());
  ASSERT_EQ(sealed.size(), 1u);
  fs::rename(outbox() / sealed[0], inbox() / "sealed.sarn");
  service_.reset();

  const std::string sendBody = R"({"text":"half closed","kind":"task","alg":"none"})";
  const std::string send =
      fmt::format("POST /contact/send HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: {}\r\nContent-Length: {}\r\n\r\n{}",
                  kKey, sendBody.size(), sendBody);
  const std::string plainRead = "GET /contact/read HTTP/1.0\r\n\r\n";  // printf ... | nc -N
  const std::string plainEntry = R"({"alg":"none","file":"plain.sarn","packet":)" + packet + "}";
  const std::string directRead = "GET /contact/read HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string sealedRead =
      fmt::format("GET /contact/read?password={} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", kPoolPassword);
  struct Case {
    const char* name;
    std::string mode;
    std::string request;
    fs::path written;  // where a send writes its file; empty for a read
    std::string body;  // what the reply's body holds
  };
  const Case cases[] = {
      {"pool send", "pool", send, outbox(), R"("submitted_to":"outbox")"},
      {"direct send", "direct", send, events(), R"("submitted_to":"quaestor/events")"},
      {"plain pool read (HTTP/1.0)", "pool", plainRead, {}, plainEntry},
      {"sealed pool read", "pool", sealedRead, {}, R"({"alg":"aes-256-gcm","file":"sealed.sarn","packet":{"id":"pc-)"},
      {"direct read", "direct", directRead, {}, R"("mode":"direct","ok":true,"result":{"bad":[],"count":1,)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(start({"--pool-mode", c.mode}));
    const std::size_t before = c.written.empty() ? 0 : namesIn(c.written).size();
    core::Result<HttpClient> client = HttpClient::connect(service_->port);
    ASSERT_THAT(client, IsOk());
    ASSERT_THAT(client->send(c.request), IsOk());
    client->shutdownWrite();
    core::Result<HttpResponse> r = client->readResponse();
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_THAT(r->body, HasSubstr(c.body));
    if (!c.written.empty()) {
      EXPECT_EQ(namesIn(c.written).size(), before + 1);
    }
    service_.reset();
  }
}

TEST_F(ContactProcessTest, RejectedBodiesWriteNothing) {
  ASSERT_NO_FATAL_FAILURE(start({"--pool-mode", "pool"}));
  const std::string errSend =
      fmt::format(R"({{"error":{{"message":"{}","type":"invalid_request"}}}})", endpoints::kErrSendBody) + "\n";
  const std::string errKind =
      fmt::format(R"({{"error":{{"message":"{}","type":"invalid_request"}}}})", endpoints::kErrKind) + "\n";
  // Over 1 MiB the body is cut, and what is left is no JSON.
  const std::string huge = R"({"text":")" + std::string(kSendBodyLimit, 'a') + R"(","kind":"task"})";
  struct Case {
    std::string body, want;
  };
  // The cases cover an empty body, JSON that is no object, a missing text, and "Task", whose
  // capital letter makes it an unknown kind with a message of its own.
  for (const Case& c :
       {Case{"", errSend}, Case{"null", errSend}, Case{"[]", errSend}, Case{R"({"kind":"task"})", errSend},
        Case{R"({"text":"hi","kind":"Task"})", errKind}, Case{huge, errSend}}) {
    // The oversized body would flood the trace, so 40 characters are shown. substr(0, ...) is
    // valid on the empty body too.
    SCOPED_TRACE(c.body.substr(0, 40));
    const HttpResponse r = send(c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.want);
  }
  // Checked before the accepted send below, which creates the root.
  EXPECT_FALSE(fs::exists(poolRoot()));
  // Exactly at the limit the body is whole.
  const std::string fits = R"({"text":")" + std::string(kSendBodyLimit - 25, 'a') + R"(","kind":"task"})";
  // The JSON around the text takes 25 bytes, 9 before it and 16 after, so 1048576 - 25 = 1048551
  // letters fill the limit exactly. The huge body above has 1048576 letters and is thus 25 bytes
  // over.
  ASSERT_EQ(fits.size(), kSendBodyLimit);
  EXPECT_EQ(send(fits).status, 200);
}

TEST_F(ContactProcessTest, PoolReadOfAMixedInbox) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The service runs under "auto", so this directory is what turns the read below into a pool
  // read.
  fs::create_directories(inbox());
  const std::string packet =
      R"({"id":"p-1","source":"peer","kind":"task","payload":{"kind":"task","text":"from a peer"},"at":5})";
  std::ofstream(inbox() / "a.sarn") << R"({"v":1,"alg":"none","ct":")" << core::base64Encode(packet) << "\"}\n";
  std::ofstream(inbox() / "b.sarn") << "garbage";
  // The content is the same valid envelope as in a.sarn, so only the extension can keep this file
  // out of the result.
  std::ofstream(inbox() / "c.txt") << R"({"v":1,"alg":"none","ct":")" << core::base64Encode(packet) << "\"}\n";
  std::optional<std::string> sealedByPeer;
  // The sealed entry uses a password the service was not started with. Without the tool the inbox
  // has three files and the test stops at the skip further down.
  if (InteropTool::available()) {
    sealedByPeer = InteropTool::run("seal-envelope aes-256-gcm peer-pw", packet, dir_.path());
    ASSERT_TRUE(sealedByPeer.has_value());
    std::ofstream(inbox() / "d.sarn") << *sealedByPeer << "\n";
  }

  const std::string entryA = R"({"alg":"none","file":"a.sarn","packet":)" + packet + "}";
  const std::string badB = R"({"file":"b.sarn","reason":"JSON 解析失败: )";
  // With limit=1 the read still returns a.sarn and lists the unreadable files under "bad", so bad
  // entries do not use up the limit.
  HttpResponse r = call("GET", "/contact/read?limit=1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(r.body, StartsWith(R"({"mode":"pool","ok":true,"result":{"bad":[)" + badB));
  // The delimiter j is needed because the expected text has a parenthesis followed by a quote,
  // which would end a plain raw string.
  EXPECT_THAT(r.body, HasSubstr(R"(,"count":1,"entries":[)" + entryA + R"j(]},"why":"auto(池根可见)"})j"));
  EXPECT_THAT(r.body, Not(HasSubstr("c.txt")));
  // The skip stands here and not at the top so that the checks above also run on machines without
  // the tool.
  if (!sealedByPeer) GTEST_SKIP() << "python3 with the cryptography package is not available";
  EXPECT_THAT(r.body, HasSubstr(R"({"file":"d.sarn","reason":"aes-256-gcm 解密失败: )"));

  // The password in the query opens d.sarn for this request. a.sarn still opens beside it, because
  // a "none" envelope needs no password, and the count rises to 2.
  r = call("GET", "/contact/read?password=peer-pw");
  EXPECT_THAT(r.body, HasSubstr(R"(,"count":2,"entries":[)" + entryA +
                                R"(,{"alg":"aes-256-gcm","file":"d.sarn","packet":)" + packet + "}]}"));
  // Reading moves and deletes nothing: after two reads all four files are still in place.
  EXPECT_EQ(namesIn(inbox()), (std::vector<std::string>{"a.sarn", "b.sarn", "c.txt", "d.sarn"}));
}

TEST_F(ContactProcessTest, DirectReadOfSixtyEventsWithTheDefaultLimit) {
  ASSERT_NO_FATAL_FAILURE(start({"--pool-mode", "direct"}));
  fs::create_directories(events());
  for (int i = 0; i < 60; ++i) {
    // The numbers all have 13 digits, so sorting the file names as text gives the same order as
    // sorting by time.
    const std::int64_t at = 1700000000000 + i;
    const std::string packet = fmt::format(
        R"({{"id":"sig-{0}-0","source":"quaestor-send","kind":"task","payload":{{"kind":"task","text":"{1}"}},"at":{0}}})",
        at, i);
    std::ofstream(events() / fmt::format("sig-{}-0.sarn", at))
        << R"({"v":1,"alg":"none","ct":")" << core::base64Encode(packet) << "\"}\n";
  }
  struct Case {
    std::string query;
    int count;
  };
  // "7x" counts as 7 because the leading digits are used, "abc" and "-3" fall back to the default
  // of 50, and 100 is more than there are files, so all 60 come back.
  for (const Case& c :
       {Case{"", 50}, Case{"?limit=7x", 7}, Case{"?limit=abc", 50}, Case{"?limit=-3", 50}, Case{"?limit=100", 60}}) {
    SCOPED_TRACE(c.query);
    const HttpResponse r = call("GET", "/contact/read" + c.query);
    ASSERT_EQ(r.status, 200);
    // The newest entries are kept and listed oldest first. With a count of 50 the first file ends
    // in 010 (0 + 60 - 50), with 7 in 053, with 60 in 000.
    EXPECT_THAT(r.body, StartsWith(R"({"mode":"direct","ok":true,"result":{"bad":[],"count":)" +
                                   std::to_string(c.count) + R"(,"entries":[{"alg":"none","file":"sig-)" +
                                   std::to_string(1700000000000 + 60 - c.count) + "-0.sarn\""));
    // The newest event must be present whatever the limit cut off.
    EXPECT_THAT(r.body, HasSubstr(R"("file":"sig-1700000000059-0.sarn")"));
  }
}

// Hundreds of sends at once over many connections: each lands as a file of its own, every file
// opens, and no temporary file is left behind.
TEST_F(ContactProcessTest, ConcurrentSendsEachLandOnceInBothMedia) {
  for (const char* mode : {"direct", "pool"}) {
    SCOPED_TRACE(mode);
    ASSERT_NO_FATAL_FAILURE(start({"--pool-mode", mode}));
    // 16 connections with 20 sends each make 320 files per medium.
    constexpr int kClients = 16, kEach = 20;
    std::atomic<int> ok{0};
    {
      // The jthreads join when this block ends, so the counter and the directory are looked at
      // only after the last reply. The references they capture stay valid for the same reason.
      std::vector<std::jthread> clients;
      for (int c = 0; c < kClients; ++c) {
        // c is copied because the loop goes on changing it while the threads run.
        clients.emplace_back([&, c] {
          core::Result<HttpClient> client = HttpClient::connect(service_->port);
          // A client that cannot connect leaves quietly and shows up below as 20 sends missing
          // from the count.
          if (!client) return;
          for (int i = 0; i < kEach; ++i) {
            core::Result<HttpResponse> r = client->request("POST", "/contact/send", withKey(),
                                                           fmt::format(R"({{"text":"{}-{}","kind":"task"}})", c, i));
            if (r && r->status == 200) ok.fetch_add(1);
          }
        });
      }
    }
    EXPECT_EQ(ok.load(), kClients * kEach);
    const fs::path dir = std::string_view(mode) == "pool" ? outbox() : events();
    const std::vector<std::string> names = namesIn(dir);
    // Too few files would mean that two sends got the same name and one replaced the other.
    EXPECT_EQ(names.size(), std::size_t{kClients * kEach});
    std::set<std::string> texts;
    for (const std::string& name : names) {
      // A leftover temporary file would fail this pattern as well as the count.
      EXPECT_THAT(name, testing::MatchesRegex(R"((pc-[0-9]+|sig-[0-9]+-0)\.sarn)"));
      const std::string packet = plainPacketOf(slurp(dir / name));
      std::smatch m;
      if (std::regex_search(packet, m, std::regex(R"re("text":"([0-9]+-[0-9]+)")re"))) {
        texts.insert(m[1].str());
      } else {
        ADD_FAILURE() << name << ": " << packet;
      }
      // Cuts out the digits after the first dash: in "sig-1700-0.sarn" the dash is at 3 and the
      // next non-digit at 8, so 8 - 3 - 1 = 4 characters give "1700". In "pc-1700.sarn" the dot
      // ends them.
      const std::string at = name.substr(name.find('-') + 1,
                                         name.find_first_not_of("0123456789", name.find('-') + 1) - name.find('-') - 1);
      // The closing brace belongs to the search, so a longer number that merely starts with these
      // digits does not match.
      EXPECT_THAT(packet, HasSubstr(fmt::format(R"("at":{}}})", at)));
    }
    // Every text "client-index" is unique, so 320 distinct texts rule out one send stored twice
    // while another was lost.
    EXPECT_EQ(texts.size(), std::size_t{kClients * kEach});
    service_.reset();
  }
}

// Entries that are no regular file, or too large, are bad entries judged before a byte is read:
// a FIFO never stalls the read, /dev/zero and a sparse giant never fill the service's memory, and
// a keyed send answers as usual afterwards.
TEST_F(ContactProcessTest, HostileMediaEntriesAreBadEntriesAndNeverStallARead) {
  struct Case {
    std::string mode;
    fs::path dir;
    std::string stage;  // the pool's bad entries carry one, the direct medium's do not
  };
  for (const Case& c : {Case{"pool", inbox(), R"(,"stage":"read")"}, Case{"direct", events(), ""}}) {
    SCOPED_TRACE(c.mode);
    ASSERT_NO_FATAL_FAILURE(start({"--pool-mode", c.mode}));
    fs::create_directories(c.dir);
    // Opening a FIFO for reading normally blocks until a writer appears, and here none does.
    ASSERT_EQ(::mkfifo((c.dir / "a-fifo.sarn").c_str(), 0644), 0);
    // The entry is a link, and the reply must judge what it points to: a device that yields bytes
    // without end.
    fs::create_symlink("/dev/zero", c.dir / "b-zero.sarn");
    std::ofstream(c.dir / "c-sparse.sarn") << "x";
    // One byte is stretched to 1 GiB, far over the 16777216 bytes (16 MiB) named in the reply,
    // without writing that much data.
    fs::resize_file(c.dir / "c-sparse.sarn", std::uintmax_t{1} << 30);

    const std::string dir = c.dir.string();
    const HttpResponse r = call("GET", "/contact/read");
    ASSERT_EQ(r.status, 200) << r.body;
    // The whole body is compared, so the order by name and the empty "entries" count too. {2} adds
    // the stage after each reason and is empty for the direct medium.
    EXPECT_EQ(
        r.body,
        fmt::format(R"({{"mode":"{0}","ok":true,"result":{{"bad":[)"
                    R"({{"file":"a-fifo.sarn","reason":"read {1}/a-fifo.sarn: not a regular file"{2}}},)"
                    R"({{"file":"b-zero.sarn","reason":"read {1}/b-zero.sarn: not a regular file"{2}}},)"
                    R"({{"file":"c-sparse.sarn","reason":"read {1}/c-sparse.sarn: larger than 16777216 bytes"{2}}}],)"
                    R"("count":0,"entries":[]}},"why":"explicit"}})"
                    "\n",
                    c.mode, dir, c.stage));
    EXPECT_EQ(send(R"({"text":"hi","kind":"task"})").status, 200);
    service_.reset();
    // remove_all deletes the link itself and does not follow it to /dev/zero.
    fs::remove_all(c.dir);
  }
}

TEST_F(ContactProcessTest, AnEventsDirectoryThatCannotBeListedIs500) {
  ASSERT_NO_FATAL_FAILURE(start({"--pool-mode", "direct"}));
  fs::create_directories(quaestorRoot());
  // A plain file takes the place of the directory, so listing fails though the path exists. The
  // reply must be an error and not an empty result.
  std::ofstream(events()) << "not a directory";
  const HttpResponse r = call("GET", "/contact/read");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, fmt::format(R"({{"error":{{"message":"open {}: not a directory","type":"contact_error"}}}})",
                                events().string()) +
                        "\n");
}

// Under "auto" the mode is taken when the headers are in: an inbox that appears while the body is
// on its way does not turn the send into a pool send.
TEST_F(ContactProcessTest, SendUnderAutoTakesTheModeBeforeItsBody) {
  ASSERT_NO_FATAL_FAILURE(start());
  core::Result<HttpClient> client = HttpClient::connect(service_->port);
  ASSERT_THAT(client, IsOk());
  const std::string body = R"({"text":"hi","kind":"task"})";
  // The request is written by hand because the test must act between the headers and the body.
  // "Expect: 100-continue" makes the service announce when it is ready for the body.
  ASSERT_THAT(client->send(fmt::format("POST /contact/send HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: {}\r\n"
                                       "Content-Length: {}\r\nExpect: 100-continue\r\n\r\n",
                                       kKey, body.size())),
              IsOk());
  // The service resolves the mode once it has the headers, before it asks for the body.
  const std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  // Exactly the interim reply is taken off the connection, so readResponse() later starts at the
  // final status line.
  const core::Result<std::string> interim = client->readExactly(kContinue.size());
  ASSERT_THAT(interim, IsOk());
  ASSERT_EQ(*interim, kContinue);
  // This must come after the interim reply. Made earlier, the inbox could be seen when the mode is
  // resolved, and the send would go to the pool.
  fs::create_directories(inbox());
  ASSERT_THAT(client->send(body), IsOk());
  const core::Result<HttpResponse> r = client->readResponse();
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_THAT(r->body, HasSubstr(R"("submitted_to":"quaestor/events")"));
  // The outbox was never created, and namesIn() reports that as an empty list.
  EXPECT_THAT(namesIn(outbox()), testing::IsEmpty());
}

}  // namespace
