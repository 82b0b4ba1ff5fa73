#include "core/files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/result_matchers.h"
#include "support/temp_dir.h"

namespace core {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;
using testing_support::TempDir;

// Sets the process umask for one test and restores it afterwards.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(AtomicWriteTest, ReplacesWholeFileWithMode0644AndLeavesNoTemporary) {
  TempDir dir;
  const std::string path = (dir / "heartbeat.json").string();
  const ScopedUmask umask(077);
  ASSERT_THAT(atomicWrite(path, "first, and longer", Replace::kAllowed), IsOk());
  const Result<WriteOutcome> second = atomicWrite(path, "second", Replace::kAllowed);
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(*second, WriteOutcome::kWritten);
  EXPECT_THAT(readFile(path), testing::Optional(std::string("second")));
  EXPECT_EQ(modeOf(path), 0644);
  EXPECT_THAT(entries(dir.path()), testing::ElementsAre("heartbeat.json"));
}

TEST(AtomicWriteTest, ReplacesAPlantedSymlinkInsteadOfFollowingIt) {
  TempDir dir;
  const fs::path victim = dir / "victim";
  ASSERT_THAT(atomicWrite(victim.string(), "precious", Replace::kAllowed), IsOk());
  fs::create_symlink(victim, dir / "svc.pid");
  ASSERT_THAT(atomicWrite((dir / "svc.pid").string(), "42", Replace::kAllowed), IsOk());
  EXPECT_FALSE(fs::is_symlink(dir / "svc.pid"));
  EXPECT_THAT(readFile((dir / "svc.pid").string()), testing::Optional(std::string("42")));
  EXPECT_THAT(readFile(victim.string()), testing::Optional(std::string("precious")));
}

TEST(AtomicWriteTest, NeverReplaceKeepsTheExistingFile) {
  TempDir dir;
  const std::string path = (dir / "pc-1.sarn").string();
  ASSERT_THAT(atomicWrite(path, "mine", Replace::kNever), IsOk());
  const Result<WriteOutcome> again = atomicWrite(path, "theirs", Replace::kNever);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(*again, WriteOutcome::kNameTaken);
  EXPECT_THAT(readFile(path), testing::Optional(std::string("mine")));
  EXPECT_THAT(entries(dir.path()), testing::ElementsAre("pc-1.sarn"));
}

TEST(AtomicWriteTest, ConcurrentNeverReplaceWritersHaveExactlyOneWinner) {
  TempDir dir;
  const std::string path = (dir / "pc-7.sarn").string();
  constexpr int kWriters = 8;
  std::atomic<int> written{0}, taken{0}, failed{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kWriters; ++i) {
      threads.emplace_back([&, i] {
        const Result<WriteOutcome> r = atomicWrite(path, "writer " + std::to_string(i), Replace::kNever);
        if (!r) ++failed;
        else if (*r == WriteOutcome::kWritten) ++written;
        else ++taken;
      });
    }
  }
  EXPECT_EQ(written.load(), 1);
  EXPECT_EQ(taken.load(), kWriters - 1);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_THAT(readFile(path), testing::Optional(StartsWith("writer ")));
  EXPECT_THAT(entries(dir.path()), testing::ElementsAre("pc-7.sarn"));
}

TEST(AtomicWriteTest, MissingDirectoryIsAnErrorNamingTheTemporary) {
  TempDir dir;
  const std::string path = (dir / "absent" / "f").string();
  EXPECT_THAT(atomicWrite(path, "x", Replace::kAllowed),
              HasErrorText(testing::AllOf(StartsWith("open " + path + "."),
                                          testing::EndsWith(".tmp: no such file or directory"))));
  EXPECT_FALSE(fs::exists(dir / "absent"));
}

TEST(ReadFileTest, ReadsBinaryContentsAndNamesTheFailure) {
  TempDir dir;
  const std::string path = (dir / "bin").string();
  const std::string data("a\0b\xff", 4);
  ASSERT_THAT(atomicWrite(path, data, Replace::kAllowed), IsOk());
  EXPECT_THAT(readFile(path), testing::Optional(data));
  EXPECT_THAT(readFile((dir / "none").string()),
              HasErrorText("open " + (dir / "none").string() + ": no such file or directory"));
  EXPECT_THAT(readFile(dir.str()), HasErrorText("read " + dir.str() + ": is a directory"));
}

TEST(CreateDirectoriesTest, CreatesParentsWithMode0755AndAcceptsExisting) {
  TempDir dir;
  const ScopedUmask umask(077);
  const fs::path deep = dir / "a" / "b" / "c";
  ASSERT_THAT(createDirectories(deep.string()), IsOk());
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(modeOf(dir / "a"), 0755);
  EXPECT_EQ(modeOf(deep), 0755);
  EXPECT_THAT(createDirectories(deep.string()), IsOk());
  EXPECT_THAT(createDirectories(deep.string() + "/"), IsOk());
  EXPECT_THAT(createDirectories((dir / "a//b/./c").string()), IsOk());
}

TEST(CreateDirectoriesTest, AFileInTheWayIsNotADirectory) {
  TempDir dir;
  const std::string file = (dir / "file").string();
  ASSERT_THAT(atomicWrite(file, "", Replace::kAllowed), IsOk());
  EXPECT_THAT(createDirectories(file), HasErrorText("mkdir " + file + ": not a directory"));
  EXPECT_THAT(createDirectories(file + "/sub/deeper"), HasErrorText("mkdir " + file + ": not a directory"));
}

TEST(PathErrorTest, ReasonIsLowerCase) {
  EXPECT_EQ(pathError("open", "/x/y", EACCES).text(), "open /x/y: permission denied");
  EXPECT_EQ(pathError("write", "f", ENOSPC).text(), "write f: no space left on device");
}

}  // namespace
}  // namespace core
