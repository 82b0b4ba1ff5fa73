/*
 * Drives the file helpers against real temporary directories and judges each outcome by the
 * returned value together with what is left on disk, so a stray temporary or a touched neighbour
 * shows up as well as a wrong result. Conditions that a local disk won't produce on demand come
 * from subclasses of FileCalls, which fake the chosen calls and forward the rest to the real ones.
 * Expected failures are compared by their text, which makes the wording of the messages part of
 * the contract. Some tests change process-wide state: the umask is put back by a guard object, and
 * the switch to another user happens in a forked child.
 */
#include "core/files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
  // umask() installs the new mask and returns the previous one, so this single call both sets and
  // saves. The mask belongs to the whole process, so files that other threads create meanwhile are
  // affected too.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Lists all names in the directory, dot files included, so a leftover temporary makes an exact
// comparison fail. Sorting is needed because directory iteration has no defined order.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Uses lstat, so a link would report its own mode rather than its target's. The mask 07777 drops
// the file type and keeps the permission, setuid, setgid and sticky bits. If lstat fails, the
// expectation is recorded and the zeroed struct yields 0.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(AtomicWriteTest, ReplacesWholeFileAndLeavesNoTemporary) {
  for (const Durability durability : {Durability::kSynced, Durability::kUnsynced}) {
    TempDir dir;
    const std::string path = (dir / "heartbeat.json").string();
    // The first content has 17 characters and the second 6, so overwriting in place without
    // truncating would leave a tail of the old text behind.
    ASSERT_THAT(atomicWrite(path, "first, and longer", Replace::kAllowed, durability), IsOk());
    const Result<WriteOutcome> second = atomicWrite(path, "second", Replace::kAllowed, durability);
    ASSERT_THAT(second, IsOk());
    EXPECT_EQ(*second, WriteOutcome::kWritten);
    EXPECT_THAT(readFile(path), testing::Optional(std::string("second")));
    EXPECT_THAT(entries(dir.path()), testing::ElementsAre("heartbeat.json"));
  }
}

// Files are made with 0644 and directories with 0755 as the mode argument; the umask applies.
TEST(FileModesTest, HonourTheUmask) {
  struct Case {
    mode_t umask, wantFile, wantDir;
  };
  // Each wanted mode is the requested mode with the umask bits removed: 0644 under 077 gives 0600,
  // and 0755 gives 0700. The case with umask 0 shows that the request itself withholds write
  // permission from group and others, since nothing else would.
  for (const Case c : {Case{022, 0644, 0755}, Case{077, 0600, 0700}, Case{0, 0644, 0755}}) {
    // The mask is printed in decimal, so 022 appears as 18 and 077 as 63 in a failure message.
    SCOPED_TRACE(c.umask);
    TempDir dir;
    // Declared after the temporary directory, so the directory is made under the old mask, and the
    // old mask is back before the directory is destroyed.
    const ScopedUmask umask(c.umask);
    ASSERT_THAT(atomicWrite((dir / "f").string(), "x", Replace::kNever), IsOk());
    ASSERT_THAT(createDirectories((dir / "a" / "b").string()), IsOk());
    EXPECT_EQ(modeOf(dir / "f"), c.wantFile);
    EXPECT_EQ(modeOf(dir / "a"), c.wantDir);
    EXPECT_EQ(modeOf(dir / "a" / "b"), c.wantDir);
  }
}

TEST(AtomicWriteTest, ReplacesAPlantedSymlinkInsteadOfFollowingIt) {
  TempDir dir;
  const fs::path victim = dir / "victim";
  ASSERT_THAT(atomicWrite(victim.string(), "precious", Replace::kAllowed), IsOk());
  fs::create_symlink(victim, dir / "svc.pid");
  ASSERT_THAT(atomicWrite((dir / "svc.pid").string(), "42", Replace::kAllowed), IsOk());
  EXPECT_FALSE(fs::is_symlink(dir / "svc.pid"));
  EXPECT_THAT(readFile((dir / "svc.pid").string()), testing::Optional(std::string("42")));
  // Had the write gone through the link, this file would now hold "42".
  EXPECT_THAT(readFile(victim.string()), testing::Optional(std::string("precious")));
}

TEST(AtomicWriteTest, NeverReplaceKeepsTheExistingFile) {
  TempDir dir;
  const std::string path = (dir / "pc-1.sarn").string();
  ASSERT_THAT(atomicWrite(path, "mine", Replace::kNever), IsOk());
  const Result<WriteOutcome> again = atomicWrite(path, "theirs", Replace::kNever);
  // A taken name is a successful call with the outcome kNameTaken, not an error. Callers that
  // check only for success would miss that nothing was written.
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
    // The threads live in an inner block because jthread joins in its destructor. All writers have
    // therefore finished before the counters and the directory are examined below.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kWriters; ++i) {
      // The index is captured by value because the loop goes on changing it while the threads run.
      // The counters and the path can be captured by reference, as they outlive the block that
      // joins the threads.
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
  // The temporary is opened next to the target, under the target's name followed by a dot, a part
  // this test leaves open, and ".tmp". The missing parent thus surfaces at that open and is not
  // created on the way.
  EXPECT_THAT(atomicWrite(path, "x", Replace::kAllowed),
              HasErrorText(testing::AllOf(StartsWith("open " + path + "."),
                                          testing::EndsWith(".tmp: no such file or directory"))));
  EXPECT_FALSE(fs::exists(dir / "absent"));
}

// Placement where the file system lacks one call or both: the failing calls are injected.
int failWith(int err) {
  // Follows the system call convention of returning -1 with the reason in errno, so an override
  // can return this result directly.
  errno = err;
  return -1;
}

// A file system that answers the two placing calls with the given errors (0: the real call).
class PlacementFailures final : public FileCalls {
 public:
  PlacementFailures(int renameErr, int linkErr) : renameErr_(renameErr), linkErr_(linkErr) {}
  int renameNoReplace(const char* from, const char* to) override {
    return renameErr_ != 0 ? failWith(renameErr_) : FileCalls::renameNoReplace(from, to);
  }
  int link(const char* from, const char* to) override {
    return linkErr_ != 0 ? failWith(linkErr_) : FileCalls::link(from, to);
  }

 private:
  int renameErr_, linkErr_;
};

TEST(PlaceWithoutReplacingTest, FallsBackWhenTheFileSystemLacksTheCalls) {
  struct Case {
    const char* name;
    int renameErr, linkErr;
  };
  // The rows take away one way of placing after another: first nothing, then the rename, then the
  // rename and the hard link. The last two rows differ only in the errno with which link is
  // refused, and both must lead to the same result.
  const Case cases[] = {
      {"real calls", 0, 0},
      {"no rename-without-replace", EINVAL, 0},
      {"neither call (EPERM)", EINVAL, EPERM},
      {"neither call (EOPNOTSUPP)", EINVAL, EOPNOTSUPP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlacementFailures calls(c.renameErr, c.linkErr);
    TempDir dir;
    const std::string from = (dir / "a.tmp").string(), to = (dir / "a.sarn").string();
    ASSERT_THAT(atomicWrite(from, "new", Replace::kAllowed), IsOk());
    EXPECT_THAT(placeWithoutReplacing(from, to, calls), testing::Optional(true));
    // The source name must be gone whichever way was taken. A hard link alone would leave both
    // names in the listing.
    EXPECT_THAT(entries(dir.path()), testing::ElementsAre("a.sarn"));

    // A taken name is refused in every way, and the existing file is kept.
    ASSERT_THAT(atomicWrite(from, "newer", Replace::kAllowed), IsOk());
    // Optional(false) demands a value, so a refusal must arrive as a plain false and not as an
    // error. The source is written anew above because the first placement used it up.
    EXPECT_THAT(placeWithoutReplacing(from, to, calls), testing::Optional(false));
    EXPECT_THAT(readFile(to), testing::Optional(std::string("new")));
  }
}

// A network file system that made the link, lost the reply and answered the retry with EEXIST.
class LinkThenExists final : public FileCalls {
 public:
  // Refusing the rename steers every placement to link().
  int renameNoReplace(const char*, const char*) override { return failWith(EINVAL); }
  // When the name is free, the real link is made and EEXIST is reported all the same. When it is
  // taken, the real call fails with EEXIST by itself. The caller gets the same answer in both
  // cases, so only the state of the files can tell them apart.
  int link(const char* from, const char* to) override {
    if (FileCalls::link(from, to) != 0) return -1;
    return failWith(EEXIST);
  }
};

TEST(PlaceWithoutReplacingTest, ALinkMadeButAnsweredExistsIsTakenAsMade) {
  LinkThenExists calls;
  TempDir dir;
  const std::string from = (dir / "a.tmp").string(), to = (dir / "a.sarn").string();
  ASSERT_THAT(atomicWrite(from, "ours", Replace::kAllowed), IsOk());
  EXPECT_THAT(placeWithoutReplacing(from, to, calls), testing::Optional(true));
  EXPECT_THAT(entries(dir.path()), testing::ElementsAre("a.sarn"));
  EXPECT_THAT(readFile(to), testing::Optional(std::string("ours")));

  // The name really taken by another file is still refused, and the temporary file stays ours.
  ASSERT_THAT(atomicWrite(from, "newer", Replace::kAllowed), IsOk());
  EXPECT_THAT(placeWithoutReplacing(from, to, calls), testing::Optional(false));
  EXPECT_THAT(readFile(to), testing::Optional(std::string("ours")));
  EXPECT_THAT(entries(dir.path()), testing::ElementsAre("a.sarn", "a.tmp"));

  // Through the whole write: written, under its own name, its temporary name gone.
  DurableDirectories dirs(calls);
  // The faked calls reach the write through the directories object built from them. The a.tmp in
  // the listing below is the one refused earlier, not a remnant of this write.
  EXPECT_THAT(atomicWrite((dir / "b.sarn").string(), "b", Replace::kNever, Durability::kSynced, &dirs),
              testing::Optional(WriteOutcome::kWritten));
  EXPECT_THAT(entries(dir.path()), testing::ElementsAre("a.sarn", "a.tmp", "b.sarn"));
}

TEST(PlaceWithoutReplacingTest, OtherFailuresAreReported) {
  TempDir dir;
  const std::string from = (dir / "a.tmp").string();
  ASSERT_THAT(atomicWrite(from, "x", Replace::kAllowed), IsOk());
  // link() is left working here, so falling back to it would succeed. Getting the rename error
  // instead shows that ENOSPC does not count as a missing call.
  PlacementFailures calls(ENOSPC, 0);
  EXPECT_THAT(placeWithoutReplacing(from, (dir / "b").string(), calls),
              HasErrorText("rename " + from + ": no space left on device"));
}

// A drop directory that the service may write into but not list (sticky, writable by all, owned
// by someone else): the send has delivered its file, so it must succeed. Needs a user that does
// not own the directory; the test runs the write in a child that drops root.
TEST(AtomicWriteTest, ADropDirectoryThatCannotBeListedStillSucceeds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the write as another user";
  TempDir dir;
  // The other user must be able to pass through the parent directory to reach the drop directory.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const fs::path drop = dir / "events";
  fs::create_directory(drop);
  // Mode 01733 gives group and others write and search permission but no read permission, plus the
  // sticky bit. It is set with chmod because the umask would cut the write bits from the mode at
  // creation.
  ASSERT_EQ(::chmod(drop.c_str(), 01733), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit on each path, so it runs no destructors. A normal return would
  // destroy its copy of the TempDir object and carry on with the test run in a second process.
  if (child == 0) {
    // The group has to be changed first, since after setuid the process lacks the privilege to do
    // it. Exit code 3 is kept for this step, so a failed setup is not mistaken for a failed write.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const Result<WriteOutcome> r = atomicWrite((drop / "sig-1-0.sarn").string(), "x\n", Replace::kNever);
    ::_exit(r && *r == WriteOutcome::kWritten ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 3) << "could not become an unprivileged user";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_THAT(readFile((drop / "sig-1-0.sarn").string()), testing::Optional(std::string("x\n")));
}

TEST(ReadRegularFileTest, OnlyRegularFilesUpToTheLimitAreRead) {
  TempDir dir;
  const std::string small = (dir / "small").string();
  ASSERT_THAT(atomicWrite(small, "0123456789", Replace::kAllowed), IsOk());
  EXPECT_THAT(readRegularFile(small, 10), testing::Optional(std::string("0123456789")));
  // The limit is inclusive: the 10 bytes pass with a limit of 10 and are refused with 9.
  EXPECT_THAT(readRegularFile(small, 9), HasErrorText("read " + small + ": larger than 9 bytes"));

  // A plain blocking open of a FIFO for reading waits for a writer, and none ever comes here, so a
  // reader that did that would hang the test. The link to /dev/zero leads to a source that never
  // ends.
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string zero = (dir / "zero").string();
  fs::create_symlink("/dev/zero", zero);
  const std::string sparse = (dir / "sparse").string();
  ASSERT_THAT(atomicWrite(sparse, "", Replace::kAllowed), IsOk());
  // Growing the empty file to 1 GiB normally occupies no disk blocks, yet its size is far above
  // the 16 MiB limit used below.
  fs::resize_file(sparse, std::uintmax_t{1} << 30);
  const std::string missing = (dir / "missing").string();
  // A link to a regular file that the reader may read is still not followed.
  const std::string linked = (dir / "linked").string();
  fs::create_symlink(small, linked);
  const std::string dangling = (dir / "dangling").string();
  fs::create_symlink(missing, dangling);

  // Links are judged as themselves. The dangling one is therefore reported as not a regular file,
  // while the path that does not exist at all fails at the open.
  const std::pair<std::string, std::string> failures[] = {
      {linked, "read " + linked + ": not a regular file"},
      {dangling, "read " + dangling + ": not a regular file"},
      {fifo, "read " + fifo + ": not a regular file"},
      {zero, "read " + zero + ": not a regular file"},
      {dir.str(), "read " + dir.str() + ": not a regular file"},
      {sparse, "read " + sparse + ": larger than 16777216 bytes"},
      {missing, "open " + missing + ": no such file or directory"},
  };
  for (const auto& [path, want] : failures) EXPECT_THAT(readRegularFile(path, 16777216), HasErrorText(want));
}

TEST(OpenUnnamedTemporaryTest, LeavesNoNameBehind) {
  TempDir dir;
  // The result is a bare descriptor that the caller has to close.
  const Result<int> fd = openUnnamedTemporary(dir.str());
  ASSERT_THAT(fd, IsOk());
  EXPECT_EQ(::write(*fd, "spooled", 7), 7);
  char back[7] = {};
  // The write has moved the file offset to 7. pread reads from the given position 0 and ignores
  // that offset, so no seek is needed.
  EXPECT_EQ(::pread(*fd, back, sizeof back, 0), 7);
  EXPECT_EQ(std::string(back, 7), "spooled");
  EXPECT_TRUE(fs::is_empty(dir.path()));
  ::close(*fd);
  EXPECT_THAT(openUnnamedTemporary((dir / "missing").string()),
              HasErrorText("open " + (dir / "missing").string() + ": no such file or directory"));
}

TEST(ReadFileTest, ReadsBinaryContentsAndNamesTheFailure) {
  TempDir dir;
  const std::string path = (dir / "bin").string();
  // The explicit length of 4 keeps the embedded zero byte. Without it the string would end there
  // and hold just "a".
  const std::string data("a\0b\xff", 4);
  ASSERT_THAT(atomicWrite(path, data, Replace::kAllowed), IsOk());
  EXPECT_THAT(readFile(path), testing::Optional(data));
  EXPECT_THAT(readFile((dir / "none").string()),
              HasErrorText("open " + (dir / "none").string() + ": no such file or directory"));
  // Linux lets a directory be opened for reading and fails only at the read, hence the "read"
  // prefix here and "open" for the missing file.
  EXPECT_THAT(readFile(dir.str()), HasErrorText("read " + dir.str() + ": is a directory"));
}

TEST(CreateDirectoriesTest, CreatesParentsAndAcceptsExisting) {
  TempDir dir;
  const fs::path deep = dir / "a" / "b" / "c";
  ASSERT_THAT(createDirectories(deep.string()), IsOk());
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_THAT(createDirectories(deep.string()), IsOk());
  EXPECT_THAT(createDirectories(deep.string() + "/"), IsOk());
  EXPECT_THAT(createDirectories((dir / "a//b/./c").string()), IsOk());
}

TEST(CreateDirectoriesTest, AFileInTheWayIsNotADirectory) {
  TempDir dir;
  const std::string file = (dir / "file").string();
  ASSERT_THAT(atomicWrite(file, "", Replace::kAllowed), IsOk());
  EXPECT_THAT(createDirectories(file), HasErrorText("mkdir " + file + ": not a directory"));
  // The message names the component that blocks the walk, not the deeper path that was asked for.
  EXPECT_THAT(createDirectories(file + "/sub/deeper"), HasErrorText("mkdir " + file + ": not a directory"));
}

// One node's view of a shared volume while another node makes `dir`: the first query finds
// nothing; mkdir answers the errors of `refusals` in turn (ESTALE, EIO, ENODATA: the parent still
// being made), then EEXIST (the other node has the name); the status queries after it see nothing
// `hidden` times, then what the other node made (made for real at that moment). Pauses are
// recorded, not slept.
class OtherNodeMaking final : public FileCalls {
 public:
  enum class Makes { kDirectory, kFile, kNothing };
  OtherNodeMaking(std::string dir, Makes makes, std::vector<int> refusals, int hidden)
      : dir_(std::move(dir)), makes_(makes), refusals_(std::move(refusals)), hidden_(hidden) {}
  // Refusals are handed out first, one per call. The call after the last of them answers EEXIST
  // and sets named_, from which point status queries may find something. Other paths go to the
  // real mkdir, so the rest of the walk happens on disk.
  int mkdir(const char* path, mode_t mode) override {
    if (path != dir_) return FileCalls::mkdir(path, mode);
    if (next_ < refusals_.size()) return failWith(refusals_[next_++]);
    named_ = true;
    return failWith(EEXIST);
  }
  int stat(const char* path, struct stat* st) override {
    if (path != dir_) return FileCalls::stat(path, st);
    if (!named_ || makes_ == Makes::kNothing) return failWith(ENOENT);
    // Counts down once per query, and only after mkdir has answered EEXIST. A value of 2 makes two
    // looks miss and the third one see the entry.
    if (hidden_ > 0) {
      --hidden_;
      return failWith(ENOENT);
    }
    // The entry is made at the first query allowed to see it, and the existence check keeps later
    // queries from making it again.
    if (!fs::exists(dir_)) {
      if (makes_ == Makes::kDirectory) fs::create_directory(dir_);
      if (makes_ == Makes::kFile) std::ofstream(dir_) << "a file";
    }
    return FileCalls::stat(path, st);
  }
  // Recording instead of waiting lets the cases that use up the full 2000 ms run at once, and lets
  // the test compare each pause.
  void sleep(std::chrono::milliseconds duration) override { pauses.push_back(duration); }

  std::vector<std::chrono::milliseconds> pauses;

 private:
  std::string dir_;
  Makes makes_;
  std::vector<int> refusals_;
  std::size_t next_ = 0;
  int hidden_;
  bool named_ = false;
};

TEST(MakeDirectoryPathTest, ADirectoryAnotherNodeIsMakingIsNoFailure) {
  using Makes = OtherNodeMaking::Makes;
  using ms = std::chrono::milliseconds;
  struct Case {
    const char* name;
    Makes makes;
    std::vector<int> refusals;
    int hidden;
    std::string error;  // "": the walk succeeds; else the text after "mkdir <dir>: "
    std::vector<ms> pauses;
  };
  // 16 looks in all: the first at once, one after each pause.
  const std::vector<ms> wholeWait = {ms(1),   ms(2),   ms(4),   ms(8),   ms(16),  ms(32),  ms(64), ms(128),
                                     ms(250), ms(250), ms(250), ms(250), ms(250), ms(250), ms(245)};
  // The pauses of the full wait add up to 2000 ms: 1 to 128 doubling make 255, six times 250 make
  // 1500, and the last is cut to 245. With 15 pauses there are 16 looks, so 15 hidden answers or
  // 15 stale ones still succeed at the last look, while 16 refusals use up every look and the last
  // error is reported.
  const Case cases[] = {
      {"seen at once", Makes::kDirectory, {}, 0, "", {}},
      {"unseen for two looks", Makes::kDirectory, {}, 2, "", {ms(1), ms(2)}},
      {"seen at the last look", Makes::kDirectory, {}, 15, "", wholeWait},
      {"stale twice, then seen", Makes::kDirectory, {ESTALE, ESTALE}, 0, "", {ms(1), ms(2)}},
      {"an i/o error, then no data, then seen", Makes::kDirectory, {EIO, ENODATA}, 0, "", {ms(1), ms(2)}},
      {"stale until the last look", Makes::kDirectory, std::vector<int>(15, ESTALE), 0, "", wholeWait},
      {"never seen",
       Makes::kNothing,
       {},
       0,
       "file exists, but stat: no such file or directory (looked again for 2000 ms)",
       wholeWait},
      {"stale throughout", Makes::kDirectory, std::vector<int>(16, ESTALE), 0, "stale file handle", wholeWait},
      {"i/o errors throughout", Makes::kDirectory, std::vector<int>(16, EIO), 0, "input/output error", wholeWait},
      {"a file, once seen", Makes::kFile, {}, 1, "not a directory", {ms(1)}},
      {"another failure, at once", Makes::kDirectory, {EACCES}, 0, "permission denied", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const std::string dir = (root / "pool").string();
    OtherNodeMaking calls(dir, c.makes, c.refusals, c.hidden);
    std::vector<std::pair<std::string, bool>> stood;
    // The walk is asked for one level below the contested directory, to show that it carries on
    // there. The callback keeps only reports from that directory downwards, ignoring those for its
    // parents.
    const Status walked = makeDirectoryPath(dir + "/messages", calls, [&](const std::string& d, bool made) {
      if (d.starts_with(dir)) stood.emplace_back(d, made);
    });
    // Checked before the split into failure and success, so the pauses are compared in the failing
    // cases too.
    EXPECT_EQ(calls.pauses, c.pauses);
    if (!c.error.empty()) {
      EXPECT_THAT(walked, HasErrorText("mkdir " + dir + ": " + c.error));
      continue;
    }
    EXPECT_THAT(walked, IsOk());
    // The directory counts as made just now (its entry may not be durable yet), and the walk went on.
    EXPECT_THAT(stood, testing::ElementsAre(std::pair(dir, true), std::pair(dir + "/messages", true)));
    EXPECT_TRUE(fs::is_directory(dir + "/messages"));
  }
}

TEST(PathErrorTest, ReasonIsLowerCase) {
  // The system's own text for this error starts with a capital, "Permission denied".
  EXPECT_EQ(pathError("open", "/x/y", EACCES).text(), "open /x/y: permission denied");
  EXPECT_EQ(pathError("write", "f", ENOSPC).text(), "write f: no space left on device");
}

}  // namespace
}  // namespace core
