/*
 * Checks how resolve turns a configured pool mode and a pool root into a mode and the reason for
 * it. One test walks a table and builds a fresh temporary tree for each row; the other changes a
 * single tree between calls. In both, the tree must be in its final state before resolve runs,
 * because the automatic modes answer from what is on disk at that moment.
 */
#include "contact/media/contact_mode.h"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "contact/media/media_messages.h"
#include "support/temp_dir.h"

namespace contact::media {
namespace {

namespace fs = std::filesystem;

// What exists at root/pool/messages/inbox when resolve runs. The last value leaves that path
// absent and puts an inbox directly under a root named messages.
enum class Probe { kMissing, kDirectory, kPlainFile, kOnlyBelowMessagesRoot };

struct ModeCase {
  const char* name;
  std::string_view poolMode;
  Probe probe;
  std::string_view wantMode;
  std::string_view wantWhy;
};

// Empty and "auto" follow the probe, while exact "pool" and "direct" ignore it. Other spellings,
// even by case or one space, fall back to direct with kWhyBadMode, whether or not an inbox exists.
const ModeCase kModeCases[] = {
    {"empty, no pool", "", Probe::kMissing, kModeDirect, kWhyAutoDirect},
    {"auto, no pool", "auto", Probe::kMissing, kModeDirect, kWhyAutoDirect},
    {"empty, inbox directory", "", Probe::kDirectory, kModePool, kWhyAutoPool},
    {"auto, inbox directory", "auto", Probe::kDirectory, kModePool, kWhyAutoPool},
    {"auto, inbox is a plain file", "auto", Probe::kPlainFile, kModePool, kWhyAutoPool},
    // The probe always looks below pool/messages, even for a root named "messages".
    {"auto, root/inbox only", "auto", Probe::kOnlyBelowMessagesRoot, kModeDirect, kWhyAutoDirect},
    {"pool without pool", "pool", Probe::kMissing, kModePool, kWhyExplicit},
    {"direct with pool", "direct", Probe::kDirectory, kModeDirect, kWhyExplicit},
    {"Pool", "Pool", Probe::kDirectory, kModeDirect, kWhyBadMode},
    {"POOL", "POOL", Probe::kMissing, kModeDirect, kWhyBadMode},
    {"leading space", " pool", Probe::kDirectory, kModeDirect, kWhyBadMode},
    {"trailing space", "pool ", Probe::kDirectory, kModeDirect, kWhyBadMode},
    {"AUTO", "AUTO", Probe::kDirectory, kModeDirect, kWhyBadMode},
    {"direct with a capital", "Direct", Probe::kMissing, kModeDirect, kWhyBadMode},
};

TEST(ResolveTest, ModeAndReasonTable) {
  for (const ModeCase& c : kModeCases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir tmp;
    fs::path root = tmp / "root";
    const fs::path probe = root / "pool" / "messages" / "inbox";
    switch (c.probe) {
      case Probe::kMissing: break;
      case Probe::kDirectory: fs::create_directories(probe); break;
      case Probe::kPlainFile:
        // An ofstream creates no directories, so the parents have to exist before the file can be
        // written.
        fs::create_directories(probe.parent_path());
        std::ofstream(probe) << "x";
        break;
      case Probe::kOnlyBelowMessagesRoot:
        // probe was computed from the old root and stays unused here; only resolve sees the new
        // one.
        root = tmp / "messages";
        fs::create_directories(root / "inbox");
        break;
    }
    const ContactMode got = resolve(c.poolMode, root.string());
    EXPECT_EQ(got.mode, c.wantMode);
    EXPECT_EQ(got.why, c.wantWhy);
    // Only a mode that probes may need the file system (and the blocking pool) to be resolved.
    EXPECT_EQ(probesFileSystem(c.poolMode), c.wantWhy == kWhyAutoPool || c.wantWhy == kWhyAutoDirect);
  }
}

TEST(ResolveTest, FollowsTheInboxAsItComesAndGoesAndCreatesNothing) {
  testing_support::TempDir tmp;
  const fs::path root = tmp / "root";
  EXPECT_EQ(resolve("", root.string()), (ContactMode{"direct", std::string(kWhyAutoDirect)}));
  EXPECT_FALSE(fs::exists(root));

  fs::create_directories(root / "pool" / "messages" / "inbox");
  EXPECT_EQ(resolve("", root.string()), (ContactMode{"pool", std::string(kWhyAutoPool)}));

  // Only the last path component goes, so an existing pool/messages alone is not enough to select
  // the pool.
  fs::remove(root / "pool" / "messages" / "inbox");
  EXPECT_EQ(resolve("auto", root.string()), (ContactMode{"direct", std::string(kWhyAutoDirect)}));
}

}  // namespace
}  // namespace contact::media
