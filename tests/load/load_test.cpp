// Load tests against the real binary on loopback: many keep-alive connections on mixed routes,
// send storms in both media, clients that misbehave (leave mid-header or mid-body, leave before
// the reply, send one byte a second, send 100 MiB bodies), too few descriptors, and SIGKILL in
// the middle of a send storm. Each has a fixed amount of work and a deadline.
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "load/load_support.h"
#include "support/child_process.h"
#include "support/http_client.h"
#include "support/result_matchers.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using load::Exchange;
using load::LoadOutcome;
using load::alive;
using load::describe;
using load::LoadPlan;
using load::Reply;
using testing_support::HttpClient;
using testing_support::RunningService;
using testing_support::TempDir;
using ::testing::HasSubstr;

constexpr std::string_view kKey = "load-key-0123456789abcdef";
// Ends in "\r\n" because load::request inserts extra headers as they are.
const std::string kKeyHeader = fmt::format("X-API-Key: {}\r\n", kKey);
constexpr std::size_t kMiB = 1024 * 1024;

// Follows the contract of Exchange::check: an empty string means right. An empty needle checks the
// status alone, and the quoted body is cut to 200 characters to keep failure messages readable.
std::string expectStatus(const Reply& r, int status, std::string_view needle = {}) {
  if (r.status != status) return fmt::format("status {} (want {}): {}", r.status, status, r.body.substr(0, 200));
  if (!needle.empty() && r.body.find(needle) == std::string::npos) {
    return fmt::format("body lacks {}: {}", needle, r.body.substr(0, 200));
  }
  return {};
}

class LoadTest : public ::testing::Test {
 protected:
  // Each connection of a load takes a descriptor in this process. The limit is raised before a
  // test body starts its service, and child processes inherit it.
  void SetUp() override { load::raiseOpenFilesLimit(); }

  // Port 0 lets the system pick a free port; tests take the real one from svc.port. `mode` becomes
  // -pool-mode, and `extra` goes after the standard arguments.
  RunningService start(const std::string& mode, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-bind",          "127.0.0.1:0",
                                     "-api-key",       std::string(kKey),
                                     "-state-dir",     (dir_ / "state").string(),
                                     "-pool-root",     poolRoot().string(),
                                     "-quaestor-root", quaestorRoot().string(),
                                     "-pool-mode",     mode};
    args.insert(args.end(), extra.begin(), extra.end());
    auto svc = testing_support::startService(args);
    EXPECT_THAT(svc, IsOk());
    // ASSERT macros need a function that returns void, and there is no service to hand back here,
    // so a failed start ends the whole test program.
    if (!svc) std::abort();
    return std::move(*svc);
  }

  fs::path poolRoot() const { return dir_ / "pool-root"; }
  // Where the tests look for envelopes in "pool" mode; in "direct" mode they look in events().
  fs::path outbox() const { return poolRoot() / "pool" / "messages" / "outbox"; }
  fs::path quaestorRoot() const { return dir_ / "quaestor-root"; }
  fs::path events() const { return quaestorRoot() / "events"; }

  // A fixture member, so the directory outlives the RunningService, which is a local of each test
  // body.
  TempDir dir_;
};

// One request of the mixed set: every route, a missing key, an unknown path.
Exchange mixedExchange(std::size_t c, std::size_t i) {
  // Differs for each request, so an echo that carries another request's text fails the check.
  const std::string tag = fmt::format("c{}-r{}", c, i);
  switch ((c + i) % 8) {
    case 0:
      return {load::request("GET", "/health"), [](const Reply& r) { return expectStatus(r, 200, "\"alive\":true"); }};
    case 1:
      return {load::request("GET", "/api-key", kKeyHeader),
              [](const Reply& r) { return expectStatus(r, 200, fmt::format("{{\"api_key\":\"{}\"}}", kKey)); }};
    case 2:
      // The doubled braces are fmt escapes for single ones in the JSON. The check captures tag by
      // value because it runs after this function has returned.
      return {load::request("POST", "/v1/chat/completions", kKeyHeader,
                            fmt::format(R"({{"model":"m","messages":[{{"role":"user","content":"{}"}}]}})", tag)),
              [tag](const Reply& r) { return expectStatus(r, 200, "vorn-web-agent echo: " + tag); }};
    case 3:
      return {
          load::request(
              "POST", "/mcp", kKeyHeader,
              fmt::format(
                  R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"echo","arguments":{{"text":"{}"}}}}}})",
                  i, tag)),
          [tag, i](const Reply& r) {
            std::string wrong = expectStatus(r, 200, tag);
            if (wrong.empty() && r.body.find(fmt::format("\"id\":{}", i)) == std::string::npos) wrong = "wrong id";
            return wrong;
          }};
    case 4:
      // Looks for the field without its value, so the check holds in either pool mode.
      return {load::request("GET", "/contact/status"),
              [](const Reply& r) { return expectStatus(r, 200, "\"mode\":\""); }};
    case 5:
      return {load::request("GET", "/contact/read?limit=5"),
              [](const Reply& r) { return expectStatus(r, 200, "\"count\":0"); }};
    case 6:
      // Sent without the key header, so the right answer is a refusal.
      return {load::request("GET", "/api-key"), [](const Reply& r) { return expectStatus(r, 401, "unauthorized"); }};
    default: return {load::request("GET", "/nowhere"), [](const Reply& r) { return expectStatus(r, 404); }};
  }
}

TEST_F(LoadTest, ThousandKeepAliveConnectionsOnMixedRoutes) {
  constexpr std::size_t kConnections = 1000;
  // Twenty requests for each connection, 20,000 per round.
  constexpr std::size_t kRequests = 20 * kConnections;
  // The 100 spare descriptors are for whatever else this process has open.
  if (load::raiseOpenFilesLimit() < kConnections + 100) GTEST_SKIP() << "open-files limit below 1100";
  RunningService svc = start("direct");

  // Idle: after a first small round, so that threads and buffers of a normal start are counted.
  const LoadOutcome warm = load::runLoad(svc.port, {.connections = 8, .requests = 64}, mixedExchange);
  // Stops here on failure, since an idle figure taken from a service that answers wrongly would
  // make the later comparisons worthless.
  ASSERT_EQ(warm.correct, 64u) << describe(warm);
  std::this_thread::sleep_for(300ms);
  // The baseline for both rounds; it is read after the warm-up connections have closed and the
  // service has had 300 ms to settle.
  const std::size_t idle = load::residentKiB(svc.pid);

  std::vector<std::size_t> after;
  for (int round = 0; round < 2; ++round) {
    const LoadOutcome o =
        load::runLoad(svc.port, {.connections = kConnections, .requests = kRequests, .deadline = 120s}, mixedExchange);
    // Must hold before memory is judged: a round cut short would use less and could pass the
    // limits below.
    ASSERT_EQ(o.correct, kRequests) << describe(o);
    EXPECT_EQ(o.failures, 0u) << describe(o);
    ASSERT_TRUE(alive(svc.pid));
    std::this_thread::sleep_for(500ms);  // the service sees the connections close
    after.push_back(load::residentKiB(svc.pid));
    std::cout << fmt::format(
        "round {}: {} requests on {} connections in {} ms; RSS idle {} KiB, after {} KiB, peak {} KiB\n", round,
        kRequests, kConnections, o.elapsed.count(), idle, after.back(), load::peakResidentKiB(svc.pid));
  }
  // Memory back near idle: what 1,000 connections took is given back (the allocator may keep a
  // little), and a second round does not add to it.
  EXPECT_LE(after[0], idle + 48 * 1024);
  // Both bounds are in KiB: the first round may stay 48 MiB above idle, the second 8 MiB above the
  // first. Spread over a round, 8,192 KiB is about 8 KiB per connection or 0.4 KiB per request, so
  // a steady leak above that fails here.
  EXPECT_LE(after[1], after[0] + 8 * 1024);
  auto health = HttpClient::get(svc.port, "/health");
  ASSERT_THAT(health, IsOk());
  EXPECT_EQ(health->status, 200);
}

// The record's "file" of a send reply.
std::string recordFile(const std::string& body) {
  // The raw string needs the delimiter "re" because the pattern itself contains )" and would
  // otherwise end there. Being static, the expression is compiled once, not for each of thousands
  // of replies.
  static const std::regex file(R"re("file":"([^"]+)")re");
  std::smatch m;
  // A body without the field gives an empty string, not an error.
  return std::regex_search(body, m, file) ? m[1].str() : std::string();
}

// The parameter is the pool mode. It goes to the service's command line and also selects the
// directory to inspect.
class SendStormTest : public LoadTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(SendStormTest, TenThousandSendsAtSixtyFourWay) {
  constexpr std::size_t kSends = 10000;
  const std::string mode = GetParam();
  RunningService svc = start(mode);
  std::mutex mu;
  std::set<std::string> named;  // files named by 200 replies
  const auto make = [&](std::size_t c, std::size_t i) {
    // Odd request numbers are sent as "task", even ones as "message", so both kinds are mixed
    // within the storm.
    const std::string body = fmt::format(R"({{"text":"storm {} {}","kind":"{}"}})", c, i, i % 2 ? "task" : "message");
    // The check runs after `make` has returned, so it may use only mu and named, which live in the
    // test body; c, i and body are gone by then.
    return Exchange{load::request("POST", "/contact/send", kKeyHeader, body), [&](const Reply& r) {
                      std::string wrong = expectStatus(r, 200, "\"ok\":true");
                      if (!wrong.empty()) return wrong;
                      std::lock_guard lock(mu);
                      // The set refuses a name it already holds, which exposes two sends that were
                      // given the same file. A reply without a name inserts an empty string, so a
                      // second one of those is reported too.
                      if (!named.insert(recordFile(r.body)).second) return "file named twice: " + recordFile(r.body);
                      return std::string();
                    }};
  };
  const LoadOutcome o = load::runLoad(svc.port, {.connections = 64, .requests = kSends, .deadline = 240s}, make);
  // The file counts below rest on this: only if each send was answered correctly must there be
  // 10,000 files.
  ASSERT_EQ(o.correct, kSends) << describe(o);
  std::cout << fmt::format("{}: {} sends at 64-way in {} ms\n", mode, kSends, o.elapsed.count());

  const fs::path dir = mode == "pool" ? outbox() : events();
  std::size_t files = 0, temporaries = 0;
  const std::vector<std::string> problems = load::checkEnvelopeFiles(dir, "", &files, &temporaries);
  EXPECT_THAT(problems, ::testing::IsEmpty());
  EXPECT_EQ(files, kSends);
  EXPECT_EQ(temporaries, 0u);
  // Distinct names, so together with the file count this shows that no send overwrote another's
  // envelope.
  EXPECT_EQ(named.size(), kSends);
  std::size_t onDisk = 0;
  // Adds 1 for each named file that exists. An empty name would lead to the directory itself,
  // which is not a regular file, and leave the sum short.
  for (const std::string& name : named) onDisk += fs::is_regular_file(dir / name);
  EXPECT_EQ(onDisk, kSends);
}

INSTANTIATE_TEST_SUITE_P(Modes, SendStormTest, ::testing::Values("pool", "direct"));

// Opens a connection, writes `bytes`, and closes it without reading.
void sendAndLeave(std::uint16_t port, std::string_view bytes) {
  auto c = HttpClient::connect(port);
  // A failed ASSERT leaves only this helper; the calling test records the failure and goes on. The
  // connection is closed when `c` goes out of scope.
  ASSERT_THAT(c, IsOk());
  ASSERT_THAT(c->send(bytes), IsOk());
}

TEST_F(LoadTest, ClientsThatLeaveMidHeaderMidBodyOrBeforeTheReply) {
  RunningService svc = start("pool");
  const std::string send = load::request("POST", "/contact/send", kKeyHeader, R"({"text":"left early","kind":"task"})");
  const std::string chat =
      load::request("POST", "/v1/chat/completions", kKeyHeader, R"({"messages":[{"role":"user","content":"bye"}]})");
  // Five clients in each of 50 rounds, 250 abandoned connections in all, one after another.
  for (int i = 0; i < 50; ++i) {
    sendAndLeave(svc.port, "GET /health HTTP/1.1\r\nHo");      // mid-header
    // Content-Length still announces the full body, so the service waits for ten bytes that never
    // come.
    sendAndLeave(svc.port, send.substr(0, send.size() - 10));  // mid-body
    sendAndLeave(svc.port, send);                              // before the reply
    // Both requests go out in one write, so the second is already waiting while the first is
    // handled.
    sendAndLeave(svc.port, chat + chat);                       // two, reading none
    // Announces a million bytes of body and sends one.
    sendAndLeave(svc.port,
                 "POST /mcp HTTP/1.1\r\nHost: localhost\r\n" + kKeyHeader + "Content-Length: 1000000\r\n\r\n{");
  }
  ASSERT_TRUE(alive(svc.pid));
  const LoadOutcome o = load::runLoad(svc.port, {.connections = 16, .requests = 160}, mixedExchange);
  EXPECT_EQ(o.correct, 160u) << describe(o);

  // Sends whose clients left before the reply are either complete envelope files or not there;
  // none is left half written once the service has finished them.
  auto fresh = HttpClient::fetch(svc.port, "POST", "/contact/send", {{"X-API-Key", std::string(kKey)}},
                                 R"({"text":"after","kind":"task"})");
  // A fresh send with a reply that is read gives at least one envelope that must exist.
  ASSERT_THAT(fresh, IsOk());
  EXPECT_EQ(fresh->status, 200);
  std::size_t files = 0, temporaries = 0;
  // Sends that were abandoned may still be in progress, so temporary files get up to 50 times 100
  // ms, about five seconds, to disappear.
  for (int tries = 0; tries < 50; ++tries) {
    (void)load::checkEnvelopeFiles(outbox(), "", &files, &temporaries);
    if (temporaries == 0) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_THAT(load::checkEnvelopeFiles(outbox(), "", &files, &temporaries), ::testing::IsEmpty());
  EXPECT_EQ(temporaries, 0u);
  EXPECT_GE(files, 1u);
  // The loop started 100 sends, 50 cut short and 50 whole; with the fresh one that makes 101 as
  // the upper bound. The mixed requests send none.
  EXPECT_LE(files, 101u);
}

TEST_F(LoadTest, OneBytePerSecondHoldsUpNobodyElse) {
  RunningService svc = start("direct");
  const std::string slowRequest = load::request("GET", "/health");
  auto slow = HttpClient::connect(svc.port);
  ASSERT_THAT(slow, IsOk());
  // Atomic because the writer thread sets it while the main thread reads it.
  std::atomic<bool> slowDone = false;
  std::thread slowWriter([&] {
    // Sends "GET " one byte at a time, which takes about four seconds; the load has to finish
    // within that time.
    for (std::size_t i = 0; i < 4; ++i) {
      (void)slow->send(slowRequest.substr(i, 1));
      std::this_thread::sleep_for(1s);
    }
    slowDone = true;
  });
  // While the slow client is still in its request line, 400 requests on 20 connections.
  const LoadOutcome o = load::runLoad(svc.port, {.connections = 20, .requests = 400}, mixedExchange);
  // Must be read before the join, after which slowDone is true in any case.
  const bool finishedFirst = !slowDone;
  // Joined before the next ASSERT: leaving the test with a joinable std::thread would terminate
  // the program. It also ends the writer's use of the connection before the main thread sends on
  // it.
  slowWriter.join();
  EXPECT_EQ(o.correct, 400u) << describe(o);
  EXPECT_TRUE(finishedFirst) << "the others took " << o.elapsed.count() << " ms";
  // Continues at offset 4, right after the bytes the writer sent, so the service sees one intact
  // request and has to have kept the slow connection.
  ASSERT_THAT(slow->send(slowRequest.substr(4)), IsOk());
  auto r = slow->readResponse();
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->status, 200);
}

// Writes a request head and then `bodyBytes` of body (or chunks) as fast as the service takes them,
// reading whatever comes back at the same time. Returns the status of the reply, 0 when none came.
int pushHugeBody(std::uint16_t port, std::string_view path, std::size_t bodyBytes, bool chunked) {
  // Returns -1 when the connection or the request head fails, which the caller can tell from 0, no
  // reply.
  auto c = HttpClient::connect(port);
  if (!c) return -1;
  std::string head = fmt::format("POST {} HTTP/1.1\r\nHost: localhost\r\n{}", path, kKeyHeader);
  head += chunked ? "Transfer-Encoding: chunked\r\n\r\n" : fmt::format("Content-Length: {}\r\n\r\n", bodyBytes);
  if (!c->send(head)) return -1;
  std::atomic<int> status = 0;
  // Reads on its own thread because the service may answer while the body is still being written;
  // with one thread, each side could wait for the other. A missing reply leaves status at 0 after
  // at most 60 seconds.
  std::thread reader([&] {
    auto r = c->readResponse(false, 60s);
    if (r) status = r->status;
  });
  std::string block = R"({"text":")" + std::string(kMiB, 'a');
  // Cut back to exactly 1 MiB, so that the size in the chunk head is right. The block opens a JSON
  // string and never closes it.
  block.resize(kMiB);
  // Chunk sizes are hexadecimal: 1 MiB is written as "100000".
  const std::string chunkHead = fmt::format("{:x}\r\n", kMiB);
  // Sends whole blocks, 100 of them for 100 MiB. `bodyBytes` must be a multiple of 1 MiB, or more
  // would be sent than Content-Length announces.
  for (std::size_t sent = 0; sent < bodyBytes; sent += kMiB) {
    if (chunked && !c->send(chunkHead)) break;
    if (!c->send(block)) break;
    if (chunked && !c->send("\r\n")) break;
    // Once a reply is in, the rest of the body is not worth sending.
    if (status != 0) break;
  }
  if (chunked) (void)c->send("0\r\n\r\n");
  // Closes only the sending direction, since the reader may still be waiting for the reply.
  c->shutdownWrite();
  // The thread uses `c` and `status` by reference, so it must end before they do.
  reader.join();
  return status;
}

TEST_F(LoadTest, HundredMebibyteBodiesToEveryPostRoute) {
  RunningService svc = start("pool");
  std::this_thread::sleep_for(200ms);
  const std::size_t idle = load::residentKiB(svc.pid);
  struct Push {
    std::string path;
    bool chunked;
    // Largest body the route is taken to keep; used only to work out the memory bound below.
    std::size_t limit;
    int status = 0;
  };
  std::vector<Push> pushes = {{"/v1/chat/completions", false, 4 * kMiB},
                              {"/mcp", false, 8 * kMiB},
                              {"/contact/send", false, 1 * kMiB},
                              {"/mcp", true, 8 * kMiB},
                              {"/contact/send", true, 1 * kMiB}};
  std::vector<std::thread> threads;
  for (Push& p : pushes) {
    // Each thread writes the status of its own element. The vector does not grow after this, so
    // the references stay valid, and the statuses are read only after the joins.
    threads.emplace_back([&p, port = svc.port] { p.status = pushHugeBody(port, p.path, 100 * kMiB, p.chunked); });
  }
  // Everyone else is served meanwhile.
  const LoadOutcome o = load::runLoad(svc.port, {.connections = 8, .requests = 400}, mixedExchange);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(o.correct, 400u) << describe(o);
  std::size_t limits = 0;
  for (const Push& p : pushes) {
    limits += p.limit;
    // 0 is accepted because the service may close the connection before a reply is read. A failed
    // connection (-1) and 5xx answers are not.
    EXPECT_TRUE(p.status == 0 || (p.status >= 200 && p.status < 500)) << p.path << ": " << p.status;
    std::cout << fmt::format("{} ({}): reply {}\n", p.path, p.chunked ? "chunked" : "length", p.status);
  }
  // The peak is a high-water mark, so it catches memory already given back. The limits add up to
  // 22 MiB; twice that plus 32 MiB allows 77,824 KiB above idle, far below the 500 MiB pushed.
  const std::size_t peak = load::peakResidentKiB(svc.pid);
  std::cout << fmt::format("RSS idle {} KiB, peak {} KiB; body limits {} KiB in all\n", idle, peak, limits / 1024);
  // What the service held at most: the kept bodies (and a decoded copy of each), plus buffers.
  EXPECT_LE(peak, idle + 2 * limits / 1024 + 32 * 1024);
  ASSERT_TRUE(alive(svc.pid));
  std::size_t files = 0, temporaries = 0;
  EXPECT_THAT(load::checkEnvelopeFiles(outbox(), "", &files, &temporaries), ::testing::IsEmpty());
  // The pushed bodies are never complete JSON and the mixed requests send no messages, so no
  // envelope may appear.
  EXPECT_EQ(files, 0u);
}

TEST_F(LoadTest, TooFewDescriptorsIsTemporary) {
  TempDir state;
  auto limited =
      load::startServiceLimited({"-bind", "127.0.0.1:0", "-api-key", std::string(kKey), "-state-dir", state.str(),
                                 "-quaestor-root", quaestorRoot().string(), "-pool-root", poolRoot().string()},
                                64);
  ASSERT_THAT(limited, IsOk());
  RunningService svc = std::move(*limited);
  // Used for both runs, so the only difference between them is whether the connections are held
  // open.
  const auto health = [](std::size_t, std::size_t) {
    return Exchange{load::request("GET", "/health"), [](const Reply& r) { return expectStatus(r, 200, "alive"); }};
  };
  // 200 connections held open: part way, the service stops accepting, either at its connection cap
  // (the others wait in the backlog) or when accept runs out of descriptors ("too many open
  // files", logged and retried).
  const LoadOutcome held =
      load::runLoad(svc.port, {.connections = 200, .requests = 200, .deadline = 3s, .holdOpen = true}, health);
  ASSERT_TRUE(alive(svc.pid)) << svc.process.stderrText();
  EXPECT_GT(held.correct, 0u);
  // With 200 requests on 200 connections each sends exactly one, so fewer than 200 correct replies
  // means that some connections were not served within the three seconds.
  EXPECT_LT(held.correct, 200u) << "the limit did not bite";
  std::cout << fmt::format("{} of 200 held connections answered under an open-files limit of 64; log: {}\n",
                           held.correct, svc.process.stderrText());
  // The load is gone: new connections are served again.
  const LoadOutcome after = load::runLoad(svc.port, {.connections = 20, .requests = 200, .deadline = 30s}, health);
  // Twenty connections fit under the limit of 64, so this succeeds only if the service has
  // released the descriptors of the held ones.
  EXPECT_EQ(after.correct, 200u) << describe(after);
  ASSERT_TRUE(alive(svc.pid));
}

class KillTest : public LoadTest, public ::testing::WithParamInterface<std::string> {};

// Kills the service while 64 connections are sending, then compares the files on disk with the
// replies that arrived before.
TEST_P(KillTest, SigkillInTheMiddleOfASendStormLeavesOnlyWholeEnvelopes) {
  const std::string mode = GetParam();
  RunningService svc = start(mode);
  std::mutex mu;
  std::vector<std::string> answered;
  const auto make = [&](std::size_t c, std::size_t i) {
    return Exchange{load::request("POST", "/contact/send", kKeyHeader,
                                  fmt::format(R"({{"text":"killed {} {}","kind":"task"}})", c, i)),
                    [&](const Reply& r) {
                      if (r.status == 200) {
                        std::lock_guard lock(mu);
                        // Notes only files confirmed by a 200. The vector is read after the storm
                        // thread has been joined.
                        answered.push_back(recordFile(r.body));
                      }
                      return expectStatus(r, 200);
                    }};
  };
  LoadOutcome o;
  // On its own thread because runLoad blocks. A million requests are far more than will get
  // through: the kill breaks the connections, each coroutine ends with a failure, and runLoad
  // returns, at the latest around its deadline.
  std::thread storm(
      [&] { o = load::runLoad(svc.port, {.connections = 64, .requests = 1000000, .deadline = 60s}, make); });
  // Kill once a good number of sends are through.
  const fs::path dir = mode == "pool" ? outbox() : events();
  // Polls until 500 names are there, for about five seconds at most, and then kills in any case. A
  // directory not yet created counts as empty.
  for (int i = 0; i < 200 && load::namesIn(dir).size() < 500; ++i) std::this_thread::sleep_for(25ms);
  svc.process.kill(SIGKILL);
  storm.join();
  // Waits for the process to end, so the files no longer change while they are checked.
  ASSERT_THAT(svc.process.wait(10s), IsOk());

  std::size_t files = 0, temporaries = 0;
  // Temporary files are counted and printed but allowed, since a kill can leave a write
  // unfinished; each ".sarn" file must open.
  EXPECT_THAT(load::checkEnvelopeFiles(dir, "", &files, &temporaries), ::testing::IsEmpty());
  std::cout << fmt::format("{}: {} replies before the kill, {} envelope files, {} temporary files\n", mode, o.correct,
                           files, temporaries);
  // Not an equality: a send may have written its envelope and been killed before its reply got
  // out.
  EXPECT_GE(files, answered.size());
  // A 200 means the file is there.
  for (const std::string& name : answered) EXPECT_TRUE(fs::is_regular_file(dir / name)) << name;
}

// Runs the kill once for each way of storing, so both directories are put to the same test.
INSTANTIATE_TEST_SUITE_P(Modes, KillTest, ::testing::Values("pool", "direct"));

}  // namespace
