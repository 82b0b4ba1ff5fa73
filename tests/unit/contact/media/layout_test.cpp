/*
 * Checks how a pool root becomes an absolute messages directory with its subdirectories, and how
 * the events path is formed. The messagesRoot tests start from missing, relative, specially named
 * or blocked roots, then inspect both the returned string and the tree left on disk.
 */
#include "contact/media/layout.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/result_matchers.h"
#include "support/temp_dir.h"
#include "unit/contact/media/working_directory.h"

namespace contact::media {
namespace {

namespace fs = std::filesystem;
using contact::testing::WorkingDirectory;
using ::testing::HasSubstr;
using ::testing::StartsWith;

void expectLayout(const fs::path& messages) {
  for (const char* sub : {"inbox", "outbox", "archive"}) {
    EXPECT_TRUE(fs::is_directory(messages / sub)) << sub;
    // The comparison is exact, so both missing and additional permission bits fail it.
    EXPECT_EQ(fs::status(messages / sub).permissions(), fs::perms(0755)) << sub;
  }
}

TEST(MessagesRootTest, FreshRootGetsTheWholeLayoutAndASecondCallChangesNothing) {
  testing_support::TempDir tmp;
  const fs::path root = tmp / "pool-root";
  ASSERT_THAT(messagesRoot(root.string()), IsOk());
  const fs::path want = root / "pool" / "messages";
  // This second call runs on the finished layout and must succeed with the same path.
  EXPECT_EQ(*messagesRoot(root.string()), want.string());
  expectLayout(want);
}

TEST(MessagesRootTest, RootNamedMessagesIsTheMessagesRootWithOrWithoutTrailingSlash) {
  for (const char* suffix : {"", "/", "//"}) {
    SCOPED_TRACE(suffix);
    testing_support::TempDir tmp;
    // Neither x nor messages exists yet, so the missing parents have to be created as well.
    const fs::path root = tmp / "x" / "messages";
    core::Result<std::string> got = messagesRoot(root.string() + suffix);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(*got, root.string());
    expectLayout(root);
    EXPECT_FALSE(fs::exists(root / "pool"));
  }
}

TEST(MessagesRootTest, RelativeRootBecomesAbsolute) {
  testing_support::TempDir tmp;
  WorkingDirectory cwd(tmp.path());
  core::Result<std::string> got = messagesRoot("./rel/../rel");
  ASSERT_THAT(got, IsOk());
  // The dots are gone from the result although rel did not exist before the call. The expected
  // path uses canonical because the working directory is reported with symbolic links resolved,
  // which the temporary path may contain.
  EXPECT_EQ(*got, (fs::canonical(tmp.path()) / "rel" / "pool" / "messages").string());
  expectLayout(tmp / "rel" / "pool" / "messages");
}

// Subdirectories are made in the order inbox, outbox, archive, and a failure does not undo the
// earlier ones.
TEST(MessagesRootTest, OutboxInTheWayStopsAfterInbox) {
  testing_support::TempDir tmp;
  const fs::path messages = tmp / "messages";
  fs::create_directories(messages);
  std::ofstream(messages / "outbox") << "not a directory";
  core::Result<std::string> got = messagesRoot(messages.string());
  EXPECT_THAT(got, HasErrorText(AllOf(StartsWith("mkdir "), HasSubstr((messages / "outbox").string()))));
  EXPECT_TRUE(fs::is_directory(messages / "inbox"));
  EXPECT_FALSE(fs::exists(messages / "archive"));
}

TEST(EventsDirTest, StaysRelative) {
  EXPECT_EQ(eventsDir("q"), "q/events");
  // A trailing slash on the root must not produce a double slash.
  EXPECT_EQ(eventsDir("/abs/q/"), "/abs/q/events");
}

}  // namespace
}  // namespace contact::media
