// The pool shared by two workstations, both played on this machine: two services, each on its
// own mount of one GlusterFS or sshfs volume (load/shared_volume.h), with the same -pool-root and
// 8 clients each sending at once. For both envelope algorithms: concurrent sends from both nodes
// (every send answered 200 is in the outbox once and whole, as both nodes see it), a read on one
// node of what another participant delivered through the other, one node SIGKILLed in the middle
// of a burst (nothing answered lost, no partial envelope file), and both nodes' first sends into
// a new pool at the same moment, repeated VWA_LOAD_FIRST_SEND_ROUNDS times (12 by default).
// Each algorithm prints its table row ("shared pool row: | ... |", the table in
// docs/shared-pool.md) and the send rate of the two nodes beside one node on the local disk.
// Where the machine cannot set the volume up, the test is skipped with the reason.
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "contact/envelope/envelope.h"
#include "contact/token/token.h"
#include "load/load_support.h"
#include "load/scratch_file_system.h"
#include "load/shared_volume.h"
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
using ::testing::IsEmpty;

constexpr std::string_view kKey = "shared-pool-key-0123456789abcdef";
constexpr std::string_view kPassword = "shared pool password";
constexpr std::size_t kClientsPerNode = 8;
constexpr std::size_t kSendsPerNode = 100;
// The killed node dies after this many of its sends were answered, of kKillBurstPerNode.
constexpr std::size_t kKillAfter = 40;
constexpr std::size_t kKillBurstPerNode = 300;

std::size_t firstSendRounds() {
  const char* env = std::getenv("VWA_LOAD_FIRST_SEND_ROUNDS");
  const long n = env != nullptr ? std::atol(env) : 0;
  return n > 0 ? static_cast<std::size_t>(n) : 12;
}

std::string recordFile(const std::string& body) {
  static const std::regex file(R"re("file":"([^"]+)")re");
  std::smatch m;
  return std::regex_search(body, m, file) ? m[1].str() : std::string();
}

// One node: the service on its mount of the volume, its state and quaestor root on its own disk.
core::Result<RunningService> startNode(const fs::path& poolRoot, const fs::path& local, std::string_view alg) {
  return testing_support::startService({"-bind", "127.0.0.1:0", "-api-key", std::string(kKey), "-state-dir",
                                        (local / "state").string(), "-pool-mode", "pool", "-pool-root",
                                        poolRoot.string(), "-quaestor-root", (local / "quaestor").string(), "-pool-alg",
                                        std::string(alg), "-pool-password", std::string(kPassword)});
}

void stopNode(RunningService& svc) {
  svc.process.kill(SIGKILL);
  (void)svc.process.wait(30s);
}

// What a burst of sends got back: the file name and text of every 200, the other replies.
struct Burst {
  std::map<std::string, std::string> answered;  // file name -> text
  std::size_t sent = 0;
  std::size_t namedTwice = 0;                   // a file name given to two 200 replies
  std::vector<std::string> namedTwiceTexts;     // "<name>: <text> and <text>"
  std::map<std::string, std::size_t> failed;    // "status 500: <body>" -> how many
  std::size_t refused = 0;                      // connections that ended without a reply
  std::vector<std::string> connectionProblems;  // what the load client saw of those
  std::chrono::milliseconds elapsed{0};
  std::size_t failures() const {
    std::size_t n = 0;
    for (const auto& [text, count] : failed) n += count;
    return n;
  }
};

// Every node sends `perNode` messages over `clients` connections of its own, all nodes at once.
// `answeredBy` learns of each 200, with its node and that node's count so far.
Burst burst(const std::vector<std::uint16_t>& ports, std::size_t clients, std::size_t perNode, const std::string& tag,
            const std::function<void(std::size_t node, std::size_t count)>& answeredBy = {}) {
  Burst result;
  std::mutex mu;
  std::vector<std::size_t> counts(ports.size(), 0);
  std::latch start(static_cast<std::ptrdiff_t>(ports.size()));
  const auto node = [&](std::size_t n) {
    const auto make = [&, n](std::size_t c, std::size_t i) {
      const std::string text = fmt::format("{} node {} client {} send {}", tag, n, c, i);
      return Exchange{load::request("POST", "/contact/send", fmt::format("X-API-Key: {}\r\n", kKey),
                                    fmt::format(R"({{"text":"{}","kind":"task"}})", text)),
                      [&, n, text](const Reply& r) {
                        const std::lock_guard lock(mu);
                        if (r.status != 200) {
                          std::string body = r.body.substr(0, 300);
                          while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
                          ++result.failed[fmt::format("status {}: {}", r.status, body)];
                          return std::string();
                        }
                        const std::string name = recordFile(r.body);
                        if (const auto [it, fresh] = result.answered.emplace(name, text); !fresh) {
                          ++result.namedTwice;
                          result.namedTwiceTexts.push_back(
                              fmt::format("{}: \"{}\" and \"{}\"", name, it->second, text));
                        }
                        if (answeredBy) answeredBy(n, ++counts[n]);
                        return std::string();
                      }};
    };
    start.arrive_and_wait();
    const load::LoadOutcome o =
        load::runLoad(ports[n], {.connections = clients, .requests = perNode, .deadline = 120s}, make);
    const std::lock_guard lock(mu);
    result.refused += o.failures;
    if (o.failures > 0)
      result.connectionProblems.insert(result.connectionProblems.end(), o.problems.begin(), o.problems.end());
    result.elapsed = std::max(result.elapsed, o.elapsed);
  };
  std::vector<std::thread> threads;
  for (std::size_t n = 0; n < ports.size(); ++n) threads.emplace_back(node, n);
  for (std::thread& t : threads) t.join();
  result.sent = ports.size() * perNode;
  return result;
}

// What an outbox holds against what was answered: whole = answered and there with its text,
// lost = answered but missing or another text, duplicated = a text in more than one file,
// partial = an envelope file that does not open, unanswered = an envelope file no reply named (a
// send whose reply the killed node never gave), temporaries = the .tmp files left, of which
// secondNames are the same file as the envelope file they were for (a node killed between the
// link that placed it and the unlink of the temporary name).
struct Outbox {
  std::size_t whole = 0, lost = 0, duplicated = 0, partial = 0, unanswered = 0, secondNames = 0;
  std::vector<std::string> temporaries;
  std::vector<std::string> problems;
  bool operator==(const Outbox&) const = default;
};

Outbox inspect(const fs::path& outbox, const std::map<std::string, std::string>& answered) {
  Outbox out;
  std::map<std::string, std::string> texts;
  const contact::token::LazyKey key(kPassword);
  for (const std::string& name : load::namesIn(outbox)) {
    if (name.ends_with(".tmp")) {
      out.temporaries.push_back(name);
      std::error_code ec;
      const fs::path placed = outbox / name.substr(0, name.find(".sarn") + 5);
      out.secondNames += fs::equivalent(outbox / name, placed, ec) && !ec;
    }
    if (!name.ends_with(".sarn")) continue;
    const std::string raw = load::slurp(outbox / name);
    const auto opened = contact::envelope::openEnvelope(raw, key);
    if (!opened || !opened->packet.Payload || !raw.ends_with("\n")) {
      ++out.partial;
      out.problems.push_back(
          fmt::format("{}: {} bytes, {}", name, raw.size(), opened ? "no payload" : opened.error().text()));
      continue;
    }
    texts[name] = opened->packet.Payload->Text;
    if (!answered.contains(name)) ++out.unanswered;
  }
  std::map<std::string, std::size_t> copies;
  for (const auto& [name, text] : texts) ++copies[text];
  for (const auto& [text, n] : copies) out.duplicated += n - 1;
  for (const auto& [name, text] : answered) {
    const auto it = texts.find(name);
    if (it != texts.end() && it->second == text) {
      ++out.whole;
    } else {
      ++out.lost;
      out.problems.push_back(name + (it == texts.end() ? ": answered, but missing" : ": answered, but another text"));
    }
  }
  return out;
}

// The name a dead writer leaves: "<name>.<16 hex>.tmp".
bool temporaryName(const std::string& name) {
  static const std::regex form(R"(pc-\d+\.sarn\.[0-9a-f]{16}\.tmp)");
  return std::regex_match(name, form);
}

// "none answered otherwise", or how many answered what, the first few kinds of reply in full.
std::string failureText(const Burst& b, std::size_t kinds = 3) {
  if (b.failed.empty()) return "none answered otherwise";
  std::string text = fmt::format("{} answered otherwise", b.failures());
  std::size_t shown = 0;
  for (const auto& [what, n] : b.failed) {
    if (shown++ == kinds) return text + "; ...";
    text += fmt::format("; {} {}", n, what);
  }
  return text;
}

std::string localFileSystem(const fs::path& dir) {
  std::string type = load::runCommand("findmnt -n -o FSTYPE -T " + load::quoted(dir)).output;
  while (!type.empty() && (type.back() == '\n' || type.back() == ' ')) type.pop_back();
  return type.empty() ? std::string("disk") : type;
}

double perSecond(std::size_t n, std::chrono::milliseconds t) {
  return t.count() > 0 ? 1000.0 * static_cast<double>(n) / static_cast<double>(t.count()) : 0.0;
}

// The cells of one table row, as the steps fill them in.
struct Row {
  std::string concurrent, readAcross, killed, firstSends, rate;
};

// The pool's folders under a pool root, as a node sees them through `mount`.
fs::path outboxOf(const fs::path& mount, const fs::path& poolRoot) {
  return mount / poolRoot / "pool" / "messages" / "outbox";
}

class SharedPoolTest : public ::testing::TestWithParam<std::string> {
 public:
  void SetUp() override { load::raiseOpenFilesLimit(); }

 protected:
  // Node 0 on the volume's first mount, node 1 on its second, both with the pool root `poolRoot`.
  void startBoth(const fs::path& poolRoot, std::string_view alg, std::vector<RunningService>& nodes) {
    for (int n = 0; n < 2; ++n) {
      auto svc = startNode(volume_->node(n) / poolRoot, work_ / fmt::format("local-{}", n), alg);
      ASSERT_THAT(svc, IsOk());
      nodes.push_back(std::move(*svc));
    }
  }

  // The pool's folders made once, through node 0, as docs/shared-pool.md asks of an operator before a
  // second node sends, then looked up by a read on each node: GlusterFS can give one name to two
  // nodes' links while their clients still disagree on a new folder's layout (firstSends counts
  // that), which a folder both clients have looked up a moment ago is past.
  static void standFolders(const std::vector<RunningService>& nodes) {
    for (const RunningService& node : nodes) EXPECT_THAT(HttpClient::get(node.port, "/contact/read"), IsOk());
    std::this_thread::sleep_for(1s);
  }

  static std::vector<std::uint16_t> ports(const std::vector<RunningService>& nodes) {
    std::vector<std::uint16_t> p;
    for (const RunningService& s : nodes) p.push_back(s.port);
    return p;
  }

  static void stopAll(std::vector<RunningService>& nodes) {
    for (RunningService& s : nodes) stopNode(s);
    nodes.clear();
  }

  Burst concurrentSends(const fs::path& poolRoot, std::string_view alg, std::vector<RunningService>& nodes, Row& row);
  void readAcross(const fs::path& poolRoot, const Burst& sends, const std::vector<RunningService>& nodes, Row& row);
  void killMidBurst(const fs::path& poolRoot, std::string_view alg, Row& row);
  void firstSends(const fs::path& base, std::string_view alg, Row& row);
  void soloRate(std::string_view alg, const Burst& sends, Row& row);

  TempDir work_;
  std::unique_ptr<load::SharedVolume> volume_;
};

// Both nodes send at once into a pool that stands (standFolders); both see every answered
// send in the outbox once and whole.
Burst SharedPoolTest::concurrentSends(const fs::path& poolRoot, std::string_view alg,
                                      std::vector<RunningService>& nodes, Row& row) {
  startBoth(poolRoot, alg, nodes);
  if (nodes.size() != 2) return {};
  standFolders(nodes);
  Burst sends = burst(ports(nodes), kClientsPerNode, kSendsPerNode, fmt::format("{} concurrent", alg));
  const Outbox seenA = inspect(outboxOf(volume_->node(0), poolRoot), sends.answered);
  const Outbox seenB = inspect(outboxOf(volume_->node(1), poolRoot), sends.answered);
  EXPECT_EQ(sends.failures() + sends.refused, 0u)
      << failureText(sends) << ::testing::PrintToString(sends.connectionProblems);
  EXPECT_EQ(sends.answered.size(), sends.sent);
  EXPECT_EQ(sends.namedTwice, 0u) << ::testing::PrintToString(sends.namedTwiceTexts);
  EXPECT_EQ(seenA.whole, sends.answered.size()) << ::testing::PrintToString(seenA.problems);
  EXPECT_EQ(seenA.duplicated + seenA.partial + seenA.unanswered + seenA.temporaries.size(), 0u)
      << ::testing::PrintToString(seenA.problems) << ::testing::PrintToString(seenA.temporaries);
  EXPECT_TRUE(seenB == seenA) << "node b sees " << seenB.whole << " whole, " << seenB.problems.size() << " problems";
  row.concurrent = fmt::format("{} of {} answered 200, each once, whole ({} duplicated, {} partial, {} .tmp left; {})",
                               seenA.whole, sends.sent, seenA.duplicated, seenA.partial, seenA.temporaries.size(),
                               seenB == seenA ? "node b sees the same" : "node b sees otherwise");
  return sends;
}

// Another participant delivers the sent files into the inbox through node a; node b reads them.
void SharedPoolTest::readAcross(const fs::path& poolRoot, const Burst& sends, const std::vector<RunningService>& nodes,
                                Row& row) {
  const fs::path outbox = outboxOf(volume_->node(0), poolRoot);
  const fs::path inbox = volume_->node(0) / poolRoot / "pool" / "messages" / "inbox";
  for (const auto& [name, text] : sends.answered) {
    std::ofstream(inbox / (name + ".part"), std::ios::binary) << load::slurp(outbox / name);
    fs::rename(inbox / (name + ".part"), inbox / name);
  }
  const auto delivered = std::chrono::steady_clock::now();
  std::size_t seen = 0, reads = 0;
  std::chrono::milliseconds after{0};
  for (auto end = delivered + 10s; seen < sends.answered.size() && std::chrono::steady_clock::now() < end; ++reads) {
    auto read = HttpClient::get(nodes[1].port, "/contact/read?password=shared%20pool%20password");
    ASSERT_THAT(read, IsOk());
    ASSERT_EQ(read->status, 200) << read->body.substr(0, 300);
    after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - delivered);
    EXPECT_THAT(read->body, HasSubstr(R"("bad":[])"));
    seen = 0;
    for (const auto& [name, text] : sends.answered) {
      seen += read->body.find(fmt::format(R"("file":"{}")", name)) != std::string::npos &&
              read->body.find(fmt::format(R"("text":"{}")", text)) != std::string::npos;
    }
  }
  EXPECT_EQ(seen, sends.answered.size());
  row.readAcross = fmt::format("{} of {} read on the other node, {} after delivery (its reply in {} ms)", seen,
                               sends.answered.size(),
                               reads == 1 ? "by the first read" : fmt::format("by read {}", reads), after.count());
}

// Node a is SIGKILLed in the middle of a burst of both, on a pool of its own: every answered
// send is there whole; what it leaves is .tmp files of its own form. It comes back and sends.
void SharedPoolTest::killMidBurst(const fs::path& poolRoot, std::string_view alg, Row& row) {
  std::vector<RunningService> nodes;
  startBoth(poolRoot, alg, nodes);
  if (nodes.size() != 2) return;
  standFolders(nodes);
  const int victim = nodes[0].pid;
  const Burst killed = burst(ports(nodes), kClientsPerNode, kKillBurstPerNode, fmt::format("{} killed", alg),
                             [&](std::size_t node, std::size_t count) {
                               if (node == 0 && count == kKillAfter) ::kill(victim, SIGKILL);
                             });
  const Outbox after = inspect(outboxOf(volume_->node(1), poolRoot), killed.answered);
  EXPECT_EQ(killed.failures(), 0u) << failureText(killed);
  EXPECT_GE(killed.answered.size(), kKillBurstPerNode + kKillAfter);
  EXPECT_EQ(after.whole, killed.answered.size()) << ::testing::PrintToString(after.problems);
  EXPECT_EQ(after.lost + after.partial + after.duplicated, 0u) << ::testing::PrintToString(after.problems);
  for (const std::string& name : after.temporaries) EXPECT_TRUE(temporaryName(name)) << name;
  row.killed = fmt::format(
      "killed after {} answered: {} of {} answered lost, {} partial files, {} .tmp left ({} of them a second name of "
      "a placed file), {} placed but unanswered",
      kKillAfter, after.lost, killed.answered.size(), after.partial, after.temporaries.size(), after.secondNames,
      after.unanswered);
  stopAll(nodes);

  auto back = startNode(volume_->node(0) / poolRoot, work_ / "local-0", alg);
  ASSERT_THAT(back, IsOk());
  const Burst again = burst({back->port}, 1, 1, fmt::format("{} back", alg));
  EXPECT_EQ(again.answered.size(), 1u) << failureText(again);
  stopNode(*back);
}

// First sends of both nodes into a new pool at the same moment, round after round.
void SharedPoolTest::firstSends(const fs::path& base, std::string_view alg, Row& row) {
  const std::size_t rounds = firstSendRounds();
  Burst all;
  std::size_t lost = 0;
  for (std::size_t r = 0; r < rounds; ++r) {
    const fs::path poolRoot = base / fmt::format("first-{}", r);
    std::vector<RunningService> nodes;
    startBoth(poolRoot, alg, nodes);
    if (nodes.size() != 2) return;
    const Burst round = burst(ports(nodes), kClientsPerNode, kClientsPerNode, fmt::format("{} first {}", alg, r));
    stopAll(nodes);
    lost += inspect(outboxOf(volume_->node(0), poolRoot), round.answered).lost;
    all.sent += round.sent;
    all.refused += round.refused;
    all.namedTwice += round.namedTwice;
    all.namedTwiceTexts.insert(all.namedTwiceTexts.end(), round.namedTwiceTexts.begin(), round.namedTwiceTexts.end());
    all.connectionProblems.insert(all.connectionProblems.end(), round.connectionProblems.begin(),
                                  round.connectionProblems.end());
    all.answered.insert(round.answered.begin(), round.answered.end());
    for (const auto& [what, n] : round.failed) all.failed[what] += n;
    if (rounds > 100 && (r + 1) % 100 == 0) {
      std::cout << fmt::format("first sends, {}: {} rounds, {} of {} answered 200\n", alg, r + 1, all.answered.size(),
                               all.sent);
    }
  }
  EXPECT_EQ(all.answered.size() + all.namedTwice, all.sent)
      << failureText(all, all.failed.size()) << "; " << all.refused
      << " without a reply: " << ::testing::PrintToString(all.connectionProblems);
  // GlusterFS itself gives a name twice, now and then, while two nodes make a new folder at the
  // same moment (docs/shared-pool.md: a program of its own shows it without the service); the
  // row says how often. Everywhere else, and in every folder that stands, a name is given once.
  if (GetParam() == "glusterfs") {
    if (all.namedTwice != 0)
      std::cout << "names given twice by the volume: " << ::testing::PrintToString(all.namedTwiceTexts) << "\n";
  } else {
    EXPECT_EQ(all.namedTwice, 0u) << ::testing::PrintToString(all.namedTwiceTexts);
  }
  EXPECT_EQ(lost, 0u);
  row.firstSends = fmt::format("{} of {} answered 200 ({} rounds; {}; {} names given to two sends, {} answered lost)",
                               all.answered.size() + all.namedTwice, all.sent, rounds, failureText(all), all.namedTwice,
                               lost);
}

// The same concurrent burst from one node on the local disk, for the rate beside the two.
void SharedPoolTest::soloRate(std::string_view alg, const Burst& sends, Row& row) {
  auto local = startNode(work_ / "local-pool-root" / std::string(alg), work_ / "local-solo", alg);
  ASSERT_THAT(local, IsOk());
  EXPECT_THAT(HttpClient::get(local->port, "/contact/read"), IsOk());
  const Burst solo = burst({local->port}, 2 * kClientsPerNode, 2 * kSendsPerNode, fmt::format("{} solo", alg));
  stopNode(*local);
  EXPECT_EQ(solo.answered.size(), solo.sent) << failureText(solo);
  row.rate = fmt::format(
      "two nodes on the volume, {} clients: {} sends in {} ms, {:.0f}/s | one node on local {}, {} clients: {} sends "
      "in {} ms, {:.0f}/s",
      2 * kClientsPerNode, sends.answered.size(), sends.elapsed.count(),
      perSecond(sends.answered.size(), sends.elapsed), localFileSystem(work_.path()), 2 * kClientsPerNode,
      solo.answered.size(), solo.elapsed.count(), perSecond(solo.answered.size(), solo.elapsed));
}

TEST_P(SharedPoolTest, TwoNodesOnOneVolume) {
  volume_ = std::make_unique<load::SharedVolume>(GetParam(), work_.path());
  if (!volume_->mounted()) GTEST_SKIP() << GetParam() << ": " << volume_->whyNot();
  for (const std::string_view alg : {"none", "aes-256-gcm"}) {
    SCOPED_TRACE(alg);
    const fs::path base(alg);
    Row row;
    std::vector<RunningService> nodes;
    const Burst sends = concurrentSends(base / "pool-root", alg, nodes, row);
    if (nodes.size() == 2) readAcross(base / "pool-root", sends, nodes, row);
    stopAll(nodes);
    killMidBurst(base / "killed-pool-root", alg, row);
    firstSends(base, alg, row);
    soloRate(alg, sends, row);
    std::cout << fmt::format("shared pool row: | {} | {} | {} | {} | {} | {} |\n", volume_->description(), alg,
                             row.concurrent, row.readAcross, row.killed, row.firstSends);
    std::cout << fmt::format("shared pool rate: | {} | {} | {} |\n", volume_->description(), alg, row.rate);
  }
  volume_.reset();
}

INSTANTIATE_TEST_SUITE_P(SharedVolumes, SharedPoolTest, ::testing::Values("glusterfs", "sshfs"),
                         [](const auto& info) { return info.param; });

}  // namespace
