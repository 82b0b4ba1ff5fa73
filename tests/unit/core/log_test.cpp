/*
 * Checks that a log entry becomes one line with a date and time stamp on standard error, and that
 * a fatal entry also ends the process with status 1. Standard error is diverted to a file for the
 * first and read back after it is restored.
 */
#include "core/log.h"

#include <cstdio>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace core {
namespace {

constexpr const char* kStamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// Sends standard error to a file while alive; text() reads what was written.
class CapturedStderr {
 public:
  CapturedStderr() : path_(dir_ / "stderr") {
    saved_ = ::dup(STDERR_FILENO);
    std::FILE* f = std::fopen(path_.c_str(), "w");
    ::dup2(::fileno(f), STDERR_FILENO);
    std::fclose(f);
  }
  ~CapturedStderr() { restore(); }
  std::string text() {
    restore();
    std::string out;
    std::FILE* f = std::fopen(path_.c_str(), "r");
    char buf[512];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
    return out;
  }

 private:
  // Marks itself done with saved_ = -1, so the destructor does nothing after text() has already
  // restored the stream.
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  testing_support::TempDir dir_;
  std::filesystem::path path_;
  int saved_ = -1;
};

TEST(LogTest, OneStampedLinePerEntry) {
  CapturedStderr err;
  // A newline is added only where the entry lacks one; an empty entry still gives a stamped line.
  logLine("listening on 127.0.0.1:1 (pid=7)");
  logLine("already ends\n");
  logLine("");
  EXPECT_THAT(err.text(), testing::MatchesRegex(std::string("^") + kStamp + "listening on 127.0.0.1:1 \\(pid=7\\)\n" +
                                                kStamp + "already ends\n" + kStamp + "\n$"));
}

TEST(LogDeathTest, FatalLogsAndExitsWithStatusOne) {
  EXPECT_EXIT(fatal("ERR_STATE_DIR: mkdir /x: permission denied"), testing::ExitedWithCode(1),
              std::string("^") + kStamp + "ERR_STATE_DIR: mkdir /x: permission denied\n$");
}

}  // namespace
}  // namespace core
