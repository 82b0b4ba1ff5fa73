#include "core/paths.h"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(PathsTest, Clean) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},          {".", "."},          {"/", "/"},
      {"//", "/"},        {"a/b/", "a/b"},     {"a//b", "a/b"},
      {"./a/./b", "a/b"}, {"a/b/../c", "a/c"}, {"a/..", "."},
      {"../a", "../a"},   {"a/../..", ".."},   {"../../a/..", "../.."},
      {"/..", "/"},       {"/../a", "/a"},     {"/a/b/../../..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(pathClean(c.in), c.want) << c.in;
}

TEST(PathsTest, Dir) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"a/b/c", "a/b"}, {"prog", "."}, {"/prog", "/"}, {"./prog", "."}, {"a/b/", "a/b"},
      {"/", "/"},       {"", "."},     {"..", "."},    {"../x", ".."},  {"/usr//bin/x", "/usr/bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(pathDir(c.in), c.want) << c.in;
}

TEST(PathsTest, Join) {
  EXPECT_EQ(pathJoin({".", ".vorn-qix"}), ".vorn-qix");
  EXPECT_EQ(pathJoin({"/", "keld.mod"}), "/keld.mod");
  EXPECT_EQ(pathJoin({"/tmp/", "vorn-web-agent"}), "/tmp/vorn-web-agent");
  EXPECT_EQ(pathJoin({"", "x"}), "x");
  EXPECT_EQ(pathJoin({"", ""}), "");
  EXPECT_EQ(pathJoin({"a/b", "../c"}), "a/c");
  EXPECT_EQ(pathJoin({"/a/b/", "events"}), "/a/b/events");
  EXPECT_EQ(pathJoin({"./q", "events"}), "q/events");
  EXPECT_EQ(pathJoin({"q", "pool", "messages", "inbox"}), "q/pool/messages/inbox");
  EXPECT_EQ(pathJoin({"a//b/../c", "x"}), "a/c/x");
  EXPECT_EQ(pathJoin({".", "events"}), "events");
}

// Callers join a root with names that belong under it (a state file, an entry of a listed
// directory): a later element that starts with "/" stays under the root instead of replacing it.
TEST(PathsTest, JoinKeepsALeadingSlashElementUnderTheRoot) {
  EXPECT_EQ(pathJoin({"root", "/etc/passwd"}), "root/etc/passwd");
  EXPECT_EQ(pathJoin({"/srv/pool", "/inbox", "a.sarn"}), "/srv/pool/inbox/a.sarn");
}

}  // namespace
}  // namespace core
