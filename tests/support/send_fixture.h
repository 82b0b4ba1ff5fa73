// What the tests of the two contact media share: a scratch directory with a send clock on the wall
// clock, files dropped into a directory as another program would, and many sends at once.
// Header only: the support library does not link the contact libraries, the tests that use this do.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "contact/media/contact_record.h"
#include "contact/media/send_clock.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/files_durable_directories.h"
#include "support/temp_dir.h"

namespace testing_support {

class SendFixture : public ::testing::Test {
 protected:
  // Writes `content` as file `name` of `dir`, making the directory first.
  static void putFile(const std::filesystem::path& dir, const std::string& name, const std::string& content) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary) << content;
  }

  TempDir tmp_;
  core::SystemClock wall_;
  contact::media::SendClock clock_{wall_};
  core::DurableDirectories dirs_;
};

// `each` sends on each of `threads` threads at once, every thread with a send clock and directory
// syncs of its own on `wall`, as separate processes; `send(thread, i, clock, dirs)` makes one. The records of the sends
// that succeeded, per thread.
template <class Send>
std::vector<std::vector<contact::media::ContactRecord>> sendAtOnce(const core::Clock& wall, int threads, int each,
                                                                   Send send) {
  std::vector<std::vector<contact::media::ContactRecord>> records(static_cast<std::size_t>(threads));
  {
    std::vector<std::jthread> running;
    for (int t = 0; t < threads; ++t)
      running.emplace_back([&, t] {
        contact::media::SendClock own(wall);
        core::DurableDirectories ownDirs;
        for (int i = 0; i < each; ++i) {
          core::Result<contact::media::ContactRecord> rec = send(t, i, own, ownDirs);
          if (rec) records[static_cast<std::size_t>(t)].push_back(*rec);
        }
      });
  }
  return records;
}

}  // namespace testing_support
