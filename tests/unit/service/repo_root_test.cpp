/*
 * Checks how findRepoRoot climbs from a program's path to the directory holding keld.mod. The
 * fixture builds a fresh chain of eight directories for each case, and the cases place markers by
 * distance from the deepest one, then compare the returned string. The lexical cases use fixed
 * paths outside that tree, so they depend on the machine's root and working directory.
 */
#include "service/repo_root.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace service {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// A tree <tmp>/d1/d2/.../d8 with the program in d8; markers placed per case.
class RepoRootTest : public testing::Test {
 protected:
  RepoRootTest() {
    fs::path p = dir_.path();
    for (int i = 1; i <= 8; ++i) p /= "d" + std::to_string(i);
    fs::create_directories(p);
    exeDir_ = p;
  }
  // The directory `up` levels above the program's directory.
  fs::path ancestor(int up) const {
    // Zero gives d8 itself, 2 gives d6 and 7 gives d1; beyond 8 the result would leave the
    // temporary tree.
    fs::path p = exeDir_;
    for (int i = 0; i < up; ++i) p = p.parent_path();
    return p;
  }
  // Only a path: no case creates this file, so the lookup must not need it to exist.
  std::string program() const { return (exeDir_ / "vorn-web-agent").string(); }

  TempDir dir_;
  fs::path exeDir_;
};

TEST_F(RepoRootTest, MarkerInTheProgramDirectory) {
  // The temporary stream closes at the end of the statement, so the marker is on disk before the
  // search.
  std::ofstream(exeDir_ / "keld.mod").put('\n');
  EXPECT_EQ(findRepoRoot(program()), exeDir_.string());
}

TEST_F(RepoRootTest, NearestMarkerAboveWins) {
  std::ofstream(ancestor(2) / "keld.mod").put('\n');
  std::ofstream(ancestor(4) / "keld.mod").put('\n');
  EXPECT_EQ(findRepoRoot(program()), ancestor(2).string());
}

TEST_F(RepoRootTest, AnyKindOfEntryCountsButADanglingLinkDoesNot) {
  fs::create_directory(ancestor(1) / "keld.mod");
  // The link sits in d8, nearer than the directory in d7, so accepting it would return d8.
  fs::create_symlink(dir_ / "nowhere", exeDir_ / "keld.mod");
  EXPECT_EQ(findRepoRoot(program()), ancestor(1).string());
}

TEST_F(RepoRootTest, MarkerOnTheFifthAncestorIsFound) {
  std::ofstream(ancestor(5) / "keld.mod").put('\n');
  EXPECT_EQ(findRepoRoot(program()), ancestor(5).string());
}

TEST_F(RepoRootTest, WithoutAMarkerTheSixthAncestorIsTheRootUnsearched) {
  // The marker is in d1, yet d2 is expected.
  std::ofstream(ancestor(7) / "keld.mod").put('\n');  // beyond the search
  EXPECT_EQ(findRepoRoot(program()), ancestor(6).string());
}

TEST_F(RepoRootTest, UncleanProgramPathsAreCleaned) {
  std::ofstream(ancestor(1) / "keld.mod").put('\n');
  EXPECT_EQ(findRepoRoot(exeDir_.string() + "//./vorn-web-agent"), ancestor(1).string());
}

TEST(RepoRootLexicalTest, SearchStopsAtTheRootOrAtDot) {
  // Nothing here is expected to hold a marker: no keld.mod at "/" or in the test's directory.
  ASSERT_FALSE(fs::exists("/keld.mod"));
  EXPECT_EQ(findRepoRoot("/vorn-web-agent"), "/");
  EXPECT_EQ(findRepoRoot("/usr/bin/vorn-web-agent"), "/");
  // With no marker here, "." must come from running out of parents, not from a match.
  if (!fs::exists("keld.mod")) {
    EXPECT_EQ(findRepoRoot("vorn-web-agent"), ".");
    EXPECT_EQ(findRepoRoot("./vorn-web-agent"), ".");
  }
}

}  // namespace
}  // namespace service
