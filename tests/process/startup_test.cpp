// Start-up of the real binary: option handling and exit statuses, the key rules, the lines on
// standard output, fatal start-up errors, the repository root, and secrets kept out of the
// process list.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/files.h"
#include "support/as_nobody.h"
#include "support/child_process.h"
#include "support/expected_usage.h"
#include "support/http_client.h"
#include "support/result_matchers.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::StartsWith;
using testing_support::ChildOptions;
using testing_support::ChildProcess;
using testing_support::ExitStatus;
using testing_support::HttpClient;
using testing_support::RunningService;
using testing_support::TempDir;

// This is the longest runToEnd waits for a child to exit and for its output to be drained. A
// binary that keeps serving instead of failing therefore ends as a failed expectation, not as a
// hung test.
constexpr auto kExitWait = 20s;
// A pattern fragment for the time stamp of a log line, with its trailing space. MatchesRegex has
// to match the whole text, so a pattern built from this and ending in one line feed also proves
// that nothing else was logged.
constexpr const char* kStamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

struct Ended {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs the binary to its end.
Ended runToEnd(const std::vector<std::string>& args, const ChildOptions& options = {}) {
  core::Result<ChildProcess> child = ChildProcess::start(testing_support::serviceBinary(), args, options);
  EXPECT_THAT(child, IsOk());
  if (!child) return {};
  core::Result<ExitStatus> status = child->wait(kExitWait);
  EXPECT_THAT(status, IsOk());
  return {status ? *status : ExitStatus{}, child->stdoutText(), child->stderrText()};
}

using testing_support::expectedUsage;

// GoogleTest builds a new fixture for each test, so dir_ and the paths below it are not shared
// between tests. Services started within one test do share stateDir() unless they are given
// another directory.
class StartupTest : public testing::Test {
 protected:
  // Gives only the path and creates nothing, so tests can check whether the binary made the
  // directory itself.
  std::string stateDir() const { return (dir_ / "state").string(); }
  // Port 0 lets the system pick a free port, so several services can run at once. The chosen port
  // has to be read back from the alive line.
  std::vector<std::string> base() const { return {"-bind", "127.0.0.1:0", "-state-dir", stateDir()}; }
  std::vector<std::string> base(std::vector<std::string> more) const {
    std::vector<std::string> args = base();
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  TempDir dir_;
};

TEST_F(StartupTest, HelpAndOptionErrorsEndBeforeAnythingIsCreated) {
  const struct {
    std::vector<std::string> extra;
    int status;
    std::string firstLine;  // empty: the usage listing alone
  } cases[] = {
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-help=please"}, 0, ""},
      {{"-nope"}, 2, "flag provided but not defined: -nope"},
      {{"--api-key"}, 2, "flag needs an argument: -api-key"},
      {{"-auth-print=maybe"}, 2, "invalid boolean value \"maybe\" for -auth-print: parse error"},
      {{"---bind=x"}, 2, "bad flag syntax: ---bind=x"},
  };
  // With no argv0 option the child sees the program path as argv[0], so the usage heading is
  // expected to carry this path.
  const std::string program = testing_support::serviceBinary();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra.front());
    // The option under test follows a valid -bind and -state-dir, so the binary knows a usable
    // state directory and must still not create it.
    const Ended e = runToEnd(base(c.extra));
    EXPECT_EQ(e.status, ExitStatus::exitedWith(c.status));
    // The whole text is compared. For -nope it is "flag provided but not defined: -nope", a line
    // feed and then the usage listing; for -h it is the listing alone.
    EXPECT_EQ(e.err, (c.firstLine.empty() ? "" : c.firstLine + "\n") + expectedUsage(program));
    EXPECT_EQ(e.out, "");
    EXPECT_FALSE(fs::exists(stateDir()));
  }
}

TEST_F(StartupTest, UsageNamesTheProgramAsInvoked) {
  ChildOptions options;
  // Only argv[0] changes; the file that is executed stays serviceBinary(). The heading must
  // therefore come from argv[0] and not from the path of the executable.
  options.argv0 = "agent-as-typed";
  const Ended e = runToEnd({"-h"}, options);
  EXPECT_EQ(e.status, ExitStatus::exitedWith(0));
  EXPECT_THAT(e.err, StartsWith("Usage of agent-as-typed:\n"));
}

TEST_F(StartupTest, KeyShorterThanSixteenBytesIsFatal) {
  // The key has 15 bytes, one below the limit. -auth-print is passed so that an early print of the
  // key would show up in the output.
  const Ended e = runToEnd(base({"-auth-print", "-api-key", "0123456789abcde"}));
  EXPECT_EQ(e.status, ExitStatus::exitedWith(1));
  EXPECT_THAT(e.err, MatchesRegex(std::string("^") + kStamp + "ERR_API_KEY_TOO_SHORT: need >=16 chars, got 15\n$"));
  EXPECT_EQ(e.out, "") << "neither the key line nor the alive line";
  // These two checks fix the order of start-up: the state directory is made before the key is
  // judged, and the heartbeat file is not written when the key is refused.
  EXPECT_TRUE(fs::is_directory(stateDir()));
  EXPECT_FALSE(fs::exists(fs::path(stateDir()) / "heartbeat.json"));
}

TEST_F(StartupTest, KeyLengthCountsBytes) {
  // The second key would fail a count of characters, 6 < 16, but passes a count of bytes, 6 * 3 =
  // 18.
  for (const std::string key : {"0123456789abcdef", "中文字符测试"}) {  // 16 bytes; six characters, 18 bytes
    SCOPED_TRACE(key);
    // The service is killed and reaped when svc leaves scope at the end of each round, so the next
    // round can use the same state directory.
    core::Result<RunningService> svc = testing_support::startService(base({"-auth-print", "-api-key=" + key}));
    ASSERT_THAT(svc, IsOk());
    // The given key is printed, before the alive line.
    ASSERT_EQ(svc->stdoutLines.size(), 2u);
    EXPECT_EQ(svc->stdoutLines[0], "API-KEY: " + key);
    core::Result<testing_support::HttpResponse> r = HttpClient::get(svc->port, "/api-key", {{"X-API-Key", key}});
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->status, 200);
  }
}

// A key has no upper limit: one far past the head limit works in either field that carries it,
// while other heads keep the limit.
TEST_F(StartupTest, AKeyLongerThanTheHeadLimitWorks) {
  const std::string key(70000, 'k');
  core::Result<RunningService> svc = testing_support::startService(base({"-api-key", key}));
  ASSERT_THAT(svc, IsOk());
  for (const auto& [name, value] : {std::pair<std::string, std::string>{"X-API-Key", key},
                                    std::pair<std::string, std::string>{"Authorization", "Bearer " + key}}) {
    SCOPED_TRACE(name);
    core::Result<testing_support::HttpResponse> r = HttpClient::get(svc->port, "/api-key", {{name, value}});
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body == "{\"api_key\":\"" + key + "\"}\n") << r->body.substr(0, 80);  // not 70 KB of it
  }
  core::Result<testing_support::HttpResponse> padded =
      HttpClient::get(svc->port, "/health", {{"X-Pad", std::string(17000, 'p')}});
  ASSERT_THAT(padded, IsOk());
  EXPECT_EQ(padded->status, 431);
}

TEST_F(StartupTest, GeneratedKeyIsPrintedOnlyWhenAsked) {
  core::Result<RunningService> quiet = testing_support::startService(base());
  ASSERT_THAT(quiet, IsOk());
  // stdoutLines holds what came up to and including the alive line, so a size of 1 means that no
  // key line was printed before it.
  EXPECT_EQ(quiet->stdoutLines.size(), 1u) << "only the alive line";

  core::Result<RunningService> told = testing_support::startService(base({"--auth-print"}));
  ASSERT_THAT(told, IsOk());
  ASSERT_EQ(told->stdoutLines.size(), 2u);
  EXPECT_THAT(told->stdoutLines[0], MatchesRegex("API-KEY: [0-9a-f]{32}"));
  // Skips the 9 characters of "API-KEY: " and leaves the 32 hex digits. Sending them back to the
  // service shows that the printed key is the one in force.
  const std::string key = told->stdoutLines[0].substr(9);
  core::Result<testing_support::HttpResponse> r = HttpClient::get(told->port, "/api-key", {{"X-API-Key", key}});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->body, "{\"api_key\":\"" + key + "\"}\n");
}

TEST_F(StartupTest, AliveLineAndLogLineCarryTheChosenPortAndPid) {
  core::Result<RunningService> svc = testing_support::startService(base());
  ASSERT_THAT(svc, IsOk());
  // The pid in the alive line has to be that of the child that was forked, so the service must not
  // move itself to another process on start.
  EXPECT_EQ(svc->pid, svc->process.pid());
  EXPECT_THAT(svc->address, MatchesRegex("127\\.0\\.0\\.1:[0-9]+"));
  EXPECT_NE(svc->port, 0);
  const std::string logged = "listening on " + svc->address + " (pid=" + std::to_string(svc->pid) + ")\n";
  // Standard output and standard error are separate pipes, so the alive line can be read before
  // the log line has arrived. Without this wait the full match below could see an empty text.
  ASSERT_TRUE(svc->process.waitForStderr(logged, 10s)) << svc->process.stderrText();
  EXPECT_THAT(svc->process.stderrText(),
              MatchesRegex(std::string("^") + kStamp + "listening on 127\\.0\\.0\\.1:" + std::to_string(svc->port) +
                           " \\(pid=" + std::to_string(svc->pid) + "\\)\n$"));
}

TEST_F(StartupTest, PortInUseIsFatalWithoutAliveLineOrStateFiles) {
  core::Result<RunningService> first = testing_support::startService(base());
  ASSERT_THAT(first, IsOk());
  // The second process gets a directory of its own, because the first one is still running with
  // stateDir() and its files there would spoil the emptiness check.
  const std::string otherState = (dir_ / "other").string();
  const Ended e = runToEnd({"-bind", first->address, "-state-dir", otherState, "-auth-print"});
  EXPECT_EQ(e.status, ExitStatus::exitedWith(1));
  EXPECT_THAT(e.err, MatchesRegex(std::string("^") + kStamp + "ERR_LISTEN: [^\n]+\n$"));
  // Only the alive line is ruled out. The output is not required to be empty, since -auth-print is
  // given and this test leaves open whether the key line comes before the listen error.
  EXPECT_THAT(e.out, testing::Not(HasSubstr("alive")));
  EXPECT_TRUE(fs::is_directory(otherState));
  EXPECT_TRUE(fs::is_empty(otherState));
}

TEST_F(StartupTest, MalformedBindAddressIsFatal) {
  // The address has no colon and port, so it must be refused as a listen error with the same
  // status as a port in use.
  const Ended e = runToEnd({"-bind", "127.0.0.1", "-state-dir", stateDir()});
  EXPECT_EQ(e.status, ExitStatus::exitedWith(1));
  EXPECT_THAT(e.err, MatchesRegex(std::string("^") + kStamp + "ERR_LISTEN: [^\n]+\n$"));
}

TEST_F(StartupTest, StateDirectoryThatCannotBeMadeIsFatal) {
  // A regular file stands where a parent directory is needed, so making the path below it fails
  // even for root, whom permission bits would not stop.
  const std::string file = (dir_ / "file").string();
  ASSERT_THAT(core::atomicWrite(file, "x", core::Replace::kAllowed), IsOk());
  const Ended e = runToEnd({"-bind", "127.0.0.1:0", "-state-dir", file + "/state"});
  EXPECT_EQ(e.status, ExitStatus::exitedWith(1));
  // The message names the path component that is not a directory, and not the full state path that
  // was asked for.
  EXPECT_THAT(e.err, MatchesRegex(std::string("^") + kStamp + "ERR_STATE_DIR: mkdir " + file + ": not a directory\n$"));
  EXPECT_EQ(e.out, "");
}

// The default state directory lies in the shared temporary directory, where another user can
// make it first: a directory that someone else could have planted or can write into without the
// sticky bit is refused, and so is a shared sticky one where a state file's name is taken by a
// link or by another user's file; named with or without a trailing slash.
TEST_F(StartupTest, StateDirectoryOthersCouldPlantOrChangeIsFatal) {
  using testing_support::kNobody;
  const auto directory = [](fs::perms mode) {
    return [mode](const fs::path& p) {
      fs::create_directory(p);
      fs::permissions(p, mode);
    };
  };
  const struct {
    std::string name;
    std::function<void(const fs::path&)> plant;
    std::string reason;      // a pattern, after "ERR_STATE_DIR: " and with <p> for the planted path
    bool needsRoot = false;  // only root can give an entry away
  } cases[] = {
      {"dangling", [&](const fs::path& p) { fs::create_directory_symlink(dir_ / "absent", p); },
       "stat <p>: no such file or directory"},
      {"others", directory(static_cast<fs::perms>(0703)), "state directory <p> is writable by others \\(mode 0703\\)"},
      {"world", directory(static_cast<fs::perms>(0777)), "state directory <p> is writable by others \\(mode 0777\\)"},
      {"sticky-link",
       [&](const fs::path& p) {
         directory(static_cast<fs::perms>(01777))(p);
         fs::create_symlink(dir_ / "elsewhere", p / "svc.pid");
       },
       "state file <p>/svc.pid in a shared directory \\(mode 1777\\) is a symbolic link"},
      {"sticky-foreign-file",
       [&](const fs::path& p) {
         directory(static_cast<fs::perms>(01777))(p);
         std::ofstream(p / "svc.pid") << "1";
         ASSERT_EQ(::chown((p / "svc.pid").c_str(), kNobody, kNobody), 0);
       },
       fmt::format("state file <p>/svc.pid in a shared directory \\(mode 1777\\) is owned by uid {}, not by "
                   "this service's uid 0",
                   kNobody),
       true},
      {"foreign",
       [&](const fs::path& p) {
         directory(static_cast<fs::perms>(0755))(p);
         ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
       },
       fmt::format("state directory <p> is owned by uid {}, not by this service's uid 0", kNobody), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) {
      std::cout << "skipped \"" << c.name << "\": only root can give an entry away\n";
      continue;
    }
    const fs::path planted = dir_ / c.name;
    c.plant(planted);
    std::string reason = c.reason;
    reason.replace(reason.find("<p>"), 3, planted.string());
    for (const std::string& given : {planted.string(), planted.string() + "/"}) {
      const Ended e = runToEnd({"-bind", "127.0.0.1:0", "-state-dir", given, "-auth-print"});
      EXPECT_EQ(e.status, ExitStatus::exitedWith(1)) << given;
      EXPECT_THAT(e.err, MatchesRegex(std::string("^") + kStamp + "ERR_STATE_DIR: " + reason + "\n$"));
      EXPECT_EQ(e.out, "") << "neither the key nor the alive line";
    }
    EXPECT_FALSE(fs::exists(planted / "heartbeat.json"));
  }
  EXPECT_FALSE(fs::exists(dir_ / "absent")) << "a dangling link's target is not made";
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere")) << "a planted link is not followed";
}

// What the user made for the service is the user's choice: a directory its group may write into
// (mkdir under umask 002), and a link of the user's own to it.
TEST_F(StartupTest, StateDirectoryOfTheUsersOwnIsAccepted) {
  const fs::path shared = dir_ / "group-writable";
  fs::create_directory(shared);
  fs::permissions(shared, static_cast<fs::perms>(0775));
  const fs::path link = dir_ / "link";
  fs::create_directory_symlink(shared, link);
  for (const fs::path& given : {shared, link}) {
    SCOPED_TRACE(given.string());
    core::Result<RunningService> svc =
        testing_support::startService({"-bind", "127.0.0.1:0", "-state-dir", given.string()});
    ASSERT_THAT(svc, IsOk());
    ASSERT_TRUE(svc->process.waitForStderr("listening on", 10s));  // logged after the start record
    EXPECT_THAT(core::readFile((shared / "svc.pid").string()), testing::Optional(std::to_string(svc->pid)));
  }
  EXPECT_TRUE(fs::is_symlink(link));
}

// A shared sticky directory, as /tmp is, may be the state directory: nobody else can remove or
// rename the service's files there. A fresh one of the test's own stands in for /tmp, holding an
// earlier run's files, which are replaced, and another user's file of another name, left alone.
TEST_F(StartupTest, SharedStickyStateDirectoryIsAccepted) {
  const fs::path shared = dir_ / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, static_cast<fs::perms>(01777));
  std::ofstream(shared / "svc.pid") << "1";
  std::ofstream(shared / "other.pid") << "theirs";
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((shared / "other.pid").c_str(), testing_support::kNobody, 0), 0);
  }
  for (const std::string& given : {shared.string(), shared.string() + "/"}) {
    SCOPED_TRACE(given);
    core::Result<RunningService> svc = testing_support::startService({"-bind", "127.0.0.1:0", "-state-dir", given});
    ASSERT_THAT(svc, IsOk());
    ASSERT_TRUE(svc->process.waitForStderr("listening on", 10s));  // logged after the start record
    EXPECT_THAT(core::readFile((shared / "svc.pid").string()), testing::Optional(std::to_string(svc->pid)));
    EXPECT_THAT(core::readFile((shared / "heartbeat.json").string()),
                testing::Optional(HasSubstr(",\"pid\":" + std::to_string(svc->pid) + ",")));
  }
  EXPECT_THAT(core::readFile((shared / "other.pid").string()), testing::Optional(std::string("theirs")));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(shared)) names.push_back(e.path().filename().string());
  EXPECT_THAT(names, testing::UnorderedElementsAre("heartbeat.json", "other.pid", "svc.pid"));
}

// An unprivileged service in root's sticky directory, which is where the default lies: accepted,
// and a file of root's under a state file's name, which the service could never replace there, is
// refused by name.
TEST_F(StartupTest, RootsStickyDirectoryServesAnUnprivilegedUser) {
  if (!testing_support::canRunAsNobody()) GTEST_SKIP() << "needs root and setpriv to run the service as nobody";
  fs::permissions(dir_.path(), static_cast<fs::perms>(0755));
  const fs::path shared = dir_ / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, static_cast<fs::perms>(01777));
  const std::vector<std::string> args = {"-bind", "127.0.0.1:0", "-state-dir", shared.string()};
  {
    core::Result<ChildProcess> child = testing_support::startAsNobody(args);
    ASSERT_THAT(child, IsOk());
    core::Result<RunningService> svc = testing_support::awaitAlive(std::move(*child));
    ASSERT_THAT(svc, IsOk());
    ASSERT_TRUE(svc->process.waitForStderr("listening on", 10s));
    EXPECT_THAT(core::readFile((shared / "svc.pid").string()), testing::Optional(std::to_string(svc->pid)));
  }
  fs::remove(shared / "heartbeat.json");
  std::ofstream(shared / "heartbeat.json") << "{}";  // root's
  core::Result<ChildProcess> refused = testing_support::startAsNobody(args);
  ASSERT_THAT(refused, IsOk());
  core::Result<ExitStatus> status = refused->wait(kExitWait);
  ASSERT_THAT(status, IsOk());
  EXPECT_EQ(*status, ExitStatus::exitedWith(1));
  EXPECT_THAT(refused->stderrText(),
              MatchesRegex(std::string("^") + kStamp + "ERR_STATE_DIR: state file " + shared.string() +
                           "/heartbeat.json in a shared directory \\(mode 1777\\) is owned by uid 0, not by this "
                           "service's uid 65534\n$"));
  EXPECT_THAT(core::readFile((shared / "heartbeat.json").string()), testing::Optional(std::string("{}")));
}

TEST_F(StartupTest, DefaultStateDirectoryIsUnderTheTemporaryDirectory) {
  ChildOptions options;
  // No -state-dir is passed, so the service has to derive the directory from TMPDIR. Pointing that
  // at dir_ keeps the test out of the real shared directory.
  options.env["TMPDIR"] = dir_.str();
  core::Result<RunningService> svc = testing_support::startService({"-bind", "127.0.0.1:0"}, options);
  ASSERT_THAT(svc, IsOk());
  ASSERT_TRUE(svc->process.waitForStderr("listening on", 10s));  // logged after the start record
  // The file must hold the decimal pid and nothing else, not even a line feed.
  EXPECT_THAT(core::readFile((dir_ / "vorn-web-agent" / "svc.pid").string()),
              testing::Optional(std::to_string(svc->pid)));
  // The mask keeps the nine permission bits and drops set-id and sticky bits before the
  // comparison.
  EXPECT_EQ(fs::status(dir_ / "vorn-web-agent").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
}

// The contact roots that GET /contact/status reports.
std::pair<std::string, std::string> contactRoots(std::uint16_t port) {
  core::Result<testing_support::HttpResponse> r = HttpClient::get(port, "/contact/status");
  // ASSERT_THAT needs a function that returns void, so a failed request is recorded here and an
  // empty pair is returned.
  EXPECT_THAT(r, IsOk());
  if (!r) return {};
  // The matches point into r->body, so the strings are copied out while r is alive. A field that
  // is not found gives an empty string.
  std::smatch pool, quaestor;
  std::regex_search(r->body, pool, std::regex("\"pool_root\":\"([^\"]*)\""));
  std::regex_search(r->body, quaestor, std::regex("\"quaestor_root\":\"([^\"]*)\""));
  return {pool[1].str(), quaestor[1].str()};
}

TEST_F(StartupTest, ContactRootsDefaultToTheRepositoryRoot) {
  // <tmp>/repo/keld.mod, program "in" <tmp>/repo/a/b: the root is two levels up.
  const fs::path repo = dir_ / "repo";
  fs::create_directories(repo / "a" / "b");
  std::ofstream(repo / "keld.mod").put('\n');
  ChildOptions options;
  // No program exists at this path. The real binary runs with this argv[0], so the search for
  // keld.mod starts from a directory chosen by the test.
  options.argv0 = (repo / "a" / "b" / "vorn-web-agent").string();
  core::Result<RunningService> svc = testing_support::startService(base(), options);
  ASSERT_THAT(svc, IsOk());
  EXPECT_EQ(contactRoots(svc->port), std::make_pair((repo / ".vorn-qix").string(), (repo / ".quaestor").string()));

  // Given roots are taken exactly as typed; a bare program name searches only ".".
  options.argv0 = "vorn-web-agent";
  // keld.mod lies in repo, one level below this working directory, so looking only in "." does not
  // find it. The default root then comes out relative, as ".quaestor".
  options.workingDir = dir_.str();
  core::Result<RunningService> bare = testing_support::startService(base({"-pool-root", "some//pool/"}), options);
  ASSERT_THAT(bare, IsOk());
  EXPECT_EQ(contactRoots(bare->port), std::make_pair(std::string("some//pool/"), std::string(".quaestor")));
}

TEST_F(StartupTest, SecretsAreNotInTheProcessList) {
  const std::string key = "k3y-that-must-not-show-0123456789";
  const std::string password = "pa55-that-must-not-show";
  core::Result<RunningService> svc =
      testing_support::startService(base({"-api-key=" + key, "--pool-password", password}));
  ASSERT_THAT(svc, IsOk());
  core::Result<std::string> cmdline = core::readFile("/proc/" + std::to_string(svc->pid) + "/cmdline");
  ASSERT_THAT(cmdline, IsOk());
  EXPECT_THAT(*cmdline, testing::Not(HasSubstr(key)));
  EXPECT_THAT(*cmdline, testing::Not(HasSubstr(password)));
  EXPECT_THAT(*cmdline, HasSubstr("-api-key="));
  // The length is given because a plain C string would stop at the NUL. The 15 characters of the
  // name plus the NUL make 16, so this checks that the name is still intact as a separate
  // argument.
  EXPECT_THAT(*cmdline, HasSubstr(std::string("--pool-password\0", 16)));
  // The key still works.
  core::Result<testing_support::HttpResponse> r = HttpClient::get(svc->port, "/api-key", {{"X-API-Key", key}});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->status, 200);
}

}  // namespace

// A non-dumpable process's /proc entries that show memory, environment and descriptors belong to
// root, so another process of the service's own user cannot read them. Seen from root, by running
// the service as nobody.
TEST_F(StartupTest, MemoryAndEnvironmentAreClosedToTheServicesOwnUser) {
  using testing_support::kNobody;
  if (!testing_support::canRunAsNobody()) GTEST_SKIP() << "needs root and setpriv to run the service as nobody";
  fs::permissions(dir_.path(), static_cast<fs::perms>(0755));
  fs::create_directory(stateDir());
  ASSERT_EQ(::chown(stateDir().c_str(), kNobody, kNobody), 0);
  core::Result<ChildProcess> child = testing_support::startAsNobody(base());
  ASSERT_THAT(child, IsOk());
  core::Result<RunningService> svc = testing_support::awaitAlive(std::move(*child));
  ASSERT_THAT(svc, IsOk());
  const fs::path proc = "/proc/" + std::to_string(svc->pid);
  struct stat st {};
  ASSERT_EQ(::stat(proc.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody) << "the service runs as nobody";
  for (const char* entry : {"environ", "mem", "fd"}) {
    SCOPED_TRACE(entry);
    ASSERT_EQ(::stat((proc / entry).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
  }
}
