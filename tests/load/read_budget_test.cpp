// Readers without the key against the budgets that all reads share (the spool's disk room and the
// memory for what the disk refused): readers that ask for a large reply and then read it slowly,
// or not at all, must not keep an honest read of the same inbox out. The service runs in this
// process, with budgets fixed by the test (ReadLimits), so that the outcome does not depend on the
// free space of the machine's temporary directory.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "contact/endpoints/contact_handlers.h"
#include "contact/envelope/envelope.h"
#include "contact/token/token.h"
#include "core/cpus.h"
#include "core/files.h"
#include "core/paths.h"
#include "engine/server.h"
#include "load/hostile_support.h"
#include "load/load_support.h"
#include "support/http_client.h"
#include "support/result_matchers.h"
#include "support/temp_dir.h"
#include "unit/engine/test_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using load::RawConnection;
using testing_support::HttpClient;
using testing_support::TempDir;

constexpr std::size_t kMiB = 1024 * 1024;
// About 7 MB of reply: this many envelopes of this much text each.
constexpr std::size_t kFiles = 1000;
constexpr std::size_t kTextBytes = 7000;
// Two rounds and more of the slowest attacker's reads (every 10 s), an honest read every 2 s.
constexpr auto kAttack = 22s;
constexpr auto kHonestEvery = 2s;
constexpr auto kHonestLimit = 5s;
constexpr int kSmallWindow = 4096;  // an attacker's receive buffer

long long millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Threads of the service's read lane, as the handlers size it: the reads it builds at once.
std::size_t readLaneThreads() { return std::max<std::size_t>(2, core::usableCpus() / 2); }

// The service's read route on 127.0.0.1, in this process, for the life of the object.
class ReadService {
 public:
  ReadService(const fs::path& poolRoot, const contact::endpoints::ReadLimits& limits,
              engine::SocketIo io = engine::SocketIo::kRingWhereOffered)
      : config_{.poolRoot = poolRoot.string(),
                .quaestorRoot = (poolRoot / "quaestor").string(),
                .poolMode = "pool",
                .poolAlg = "none",
                .poolPassword = "",
                .source = "peer"},
        blocking_(2),
        handlers_(config_, blocking_, limits) {
    router_.add({http::Verb::get, "/contact/read", 0, {}, handlers_.read()});
    server_.emplace(router_, engine::ServerLimits{}, nullptr, 2, io);
  }

  std::uint16_t port() const { return server_->port(); }

 private:
  contact::endpoints::ContactConfig config_;
  http::BlockingPool blocking_;
  contact::endpoints::ContactHandlers handlers_;
  http::Router router_;
  std::optional<engine::testing::TestServer> server_;  // after the routes it serves
};

// How a reader without the key treats the large reply it asked for: it reads `bytes` every
// `every` (none: it never reads), after ending its side of the connection or not, with the
// system's receive buffer or a small one (which keeps the reply in the service's hands rather
// than in the sockets' buffers), on the service's way of moving bytes. A reader whose reply was
// cut or refused asks again on a new connection; one whose reply came whole, too.
struct Attack {
  std::string name;
  std::size_t bytes;
  std::chrono::milliseconds every;
  bool halfClose;
  int receiveBuffer;
  engine::SocketIo io = engine::SocketIo::kRingWhereOffered;
};

void PrintTo(const Attack& a, std::ostream* os) { *os << a.name; }

// The reply as far as an attacker has read it: enough to know when it is whole.
struct ReplyProgress {
  std::string head;
  std::optional<std::uint64_t> bodyLeft;

  // Takes `n` bytes of `data`; true when the reply is whole.
  bool took(const char* data, std::size_t n) {
    if (bodyLeft) {
      *bodyLeft -= std::min<std::uint64_t>(*bodyLeft, n);
      return *bodyLeft == 0;
    }
    head.append(data, n);
    const std::size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::uint64_t length = 0;
    if (const std::size_t at = head.find("Content-Length: "); at != std::string::npos && at < end) {
      const char* from = head.data() + at + 16;
      std::from_chars(from, head.data() + end, length);
    }
    const std::uint64_t got = head.size() - end - 4;
    bodyLeft = length - std::min(length, got);
    return *bodyLeft == 0;
  }
};

// One attacker: asks for the reply and treats it as `attack` says, until `stop`; counts its
// requests in `asked`.
void attackUntil(std::uint16_t port, const Attack& attack, const std::atomic<bool>& stop,
                 std::atomic<std::size_t>& asked) {
  const std::string read = load::request("GET", "/contact/read");
  std::vector<char> room(std::max<std::size_t>(attack.bytes, 1));
  while (!stop) {
    RawConnection c(port, attack.receiveBuffer);
    if (!c.ok() || !c.send(read)) {
      std::this_thread::sleep_for(100ms);
      continue;
    }
    ++asked;
    if (attack.halfClose) ::shutdown(c.fd(), SHUT_WR);
    ReplyProgress progress;
    bool over = false;
    while (!stop && !over) {
      if (attack.bytes == 0) {
        // Never reads: waits for the service to end the connection.
        pollfd watched{c.fd(), POLLRDHUP, 0};
        over = ::poll(&watched, 1, 100) == 1;
        continue;
      }
      // Reads `bytes`, as they come, then waits.
      for (std::size_t got = 0; !stop && !over && got < attack.bytes;) {
        pollfd watched{c.fd(), POLLIN, 0};
        if (::poll(&watched, 1, 100) != 1) continue;
        const ssize_t n = ::recv(c.fd(), room.data(), attack.bytes - got, 0);
        over = n <= 0 || progress.took(room.data(), static_cast<std::size_t>(n));
        if (n > 0) got += static_cast<std::size_t>(n);
      }
      for (auto waited = 0ms; !stop && !over && waited < attack.every; waited += 100ms) {
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(100ms, attack.every));
      }
    }
    if (!stop) std::this_thread::sleep_for(100ms);  // a refused reader comes back, not at once
  }
}

struct HonestRead {
  long long at = 0;  // ms into the attack
  int status = 0;
  long long ms = 0;
  std::size_t bytes = 0;
  std::string error;
};

HonestRead honestRead(std::uint16_t port, Clock::time_point attackStart) {
  HonestRead out;
  out.at = millisSince(attackStart);
  const Clock::time_point begin = Clock::now();
  core::Result<HttpClient> c = HttpClient::connect(port);
  core::Result<testing_support::HttpResponse> r = c ? c->request("GET", "/contact/read") : std::unexpected(c.error());
  out.ms = millisSince(begin);
  if (!r) {
    out.error = r.error().text();
    return out;
  }
  out.status = r->status;
  out.bytes = r->body.size();
  if (r->status != 200) out.error = r->body;
  return out;
}

class ReadBudgetTest : public ::testing::TestWithParam<Attack> {
 protected:
  static void SetUpTestSuite() {
    root_ = std::make_unique<TempDir>();
    const fs::path inbox = root_->path() / "pool" / "messages" / "inbox";
    fs::create_directories(inbox);
    contact::envelope::SarnPayload payload;
    payload.Kind = "task";
    payload.Text = std::string(kTextBytes, 'x');
    const auto packet = contact::envelope::buildPacket("peer", "task", payload, 1765000000000);
    const auto sealed = contact::envelope::sealEnvelope("none", contact::token::LazyKey(""), packet);
    ASSERT_TRUE(sealed.has_value());
    ASSERT_EQ(load::writeFiles(inbox, "pc-", ".sarn", kFiles, *sealed + "\n"), kFiles);
  }
  static void TearDownTestSuite() { root_.reset(); }

  static inline std::unique_ptr<TempDir> root_;
};

// Attackers enough to hold twice the budgets, which have room for every read the lane builds at
// once and two more: an honest read is answered 200, whole and within 5 s, all through the attack.
TEST_P(ReadBudgetTest, HonestLargeReadIsAnsweredThroughout) {
  const Attack& attack = GetParam();
  // The reply's size, measured with budgets far above it.
  std::size_t replyBytes = 0;
  {
    const ReadService alone(root_->path(), {});
    const HonestRead r = honestRead(alone.port(), Clock::now());
    ASSERT_EQ(r.status, 200) << r.error;
    replyBytes = r.bytes;
  }
  const std::size_t replies = readLaneThreads() + 2;
  const contact::endpoints::ReadLimits limits{.spoolBytes = replies * replyBytes, .memoryBytes = 8 * kMiB};
  const core::Result<std::uint64_t> free = core::freeSpace(core::tempDirectory());
  if (!free || *free / 4 < limits.spoolBytes) GTEST_SKIP() << "the temporary directory has too little free space";
  const std::size_t attackers = std::max<std::size_t>(16, 2 * replies);

  const ReadService service(root_->path(), limits, attack.io);
  const HonestRead before = honestRead(service.port(), Clock::now());
  std::atomic<bool> stop = false;
  std::atomic<std::size_t> asked = 0;
  std::vector<std::jthread> threads;
  const Clock::time_point start = Clock::now();
  for (std::size_t i = 0; i < attackers; ++i) {
    threads.emplace_back([&] { attackUntil(service.port(), attack, stop, asked); });
  }
  std::vector<HonestRead> during;
  for (auto next = start + 1s; next < start + kAttack; next += kHonestEvery) {
    std::this_thread::sleep_until(next);
    during.push_back(honestRead(service.port(), start));
  }
  stop = true;
  threads.clear();

  std::string seen;
  for (const HonestRead& r : during) {
    seen += fmt::format(" {:.1f} s: {} in {} ms;", static_cast<double>(r.at) / 1000, r.status, r.ms);
  }
  std::cout << fmt::format(
      "{} attackers ({}, {} requests in all), budgets {} MiB of spool and {} MiB of memory, reply {} bytes; honest "
      "read before the attack: {} in {} ms; during it:{}\n",
      attackers, attack.name, asked.load(), limits.spoolBytes / kMiB, limits.memoryBytes / kMiB, replyBytes,
      before.status, before.ms, seen);
  EXPECT_EQ(before.status, 200) << before.error;
  for (const HonestRead& r : during) {
    SCOPED_TRACE(fmt::format("{} ms into the attack", r.at));
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.bytes, replyBytes);
    EXPECT_LT(r.ms, std::chrono::milliseconds(kHonestLimit).count());
  }
}

INSTANTIATE_TEST_SUITE_P(Readers, ReadBudgetTest,
                         ::testing::Values(Attack{"SlowReaders", 256 * 1024, 10s, false, 0},
                                           Attack{"SlowReadersSmallWindow", 256 * 1024, 10s, false, kSmallWindow},
                                           Attack{"SteadyTrickleSmallWindow", 32 * 1024, 100ms, false, kSmallWindow},
                                           Attack{"HalfClosedNeverReadSmallWindow", 0, 0ms, true, kSmallWindow},
                                           // The same on the epoll transport, which holds a reply
                                           // for a half-closed client as the ring does.
                                           Attack{"HalfClosedNeverReadSmallWindowEpoll", 0, 0ms, true, kSmallWindow,
                                                  engine::SocketIo::kReactor}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
