#include "service/liveness.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/files.h"
#include "json/writer.h"
#include "support/as_nobody.h"
#include "support/temp_dir.h"

namespace service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::steady_clock;
using std::chrono::system_clock;
using testing_support::TempDir;

const system_clock::time_point kStartWall =
    system_clock::time_point(std::chrono::seconds(1767323045));  // 2026-01-02T03:04:05Z

// Wall time fixed; every wall-clock read is recorded on the real monotonic clock, so a test sees
// when the heartbeat wrote. The first read can be held until a given time, standing in for a
// slow write.
class RecordingClock : public core::Clock {
 public:
  system_clock::time_point wallNow() const override {
    std::unique_lock lock(mu_);
    reads_.push_back(steady_clock::now());
    if (reads_.size() == 1 && holdFirstUntil_) {
      lock.unlock();
      std::this_thread::sleep_until(*holdFirstUntil_);
      lock.lock();
      firstReturned_ = steady_clock::now();
    }
    return kStartWall + 61500ms;
  }
  steady_clock::time_point monoNow() const override { return mono_; }

  void setMono(steady_clock::time_point t) { mono_ = t; }
  void holdFirstReadUntil(steady_clock::time_point t) { holdFirstUntil_ = t; }
  std::vector<steady_clock::time_point> reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }
  steady_clock::time_point firstReturned() const {
    std::lock_guard lock(mu_);
    return firstReturned_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<steady_clock::time_point> reads_;
  mutable steady_clock::time_point firstReturned_;
  std::optional<steady_clock::time_point> holdFirstUntil_;
  steady_clock::time_point mono_;
};

class LivenessTest : public testing::Test {
 protected:
  LivenessTest() {
    server_.stateDir = dir_.str();
    server_.bindText = "127.0.0.1:0";
    server_.startAt = {kStartWall, steady_clock::time_point(100s)};
  }
  std::optional<std::string> file(std::string_view name) const {
    core::Result<std::string> r = core::readFile((dir_ / std::string(name)).string());
    return r ? std::optional(*r) : std::nullopt;
  }
  TempDir dir_;
  ServerRecord server_;
};

TEST_F(LivenessTest, RecordsHaveTheirMembersInKeyOrder) {
  EXPECT_EQ(startRecord(server_, "127.0.0.1:40123", 42),
            R"({"alive":true,"listen_addr":"127.0.0.1:40123","pid":42,"service_id":"vorn-web-agent",)"
            R"("started_at":"2026-01-02T03:04:05Z"})");
  EXPECT_EQ(heartbeatRecord(server_, kStartWall + 61999ms, 42),
            R"({"alive":true,"last_heartbeat":"2026-01-02T03:05:06Z","listen_addr":"127.0.0.1:0","pid":42,)"
            R"("service_id":"vorn-web-agent"})");
}

TEST_F(LivenessTest, WriteStateReplacesBothFiles) {
  // A symlink planted under a state file name is replaced, not followed.
  const fs::path victim = dir_ / "victim";
  ASSERT_TRUE(core::atomicWrite(victim.string(), "keep", core::Replace::kAllowed));
  fs::create_symlink(victim, dir_ / "svc.pid");
  ASSERT_TRUE(core::atomicWrite((dir_ / "heartbeat.json").string(), "old and much longer than the new record....",
                                core::Replace::kAllowed));

  writeState(server_, startRecord(server_, "127.0.0.1:40123", 7));

  EXPECT_EQ(file("heartbeat.json"), startRecord(server_, "127.0.0.1:40123", 7));  // no line feed
  EXPECT_EQ(file("svc.pid"), std::to_string(::getpid()));
  EXPECT_FALSE(fs::is_symlink(dir_ / "svc.pid"));
  EXPECT_EQ(file("victim"), "keep");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
  EXPECT_THAT(names, testing::UnorderedElementsAre("heartbeat.json", "svc.pid", "victim"));
}

TEST_F(LivenessTest, WriteStateIntoAMissingDirectoryIsSilentAndCreatesNothing) {
  server_.stateDir = (dir_ / "gone").string();
  writeState(server_, startRecord(server_, "x", 1));
  EXPECT_FALSE(fs::exists(dir_ / "gone"));
}

TEST_F(LivenessTest, WriteStateWritesThePidEvenWhenTheRecordCannotBeWritten) {
  fs::create_directory(dir_ / "heartbeat.json");  // in the way of the record's rename
  writeState(server_, startRecord(server_, "x", 1));
  EXPECT_EQ(file("svc.pid"), std::to_string(::getpid()));
}

// A file of `owner`'s at `p`, holding `content`.
void fileOf(const fs::path& p, uid_t owner, std::string_view content, fs::perms mode = static_cast<fs::perms>(0644)) {
  std::ofstream(p) << content;
  ASSERT_EQ(::chown(p.c_str(), owner, owner), 0);
  fs::permissions(p, mode);
}

// Runs writeState in a child that has become nobody; returns its pid once it has ended.
pid_t writeStateAsNobody(const ServerRecord& server, std::string_view record) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(10);  // a write that blocks ends the child
    if (::setgid(testing_support::kNobody) != 0 || ::setuid(testing_support::kNobody) != 0) ::_exit(3);
    writeState(server, record);
    ::_exit(0);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  return child;
}

ino_t inodeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// A directory that takes no new files (a supervisor made the files, then locked it) has its
// files rewritten in place, but only the service's own or root's regular files, never through a
// link or into a file with a second name. Root passes any lock: the writes run as nobody.
TEST_F(LivenessTest, WriteStateRewritesInPlaceWhereTheDirectoryTakesNoNewFiles) {
  using testing_support::kNobody;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the writes as nobody";
  const fs::perms everyone = static_cast<fs::perms>(0666);
  const struct {
    std::string name;
    std::function<void(const fs::path& pidFile, const fs::path& victim)> plant;
    std::optional<std::string> pidAfter;  // as a regular file; "<pid>": the writer's pid
    bool locked = true;
  } cases[] = {
      {"nobody's", [](const fs::path& p, const fs::path&) { fileOf(p, kNobody, "1"); }, "<pid>"},
      {"root's, writable by all", [&](const fs::path& p, const fs::path&) { fileOf(p, 0, "1", everyone); }, "<pid>"},
      {"another user's, writable by all",
       [&](const fs::path& p, const fs::path&) { fileOf(p, kNobody - 1, "1", everyone); }, "1"},
      {"a link to nobody's file", [](const fs::path& p, const fs::path& victim) { fs::create_symlink(victim, p); },
       std::nullopt},
      {"a second name of nobody's file",
       [](const fs::path& p, const fs::path& victim) { fs::create_hard_link(victim, p); }, "keep"},
      {"a FIFO of nobody's",
       [](const fs::path& p, const fs::path&) {
         ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0);
         ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
       },
       std::nullopt},
      {"missing", [](const fs::path&, const fs::path&) {}, std::nullopt},
      {"nobody's, in nobody's open directory", [](const fs::path& p, const fs::path&) { fileOf(p, kNobody, "1"); },
       "<pid>", false},
  };
  const std::string record = startRecord(server_, "127.0.0.1:40123", 7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir top;
    fs::permissions(top.path(), static_cast<fs::perms>(0755));
    const fs::path state = top / "s";
    fs::create_directory(state);
    fileOf(top / "victim", kNobody, "keep");
    c.plant(state / "svc.pid", top / "victim");
    fileOf(state / "heartbeat.json", kNobody, "the old record, longer than the new one, which must not keep its tail");
    if (HasFatalFailure()) return;
    if (c.locked) {
      fs::permissions(state, static_cast<fs::perms>(0555));
    } else {
      ASSERT_EQ(::chown(state.c_str(), kNobody, kNobody), 0);
    }
    const ino_t recordInode = inodeOf(state / "heartbeat.json");
    server_.stateDir = state.string();

    const pid_t writer = writeStateAsNobody(server_, record);

    EXPECT_THAT(core::readFile((state / "heartbeat.json").string()), testing::Optional(record));
    EXPECT_EQ(inodeOf(state / "heartbeat.json") == recordInode, c.locked) << "rewritten in place only when locked";
    const core::Result<std::string> pid = core::readRegularFile((state / "svc.pid").string(), 64);
    const std::optional<std::string> expected = c.pidAfter == "<pid>" ? std::optional(std::to_string(writer))
                                                                      : c.pidAfter;
    EXPECT_EQ(pid ? std::optional(*pid) : std::nullopt, expected);
    EXPECT_THAT(core::readFile((top / "victim").string()), testing::Optional(std::string("keep")));
    std::size_t names = 0;
    for (const auto& e : fs::directory_iterator(state)) names += e.path().filename().string().ends_with(".tmp");
    EXPECT_EQ(names, 0u) << "no temporary file left";
  }
}

TEST_F(LivenessTest, HealthUptimeIsTruncatedWholeSeconds) {
  const struct {
    std::chrono::milliseconds sinceStart;
    const char* uptime;
  } cases[] = {{0ms, "0"}, {900ms, "0"}, {59900ms, "59"}, {61500ms, "61"}, {86400000ms, "86400"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sinceStart.count());
    EXPECT_EQ(
        healthBody(server_, server_.startAt.mono + c.sinceStart, 42),
        std::string(R"({"alive":true,"listen_addr":"127.0.0.1:0","pid":42,"service_id":"vorn-web-agent","uptime_s":)") +
            c.uptime + "}\n");
  }
}

TEST_F(LivenessTest, HealthHandlerAnswersJsonFromTheClock) {
  RecordingClock clock;
  clock.setMono(server_.startAt.mono + 2500ms);
  const http::Handler handler = healthHandler(server_, clock);
  const http::Request request;  // a named object: g++ 12 mishandles temporaries in a co_await
  std::optional<http::Reply> reply;
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { reply = co_await handler.reply(request); }, boost::asio::detached);
  io.run();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200u);
  EXPECT_EQ(reply->contentType, "application/json");
  EXPECT_EQ(reply->body, healthBody(server_, server_.startAt.mono + 2500ms, ::getpid()));
  EXPECT_THAT(reply->body, testing::HasSubstr("\"uptime_s\":2}"));
}

// The heartbeat runs at tens of milliseconds here; the program uses 60 seconds.
TEST_F(LivenessTest, HeartbeatWritesAtAFixedRateFromOnePeriodAfterStart) {
  constexpr auto kPeriod = 40ms;
  RecordingClock clock;
  boost::asio::thread_pool pool(2);
  steady_clock::time_point started;
  {
    Heartbeat heartbeat(pool.get_executor(), server_, clock, kPeriod);
    started = steady_clock::now();
    heartbeat.start();
    std::this_thread::sleep_for(10 * kPeriod);
  }
  pool.join();
  const steady_clock::time_point stopped = steady_clock::now();

  const std::vector<steady_clock::time_point> reads = clock.reads();
  ASSERT_GE(reads.size(), 2u);
  EXPECT_GE(reads.front() - started, kPeriod - 1ms) << "the first write falls one period after start";
  // Never more often than the rate allows.
  EXPECT_LE(reads.size(), static_cast<std::size_t>((stopped - started) / kPeriod) + 1);
  EXPECT_EQ(file("heartbeat.json"), heartbeatRecord(server_, kStartWall + 61500ms, ::getpid()));
  EXPECT_EQ(file("svc.pid"), std::to_string(::getpid()));
}

TEST_F(LivenessTest, HeartbeatDeliversOneLateTickAndDropsTheRest) {
  // Ticks fall at 300, 600, 900, 1200 ms. The first write lasts until 1050 ms, half-way between
  // two ticks: of the ticks at 600 and 900 one is delivered at once and the other dropped; the
  // next falls at 1200. Half a period of margin either side allows for a busy machine.
  constexpr auto kPeriod = 300ms;
  constexpr auto kMargin = kPeriod / 2;
  server_.stateDir = (dir_ / "absent").string();  // writes fail at once: only the hold counts
  // The first write of a process also starts the random source for temporary names, which can
  // take a while; that happens here, outside the measured schedule.
  writeState(server_, startRecord(server_, "x", 1));
  RecordingClock clock;
  boost::asio::thread_pool pool(2);
  steady_clock::time_point started;
  {
    Heartbeat heartbeat(pool.get_executor(), server_, clock, kPeriod);
    started = steady_clock::now();
    clock.holdFirstReadUntil(started + 3 * kPeriod + kMargin);
    heartbeat.start();
    for (int i = 0; i < 400 && clock.reads().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  }
  pool.join();

  const std::vector<steady_clock::time_point> reads = clock.reads();
  std::vector<long> at;
  for (const auto& t : reads) at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(t - started).count());
  const std::string times = testing::PrintToString(at);
  ASSERT_GE(reads.size(), 3u) << times;
  const steady_clock::time_point writeEnded = clock.firstReturned();
  const steady_clock::time_point nextTick = started + 4 * kPeriod;
  EXPECT_LT(reads[1], nextTick) << "one late tick comes before the next regular one: " << times;
  EXPECT_LT(reads[1] - writeEnded, kMargin) << "and right after the slow write: " << times;
  EXPECT_GE(reads[2], nextTick) << "the second missed tick is dropped; the rate is kept from the start: " << times;
  EXPECT_LT(reads[2], nextTick + kMargin) << times;
}

}  // namespace
}  // namespace service
