// Security properties of the service as a whole: its secrets show nowhere (replies, log,
// process list, files), the key check refuses wrong keys of every length, request input never
// becomes a file path, and the service's files never follow a planted symlink.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "contact/envelope/envelope.h"
#include "contact/token/token.h"
#include "service/auth.h"
#include "service/server_record.h"
#include "support/child_process.h"
#include "support/http_client.h"
#include "support/result_matchers.h"
#include "support/slurp.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::HttpClient;
using testing_support::HttpResponse;
using testing_support::RunningService;
using testing_support::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Neither secret contains the other, so a hit in a search names the one that leaked. Both consist
// of letters, digits and hyphens, which JSON and URLs carry unescaped, so a plain substring search
// can find them in a reply and the password can go into a query string as it stands.
constexpr std::string_view kKey = "Sec-key-Zq81-0123456789";
constexpr std::string_view kPassword = "Sec-pool-pw-Hh27";

using testing_support::slurp;

// Returns one sealed packet as a line of text. A sealing failure gives an empty string, without
// even the newline, and no error reaches the caller.
std::string sealedEnvelope(std::string_view alg, std::string_view password, std::int64_t at) {
  contact::envelope::SarnPayload payload;
  payload.Kind = "task";
  payload.Text = "inbox text";
  const auto packet = contact::envelope::buildPacket("peer", "task", payload, at);
  auto text = contact::envelope::sealEnvelope(alg, contact::token::LazyKey(password), packet);
  return text ? *text + "\n" : std::string();
}

// One request of the sweep. mayShowKey defaults to false, so a new row gets the strict check
// unless it asks for the other.
struct Call {
  std::string method;
  std::string target;
  Headers headers;
  std::string body;
  bool mayShowKey = false;  // GET /api-key by a caller holding the key
};

// The steps depend on their order: the inbox is filled before the service starts, the process list
// is read while the process is alive, the files are scanned after the requests have had their
// chance to write, and the captured output is searched once the process has ended.
TEST(SecretsTest, KeyAndPoolPasswordShowInNoReplyLogLineProcessListOrFile) {
  TempDir dir;
  const fs::path inbox = dir / "pool-root" / "pool" / "messages" / "inbox";
  fs::create_directories(inbox);
  // One envelope is sealed with the pool password and one uses "none", so the read requests below
  // find both kinds. Each stream is a temporary that closes at the end of its statement, so the
  // files are complete before the service starts.
  std::ofstream(inbox / "pc-1.sarn") << sealedEnvelope("aes-256-gcm", kPassword, 1);
  std::ofstream(inbox / "pc-2.sarn") << sealedEnvelope("none", "", 2);
  // Both secrets are handed over as plain arguments, which is what gives the later process list
  // check something to find. Port 0 lets the system choose, and svc->port tells which port it was.
  auto svc = testing_support::startService({"-bind", "127.0.0.1:0", "-api-key", std::string(kKey), "-pool-password",
                                            std::string(kPassword), "-pool-alg", "aes-256-gcm", "-state-dir",
                                            (dir / "state").string(), "-pool-root", (dir / "pool-root").string(),
                                            "-quaestor-root", (dir / "q").string(), "-pool-mode", "pool"});
  ASSERT_THAT(svc, IsOk());

  const Headers key = {{"X-API-Key", std::string(kKey)}};
  const Headers bearer = {{"Authorization", fmt::format("Bearer {}", kKey)}};
  // The key without its last character: 22 characters instead of 23, and right in every one of
  // them.
  const Headers nearKey = {{"X-API-Key", std::string(kKey.substr(0, kKey.size() - 1))}};
  // The key travels in the header even where the request fails: unknown path, wrong method, broken
  // JSON, unknown algorithm. The right password also goes into one query string. Statuses are not
  // checked here, since the test is only about what the replies contain.
  const std::vector<Call> calls = {
      {"GET", "/health", {}, ""},
      {"GET", "/api-key", key, "", true},
      {"GET", "/api-key", bearer, "", true},
      {"GET", "/api-key", {}, ""},
      {"GET", "/api-key", nearKey, ""},
      {"GET", "//api-key/.", key, ""},
      {"DELETE", "/api-key", key, ""},
      {"GET", "/nowhere", key, ""},
      {"POST", "/v1/chat/completions", key, R"({"messages":[{"role":"user","content":"hi"}]})"},
      {"POST", "/v1/chat/completions", nearKey, R"({"messages":[]})"},
      {"POST", "/v1/chat/completions", key, "{bad json"},
      {"POST", "/mcp", key, R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"},
      {"POST", "/mcp", key, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"health"}})"},
      {"POST", "/mcp", key, R"({"jsonrpc":"2.0","id":3,"method":"nope"})"},
      {"GET", "/contact/status", {}, ""},
      {"GET", "/contact/read", {}, ""},
      {"GET", "/contact/read?password=wrong", {}, ""},
      {"GET", fmt::format("/contact/read?password={}", kPassword), {}, ""},
      {"POST", "/contact/send", key, R"({"text":"sealed","kind":"task"})"},
      {"POST", "/contact/send", key, R"({"text":"plain","kind":"task","alg":"none"})"},
      {"POST", "/contact/send", key, R"({"text":"odd","kind":"task","alg":"rot13"})"},
      {"POST", "/contact/send", key, R"({"text":"","kind":"task"})"},
      {"POST", "/contact/send", nearKey, R"({"text":"x","kind":"task"})"},
  };
  for (const Call& c : calls) {
    auto r = HttpClient::fetch(svc->port, c.method, c.target, c.headers, c.body);
    ASSERT_THAT(r, IsOk()) << c.method << " " << c.target;
    if (c.mayShowKey) {
      // Besides testing the route, this shows that the key would appear in a reply as plain text,
      // so the negative searches look for the right form.
      EXPECT_THAT(r->body, HasSubstr(std::string(kKey)));
    } else {
      EXPECT_THAT(r->raw, Not(HasSubstr(std::string(kKey)))) << c.method << " " << c.target;
    }
    EXPECT_THAT(r->raw, Not(HasSubstr(std::string(kPassword)))) << c.method << " " << c.target;
  }
  // A malformed request too.
  auto raw = HttpClient::connect(svc->port);
  ASSERT_THAT(raw, IsOk());
  // Written by hand because it has no Host header, which HTTP/1.1 requires, hence the 400 below.
  // Both secrets are in it, so an error reply that quoted the request line or the headers would
  // show one.
  ASSERT_THAT(raw->send(fmt::format("GET /api-key?{} HTTP/1.1\r\nX-API-Key: {}\r\n\r\n", kPassword, kKey)), IsOk());
  auto bad = raw->readResponse();
  ASSERT_THAT(bad, IsOk());
  EXPECT_EQ(bad->status, 400);
  EXPECT_THAT(bad->raw, Not(HasSubstr(std::string(kKey))));

  // This must come before the kill, because the arguments can be read only while the process
  // lives. Finding the flag name first proves that the text was really read; an empty string would
  // pass both negative checks.
  const std::string cmdline = slurp(fmt::format("/proc/{}/cmdline", svc->pid));
  EXPECT_THAT(cmdline, HasSubstr("-api-key"));
  EXPECT_THAT(cmdline, Not(HasSubstr(std::string(kKey))));
  EXPECT_THAT(cmdline, Not(HasSubstr(std::string(kPassword))));

  // The walk covers the state directory and both media roots, including the two seeded envelopes
  // and whatever the sends above wrote.
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    if (!entry.is_regular_file()) continue;
    const std::string content = slurp(entry.path());
    EXPECT_THAT(content, Not(HasSubstr(std::string(kKey)))) << entry.path();
    EXPECT_THAT(content, Not(HasSubstr(std::string(kPassword)))) << entry.path();
  }

  // SIGKILL cannot be caught, so no shutdown code runs. Waiting for the exit comes before reading
  // the output, so that the searches cover what was logged during all the requests.
  svc->process.kill(SIGKILL);
  ASSERT_THAT(svc->process.wait(10s), IsOk());
  EXPECT_THAT(svc->process.stderrText(), Not(HasSubstr(std::string(kKey))));
  EXPECT_THAT(svc->process.stderrText(), Not(HasSubstr(std::string(kPassword))));
  EXPECT_THAT(svc->process.stdoutText(), Not(HasSubstr(std::string(kKey))));
}

// The check hashes whatever is presented and compares the two digests, so every wrong key costs
// one digest and one fixed-length comparison whatever its length; here: every length is refused,
// and only the exact key passes.
TEST(KeyCheckTest, WrongKeysOfEveryLengthAreRefused) {
  service::ServerRecord server;
  server.apiKey = std::string(kKey);
  const std::string k(kKey);
  std::string flipped = k;
  flipped.back() ^= 1;
  const std::vector<std::string> wrong = {"x",
                                          k.substr(0, 1),
                                          k.substr(0, k.size() - 1),
                                          flipped,
                                          k + "x",
                                          k + k,
                                          " " + k + "x",
                                          std::string(k.size(), '\0'),
                                          std::string(32, 'a'),
                                          std::string(64 * 1024, 'a'),
                                          [&] {
                                            std::string upper = k;
                                            for (char& c : upper) c = static_cast<char>(std::toupper(c));
                                            return upper;
                                          }()};
  const http::Guard guard = service::auth(server);
  const auto passes = [&guard](const http::Request& request) { return !guard(request).has_value(); };
  for (const std::string& w : wrong) {
    http::Request viaHeader;
    viaHeader.headers = {{"X-API-Key", w}};
    EXPECT_FALSE(passes(viaHeader)) << w.size();
    http::Request viaBearer;
    viaBearer.headers = {{"Authorization", "Bearer " + w}};
    EXPECT_FALSE(passes(viaBearer)) << w.size();
  }
  http::Request right;
  right.headers = {{"x-api-key", k}};
  EXPECT_TRUE(passes(right));
  http::Request rightBearer;
  rightBearer.headers = {{"Authorization", "Bearer " + k}};
  EXPECT_TRUE(passes(rightBearer));
}

// Every file under `root`, relative to it.
std::vector<std::string> filesUnder(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Everything but directories is listed, not only regular files, so a stray socket or pipe
    // would reach the name check too.
    if (!e.is_directory()) out.push_back(fs::relative(e.path(), root).string());
  }
  // Directory iteration has no fixed order; sorting keeps failure output stable.
  std::sort(out.begin(), out.end());
  return out;
}

// The parameter is the value of -pool-mode. The two modes write to different directories, so each
// needs its own run.
class PathInputTest : public ::testing::TestWithParam<std::string> {};

TEST_P(PathInputTest, RequestInputNeverBecomesAFilePath) {
  const std::string mode = GetParam();
  TempDir dir;
  // Exists and is empty before the service starts, so any entry found in it later came from a
  // request.
  const fs::path victim = dir / "victim";
  fs::create_directories(victim);
  auto svc = testing_support::startService({"-bind", "127.0.0.1:0", "-api-key", std::string(kKey), "-state-dir",
                                            (dir / "state").string(), "-pool-root", (dir / "pool-root").string(),
                                            "-quaestor-root", (dir / "q").string(), "-pool-mode", mode});
  ASSERT_THAT(svc, IsOk());
  // Climbs six levels and then names the victim's path. Surplus ".." steps at the root stay at the
  // root, so a shallower starting directory also leads there.
  const std::string up = "../../../../../../" + (victim / "x").string();
  const Headers key = {{"X-API-Key", std::string(kKey)}};
  // Four forms: climbing, direct, percent-encoded and with backslashes. The last holds two
  // backslashes, which JSON reads as one. The std::string wrappers are needed because a braced
  // list in a range-for must have one element type.
  for (const std::string& bad :
       {up, (victim / "abs").string(), std::string("..%2f..%2fvictim"), std::string("a/b\\\\c")}) {
    const std::string body = fmt::format(
        R"({{"text":"t","kind":"task","source":"{0}","target":"{0}","namespace":"{0}","alg":"none"}})", bad);
    auto sent = HttpClient::fetch(svc->port, "POST", "/contact/send",
                                  {{"X-API-Key", std::string(kKey)}, {"X-File", bad}}, body);
    ASSERT_THAT(sent, IsOk());
    // The send has to succeed: a refused one would write nothing, and the checks on file names
    // would prove little.
    EXPECT_EQ(sent->status, 200) << sent->body;
    // Here and in the two reads below only an answer is required, whatever its status; the file
    // checks after the loop decide.
    const std::string alg = fmt::format(R"({{"text":"t","kind":"task","alg":"{}"}})", bad);
    ASSERT_THAT(HttpClient::fetch(svc->port, "POST", "/contact/send", key, alg), IsOk());
    ASSERT_THAT(HttpClient::get(svc->port, "/contact/read?limit=3&password=" + bad), IsOk());
    ASSERT_THAT(HttpClient::get(svc->port, "/contact/" + bad), IsOk());
  }
  EXPECT_TRUE(fs::is_empty(victim));
  // Only the media's own names, in the media's own directories, and the state files.
  const std::regex allowed(
      R"(state/(heartbeat\.json|svc\.pid)|pool-root/pool/messages/outbox/pc-[0-9]+\.sarn|q/events/sig-[0-9]+-0\.sarn)");
  // regex_match needs the whole name to fit, so a leftover such as "pc-12.sarn.tmp" fails as well.
  // An empty list would pass the loop, hence the check after it.
  for (const std::string& f : filesUnder(dir.path())) EXPECT_TRUE(std::regex_match(f, allowed)) << f;
  EXPECT_FALSE(filesUnder(dir.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, PathInputTest, ::testing::Values("pool", "direct"));

// symlink_status looks at the entry itself, not at what it points to. A missing link gives false,
// and a failed read gives an empty path that differs from the target. The target is compared as
// written, without resolving it.
bool isSymlinkTo(const fs::path& link, const fs::path& target) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(link)) && fs::read_symlink(link, ec) == target;
}

// The links sit under the names of both state files before the service starts. Writing through
// them would change the victims; the right result is a real file in place of each link.
TEST(SymlinkTest, StateFilesReplaceAPlantedLinkAndNeverWriteThroughIt) {
  TempDir dir;
  fs::create_directories(dir / "state");
  std::ofstream(dir / "victim-a") << "victim a";
  std::ofstream(dir / "victim-b") << "victim b";
  fs::create_symlink(dir / "victim-a", dir / "state" / "heartbeat.json");
  fs::create_symlink(dir / "victim-b", dir / "state" / "svc.pid");
  auto svc = testing_support::startService({"-bind", "127.0.0.1:0", "-api-key", std::string(kKey), "-state-dir",
                                            (dir / "state").string(), "-pool-root", (dir / "p").string(),
                                            "-quaestor-root", (dir / "q").string()});
  ASSERT_THAT(svc, IsOk());
  // The files are read right after this without a retry, so they must be in place by the time the
  // line is logged.
  ASSERT_TRUE(svc->process.waitForStderr("listening on", 5s));
  EXPECT_EQ(slurp(dir / "victim-a"), "victim a");
  EXPECT_EQ(slurp(dir / "victim-b"), "victim b");
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir / "state" / "heartbeat.json")));
  EXPECT_THAT(slurp(dir / "state" / "heartbeat.json"), HasSubstr("\"alive\":true"));
  // The whole content is compared: the bare digits of the process id, with no newline.
  EXPECT_EQ(slurp(dir / "state" / "svc.pid"), std::to_string(svc->pid));
}

class EnvelopeSymlinkTest : public ::testing::TestWithParam<std::string> {};

// Links planted under the names the next sends would take (and their temporary names) are neither
// written through nor replaced.
TEST_P(EnvelopeSymlinkTest, EnvelopeFilesNeverWriteThroughAPlantedLink) {
  const std::string mode = GetParam();
  TempDir dir;
  // The directory this mode writes to, made in advance so that links can be planted in it.
  const fs::path media = mode == "pool" ? dir / "p" / "pool" / "messages" / "outbox" : dir / "q" / "events";
  fs::create_directories(media);
  fs::create_directories(dir / "p" / "pool" / "messages" / "inbox");
  std::ofstream(dir / "victim") << "victim";
  auto svc = testing_support::startService({"-bind", "127.0.0.1:0", "-api-key", std::string(kKey), "-state-dir",
                                            (dir / "state").string(), "-pool-root", (dir / "p").string(),
                                            "-quaestor-root", (dir / "q").string(), "-pool-mode", mode});
  ASSERT_THAT(svc, IsOk());
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::vector<fs::path> links;
  // File names carry a millisecond clock value, so the next names can be predicted. With now =
  // 1000 the loop covers 1000 to 1299, each with its ".tmp" name: 600 links in all.
  for (std::int64_t ms = now; ms < now + 300; ++ms) {
    const std::string name = mode == "pool" ? fmt::format("pc-{}.sarn", ms) : fmt::format("sig-{}-0.sarn", ms);
    for (const std::string& n : {name, name + ".tmp"}) {
      fs::create_symlink(dir / "victim", media / n);
      links.push_back(media / n);
    }
  }
  for (int i = 0; i < 3; ++i) {
    auto r = HttpClient::fetch(svc->port, "POST", "/contact/send", {{"X-API-Key", std::string(kKey)}},
                               R"({"text":"t","kind":"task","alg":"none"})");
    ASSERT_THAT(r, IsOk());
    // A send that meets a planted name may fail with 500, and one that gets a free name succeeds
    // with 200. Both are fine as long as the links and the victim are untouched.
    EXPECT_THAT(r->status, ::testing::AnyOf(200, 500)) << r->body;
  }
  EXPECT_EQ(slurp(dir / "victim"), "victim");
  // The victim's text alone would not reveal a link that was swapped for a regular file. Unlike
  // the state files, envelopes must leave the planted entry in place.
  for (const fs::path& l : links) EXPECT_TRUE(isSymlinkTo(l, dir / "victim")) << l;
}

INSTANTIATE_TEST_SUITE_P(Modes, EnvelopeSymlinkTest, ::testing::Values("pool", "direct"));

}  // namespace
