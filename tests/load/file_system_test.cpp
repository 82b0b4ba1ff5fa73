// The contact channel on each file system a pool may be put on: the pool root, the quaestor root
// and the state directory all on one mount of ext4, xfs, btrfs, tmpfs, overlayfs, a FUSE
// passthrough or vfat. On each, in both media, a send and read round trip (a plain and a sealed
// envelope through the pool) and a storm of concurrent sends while another program writes files
// under the names of the coming milliseconds; the service runs under strace, so the test reads
// from outside which way each name was taken and whether the directory syncs worked. Each file
// system prints its matrix row ("matrix row: | ... |", the table in docs/formats.md). Where the
// machine cannot mount it, the test is skipped with the reason.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "contact/envelope/envelope.h"
#include "contact/token/token.h"
#include "load/load_support.h"
#include "load/placement_trace.h"
#include "load/scratch_file_system.h"
#include "support/child_process.h"
#include "support/http_client.h"
#include "support/result_matchers.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using load::Exchange;
using load::Reply;
using testing_support::HttpClient;
using testing_support::RunningService;
using testing_support::TempDir;
using ::testing::HasSubstr;

constexpr std::string_view kKey = "matrix-key-0123456789abcdef";
constexpr std::string_view kPassword = "matrix password";
constexpr std::size_t kStormClients = 64;
constexpr std::size_t kStormSends = 256;

std::string recordFile(const std::string& body) {
  static const std::regex file(R"re("file":"([^"]+)")re");
  std::smatch m;
  return std::regex_search(body, m, file) ? m[1].str() : std::string();
}

// What a storm left: answered = 200 replies, onDisk = their names present as whole envelopes
// holding the text sent, lost = answered but not there (or not whole), duplicated = a text in
// more than one file or a name given to two replies; replaced = files of another program that
// are no longer what it wrote.
struct StormResult {
  std::size_t answered = 0, onDisk = 0, lost = 0, duplicated = 0, temporaries = 0, planted = 0, replaced = 0;
  std::vector<std::string> problems;
  std::string text() const {
    return fmt::format("{} answered, {} on disk, {} lost, {} duplicated, {} of {} foreign files replaced", answered,
                       onDisk, lost, duplicated, replaced, planted);
  }
};

// The file names of a medium: "pc-<ms>.sarn" in the pool, "sig-<ms>-0.sarn" in direct.
std::string mediumName(const std::string& medium, long long ms) {
  return medium == "pool" ? fmt::format("pc-{}.sarn", ms) : fmt::format("sig-{}-0.sarn", ms);
}

long long wallMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Another program writing into the same directory while the storm runs: every third millisecond
// of the next 300 ms, kept ahead of the clock until stopped, each created exclusively (so it never
// replaces a file of the service either). The storm's sends then meet names already taken,
// whatever the speed of the file system.
class ForeignWriter {
 public:
  ForeignWriter(fs::path dir, std::string medium)
      : dir_(std::move(dir)), medium_(std::move(medium)), thread_([this] { run(); }) {}
  ~ForeignWriter() { stop(); }
  ForeignWriter(const ForeignWriter&) = delete;
  ForeignWriter& operator=(const ForeignWriter&) = delete;

  // Stops writing; returns name -> content of every file written.
  const std::map<std::string, std::string>& stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return written_;
  }

 private:
  void run() {
    long long next = 0;
    while (!done_) {
      const long long now = wallMillis();
      for (long long ms = std::max(next, now + 5); ms < now + 300 && !done_; ms += 3) {
        const std::string name = mediumName(medium_, ms);
        const std::string content = fmt::format("written by another program at {}\n", ms);
        const int fd = ::open((dir_ / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        next = ms + 3;
        if (fd < 0) continue;  // the service has it
        const bool whole = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
        ::close(fd);
        if (whole) written_.emplace(name, content);
      }
      std::this_thread::sleep_for(2ms);
    }
  }

  fs::path dir_;
  std::string medium_;
  std::atomic<bool> done_ = false;
  std::map<std::string, std::string> written_;
  std::thread thread_;
};

// The texts in the envelope files of `dir`, by file name, leaving out `foreign`; unopenable files
// are problems.
std::map<std::string, std::string> textsIn(const fs::path& dir, const std::map<std::string, std::string>& foreign,
                                           std::vector<std::string>& problems, std::size_t& temporaries) {
  std::map<std::string, std::string> texts;
  const contact::token::LazyKey key(kPassword);
  for (const std::string& name : load::namesIn(dir)) {
    if (name.ends_with(".tmp")) ++temporaries;
    if (!name.ends_with(".sarn") || foreign.contains(name)) continue;
    const core::Result<contact::envelope::Opened> opened =
        contact::envelope::openEnvelope(load::slurp(dir / name), key);
    if (!opened || !opened->packet.Payload) {
      problems.push_back(fmt::format("{}: {}", name, opened ? "no payload" : opened.error().text()));
      continue;
    }
    texts[name] = opened->packet.Payload->Text;
  }
  return texts;
}

StormResult storm(std::uint16_t port, const fs::path& dir, const std::string& tag) {
  ForeignWriter other(dir, tag);
  std::mutex mu;
  std::map<std::string, std::string> answered;  // file name -> text, from the replies
  StormResult result;
  const auto make = [&](std::size_t c, std::size_t i) {
    const std::string text = fmt::format("{} storm {} {}", tag, c, i);
    const std::string body = fmt::format(R"({{"text":"{}","kind":"task"}})", text);
    return Exchange{load::request("POST", "/contact/send", fmt::format("X-API-Key: {}\r\n", kKey), body),
                    [&, text](const Reply& r) {
                      if (r.status != 200) return fmt::format("status {}: {}", r.status, r.body.substr(0, 200));
                      std::lock_guard lock(mu);
                      if (!answered.emplace(recordFile(r.body), text).second) {
                        ++result.duplicated;
                        return "file named twice: " + recordFile(r.body);
                      }
                      return std::string();
                    }};
  };
  const load::LoadOutcome o =
      load::runLoad(port, {.connections = kStormClients, .requests = kStormSends, .deadline = 240s}, make);
  if (o.correct != kStormSends) result.problems.push_back(load::describe(o));
  result.answered = answered.size();
  const std::map<std::string, std::string>& foreign = other.stop();

  result.planted = foreign.size();
  for (const auto& [name, content] : foreign) {
    if (answered.contains(name)) result.problems.push_back(name + ": answered to a send, but another program wrote it");
    if (load::slurp(dir / name) != content) {
      ++result.replaced;
      result.problems.push_back(name + ": another program's file was replaced");
    }
  }
  const std::map<std::string, std::string> texts = textsIn(dir, foreign, result.problems, result.temporaries);
  std::map<std::string, std::size_t> copies;
  for (const auto& [name, text] : texts) ++copies[text];
  for (const auto& [name, text] : answered) {
    const auto it = texts.find(name);
    if (it != texts.end() && it->second == text) {
      ++result.onDisk;
    } else {
      ++result.lost;
      result.problems.push_back(
          fmt::format("{} answered but {}", name, it == texts.end() ? "missing" : "another text"));
    }
  }
  for (const auto& [text, n] : copies) {
    if (text.starts_with(tag + " storm") && n > 1) result.duplicated += n - 1;
  }
  return result;
}

class FileSystemMatrixTest : public ::testing::TestWithParam<std::string> {
 public:
  void SetUp() override { load::raiseOpenFilesLimit(); }

  // The service on the mount, in `mode`, under strace writing to `trace`.<thread id>.
  RunningService start(const fs::path& mount, const std::string& mode, const fs::path& trace) {
    std::vector<std::string> args = load::placementTraceCommand(trace);
    const std::string program = args.front();
    args.erase(args.begin());
    for (const std::string& a :
         {testing_support::serviceBinary(), std::string("-bind"), std::string("127.0.0.1:0"), std::string("-api-key"),
          std::string(kKey), std::string("-state-dir"), (mount / "state").string(), std::string("-pool-mode"), mode,
          std::string("-pool-root"), (mount / "pool-root").string(), std::string("-quaestor-root"),
          (mount / "quaestor-root").string(), std::string("-pool-password"), std::string(kPassword)}) {
      args.push_back(a);
    }
    auto child = testing_support::ChildProcess::start(program, args);
    EXPECT_THAT(child, IsOk());
    if (!child) std::abort();
    auto svc = testing_support::awaitAlive(std::move(*child));
    EXPECT_THAT(svc, IsOk());
    if (!svc) std::abort();
    return std::move(*svc);
  }

  // Kills the service itself (the pid of its alive line), which ends strace too.
  static void stop(RunningService& svc) {
    if (svc.pid > 0) ::kill(std::exchange(svc.pid, 0), SIGKILL);
    (void)svc.process.wait(30s);
  }
};

// Stops the traced service however the scope is left: killing strace alone would leave the
// service running, detached, with its files open on the mount.
struct StopOnExit {
  RunningService& svc;
  ~StopOnExit() { FileSystemMatrixTest::stop(svc); }
};

std::string sendBody(std::string_view text, std::string_view alg) {
  return fmt::format(R"({{"text":"{}","kind":"message","alg":"{}"}})", text, alg);
}

// Copies an outbox file into the inbox the way another participant delivers it (by plain reads
// and writes: some FUSE file systems lack the calls that copy_file uses).
void deliver(const fs::path& outbox, const fs::path& inbox, const std::string& name) {
  std::ofstream(inbox / (name + ".part"), std::ios::binary) << load::slurp(outbox / name);
  fs::rename(inbox / (name + ".part"), inbox / name);
}

TEST_P(FileSystemMatrixTest, RoundTripAndSendStorm) {
  const std::string kind = GetParam();
  TempDir work;
  if (!load::placementTracerAvailable()) GTEST_SKIP() << "strace is not installed (scripts/setup --load installs it)";
  load::ScratchFileSystem mount(kind, work.path());
  if (!mount.mounted()) GTEST_SKIP() << kind << ": " << mount.whyNot();
  const fs::path root = mount.root();
  const fs::path messages = root / "pool-root" / "pool" / "messages";
  const std::vector<std::pair<std::string, std::string>> headers = {{"X-API-Key", std::string(kKey)}};

  // The pool: a plain and a sealed send, both delivered to the inbox and read back with the
  // password; then the storm into the outbox.
  StormResult poolStorm;
  {
    RunningService svc = start(root, "pool", work / "pool-trace");
    const StopOnExit guard{svc};
    std::vector<std::string> names;
    for (const std::string_view alg : {"none", "aes-256-gcm"}) {
      auto sent = HttpClient::fetch(svc.port, "POST", "/contact/send", headers, sendBody(alg, alg));
      ASSERT_THAT(sent, IsOk());
      ASSERT_EQ(sent->status, 200) << sent->body;
      names.push_back(recordFile(sent->body));
      deliver(messages / "outbox", messages / "inbox", names.back());
    }
    auto read = HttpClient::get(svc.port, "/contact/read?password=matrix%20password");
    ASSERT_THAT(read, IsOk());
    EXPECT_EQ(read->status, 200);
    EXPECT_THAT(read->body, HasSubstr(R"("bad":[],"count":2)"));
    for (const std::string& name : names) EXPECT_THAT(read->body, HasSubstr(fmt::format(R"("file":"{}")", name)));
    EXPECT_THAT(read->body, HasSubstr(R"("alg":"aes-256-gcm")"));
    EXPECT_THAT(read->body, HasSubstr(R"("text":"aes-256-gcm")"));
    poolStorm = storm(svc.port, messages / "outbox", "pool");
    // The state directory on the same mount: both files written.
    EXPECT_THAT(load::slurp(root / "state" / "heartbeat.json"), HasSubstr(fmt::format("\"pid\":{}", svc.pid)));
    EXPECT_EQ(load::slurp(root / "state" / "svc.pid"), std::to_string(svc.pid));
  }

  // Direct: a send read back, then the storm into the events directory.
  StormResult directStorm;
  {
    RunningService svc = start(root, "direct", work / "direct-trace");
    const StopOnExit guard{svc};
    auto sent = HttpClient::fetch(svc.port, "POST", "/contact/send", headers, sendBody("direct", "none"));
    ASSERT_THAT(sent, IsOk());
    ASSERT_EQ(sent->status, 200) << sent->body;
    auto read = HttpClient::get(svc.port, "/contact/read?limit=1");
    ASSERT_THAT(read, IsOk());
    EXPECT_THAT(read->body, HasSubstr(fmt::format(R"("file":"{}")", recordFile(sent->body))));
    EXPECT_THAT(read->body, HasSubstr(R"("text":"direct")"));
    directStorm = storm(svc.port, root / "quaestor-root" / "events", "direct");
  }

  load::PlacementTrace trace = load::readPlacementTrace(work / "pool-trace");
  const load::PlacementTrace direct = load::readPlacementTrace(work / "direct-trace");
  trace.renameNoReplace += direct.renameNoReplace;
  trace.hardLink += direct.hardLink;
  trace.lastResort += direct.lastResort;
  trace.nameTaken += direct.nameTaken;
  for (const auto& [k, n] : direct.unsupported) trace.unsupported[k] += n;
  trace.directorySyncs += direct.directorySyncs;
  for (const auto& [k, n] : direct.directorySyncErrors) trace.directorySyncErrors[k] += n;
  trace.fileSystemSyncs += direct.fileSystemSyncs;
  trace.fileSyncs += direct.fileSyncs;

  // Below a FUSE layer: which of the service's syncs reached the file system underneath.
  std::string passedOn;
  if (!mount.daemonTrace().empty()) {
    const load::PlacementTrace below = load::readPlacementTrace(mount.daemonTrace());
    passedOn = fmt::format("; of these, {} reached the file system below (and {} file syncs)", below.directorySyncs,
                           below.fileSyncs + below.fileSystemSyncs);
  }
  std::cout << fmt::format("matrix row: | {} | {} | {}{} | pool: {}; direct: {}; {} names found taken |\n",
                           mount.description(), trace.method(), trace.directorySync(), passedOn, poolStorm.text(),
                           directStorm.text(), trace.nameTaken);

  for (const StormResult* s : {&poolStorm, &directStorm}) {
    EXPECT_EQ(s->answered, kStormSends) << ::testing::PrintToString(s->problems);
    EXPECT_EQ(s->onDisk, s->answered) << ::testing::PrintToString(s->problems);
    EXPECT_EQ(s->lost, 0u);
    EXPECT_EQ(s->duplicated, 0u);
    EXPECT_EQ(s->temporaries, 0u);
    EXPECT_EQ(s->replaced, 0u);
    EXPECT_THAT(s->problems, ::testing::IsEmpty());
  }
  // Every file the service placed was seen being placed, one way or another, and every placed
  // file's data was synced first.
  const std::size_t placed = 3 + 2 * kStormSends;  // the round trips' three sends, the storms
  EXPECT_EQ(trace.placements(), placed) << trace.method();
  EXPECT_GE(trace.fileSyncs, placed);
  // The storms met the foreign names: a send found them taken when it looked, or the call that
  // takes a name refused them.
  EXPECT_GT(trace.nameTaken, 0u);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, FileSystemMatrixTest, ::testing::ValuesIn(load::scratchFileSystemKinds()),
                         [](const auto& info) { return info.param; });

}  // namespace
