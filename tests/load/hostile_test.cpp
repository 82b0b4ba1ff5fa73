// Hostile local clients against the real binary: what a program on the same machine can do
// without a key (or with a key and a bad mind) must not exhaust or stall the service. Each test
// runs the service under an address-space limit of 1 GiB, so that a runaway allocation fails
// inside the service and not on the machine, and bounds its own traffic and time. Every test
// prints what it measured (memory, latencies, CPU) beside the figure the service must stay under.
//
// Not covered here, since the real binary's periods are too long for a test run: the heartbeat's
// tick (60 s) and the time-outs of idle and half-sent requests (60 s, 75 s); the HTTP and
// liveness unit tests run them in-process with short periods.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "contact/envelope/envelope.h"
#include "contact/token/token.h"
#include "load/hostile_support.h"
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
using load::RawConnection;
using load::Reply;
using testing_support::HttpClient;
using testing_support::HttpResponse;
using testing_support::RunningService;
using testing_support::TempDir;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kKey = "hostile-key-0123456789abcdef";
constexpr std::string_view kPassword = "hostile-pool-pw";
const std::string kKeyHeader = fmt::format("X-API-Key: {}\r\n", kKey);
constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kKiBPerMiB = 1024;
// The service's address space: far above anything it needs, far below the machine's memory.
// VWA_LOAD_SERVICE_AS_MIB raises it, to measure how far a fault would go.
std::uint64_t serviceAddressSpace() {
  const char* env = std::getenv("VWA_LOAD_SERVICE_AS_MIB");
  return (env != nullptr ? std::strtoull(env, nullptr, 10) : 1024) * kMiB;
}
// What an attack without a key may add to the service's memory over idle.
constexpr std::size_t kUnauthenticatedGrowthKiB = 64 * kKiBPerMiB;

long long millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string envelope(std::string_view alg, std::string_view password, std::int64_t at, std::string_view text) {
  contact::envelope::SarnPayload payload;
  payload.Kind = "task";
  payload.Text = std::string(text);
  const auto packet = contact::envelope::buildPacket("peer", "task", payload, at);
  auto sealed = contact::envelope::sealEnvelope(alg, contact::token::LazyKey(password), packet);
  return sealed ? *sealed + "\n" : std::string();
}

void putFile(const fs::path& dir, const std::string& name, const std::string& content) {
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary) << content;
}

// One request on a fresh connection, waiting for its answer at most `timeout`.
core::Result<HttpResponse> fetchWithin(std::uint16_t port, std::string_view method, std::string_view target,
                                       std::string_view body, std::chrono::milliseconds timeout, bool withKey = false) {
  auto c = HttpClient::connect(port);
  if (!c) return std::unexpected(std::move(c).error());
  std::vector<std::pair<std::string, std::string>> headers;
  if (withKey) headers.emplace_back("X-API-Key", std::string(kKey));
  if (auto sent = c->sendRequest(method, target, headers, body); !sent) return std::unexpected(sent.error());
  return c->readResponse(false, timeout);
}

core::Result<HttpResponse> keyedSend(std::uint16_t port, std::chrono::milliseconds timeout) {
  return fetchWithin(port, "POST", "/contact/send", R"({"text":"keyed send","kind":"task","alg":"none"})", timeout,
                     true);
}

class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override { load::raiseOpenFilesLimit(); }

  // The service in `mode` under the address-space limit (and an open-files limit when given).
  RunningService start(const std::string& mode, std::optional<std::uint64_t> openFiles = std::nullopt) {
    testing_support::ChildOptions options;
    options.addressSpaceBytes = serviceAddressSpace();
    // glibc reserves 64 MiB of address space for each malloc arena, up to eight per core, and a
    // thread that allocates may take an arena of its own: with the I/O threads and lanes of a
    // many-core machine the reservations alone (not memory) pass the limit. Four arenas keep the
    // limit a measure of what the service allocates.
    options.env["MALLOC_ARENA_MAX"] = "4";
    options.openFiles = openFiles;
    auto svc = testing_support::startService({"-bind", "127.0.0.1:0", "-api-key", std::string(kKey), "-state-dir",
                                              (dir_ / "state").string(), "-pool-root", poolRoot().string(),
                                              "-quaestor-root", quaestorRoot().string(), "-pool-mode", mode},
                                             options);
    EXPECT_THAT(svc, IsOk());
    if (!svc) std::abort();
    return std::move(*svc);
  }

  // Resident memory once the service has settled after start.
  static std::size_t idleKiB(const RunningService& svc) {
    for (int i = 0; i < 3; ++i) (void)HttpClient::get(svc.port, "/health");
    std::this_thread::sleep_for(200ms);
    return load::residentKiB(svc.pid);
  }

  virtual fs::path poolRoot() const { return dir_ / "pool-root"; }
  fs::path inbox() const { return poolRoot() / "pool" / "messages" / "inbox"; }
  fs::path outbox() const { return poolRoot() / "pool" / "messages" / "outbox"; }
  fs::path quaestorRoot() const { return dir_ / "quaestor-root"; }
  fs::path events() const { return quaestorRoot() / "events"; }
  fs::path mediaDir(const std::string& mode) const { return mode == "pool" ? inbox() : events(); }
  static std::string envelopeName(const std::string& mode, std::int64_t ms) {
    return mode == "pool" ? fmt::format("pc-{}.sarn", ms) : fmt::format("sig-{}-0.sarn", ms);
  }

  TempDir dir_;
};

// --- Endless chunked framing: refused and closed, memory flat. ------------------------------

struct EndlessFraming {
  std::string name;
  std::string head;   // the request up to where it never ends
  std::string piece;  // sent again and again
  // The answers that are right: 400 for a body that must be read, and for a route that keeps no
  // body (GET) also its own answer, given before the rest is read.
  std::vector<int> statuses;
};

void PrintTo(const EndlessFraming& f, std::ostream* os) { *os << f.name; }

class EndlessFramingTest : public HostileTest, public ::testing::WithParamInterface<EndlessFraming> {};

TEST_P(EndlessFramingTest, IsRefusedAndClosedWhileMemoryStaysFlat) {
  constexpr std::size_t kBudget = 128 * kMiB;  // the fault shows long before; a fix refuses after KiB
  RunningService svc = start("direct");
  const std::size_t idle = idleKiB(svc);
  const Clock::time_point begin = Clock::now();
  const load::StreamOutcome o = load::streamUntilRefused(svc.port, GetParam().head, GetParam().piece, kBudget, 60s);
  const std::size_t peak = load::peakResidentKiB(svc.pid);
  std::cout << fmt::format(
      "{}: sent {} KiB in {} ms, answer status {}, closed by the service {}; RSS idle {} KiB, peak {} KiB "
      "(+{} KiB; limit +{} KiB)\n",
      GetParam().name, o.sent / 1024, millisSince(begin), o.status(), o.closedByService, idle, peak,
      peak > idle ? peak - idle : 0, kUnauthenticatedGrowthKiB);
  EXPECT_FALSE(o.budgetSpent) << "the service took " << kBudget / kMiB << " MiB of one request";
  EXPECT_FALSE(o.timedOut);
  EXPECT_TRUE(o.closedByService);
  // The answer may be overtaken by the reset of a connection whose unread input is dropped.
  if (!o.received.empty()) {
    EXPECT_THAT(GetParam().statuses, ::testing::Contains(o.status())) << o.received.substr(0, 200);
  }
  EXPECT_LE(peak, idle + kUnauthenticatedGrowthKiB);
  ASSERT_TRUE(alive(svc.pid)) << svc.process.stderrText();
  auto health = HttpClient::get(svc.port, "/health");
  ASSERT_THAT(health, IsOk());
  EXPECT_EQ(health->status, 200);
}

const std::string kChunkedGet = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
const std::string kChunkedPost = fmt::format(
    "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n{}Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
    kKeyHeader);
const std::string kEndlessLine(64 * 1024, 'b');
const std::string kEndlessFields = [] {
  std::string fields;
  while (fields.size() < 64 * 1024) fields += "X-Trailer: bbbbbbbbbbbbbbbb\r\n";
  return fields;
}();

INSTANTIATE_TEST_SUITE_P(
    Framing, EndlessFramingTest,
    ::testing::Values(EndlessFraming{"ChunkSizeLine", kChunkedGet + "1;a=", kEndlessLine, {200, 400}},
                      EndlessFraming{"TrailerFields", kChunkedGet + "0\r\n", kEndlessFields, {200, 400}},
                      EndlessFraming{"TrailerLine", kChunkedGet + "0\r\nX-Trailer: ", kEndlessLine, {200, 400}},
                      EndlessFraming{"ChunkSizeLineOfABodyRead", kChunkedPost + "1;a=", kEndlessLine, {400}},
                      EndlessFraming{
                          "TrailerFieldsOfABodyRead", kChunkedPost + "1\r\n{\r\n0\r\n", kEndlessFields, {400}}),
    [](const auto& info) { return info.param.name; });

// --- Entries of the media directories that are not small regular files. ------------------------

struct OddEntry {
  std::string name;
  std::string mode;                            // "pool": the inbox, "direct": the events directory
  std::function<void(const fs::path&)> plant;  // makes the entry at the given path
};

void PrintTo(const OddEntry& e, std::ostream* os) { *os << e.name; }

class OddEntryTest : public HostileTest, public ::testing::WithParamInterface<OddEntry> {};

// The read answers with the entry among the bad ones and the good envelope beside it, without
// reading the odd entry's bytes; keyed sends go on answering.
TEST_P(OddEntryTest, IsABadEntryJudgedBeforeItsBytesAreRead) {
  const OddEntry& odd = GetParam();
  const fs::path media = mediaDir(odd.mode);
  putFile(media, envelopeName(odd.mode, 1000), envelope("none", "", 1000, "good one"));
  const std::string oddName = envelopeName(odd.mode, 2000);
  odd.plant(media / oddName);
  RunningService svc = start(odd.mode);
  const std::size_t idle = idleKiB(svc);

  const Clock::time_point begin = Clock::now();
  auto read = fetchWithin(svc.port, "GET", "/contact/read", {}, 3s);
  const long long readMs = millisSince(begin);
  const std::size_t peak = load::peakResidentKiB(svc.pid);
  std::cout << fmt::format("{}: read {} after {} ms; RSS idle {} KiB, peak {} KiB (+{} KiB; limit +{} KiB)\n", odd.name,
                           read ? fmt::format("status {}", read->status) : read.error().text(), readMs, idle, peak,
                           peak > idle ? peak - idle : 0, kUnauthenticatedGrowthKiB);
  EXPECT_THAT(read, IsOk()) << "no answer to the read";
  if (read) {
    EXPECT_EQ(read->status, 200) << read->body.substr(0, 300);
    EXPECT_THAT(read->body, HasSubstr(R"("count":1)"));
    EXPECT_THAT(read->body, HasSubstr("good one"));
    EXPECT_THAT(read->body, HasSubstr(fmt::format(R"("file":"{}")", oddName)));
  }
  EXPECT_LE(peak, idle + kUnauthenticatedGrowthKiB);
  ASSERT_TRUE(alive(svc.pid)) << svc.process.stderrText();

  // More reads than the service has threads for blocking work, then a keyed send.
  std::vector<std::unique_ptr<HttpClient>> readers;
  const unsigned extraReads = std::max(16u, 2 * std::thread::hardware_concurrency());
  for (unsigned i = 0; i < extraReads; ++i) {
    auto c = HttpClient::connect(svc.port);
    if (c && c->sendRequest("GET", "/contact/read")) readers.push_back(std::make_unique<HttpClient>(std::move(*c)));
  }
  std::size_t answered = 0;
  for (auto& r : readers) answered += r->readResponse(false, 100ms).has_value();
  auto send = keyedSend(svc.port, 3s);
  std::cout << fmt::format("{}: {} of {} more reads answered; keyed send {}\n", odd.name, answered, readers.size(),
                           send ? fmt::format("status {}", send->status) : send.error().text());
  ASSERT_THAT(send, IsOk()) << "no answer to the keyed send";
  EXPECT_EQ(send->status, 200) << send->body;
}

void plantFifo(const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }
void plantZeroLink(const fs::path& at) { fs::create_symlink("/dev/zero", at); }
void plantSparseGiB(const fs::path& at) {
  const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 1024 * static_cast<off_t>(kMiB)), 0);
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Entries, OddEntryTest,
                         ::testing::Values(OddEntry{"FifoInInbox", "pool", plantFifo},
                                           OddEntry{"FifoInEvents", "direct", plantFifo},
                                           OddEntry{"LinkToDevZeroInInbox", "pool", plantZeroLink},
                                           OddEntry{"LinkToDevZeroInEvents", "direct", plantZeroLink},
                                           OddEntry{"SparseGiBInInbox", "pool", plantSparseGiB}),
                         [](const auto& info) { return info.param.name; });

// --- An outbox file replaced by a FIFO right after the send renamed it into place. --------------

// Watches `dir` with inotify and replaces every ".sarn" file moved into it by a FIFO (the file
// goes to `aside`), until stopped.
class FifoSwapper {
 public:
  FifoSwapper(const fs::path& dir, const fs::path& aside) : dir_(dir), aside_(aside) {
    fs::create_directories(dir);
    fs::create_directories(aside);
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0) ::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO);
    thread_ = std::thread([this] { run(); });
  }
  ~FifoSwapper() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  FifoSwapper(const FifoSwapper&) = delete;
  FifoSwapper& operator=(const FifoSwapper&) = delete;

  bool watching() const { return fd_ >= 0; }
  std::size_t swapped() const { return swapped_; }

 private:
  void run() {
    alignas(inotify_event) char buf[64 * 1024];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        const std::string name = e->len > 0 ? std::string(e->name) : std::string();
        if (!name.ends_with(".sarn")) continue;
        const fs::path file = dir_ / name;
        if (::rename(file.c_str(), (aside_ / name).c_str()) == 0 && ::mkfifo(file.c_str(), 0644) == 0) ++swapped_;
      }
    }
  }

  fs::path dir_, aside_;
  int fd_ = -1;
  std::atomic<bool> stop_ = false;
  std::atomic<std::size_t> swapped_ = 0;
  std::thread thread_;
};

TEST_F(HostileTest, SendWhoseFileIsSwappedForAFifoStillAnswers) {
  constexpr std::size_t kSends = 32;
  fs::create_directories(inbox());
  FifoSwapper swapper(outbox(), dir_ / "aside");
  ASSERT_TRUE(swapper.watching());
  RunningService svc = start("pool");
  const auto make = [](std::size_t c, std::size_t i) {
    return Exchange{load::request("POST", "/contact/send", kKeyHeader,
                                  fmt::format(R"({{"text":"swapped {} {}","kind":"task","alg":"none"}})", c, i)),
                    [](const Reply& r) {
                      return r.status == 200 ? std::string() : fmt::format("status {}: {}", r.status, r.body);
                    }};
  };
  const LoadOutcome o = load::runLoad(svc.port, {.connections = 8, .requests = kSends, .deadline = 10s}, make);
  std::cout << fmt::format("{} sends, {} answered, {} with 200, {} files swapped for a FIFO; {}\n", kSends, o.replies,
                           o.correct, swapper.swapped(), describe(o));
  EXPECT_GT(swapper.swapped(), 0u) << "the race was never won: the test shows nothing";
  EXPECT_EQ(o.replies, kSends) << describe(o);
  EXPECT_EQ(o.correct, kSends) << describe(o);
  auto after = keyedSend(svc.port, 3s);
  ASSERT_THAT(after, IsOk());
}

// --- Anonymous reads of a sealed inbox against keyed sends. ------------------------------------

// A read of a password no read presented lately derives its key (milliseconds of CPU) on the
// service's blocking threads, so each read here presents a password of its own. A keyed send
// made while 64 reads are in flight must not wait for them: it waits no longer than a few reads
// take (at the rate the service answers them), not as long as those in flight take.
TEST_F(HostileTest, KeyedSendDoesNotQueueBehindSealedReads) {
  constexpr std::size_t concurrent = 64;
  constexpr std::size_t kRounds = 3;
  for (int i = 0; i < 4; ++i) {
    putFile(inbox(), fmt::format("pc-{}.sarn", 1000 + i), envelope("aes-256-gcm", kPassword, 1000 + i, "sealed"));
  }
  RunningService svc = start("pool");
  std::vector<long long> idle;
  for (int i = 0; i < 5; ++i) {
    const Clock::time_point t = Clock::now();
    auto r = keyedSend(svc.port, 10s);
    ASSERT_THAT(r, IsOk());
    idle.push_back(millisSince(t));
  }
  std::sort(idle.begin(), idle.end());

  std::atomic<std::size_t> answered = 0;
  const auto make = [&](std::size_t, std::size_t i) {
    const std::string read = load::request("GET", fmt::format("/contact/read?password=wrong-{}", i));
    return Exchange{read, [&](const Reply& r) {
                      ++answered;
                      // Every envelope is a bad entry under the wrong password.
                      return r.status == 200 && r.body.find(R"("count":0)") != std::string::npos
                                 ? std::string()
                                 : fmt::format("status {}: {}", r.status, r.body.substr(0, 200));
                    }};
  };
  LoadOutcome reads;
  std::thread loader([&] {
    reads =
        load::runLoad(svc.port, {.connections = concurrent, .requests = concurrent * kRounds, .deadline = 120s}, make);
  });
  // Once a round is answered, every connection has a read in flight.
  const Clock::time_point waitEnd = Clock::now() + 60s;
  while (answered < concurrent && Clock::now() < waitEnd) std::this_thread::sleep_for(1ms);
  const std::size_t before = answered;
  const Clock::time_point sendStart = Clock::now();
  auto send = keyedSend(svc.port, 60s);
  const Clock::time_point sendEnd = Clock::now();
  const long long sendMs = std::chrono::duration_cast<std::chrono::milliseconds>(sendEnd - sendStart).count();
  loader.join();
  const double msPerRead = static_cast<double>(reads.elapsed.count()) / static_cast<double>(concurrent * kRounds);
  const double readsWorth = static_cast<double>(sendMs) / std::max(msPerRead, 0.001);
  std::cout << fmt::format(
      "{} concurrent sealed reads ({} in all in {} ms, {:.1f} ms each at their rate): keyed send answered after {} ms "
      "(idle median {} ms; target 1000 ms), as long as {:.1f} reads take\n",
      concurrent, concurrent * kRounds, reads.elapsed.count(), msPerRead, sendMs, idle[idle.size() / 2], readsWorth);
  ASSERT_THAT(send, IsOk());
  EXPECT_EQ(send->status, 200);
  EXPECT_EQ(reads.correct, concurrent * kRounds) << describe(reads);
  EXPECT_GT(before, 0u);
  // In a lane of its own, or with the reads bounded, the send waits for a few reads at most; queued
  // behind them, for about all those in flight.
  EXPECT_LE(readsWorth, static_cast<double>(concurrent) / 8) << "the send waited for the reads queued before it";
}

// The CPU of a read that derives its key: reads of passwords that no read presented before.
double derivingReadMillis(const RunningService& svc) {
  constexpr int kSamples = 10;
  const long long before = load::cpuMillis(svc.pid);
  for (int i = 0; i < kSamples; ++i) {
    auto r = fetchWithin(svc.port, "GET", fmt::format("/contact/read?password=sample-{}", i), {}, 10s);
    EXPECT_THAT(r, IsOk());
  }
  return static_cast<double>(load::cpuMillis(svc.pid) - before) / kSamples;
}

struct LeavingFlood {
  long long sendMs = 0;     // the keyed send right after it
  long long readMs = 0;     // the honest read after the send
  bool readOpened = false;  // and that read opened the sealed envelope
  long long cpuMs = 0;      // what the flood cost the service, until it was quiet again
};

// `count` reads of the inbox (one envelope sealed under kPassword) whose clients send `padding`
// bytes after the request and close at once, the i-th with the password `passwordOf(i)`; then a
// keyed send and an honest read.
LeavingFlood floodOfLeavingReads(const RunningService& svc, std::size_t count, std::size_t padding,
                                 const std::function<std::string(std::size_t)>& passwordOf) {
  LeavingFlood flood;
  const long long cpuStart = load::cpuMillis(svc.pid);
  std::vector<RawConnection> leaving;
  leaving.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    leaving.emplace_back(svc.port);
    const std::string read = load::request("GET", fmt::format("/contact/read?password={}", passwordOf(i)));
    if (leaving.back().ok()) (void)leaving.back().send(read);
  }
  // Sent apart from the requests, so that it waits unread behind them.
  const std::string bytes(padding, 'p');
  if (!bytes.empty()) {
    for (RawConnection& l : leaving) (void)l.send(bytes);
  }
  leaving.clear();  // all close at once
  const Clock::time_point sendStart = Clock::now();
  auto send = keyedSend(svc.port, 120s);
  flood.sendMs = millisSince(sendStart);
  EXPECT_THAT(send, IsOk());
  if (send) {
    EXPECT_EQ(send->status, 200);
  }
  const Clock::time_point readStart = Clock::now();
  auto stays = fetchWithin(svc.port, "GET", fmt::format("/contact/read?password={}", kPassword), {}, 120s);
  flood.readMs = millisSince(readStart);
  EXPECT_THAT(stays, IsOk());
  if (stays) {
    EXPECT_EQ(stays->status, 200);
  }
  flood.readOpened = stays && stays->body.find(R"("text":"sealed")") != std::string::npos;
  flood.cpuMs = load::waitUntilQuiet(svc.pid, 300ms, 20, 120s) - cpuStart;
  return flood;
}

struct Leaving {
  std::string name;
  std::size_t count;
  std::size_t padding;                // bytes sent after the request, before the close
  std::string password;               // what every read of the flood presents
  std::optional<long long> cpuLimit;  // ms of service CPU the whole flood may cost
};

void PrintTo(const Leaving& l, std::ostream* os) { *os << l.name; }

class LeavingReadsTest : public HostileTest, public ::testing::WithParamInterface<Leaving> {};

// Reads whose clients closed before the answer look like reads whose clients only ended their
// side (which still read the reply) until the service writes, so they are carried out, also when
// bytes the service has not read wait before the end of the stream. Repeating one password, right
// or wrong, they share one key derivation: the keyed send after them answers at once, the service
// spends little CPU on them, and an honest read right after them is answered within 3 s.
TEST_P(LeavingReadsTest, RepeatingAPasswordCostOneDerivation) {
  const Leaving& c = GetParam();
  putFile(inbox(), "pc-1000.sarn", envelope("aes-256-gcm", kPassword, 1000, "sealed"));
  RunningService svc = start("pool");
  const double perRead = derivingReadMillis(svc);
  const LeavingFlood flood = floodOfLeavingReads(svc, c.count, c.padding, [&c](std::size_t) { return c.password; });
  const double ifEachDerived = perRead * static_cast<double>(c.count);
  std::cout << fmt::format(
      "{} reads whose clients left ({} bytes of padding, one {} password): keyed send answered after {} ms (target "
      "1000 ms), an honest read after {} ms (limit 3000 ms); CPU spent {} ms (limit {}), {:.0f} ms if each derived "
      "its key ({:.1f} ms each)\n",
      c.count, c.padding, c.password == kPassword ? "right" : "wrong", flood.sendMs, flood.readMs, flood.cpuMs,
      c.cpuLimit ? fmt::format("{} ms", *c.cpuLimit) : "a quarter of that", ifEachDerived, perRead);
  EXPECT_LT(static_cast<double>(flood.cpuMs), ifEachDerived / 4) << "each read derived its key";
  if (c.cpuLimit) {
    EXPECT_LT(flood.cpuMs, *c.cpuLimit);
  }
  EXPECT_TRUE(flood.readOpened);
  EXPECT_LT(flood.readMs, 3000);
}

INSTANTIATE_TEST_SUITE_P(Closes, LeavingReadsTest,
                         ::testing::Values(Leaving{"Plain", 1000, 0, std::string(kPassword), std::nullopt},
                                           Leaving{"PlainWrongPassword", 1000, 0, "wrong-password", std::nullopt},
                                           Leaving{"BehindPadding", 500, 2048, std::string(kPassword), 2000},
                                           Leaving{"BehindPaddingWrongPassword", 500, 2048, "wrong-password", 2000}),
                         [](const auto& info) { return info.param.name; });

// With a password of its own, each read of such a flood costs its derivation: the price of a read
// route open to anyone with a password, measured here, not bounded (beyond being answered).
TEST_F(HostileTest, LeavingReadsOfDistinctPasswordsAreMeasured) {
  constexpr std::size_t kReads = 500;
  putFile(inbox(), "pc-1000.sarn", envelope("aes-256-gcm", kPassword, 1000, "sealed"));
  RunningService svc = start("pool");
  const double perRead = derivingReadMillis(svc);
  const LeavingFlood flood =
      floodOfLeavingReads(svc, kReads, 2048, [](std::size_t i) { return fmt::format("wrong-{}", i); });
  std::cout << fmt::format(
      "{} reads whose clients left (2048 bytes of padding, {} distinct wrong passwords): keyed send answered after "
      "{} ms, an honest read after {} ms; CPU spent {} ms, {:.0f} ms if each derived its key ({:.1f} ms each)\n",
      kReads, kReads, flood.sendMs, flood.readMs, flood.cpuMs, perRead * kReads, perRead);
  EXPECT_TRUE(flood.readOpened);
}

// The threads of the service's read lane: max(2, CPUs / 2) of the CPUs it may run on (it inherits
// this process's affinity).
std::size_t readLaneThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 2;
  return std::max<std::size_t>(2, static_cast<std::size_t>(cpus) / 2);
}

// Reads started together, five for each thread of the read lane (ten on 2 cores), each get their
// answer when their own work is done: a finished read does not wait behind the reads queued after
// it (the lane's threads are busy with those).
TEST_F(HostileTest, ReadsStartedTogetherAreAnsweredAsEachFinishes) {
  const std::size_t kReads = 5 * readLaneThreads();
  constexpr std::size_t kFiles = 4000;
  const fs::path in = inbox();
  fs::create_directories(in);
  ASSERT_EQ(load::writeFiles(in, "pc-", ".sarn", kFiles, envelope("aes-256-gcm", kPassword, 1000, "sealed")), kFiles);
  RunningService svc = start("pool");
  const std::string target = fmt::format("/contact/read?password={}", kPassword);
  ASSERT_THAT(fetchWithin(svc.port, "GET", target, {}, 60s), IsOk());  // the lane's threads are up
  const Clock::time_point aloneStart = Clock::now();
  auto alone = fetchWithin(svc.port, "GET", target, {}, 60s);
  const long long aloneMs = millisSince(aloneStart);
  ASSERT_THAT(alone, IsOk());
  ASSERT_EQ(alone->status, 200);

  std::vector<long long> firstByte(kReads, -1);
  std::vector<std::thread> readers;
  const Clock::time_point start = Clock::now();
  for (std::size_t i = 0; i < kReads; ++i) {
    readers.emplace_back([&, i] {
      RawConnection c(svc.port);
      if (!c.ok() || !c.send(load::request("GET", target))) return;
      pollfd watched{c.fd(), POLLIN, 0};
      if (::poll(&watched, 1, 120000) == 1) firstByte[i] = millisSince(start);
    });
  }
  for (std::thread& t : readers) t.join();
  std::sort(firstByte.begin(), firstByte.end());
  std::cout << fmt::format("{} reads of {} sealed files started together: first byte after {} (one alone: {} ms)\n",
                           kReads, kFiles, fmt::join(firstByte, ", "), aloneMs);
  ASSERT_GE(firstByte.front(), 0) << "a read got no answer";
  // The earliest answers come when their own work is done, well before the last one.
  EXPECT_LT(firstByte.front() * 4, firstByte.back() * 3) << "every read waited for the last";
}

// --- A large inbox. -------------------------------------------------------------------------

// The files are written once per run. The count is VWA_LOAD_INBOX_FILES (default 20,000, which
// shows the fault on 2 cores in seconds; the bench run takes 100,000).
class LargeInboxTest : public HostileTest {
 protected:
  static void SetUpTestSuite() {
    const char* env = std::getenv("VWA_LOAD_INBOX_FILES");
    count_ = env != nullptr ? std::strtoull(env, nullptr, 10) : 20000;
    root_ = std::make_unique<TempDir>();
    const fs::path in = root_->path() / "pool" / "messages" / "inbox";
    fs::create_directories(in);
    const Clock::time_point begin = Clock::now();
    written_ = load::writeFiles(in, "pc-", ".sarn", count_, envelope("none", "", 1765000000000, "inbox entry"));
    std::cout << fmt::format("{} envelope files written in {} ms\n", written_, millisSince(begin));
  }
  static void TearDownTestSuite() { root_.reset(); }
  fs::path poolRoot() const override { return root_->path(); }

  static inline std::unique_ptr<TempDir> root_;
  static inline std::size_t count_ = 0;
  static inline std::size_t written_ = 0;
};

// Listing and reading every file of the inbox in this process: the floor of a read.
long long listAndReadMillis(const fs::path& dir) {
  const Clock::time_point begin = Clock::now();
  std::string content;
  for (const auto& e : fs::directory_iterator(dir)) content = load::slurp(e.path());
  return millisSince(begin);
}

TEST_F(LargeInboxTest, ReadsWithBoundedMemory) {
  constexpr std::size_t kConcurrent = 4;
  constexpr std::size_t kPeakLimitKiB = 160 * kKiBPerMiB;
  ASSERT_EQ(written_, count_);
  RunningService svc = start("pool");
  const std::size_t idle = idleKiB(svc);
  const long long floorMs = listAndReadMillis(inbox());
  const std::string count = fmt::format(R"("count":{})", count_);

  struct Outcome {
    int status = 0;
    std::string error;
    std::size_t bytes = 0;
    bool counted = false;
    long long ms = 0;
  };
  const auto readAll = [&](Outcome& out) {
    const Clock::time_point begin = Clock::now();
    auto r = fetchWithin(svc.port, "GET", "/contact/read", {}, 300s);
    out.ms = millisSince(begin);
    if (!r) {
      out.error = r.error().text();
      return;
    }
    out.status = r->status;
    out.bytes = r->body.size();
    std::size_t entries = 0;
    for (std::size_t at = r->body.find(R"("file":"pc-)"); at != std::string::npos;
         at = r->body.find(R"("file":"pc-)", at + 1)) {
      ++entries;
    }
    out.counted = r->body.find(count) != std::string::npos && entries == count_;
  };
  Outcome one;
  readAll(one);
  const std::size_t peakOne = load::peakResidentKiB(svc.pid);
  std::vector<Outcome> many(kConcurrent);
  {
    std::vector<std::jthread> threads;
    for (Outcome& o : many) threads.emplace_back([&readAll, &o] { readAll(o); });
  }
  const std::size_t peakMany = load::peakResidentKiB(svc.pid);
  long long slowest = 0;
  for (const Outcome& o : many) slowest = std::max(slowest, o.ms);
  std::cout << fmt::format(
      "{} files: one read {} ms ({} bytes, status {}{}), peak RSS {} KiB; {} at once: slowest {} ms, peak RSS {} "
      "KiB; idle {} KiB; limit {} KiB; listing and reading them here took {} ms ({:.1f} times that for one read)\n",
      count_, one.ms, one.bytes, one.status, one.error.empty() ? "" : ", " + one.error, peakOne, kConcurrent, slowest,
      peakMany, idle, kPeakLimitKiB, floorMs, floorMs > 0 ? static_cast<double>(one.ms) / floorMs : 0.0);
  ASSERT_TRUE(alive(svc.pid)) << "the service ended: " << svc.process.stderrText();
  EXPECT_EQ(one.status, 200) << one.error;
  EXPECT_TRUE(one.counted);
  for (const Outcome& o : many) {
    EXPECT_EQ(o.status, 200) << o.error;
    EXPECT_TRUE(o.counted);
  }
  EXPECT_LE(peakOne, kPeakLimitKiB);
  EXPECT_LE(peakMany, kPeakLimitKiB);
}

// --- A large inbox of bad entries. ----------------------------------------------------------

// Every envelope sealed under a password that no read gives: every entry is bad.
class LargeBadInboxTest : public HostileTest {
 protected:
  static constexpr std::size_t kFiles = 50000;
  static void SetUpTestSuite() {
    root_ = std::make_unique<TempDir>();
    const fs::path in = root_->path() / "pool" / "messages" / "inbox";
    fs::create_directories(in);
    written_ = load::writeFiles(in, "pc-", ".sarn", kFiles, envelope("aes-256-gcm", "never given", 1765000000000, "x"));
  }
  static void TearDownTestSuite() { root_.reset(); }
  fs::path poolRoot() const override { return root_->path(); }

  static inline std::unique_ptr<TempDir> root_;
  static inline std::size_t written_ = 0;
};

// Bad entries are spooled like good ones: a read of 50,000 of them, and 16 such reads whose clients
// never read their replies, hold memory bounded by the spool, not by the inbox.
TEST_F(LargeBadInboxTest, BadEntriesAreSpooledLikeGoodOnes) {
  constexpr std::size_t kPeakOneKiB = 48 * kKiBPerMiB;
  constexpr std::size_t kPeakIdleReadersKiB = 128 * kKiBPerMiB;
  constexpr std::size_t kIdleReaders = 16;
  ASSERT_EQ(written_, kFiles);
  RunningService svc = start("pool");
  auto one = fetchWithin(svc.port, "GET", "/contact/read", {}, 120s);
  const std::size_t peakOne = load::peakResidentKiB(svc.pid);
  ASSERT_THAT(one, IsOk());
  std::size_t bad = 0;
  for (std::size_t at = one->body.find(R"("stage":"envelope")"); at != std::string::npos;
       at = one->body.find(R"("stage":"envelope")", at + 1)) {
    ++bad;
  }
  std::vector<RawConnection> idle;
  for (std::size_t i = 0; i < kIdleReaders; ++i) {
    idle.emplace_back(svc.port);
    EXPECT_TRUE(idle.back().send("GET /contact/read HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  }
  (void)load::waitUntilQuiet(svc.pid, 300ms, 20, 120s);
  const std::size_t peakIdle = load::peakResidentKiB(svc.pid);
  std::cout << fmt::format(
      "{} bad entries: one read status {} ({} bytes, {} bad), peak RSS {} KiB (limit {}); with {} readers that never "
      "read, peak RSS {} KiB (limit {})\n",
      kFiles, one->status, one->body.size(), bad, peakOne, kPeakOneKiB, kIdleReaders, peakIdle, kPeakIdleReadersKiB);
  ASSERT_TRUE(alive(svc.pid)) << svc.process.stderrText();
  EXPECT_EQ(one->status, 200);
  EXPECT_EQ(bad, kFiles);
  EXPECT_THAT(one->body, HasSubstr(R"("count":0,"entries":[])"));
  EXPECT_LE(peakOne, kPeakOneKiB);
  EXPECT_LE(peakIdle, kPeakIdleReadersKiB);
}

// --- Connections held open without a key. ----------------------------------------------------

// The service keeps descriptors for file work however many connections are held: while the
// held connections fill every slot, new clients are still answered (idle held connections make
// room for them, oldest first) and a read and a send still open and write their files; a
// connection opened before the flood and kept alive is one of the idle ones.
TEST_F(HostileTest, HeldConnectionsLeaveDescriptorsForFileWork) {
  constexpr std::uint64_t kOpenFiles = 256;
  constexpr std::size_t kHeld = 600;
  putFile(inbox(), "pc-1000.sarn", envelope("none", "", 1000, "still readable"));
  RunningService svc = start("pool", kOpenFiles);
  auto early = HttpClient::connect(svc.port);
  ASSERT_THAT(early, IsOk());
  ASSERT_THAT(early->request("GET", "/health"), IsOk());

  std::vector<RawConnection> held;
  held.reserve(kHeld);
  for (std::size_t i = 0; i < kHeld; ++i) {
    held.emplace_back(svc.port);
    // Half-sent heads are busy and never make room: fewer of them than the slots (about 190 at
    // this limit), so that the rest of the flood leaves idle connections to take.
    if (i % 6 == 5) (void)held.back().send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Half: ");
  }
  std::this_thread::sleep_for(1s);  // the service accepts what it will
  ASSERT_TRUE(alive(svc.pid)) << svc.process.stderrText();
  const Clock::time_point begin = Clock::now();
  auto read = fetchWithin(svc.port, "GET", "/contact/read", {}, 10s);
  const long long readMs = millisSince(begin);
  ASSERT_THAT(read, IsOk());
  auto send =
      fetchWithin(svc.port, "POST", "/contact/send", R"({"text":"while held","kind":"task","alg":"none"})", 10s, true);
  ASSERT_THAT(send, IsOk());
  std::cout << fmt::format("{} connections held under an open-files limit of {}: read {} after {} ms {}, send {} {}\n",
                           kHeld, kOpenFiles, read->status, readMs, read->body.substr(0, 120), send->status,
                           send->body.substr(0, 120));
  EXPECT_EQ(read->status, 200);
  EXPECT_THAT(read->body, HasSubstr("still readable"));
  EXPECT_EQ(send->status, 200);
  EXPECT_LT(readMs, 2000) << "a new client waited for the held connections";
  // The early connection was idle longest: it made room, and its client sees it closed.
  EXPECT_TRUE(early->waitForClose(2s));
}

// Every connection slot held by clients that trickle a declared body or send nothing: honest
// clients are still answered at once. Replies come before the body they do not need, and at the
// cap the connection idle longest (never used, or lingering after its reply) makes room.
TEST_F(HostileTest, SlotsHeldByTrickledBodiesAndSilenceStillServeHonestClients) {
  constexpr std::uint64_t kOpenFiles = 400;
  constexpr std::size_t kTrickled = 500;
  constexpr std::size_t kSilent = 300;
  constexpr std::size_t kHonest = 20;
  constexpr auto kAnswerWithin = 2s;
  RunningService svc = start("pool", kOpenFiles);
  const std::string head =
      "POST /contact/send HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 262144\r\n\r\n{";
  std::vector<RawConnection> trickled;
  std::vector<RawConnection> silent;
  trickled.reserve(kTrickled);
  silent.reserve(kSilent);
  for (std::size_t i = 0; i < kTrickled; ++i) {
    trickled.emplace_back(svc.port);
    (void)trickled.back().send(head);
  }
  for (std::size_t i = 0; i < kSilent; ++i) silent.emplace_back(svc.port);
  // A byte every 4 s on every trickled connection, while the honest clients come.
  std::atomic<bool> done{false};
  std::thread trickler([&] {
    while (!done.load()) {
      for (RawConnection& t : trickled) (void)t.send(" ");
      for (int i = 0; i < 40 && !done.load(); ++i) std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(1s);  // the service accepts what it will
  std::vector<long long> answered;
  std::size_t inTime = 0;
  for (std::size_t i = 0; i < kHonest; ++i) {
    const Clock::time_point begin = Clock::now();
    auto r = fetchWithin(svc.port, "GET", "/health", {}, kAnswerWithin);
    const long long ms = millisSince(begin);
    if (r && r->status == 200 && ms < 2000) {
      ++inTime;
      answered.push_back(ms);
    }
    std::this_thread::sleep_for(200ms);
  }
  done = true;
  trickler.join();
  std::sort(answered.begin(), answered.end());
  std::cout << fmt::format(
      "{} trickled-body and {} silent connections under an open-files limit of {}: {} of {} GET /health answered "
      "within 2 s (target 90 %), median {} ms, slowest {} ms\n",
      kTrickled, kSilent, kOpenFiles, inTime, kHonest, answered.empty() ? -1 : answered[answered.size() / 2],
      answered.empty() ? -1 : answered.back());
  ASSERT_TRUE(alive(svc.pid)) << svc.process.stderrText();
  EXPECT_GE(inTime * 10, kHonest * 9);
}

// Uploads far past a route's body limit (a 4 MiB chat document and 16 MiB more) read their reply:
// the service answers, then reads and drops the rest rather than closing on it, which would reset
// the connection and destroy the reply on its way.
TEST_F(HostileTest, UploadsFarPastTheLimitReadTheirReply) {
  constexpr std::size_t kUploads = 20;
  constexpr std::size_t kDocument = 4 * kMiB;
  constexpr std::size_t kMore = 16 * kMiB;
  RunningService svc = start("pool");
  const std::string prefix = R"({"model":"m","messages":[{"role":"user","content":")";
  const std::string suffix = R"("}]})";
  std::string document = prefix + std::string(kDocument - prefix.size() - suffix.size(), 'd') + suffix;
  const std::string upload =
      fmt::format(
          "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n{}Content-Type: application/json\r\n"
          "Content-Length: {}\r\n\r\n",
          kKeyHeader, kDocument + kMore) +
      document + std::string(kMore, ' ');
  std::size_t read = 0;
  std::vector<int> statuses;
  for (std::size_t i = 0; i < kUploads; ++i) {
    // As the common clients do, the upload is sent while the reply is read (the chat reply echoes
    // the document: it does not fit the socket buffers).
    RawConnection c(svc.port);
    ASSERT_TRUE(c.ok());
    bool sent = false;
    std::thread sender([&] { sent = c.send(upload); });
    std::string received;
    std::vector<char> chunk(64 * 1024);
    for (;;) {
      pollfd watched{c.fd(), POLLIN, 0};
      if (::poll(&watched, 1, 30000) != 1) break;
      const ssize_t n = ::recv(c.fd(), chunk.data(), chunk.size(), 0);
      if (n <= 0) break;  // the end of the reply's stream, or a reset
      received.append(chunk.data(), static_cast<std::size_t>(n));
    }
    sender.join();
    const int status = received.starts_with("HTTP/1.1 ") ? std::atoi(received.c_str() + 9) : 0;
    const std::size_t headEnd = received.find("\r\n\r\n");
    const bool whole = headEnd != std::string::npos &&
                       received.find(fmt::format("Content-Length: {}\r\n", received.size() - headEnd - 4)) < headEnd;
    statuses.push_back(status);
    if (sent && whole) ++read;
  }
  std::cout << fmt::format(
      "{} of {} uploads of {} MiB past a {} MiB limit read their reply (target all); statuses {}\n", read, kUploads,
      (kDocument + kMore) / kMiB, kDocument / kMiB, fmt::join(statuses, " "));
  EXPECT_EQ(read, kUploads);
}

struct HalfHeaders {
  std::string name;
  std::size_t pad;  // bytes of the unfinished header field
  // What 5,000 of them may add to the service's memory; nullopt: only measured. Large ones cost
  // what the header limit lets each connection hold, times the connections accepted.
  std::optional<std::size_t> growthLimitKiB;
};

void PrintTo(const HalfHeaders& h, std::ostream* os) { *os << h.name; }

class HalfHeadersTest : public HostileTest, public ::testing::WithParamInterface<HalfHeaders> {};

// Five thousand connections that never finish their request header: the service stays alive,
// holds memory in proportion, and a new client is answered.
TEST_P(HalfHeadersTest, FiveThousandCostBoundedMemoryAndNewClientsAreAnswered) {
  constexpr std::size_t kHalf = 5000;
  if (load::raiseOpenFilesLimit() < kHalf + 200) GTEST_SKIP() << "open-files limit below " << kHalf + 200;
  RunningService svc = start("direct");
  const std::size_t idle = idleKiB(svc);
  const std::string half = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " + std::string(GetParam().pad, 'h');
  std::vector<RawConnection> held;
  held.reserve(kHalf);
  std::size_t opened = 0;
  for (std::size_t i = 0; i < kHalf; ++i) {
    held.emplace_back(svc.port);
    opened += held.back().ok() && held.back().send(half);
  }
  std::this_thread::sleep_for(1s);
  const std::size_t rss = load::residentKiB(svc.pid);
  auto health = fetchWithin(svc.port, "GET", "/health", {}, 5s);
  std::cout << fmt::format(
      "{} half-sent headers of {} bytes ({} sent): RSS idle {} KiB, with them {} KiB (+{} KiB, {} KiB each; limit "
      "{}); a new client: {}\n",
      kHalf, half.size(), opened, idle, rss, rss > idle ? rss - idle : 0, rss > idle ? (rss - idle) / kHalf : 0,
      GetParam().growthLimitKiB ? fmt::format("+{} KiB", *GetParam().growthLimitKiB) : std::string("none"),
      health ? fmt::format("status {}", health->status) : health.error().text());
  ASSERT_TRUE(alive(svc.pid)) << svc.process.stderrText();
  EXPECT_EQ(opened, kHalf);
  if (GetParam().growthLimitKiB) {
    EXPECT_LE(rss, idle + *GetParam().growthLimitKiB);
  }
  ASSERT_THAT(health, IsOk());
  EXPECT_EQ(health->status, 200);
}

INSTANTIATE_TEST_SUITE_P(Sizes, HalfHeadersTest,
                         ::testing::Values(HalfHeaders{"Short", 200, kUnauthenticatedGrowthKiB},
                                           HalfHeaders{"NearTheHeaderLimit", 15 * 1024, kUnauthenticatedGrowthKiB}),
                         [](const auto& info) { return info.param.name; });

// --- Heads of many fields. ----------------------------------------------------------------------

// The status of the first reply on `fd`, or 0 when none came within `timeout` (the bytes after
// its status line are left unread).
int firstReplyStatus(int fd, std::chrono::milliseconds timeout) {
  std::string got;
  const Clock::time_point deadline = Clock::now() + timeout;
  while (got.find("\r\n") == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return 0;
    char buf[512];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got.starts_with("HTTP/1.1 ") && got.size() >= 12 ? std::stoi(got.substr(9, 3)) : 0;
}

struct ManyFields {
  std::string name;
  std::size_t fields;      // header fields, Host among them
  std::size_t valueBytes;  // of each field but Host
  int status;              // what each request is answered
};

void PrintTo(const ManyFields& m, std::ostream* os) { *os << m.name; }

class ManyFieldsTest : public HostileTest, public ::testing::WithParamInterface<ManyFields> {};

// Four hundred connections each send one GET /health with a head of many fields, read the
// answer and stay open, as a request every 75 s would keep them: what the service holds for them
// afterwards is what the connections cost, not what their heads held.
TEST_P(ManyFieldsTest, FourHundredHeldConnectionsCostLittleAfterTheirHeads) {
  constexpr std::size_t kConnections = 400;
  constexpr std::size_t kGrowthLimitKiB = 8 * kKiBPerMiB;
  if (load::raiseOpenFilesLimit() < kConnections + 200) GTEST_SKIP() << "open-files limit below " << kConnections + 200;
  RunningService svc = start("direct");
  const std::size_t idle = idleKiB(svc);
  std::string head = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (std::size_t i = 1; i < GetParam().fields; ++i) {
    head += "a:" + std::string(GetParam().valueBytes, 'v') + "\r\n";
  }
  head += "\r\n";
  std::vector<RawConnection> held;
  held.reserve(kConnections);
  std::size_t answered = 0;
  for (std::size_t i = 0; i < kConnections; ++i) {
    held.emplace_back(svc.port);
    if (held.back().ok() && held.back().send(head)) {
      answered += firstReplyStatus(held.back().fd(), 5s) == GetParam().status;
    }
  }
  std::this_thread::sleep_for(1s);
  const std::size_t rss = load::residentKiB(svc.pid);
  std::cout << fmt::format(
      "{} connections after a head of {} fields ({} bytes), answered {} by {}: RSS idle {} KiB, with them {} KiB "
      "(+{} KiB, {:.1f} KiB each; limit +{} KiB)\n",
      kConnections, GetParam().fields, head.size(), GetParam().status, answered, idle, rss, rss > idle ? rss - idle : 0,
      rss > idle ? static_cast<double>(rss - idle) / kConnections : 0.0, kGrowthLimitKiB);
  ASSERT_TRUE(alive(svc.pid)) << svc.process.stderrText();
  EXPECT_EQ(answered, kConnections);
  EXPECT_LE(rss, idle + kGrowthLimitKiB);
  auto health = fetchWithin(svc.port, "GET", "/health", {}, 5s);
  ASSERT_THAT(health, IsOk());
  EXPECT_EQ(health->status, 200);
}

// An ordinary head, for comparison; the largest head the service answers (as many fields as it
// takes, filling the head limit); and heads of more fields than that, refused however small.
INSTANTIATE_TEST_SUITE_P(Heads, ManyFieldsTest,
                         ::testing::Values(ManyFields{"OrdinaryHead", 3, 20, 200},
                                           ManyFields{"LargestAllowedHead", 256, 59, 200},
                                           ManyFields{"NineHundredFiftyEmptyFields", 950, 0, 431},
                                           ManyFields{"ThreeThousandNineHundredEmptyFields", 3900, 0, 431}),
                         [](const auto& info) { return info.param.name; });

// --- Large keyed JSON bodies. ----------------------------------------------------------------

// A tools/call of "echo" whose arguments carry a member the tool ignores: an array of tiny values
// filling the body up to `bytes`.
std::string tinyValuesCall(std::size_t bytes, int id) {
  const std::string head = fmt::format(
      R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"echo","arguments":{{"text":"big {}","pad":[0)",
      id, id);
  const std::string tail = "]}}}";
  std::string body = head;
  body.reserve(bytes);
  while (body.size() + 2 + tail.size() <= bytes) body += ",0";
  body += tail;
  return body;
}

// Eight bodies at the route's limit, made of values of one byte each: the service's memory stays
// under 400 MiB, and the decodes do not hold up other connections.
TEST_F(HostileTest, EightLargeJsonBodiesDoNotStallOthers) {
  constexpr std::size_t kBodies = 8;
  constexpr std::size_t kBodyBytes = 8 * kMiB - 1024;
  constexpr std::size_t kPeakLimitKiB = 400 * kKiBPerMiB;
  RunningService svc = start("direct");
  const std::size_t idle = idleKiB(svc);

  std::vector<std::string> bodies;
  for (std::size_t i = 0; i < kBodies; ++i) bodies.push_back(tinyValuesCall(kBodyBytes, static_cast<int>(i)));
  std::atomic<std::size_t> done = 0;
  std::atomic<std::size_t> sent = 0;
  std::atomic<Clock::time_point> allSentAt = Clock::now();
  std::vector<int> statuses(kBodies, 0);
  std::vector<Clock::time_point> repliedAt(kBodies);
  std::vector<std::jthread> posts;
  for (std::size_t i = 0; i < kBodies; ++i) {
    posts.emplace_back([&, i] {
      auto c = HttpClient::connect(svc.port);
      if (c && c->sendRequest("POST", "/mcp", {{"X-API-Key", std::string(kKey)}}, bodies[i])) {
        if (++sent == kBodies) allSentAt = Clock::now();
        auto r = c->readResponse(false, 60s);
        statuses[i] = r ? r->status : -1;
      } else {
        statuses[i] = -2;
      }
      repliedAt[i] = Clock::now();
      ++done;
    });
  }
  // GET /health every 20 ms on fresh connections until every body is answered.
  struct Probe {
    Clock::time_point at;
    long long ms;
    bool ok;
  };
  std::vector<Probe> probes;
  const Clock::time_point probeEnd = Clock::now() + 90s;
  while (done < kBodies && Clock::now() < probeEnd) {
    const Clock::time_point t = Clock::now();
    auto h = fetchWithin(svc.port, "GET", "/health", {}, 10s);
    probes.push_back({t, millisSince(t), h && h->status == 200});
    std::this_thread::sleep_for(20ms);
  }
  posts.clear();
  const std::size_t peak = load::peakResidentKiB(svc.pid);
  // Probes made once every body was sent, before the last reply: the decodes run then.
  const Clock::time_point lastReply = *std::max_element(repliedAt.begin(), repliedAt.end());
  long long worst = 0;
  std::size_t failed = 0;
  for (const Probe& p : probes) {
    worst = std::max(worst, p.ms);
    failed += !p.ok;
  }
  std::vector<long long> ms;
  for (const Probe& p : probes) ms.push_back(p.ms);
  std::sort(ms.begin(), ms.end());
  const long long median = ms.empty() ? 0 : ms[ms.size() / 2];
  std::string statusText;
  for (const int s : statuses) statusText += fmt::format("{} ", s);
  std::cout << fmt::format(
      "{} bodies of {} KiB: replies {}; peak RSS {} KiB (idle {} KiB; limit {} KiB); {} GET /health meanwhile, "
      "median {} ms, worst {} ms (target 200 ms), {} failed\n",
      kBodies, kBodyBytes / 1024, statusText, peak, idle, kPeakLimitKiB, probes.size(), median, worst, failed);
  ASSERT_TRUE(alive(svc.pid)) << svc.process.stderrText();
  for (const int s : statuses) EXPECT_EQ(s, 200) << "-1: no reply (connection closed)";
  EXPECT_LE(peak, kPeakLimitKiB);
  EXPECT_EQ(failed, 0u);
  // While the bodies are decoded, /health is not held up by them: no probe waits for a good part
  // of the time the decodes take.
  const long long decodeMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(lastReply - allSentAt.load()).count();
  std::cout << fmt::format("from the last body sent to the last reply: {} ms\n", decodeMs);
  if (decodeMs >= 100) {
    EXPECT_LT(worst * 2, decodeMs) << "a GET /health waited for the decodes";
  }
}

// --- Names a page in a browser can reach the service under (DNS rebinding). ---------------------

// Host and Origin are judged alike: names no DNS but this machine's decides pass, others are
// refused before routing (421 for a Host, 403 for an Origin), whatever the route.
TEST_F(HostileTest, HostAndOriginMustNameThisMachineBeforeRouting) {
  putFile(inbox(), "pc-1000.sarn", envelope("none", "", 1000, "private inbox"));
  RunningService svc = start("pool");
  struct HostCase {
    std::optional<std::string> host;  // nullopt: no Host line
    bool allowed;
    std::optional<std::string> origin = std::nullopt;  // nullopt: no Origin line
  };
  const std::string port = std::to_string(svc.port);
  char machine[256] = {};
  ASSERT_EQ(::gethostname(machine, sizeof machine - 1), 0);
  const std::vector<HostCase> cases = {
      {"127.0.0.1:" + port, true},
      {"127.0.0.1", true},
      {"127.7.8.9:" + port, true},
      {"127.1", true},
      {"2130706433:" + port, true},
      {"0x7f.1", true},
      {"[::1]:" + port, true},
      {"localhost:" + port, true},
      {"LocalHost", true},
      {"app.localhost:" + port, true},
      {std::string(machine), true},
      {"", true},
      {"attacker.example", false},
      {"attacker.example:" + port, false},
      {"localhost.attacker.example", false},
      {"127.0.0.1.attacker.example", false},
      {std::nullopt, false},
      {"127.0.0.1:" + port, true, "http://localhost:3000"},
      {"127.0.0.1:" + port, true, "http://127.0.0.1:" + port},
      {"127.0.0.1:" + port, false, "http://evil.example"},
      {"127.0.0.1:" + port, false, "null"},
      {"127.0.0.1:" + port, false, "chrome-extension://abcdefghijklmnopabcdefghijklmnop"},
  };
  std::string summary;
  for (const HostCase& c : cases) {
    int routeStatus = 0;
    for (const std::string target : {"/contact/read", "/nowhere"}) {
      auto conn = HttpClient::connect(svc.port);
      ASSERT_THAT(conn, IsOk());
      const std::string hostLine = c.host ? fmt::format("Host: {}\r\n", *c.host) : std::string();
      const std::string originLine = c.origin ? fmt::format("Origin: {}\r\n", *c.origin) : std::string();
      ASSERT_THAT(conn->send(fmt::format("GET {} HTTP/1.1\r\n{}{}\r\n", target, hostLine, originLine)), IsOk());
      auto r = conn->readResponse(false, 5s);
      ASSERT_THAT(r, IsOk()) << target;
      const std::string label = fmt::format("GET {} Host {}{}", target, c.host ? "\"" + *c.host + "\"" : "(none)",
                                            c.origin ? " Origin \"" + *c.origin + "\"" : std::string());
      summary += fmt::format("{}: {}\n", label, r->status);
      if (c.allowed) {
        EXPECT_EQ(r->status, target == "/nowhere" ? 404 : 200) << label;
      } else {
        // Refused before routing: the same 4xx for a route and for no route.
        EXPECT_GE(r->status, 400) << label;
        EXPECT_LT(r->status, 500) << label;
        EXPECT_NE(r->status, 404) << label;
        if (c.origin) {
          EXPECT_EQ(r->status, 403) << label;
        }
        EXPECT_THAT(r->body, ::testing::Not(HasSubstr("private inbox"))) << label;
        if (routeStatus != 0) {
          EXPECT_EQ(r->status, routeStatus) << label;
        }
        routeStatus = r->status;
      }
    }
  }
  std::cout << summary;
}

}  // namespace
