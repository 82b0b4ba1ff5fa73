// Liveness of the real binary: the start record and the pid file right after start, GET /health,
// and a restart over an old state directory. (The heartbeat's schedule is tested in-process at a
// short period; nothing here waits for the 60-second tick.)
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/files.h"
#include "support/as_nobody.h"
#include "support/child_process.h"
#include "support/http_client.h"
#include "support/result_matchers.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::MatchesRegex;
using testing_support::HttpClient;
using testing_support::HttpResponse;
using testing_support::RunningService;

// timegm reads the fields as UTC; mktime would apply the machine's time zone and shift the result.
std::chrono::system_clock::time_point parseUtc(const std::string& text) {
  std::tm tm{};
  ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

// start() returns the service instead of keeping it in the fixture, so one test can run two
// services in turn over the same dir_.
class LivenessProcessTest : public testing::Test {
 protected:
  core::Result<RunningService> start(const std::string& bind = "127.0.0.1:0") {
    return testing_support::startService({"-bind", bind, "-state-dir", dir_.str()});
  }
  // A file that cannot be read comes back as its error text in angle brackets, so a failing
  // comparison shows the cause.
  std::string file(const std::string& name) const {
    core::Result<std::string> r = core::readFile((dir_ / name).string());
    return r ? *r : "<" + r.error().text() + ">";
  }
  testing_support::TempDir dir_;
};

TEST_F(LivenessProcessTest, StartRecordAndPidFileRightAfterStart) {
  // The record holds whole seconds. A start at 12:00:00.7 is written as 12:00:00, which would lie
  // before an unrounded "before" taken at 12:00:00.5.
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  core::Result<RunningService> svc = start();
  ASSERT_THAT(svc, IsOk());
  // The alive line comes before the start record is written; the log line after it.
  ASSERT_TRUE(svc->process.waitForStderr("listening on", 10s));
  const auto after = std::chrono::system_clock::now();

  const std::string record = file("heartbeat.json");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(record, m,
                               std::regex(R"re(\{"alive":true,"listen_addr":"127\.0\.0\.1:([0-9]+)","pid":([0-9]+),)re"
                                          R"re("service_id":"vorn-web-agent","started_at":"([0-9T:-]+Z)"\})re")))
      << record;
  EXPECT_EQ(m[1].str(), std::to_string(svc->port)) << "the actual port, not the 0 of the bind text";
  EXPECT_EQ(m[2].str(), std::to_string(svc->pid));
  const auto startedAt = parseUtc(m[3].str());
  EXPECT_GE(startedAt, before);
  EXPECT_LE(startedAt, after);
  EXPECT_EQ(file("svc.pid"), std::to_string(svc->pid));
  // The mask leaves the nine permission bits, which must match exactly: the owner may write,
  // everyone may read.
  EXPECT_EQ(fs::status(dir_ / "heartbeat.json").permissions() & fs::perms::all, static_cast<fs::perms>(0644));
  EXPECT_EQ(fs::status(dir_ / "svc.pid").permissions() & fs::perms::all, static_cast<fs::perms>(0644));
}

// The order of the main thread's own system calls, as strace sees them: between the write of the
// alive line and the rename that puts svc.pid in place it starts no thread, so a supervisor that
// has read the alive line finds the start record without waiting for thread creation.
TEST_F(LivenessProcessTest, StartRecordFollowsTheAliveLineBeforeMoreThreadsStart) {
  const std::string strace = "/usr/bin/strace";
  if (::access(strace.c_str(), X_OK) != 0) GTEST_SKIP() << "needs " << strace;
  const std::string trace = (dir_ / "trace").string();
  const fs::path state = dir_ / "state";
  core::Result<testing_support::ChildProcess> child = testing_support::ChildProcess::start(
      strace, {"-f", "-qq", "-o", trace, "-e", "trace=clone,clone3,write,rename,renameat,renameat2", "--",
               testing_support::serviceBinary(), "-bind", "127.0.0.1:0", "-state-dir", state.string()});
  ASSERT_THAT(child, IsOk());
  core::Result<RunningService> svc = testing_support::awaitAlive(std::move(*child), 20s);
  if (!svc && svc.error().text().find("ptrace") != std::string::npos) GTEST_SKIP() << svc.error().text();
  ASSERT_THAT(svc, IsOk());
  const bool logged = svc->process.waitForStderr("listening on", 20s);
  // The service is strace's child: it would outlive the tracer killed below, holding the pipes.
  ::kill(svc->pid, SIGKILL);
  ASSERT_THAT(svc->process.wait(20s), IsOk());
  ASSERT_TRUE(logged);

  // Lines "<tid> <call>(...)", the tid padded with blanks, the main thread's tid being the pid.
  std::istringstream lines(file("trace"));
  enum { kBeforeAlive, kAfterAlive, kRecorded } stage = kBeforeAlive;
  int threadsBetween = 0;
  for (std::string line; std::getline(lines, line) && stage != kRecorded;) {
    const std::size_t blank = line.find(' ');
    if (blank == std::string::npos || line.substr(0, blank) != std::to_string(svc->pid)) continue;
    const std::string call = line.substr(line.find_first_not_of(' ', blank));
    if (call.starts_with("write(1, \"vorn-web-agent alive")) stage = kAfterAlive;
    if (stage != kAfterAlive) continue;
    if (call.starts_with("clone")) ++threadsBetween;
    if (call.starts_with("rename") && call.find("/svc.pid\"") != std::string::npos) stage = kRecorded;
  }
  ASSERT_EQ(stage, kRecorded) << file("trace");
  EXPECT_EQ(threadsBetween, 0);
  EXPECT_EQ(file("state/svc.pid"), std::to_string(svc->pid));
}

TEST_F(LivenessProcessTest, HealthReportsTheBindTextAndUptime) {
  core::Result<RunningService> svc = start();
  ASSERT_THAT(svc, IsOk());
  // Here the address keeps port 0 as it was given at start, while heartbeat.json names the port in
  // use.
  const std::string prefix = R"(\{"alive":true,"listen_addr":"127\.0\.0\.1:0","pid":)" + std::to_string(svc->pid) +
                             R"(,"service_id":"vorn-web-agent","uptime_s":)";
  const std::vector<std::pair<std::string, std::string>> anyKey = {{"X-API-Key", "not-the-key-at-all-000"}};
  // The endpoint answers the same without a key and with an arbitrary one; the query string
  // changes nothing either.
  for (const auto& headers : {std::vector<std::pair<std::string, std::string>>{}, anyKey}) {
    core::Result<HttpResponse> r = HttpClient::get(svc->port, "/health?ignored=1", headers);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    EXPECT_THAT(r->body, MatchesRegex(prefix + "[0-9]+\\}\n")) << r->body;
  }
}

TEST_F(LivenessProcessTest, RestartOverwritesAnOldStateDirectory) {
  core::Result<RunningService> first = start();
  ASSERT_THAT(first, IsOk());
  ASSERT_TRUE(first->process.waitForStderr("listening on", 10s));
  // SIGKILL cannot be caught, so the process has no chance to tidy up its files. Waiting for it
  // ensures that it is gone before the second start.
  first->process.kill(SIGKILL);
  ASSERT_THAT(first->process.wait(10s), IsOk());
  // The dead process's record stays as it was, "alive" and all.
  EXPECT_THAT(file("heartbeat.json"), testing::HasSubstr("\"pid\":" + std::to_string(first->pid) + ","));

  core::Result<RunningService> second = start();
  ASSERT_THAT(second, IsOk());
  ASSERT_TRUE(second->process.waitForStderr("listening on", 10s));
  // The comma is part of the search, so pid 12 is not found inside 123.
  EXPECT_THAT(file("heartbeat.json"), testing::HasSubstr("\"pid\":" + std::to_string(second->pid) + ","));
  EXPECT_EQ(file("svc.pid"), std::to_string(second->pid));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
  // The listing must be complete: the killed process and the restart together leave just these two
  // files.
  EXPECT_THAT(names, testing::UnorderedElementsAre("heartbeat.json", "svc.pid")) << "no temporary left behind";
}

// A supervisor that made the state files and then locked the directory (mkdir s; printf 1 >
// s/svc.pid; touch s/heartbeat.json; chmod 555 s, the files left writable by the service's user):
// the directory takes no temporary file, so the files are rewritten in place. Root would pass the
// lock, so the service runs as nobody; svc.pid is nobody's, heartbeat.json root's and writable by
// all.
TEST_F(LivenessProcessTest, ALockedStateDirectoryHasItsFilesRewrittenInPlace) {
  using testing_support::kNobody;
  if (!testing_support::canRunAsNobody()) GTEST_SKIP() << "needs root and setpriv to run the service as nobody";
  fs::permissions(dir_.path(), static_cast<fs::perms>(0755));
  const fs::path locked = dir_ / "s";
  fs::create_directory(locked);
  std::ofstream(locked / "svc.pid") << "1";
  std::ofstream(locked / "heartbeat.json").flush();
  ASSERT_EQ(::chown((locked / "svc.pid").c_str(), kNobody, kNobody), 0);
  fs::permissions(locked / "heartbeat.json", static_cast<fs::perms>(0666));
  fs::permissions(locked, static_cast<fs::perms>(0555));
  const auto inode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_ino;
  };
  const ino_t pidInode = inode(locked / "svc.pid");
  const ino_t recordInode = inode(locked / "heartbeat.json");

  core::Result<testing_support::ChildProcess> child =
      testing_support::startAsNobody({"-bind", "127.0.0.1:0", "-state-dir", locked.string()});
  ASSERT_THAT(child, IsOk());
  core::Result<RunningService> svc = testing_support::awaitAlive(std::move(*child));
  ASSERT_THAT(svc, IsOk());
  ASSERT_TRUE(svc->process.waitForStderr("listening on", 10s));  // logged after the start record

  EXPECT_EQ(file("s/svc.pid"), std::to_string(svc->pid));
  EXPECT_THAT(file("s/heartbeat.json"),
              MatchesRegex(R"(\{"alive":true,"listen_addr":"127\.0\.0\.1:)" + std::to_string(svc->port) +
                           R"(","pid":)" + std::to_string(svc->pid) +
                           R"(,"service_id":"vorn-web-agent","started_at":"[0-9T:-]+Z"\})"));
  EXPECT_EQ(inode(locked / "svc.pid"), pidInode);
  EXPECT_EQ(inode(locked / "heartbeat.json"), recordInode);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(locked)) names.push_back(e.path().filename().string());
  EXPECT_THAT(names, testing::UnorderedElementsAre("heartbeat.json", "svc.pid"));
}

}  // namespace
