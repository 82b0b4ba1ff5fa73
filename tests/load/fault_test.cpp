// File-system faults against the real binary, on small tmpfs mounts of the test's own (skipped
// where mounting is not permitted): a full file system under both media, and a state directory
// that cannot be written.
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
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
using testing_support::HttpClient;
using testing_support::HttpResponse;
using testing_support::RunningService;
using testing_support::TempDir;
using ::testing::HasSubstr;

constexpr std::string_view kKey = "fault-key-0123456789abcdef";

// A tmpfs mounted for the life of the object.
class TmpfsMount {
 public:
  // A refused mount does not throw: `mounted_` stays false and `error_` keeps the errno text, so
  // each test can skip with the reason.
  TmpfsMount(const fs::path& at, std::size_t bytes) : at_(at) {
    fs::create_directories(at);
    const std::string options = fmt::format("size={},mode=0755", bytes);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~TmpfsMount() {
    // MNT_DETACH takes the mount out of the tree even while a process still has files open on it,
    // as when a failed assertion ends a test early. Locals are destroyed in reverse order, so the
    // mount goes before the TempDir declared ahead of it.
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  // A copy would unmount the same path a second time.
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  // A remount changes the flags of the existing mount, so its contents stay and the destructor can
  // still unmount it.
  bool makeReadOnly() const { return ::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0; }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string error_;
};

// Writes zeros into `file` until the file system is full.
void fill(const fs::path& file) {
  std::FILE* f = std::fopen(file.c_str(), "wb");
  // ASSERT here returns from `fill` only; the calling test carries on with the failure recorded.
  ASSERT_NE(f, nullptr);
  const std::string block(64 * 1024, '\0');
  // A short count means that the last block no longer fitted.
  while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
  }
  std::fclose(f);
  // Whatever is left below one block.
  f = std::fopen((file.string() + ".rest").c_str(), "wb");
  if (f != nullptr) {
    // Flushing after every byte brings out the write error at once instead of when the stdio
    // buffer fills.
    while (std::fputc(0, f) != EOF && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }
}

// `text` goes into the JSON unescaped, so it must hold no quotes or backslashes. A failed fetch
// records a non-fatal failure and yields a default response, which lets the caller's own checks
// still run.
HttpResponse send(std::uint16_t port, std::string_view text) {
  auto r = HttpClient::fetch(port, "POST", "/contact/send", {{"X-API-Key", std::string(kKey)}},
                             fmt::format(R"({{"text":"{}","kind":"task"}})", text));
  EXPECT_THAT(r, IsOk());
  return r ? *r : HttpResponse{};
}

class FullFileSystemTest : public ::testing::TestWithParam<std::string> {};

TEST_P(FullFileSystemTest, SendsFailWithTheReasonAndWorkAgainOnceSpaceIsFree) {
  const std::string mode = GetParam();
  TempDir dir;
  // Both media roots lie on this 1 MiB disk while the state directory stays outside it, so filling
  // it starves only the media.
  TmpfsMount disk(dir / "disk", 1024 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
  const fs::path poolRoot = dir / "disk" / "pool-root";
  const fs::path quaestorRoot = dir / "disk" / "quaestor-root";
  auto svc = testing_support::startService({"-bind", "127.0.0.1:0", "-api-key", std::string(kKey), "-state-dir",
                                            (dir / "state").string(), "-pool-mode", mode, "-pool-root",
                                            poolRoot.string(), "-quaestor-root", quaestorRoot.string()});
  ASSERT_THAT(svc, IsOk());
  // The mode decides which medium a send writes to, and so where the envelopes are counted.
  const fs::path media = mode == "pool" ? poolRoot / "pool" / "messages" / "outbox" : quaestorRoot / "events";

  // This send shows that the setup works before the fault, and leaves the one envelope that must
  // survive it.
  ASSERT_EQ(send(svc->port, "before").status, 200);
  fill(dir / "disk" / "filler");
  for (int i = 0; i < 5; ++i) {
    const HttpResponse full = send(svc->port, fmt::format("while full {}", i));
    EXPECT_EQ(full.status, 500);
    EXPECT_THAT(full.body, HasSubstr(R"("type":"contact_error")"));
    EXPECT_THAT(full.body, HasSubstr("no space left on device"));
  }
  std::size_t files = 0, temporaries = 0;
  EXPECT_THAT(load::checkEnvelopeFiles(media, "", &files, &temporaries), ::testing::IsEmpty());
  // Still only "before": the five refused sends must not leave anything that counts as an
  // envelope.
  EXPECT_EQ(files, 1u);

  fs::remove(dir / "disk" / "filler");
  // The file may be missing, since `fill` tolerates a failed second open; `fs::remove` then just
  // returns false.
  fs::remove(dir / "disk" / "filler.rest");
  const HttpResponse again = send(svc->port, "after");
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_THAT(load::checkEnvelopeFiles(media, "", &files, &temporaries), ::testing::IsEmpty());
  // "before" plus "after" makes 2, so none of the failed sends turned up later.
  EXPECT_EQ(files, 2u);
  // Leftover temporaries are reported but not asserted on.
  std::cout << fmt::format("{}: {} temporary files left by the failed sends\n", mode, temporaries);
  svc->process.kill(SIGKILL);
  (void)svc->process.wait(10s);
}

INSTANTIATE_TEST_SUITE_P(Modes, FullFileSystemTest, ::testing::Values("pool", "direct"));

// The state files cannot be written: the service says nothing about it and answers as usual.
TEST(ReadOnlyStateTest, StateDirectoryThatCannotBeWrittenIsSilent) {
  TempDir dir;
  TmpfsMount state(dir / "state", 1024 * 1024);
  if (!state.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << state.error();
  // This must come before the service starts, or it could write its state files while the mount is
  // still writable.
  ASSERT_TRUE(state.makeReadOnly());
  auto svc = testing_support::startService({"-bind", "127.0.0.1:0", "-api-key", std::string(kKey), "-state-dir",
                                            (dir / "state").string(), "-pool-root", (dir / "pool").string(),
                                            "-quaestor-root", (dir / "q").string()});
  ASSERT_THAT(svc, IsOk());
  for (int i = 0; i < 3; ++i) {
    auto health = HttpClient::get(svc->port, "/health");
    ASSERT_THAT(health, IsOk());
    EXPECT_EQ(health->status, 200);
  }
  // The directory is listed while the mount is still in place; an empty list shows that no state
  // file got through.
  EXPECT_TRUE(load::namesIn(dir / "state").empty());
  // Waiting for the line before the kill ensures it was written; waiting for the exit afterwards
  // means the log can no longer grow when it is counted.
  ASSERT_TRUE(svc->process.waitForStderr("listening on", 5s));
  svc->process.kill(SIGKILL);
  ASSERT_THAT(svc->process.wait(10s), IsOk());
  // One log line: "listening on ...".
  const std::string log = svc->process.stderrText();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

}  // namespace
