// Power cuts during a burst of sends: the burst runs for real through a recorder of its file
// system calls, then every crash point of the trace is walked with every state the strict model
// allows (crash/crash_states.h). Each answered send must be there, whole, opening to its packet;
// no ".sarn" name may hold a partial, empty or foreign file; no file that was there before may be
// replaced. The checker is shown to fail, too: with a sync taken out it finds what that sync
// protects.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "contact/direct/direct.h"
#include "contact/envelope/envelope.h"
#include "contact/media/send_clock.h"
#include "contact/pool/pool.h"
#include "contact/token/token.h"
#include "core/files_durable_directories.h"
#include "crash/crash_states.h"
#include "crash/file_trace.h"
#include "support/slurp.h"
#include "support/temp_dir.h"
#include "unit/contact/media/fixed_clock.h"

namespace crash {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::Field;
using ::testing::HasSubstr;

constexpr std::int64_t kAt = 1767225600000;  // every send starts on this millisecond
constexpr std::string_view kPassword = "crash-pool-password";

enum class Way { kPoolNone, kPoolSealed, kDirect };

struct Sent {
  std::string path;
  std::string text;
  Way way;
};

// Where a burst lands. kFresh: the pool root is there but empty and the quaestor root is missing,
// so the first sends make every media directory. kShared: the directories are there, and another
// program's files sit on the very names the first sends of each medium want.
enum class Layout { kFresh, kShared };

class BurstDir {
 public:
  explicit BurstDir(Layout layout) {
    fs::create_directories(poolRoot());
    if (layout == Layout::kFresh) return;
    for (const char* sub : {"inbox", "outbox", "archive"}) fs::create_directories(fs::path(messages()) / sub);
    fs::create_directories(events());
    std::ofstream(fs::path(outbox()) / fmt::format("pc-{}.sarn", kAt)) << "another program's message\n";
    for (std::int64_t at : {kAt, kAt + 1}) {
      std::ofstream(events() / fmt::format("sig-{}-0.sarn", at)) << "another program's signal\n";
    }
  }
  std::string root() const { return tmp_.str(); }
  std::string poolRoot() const { return (tmp_ / "p").string(); }
  std::string messages() const { return poolRoot() + "/pool/messages"; }
  std::string outbox() const { return messages() + "/outbox"; }
  std::string quaestorRoot() const { return (tmp_ / "q").string(); }
  fs::path events() const { return tmp_ / "q" / "events"; }

 private:
  testing_support::TempDir tmp_;
};

using FaultsFor = std::function<SeededFaults(const BurstDir&)>;

class Burst {
 public:
  // `faultsFor` names the syncs to leave out, given the burst's directories.
  Burst(Layout layout, int clients, int sendsEach, const FaultsFor& faultsFor = {})
      : dir_(layout), trace_(dir_.root(), faultsFor ? faultsFor(dir_) : SeededFaults{}) {
    run(clients, sendsEach);
  }

  CrashReport check() const {
    std::vector<AnsweredSend> answered;
    for (const Sent& s : sent_) answered.push_back({s.path});
    const contact::token::LazyKey key(kPassword);
    return checkCrashStates(trace_, answered, [&](const std::string& content, int send) {
      const Sent& s = sent_.at(static_cast<std::size_t>(send));
      const core::Result<contact::envelope::Opened> opened = contact::envelope::openEnvelope(content, key);
      if (!opened || !opened->packet.Payload || opened->packet.Payload->Text != s.text) return false;
      // The name, the id and "at" agree.
      const std::string name = fs::path(s.path).filename().string();
      const std::string at = std::to_string(opened->packet.At);
      return s.way == Way::kDirect ? name == "sig-" + at + "-0.sarn" && opened->packet.ID == "sig-" + at + "-0"
                                   : name == "pc-" + at + ".sarn" && opened->packet.ID.starts_with("pc-" + at);
    });
  }

  const BurstDir& dir() const { return dir_; }
  std::size_t answered() const { return sent_.size(); }

 private:
  struct Process {
    explicit Process(const core::Clock& wall, core::FileCalls& calls) : clock(wall), dirs(calls) {}
    contact::media::SendClock clock;
    core::DurableDirectories dirs;
  };

  void run(int clients, int sendsEach) {
    contact::testing::FixedClock wall(kAt);
    Process first(wall, trace_), second(wall, trace_);
    const contact::token::LazyKey key(kPassword);
    std::mutex mu;
    std::latch start(clients);
    {
      std::vector<std::jthread> threads;
      for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
          Process& process = c < clients / 2 ? first : second;
          start.arrive_and_wait();
          for (int i = 0; i < sendsEach; ++i) {
            const Way way = static_cast<Way>((c + i) % 3);
            const std::string text = fmt::format("message {} of client {}", i, c);
            contact::envelope::SarnPayload payload{
                .Kind = "task", .Namespace = {}, .Target = "t", .Text = text, .Via = "vorn-web-agent"};
            const core::Result<contact::media::ContactRecord> rec =
                way == Way::kDirect ? contact::direct::contactSendDirect(dir_.quaestorRoot(), "task", payload,
                                                                         process.clock, process.dirs)
                                    : contact::pool::contactSendPool(dir_.poolRoot(), "crash", "task", payload,
                                                                     way == Way::kPoolSealed ? "aes-256-gcm" : "none",
                                                                     key, process.clock, process.dirs);
            ASSERT_TRUE(rec) << rec.error().text();
            // The reply goes out after this: marking the answer here is the stricter moment.
            const std::lock_guard lock(mu);
            trace_.answered(static_cast<int>(sent_.size()));
            sent_.push_back({rec->Dir + "/" + rec->File, text, way});
          }
        });
      }
    }
  }

  BurstDir dir_;
  FileTrace trace_;
  std::vector<Sent> sent_;
};

// 8 sends from 4 clients of two processes, both media, both algorithms, on clashing milliseconds,
// into fresh directories and into directories shared with another program.
TEST(SendCrashTest, EveryStateOfASmallBurstKeepsEveryAnsweredSend) {
  for (const Layout layout : {Layout::kFresh, Layout::kShared}) {
    SCOPED_TRACE(layout == Layout::kFresh ? "fresh" : "shared");
    const Burst burst(layout, 4, 2);
    ASSERT_EQ(burst.answered(), 8U);
    const CrashReport report = burst.check();
    std::cout << "crash states of 8 sends (" << (layout == Layout::kFresh ? "fresh" : "shared")
              << "): " << report.summary() << "\n";
    EXPECT_GT(report.states, 0U);
    EXPECT_TRUE(report.found.empty()) << report.summary();
    if (layout == Layout::kShared) {
      EXPECT_EQ(testing_support::slurp(burst.dir().events() / fmt::format("sig-{}-0.sarn", kAt)),
                "another program's signal\n");
    }
  }
}

// The checker finds what each sync protects when that sync is taken out.
TEST(SendCrashTest, EachSyncTakenOutIsFound) {
  struct Case {
    const char* name;
    FaultsFor faults;
    const char* kind;
    const char* detail;
  };
  const Case cases[] = {
      {"no file sync before the rename",
       [](const BurstDir&) {
         SeededFaults f;
         f.skipFileSyncs = true;
         return f;
       },
       "partial", "holds 0 of the"},
      {"no sync of the directory after the rename",
       [](const BurstDir& d) {
         SeededFaults f;
         f.skipDirSyncsOf = {d.outbox(), d.events().string()};
         return f;
       },
       "lost", "(lost: rename "},
      // The parents of the directories the first sends make, as before they were synced: the
      // envelope, synced in its outbox or events directory, is gone with that directory's entry.
      {"no sync of the parents of new directories",
       [](const BurstDir& d) {
         SeededFaults f;
         f.skipDirSyncsOf = {d.root(), d.poolRoot(), d.poolRoot() + "/pool", d.messages(), d.quaestorRoot()};
         return f;
       },
       "lost", "(lost: mkdir "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Burst burst(Layout::kFresh, 4, 2, c.faults);
    const CrashReport report = burst.check();
    std::cout << c.name << ": " << report.summary() << "\n";
    const auto found = [&](const std::string& dir) {
      return Contains(AllOf(Field(&Violation::kind, c.kind), Field(&Violation::path, HasSubstr(dir)),
                            Field(&Violation::detail, HasSubstr(c.detail))));
    };
    EXPECT_THAT(report.found, found(burst.dir().outbox()));
    EXPECT_THAT(report.found, found(burst.dir().events().string()));
  }
}

// A directory one client has made is not trusted by the others before its parent is synced: with
// that sync held back, the other clients' sends must wait for it rather than answer ahead of it.
TEST(SendCrashTest, ADirectoryMadeByAnotherClientIsTrustedOnlyOnceSynced) {
  const Burst burst(Layout::kFresh, 4, 2, [](const BurstDir& d) {
    SeededFaults f;
    f.slowDirSyncsOf = {d.root(), d.poolRoot(), d.poolRoot() + "/pool", d.messages(), d.quaestorRoot()};
    return f;
  });
  const CrashReport report = burst.check();
  std::cout << "parent syncs held back: " << report.summary() << "\n";
  EXPECT_TRUE(report.found.empty()) << report.summary();
}

// The load stage's burst: 64 sends from 16 clients (run with --gtest_also_run_disabled_tests).
TEST(SendCrashTest, DISABLED_EveryStateOfALargeBurstKeepsEveryAnsweredSend) {
  for (const Layout layout : {Layout::kFresh, Layout::kShared}) {
    const Burst burst(layout, 16, 4);
    ASSERT_EQ(burst.answered(), 64U);
    const CrashReport report = burst.check();
    std::cout << "crash states of 64 sends (" << (layout == Layout::kFresh ? "fresh" : "shared")
              << "): " << report.summary() << "\n";
    EXPECT_TRUE(report.found.empty()) << report.summary();
  }
}

}  // namespace
}  // namespace crash
