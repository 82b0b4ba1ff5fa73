#include "core/path_watch.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <string_view>
#include <utility>

#include "core/cpus.h"

// Why the cached answer is never wrong.
//
// A lookup of the path reads one entry in each directory it consults: every directory from the
// root (or the working directory) down to the last component's parent, and, for a symbolic link,
// the directories consulted while resolving its target. The answer can change only when one of
// those entries changes (created, removed, renamed, its permissions or the directory's own), or
// when a mount covers or uncovers a directory on the way. The first kind queues an inotify event
// on the directory's watch within the system call that makes the change; the second makes
// /proc/self/mountinfo report POLLPRI, within the mount call.
//
// refresh() runs, one at a time: (1) mark the answer unknown; (2) take the pending events off
// both kinds of descriptor; (3) walk the path, watching each directory before looking up its
// entry; (4) stat the path; (5) publish the answer. cached() polls both descriptors (in one call,
// through its slot's epoll set) and reads the
// answer only when nothing is pending. Cases:
//   - A change before (2): the walk and the stat come after it and see it.
//   - A change after (2) in a directory already watched: its event stays pending until the next
//     refresh, so every check after the change falls back, whatever was published.
//   - A change after (2) in a directory not watched yet: it happened before the walk watched that
//     directory and looked into it, so the walk follows the changed path. A change that swaps a
//     directory between the walk's look and its watch lands in the parent's watch.
//   - A check that polled before (1) and reads the answer after it: it reads unknown, or the new
//     answer, which is no older than the check's poll.
//   - (1) must come before (2): otherwise a check could find nothing pending (just drained) and
//     read the answer of the previous refresh.
// A poll of the mount table takes its event away: the next poll of the same descriptor reports
// nothing. So each check polls a descriptor of its own slot, and a check that sees a mount event
// sets mountsChanged_ before it gives the slot back; refresh() clears that flag at (2). A check
// that finds the flag set falls back; one that finds it clear either has a descriptor on which the
// event is still pending, or the event was taken before (2) and the walk saw the mount.
// Watches that the walk no longer needs are removed after it: each queues IN_IGNORED, which costs
// the next check one fallback and the next refresh nothing more (it removes nothing), so the
// watches settle after one extra refresh. IN_Q_OVERFLOW is an event like any other: pending.
// A relative path is looked up from the working directory as it is: the process must not change
// it (renaming it changes nothing, since the lookup starts from the directory, not its name).

namespace core {
namespace {

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                                     IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

// The kernel's limit on symbolic links followed in one lookup: past it the lookup fails (ELOOP),
// and the walk stops where the lookup does.
constexpr int kMaxLinks = 40;

// Slots of descriptors on the mount table: checks running at the same time each need one, and the
// callers are event-loop threads, one per usable CPU. Capped, since the descriptors come out of
// those the process keeps for file work; a check that finds every slot taken falls back.
constexpr std::size_t kMinCheckSlots = 2, kMaxCheckSlots = 16;

// File systems whose every change goes through this kernel, so that inotify sees it. On any other
// (network and cluster file systems, FUSE, 9P, and any we do not know) another machine or process
// can change a directory without an event: the walk refuses to cache there.
constexpr std::array<std::uint32_t, 13> kLocalFileSystems = {
    EXT4_SUPER_MAGIC,  XFS_SUPER_MAGIC,   BTRFS_SUPER_MAGIC, TMPFS_MAGIC,       OVERLAYFS_SUPER_MAGIC,
    RAMFS_MAGIC,       F2FS_SUPER_MAGIC,  SQUASHFS_MAGIC,    NILFS_SUPER_MAGIC, REISERFS_SUPER_MAGIC,
    MSDOS_SUPER_MAGIC, EXFAT_SUPER_MAGIC, 0x2fc12fc1 /* zfs */};

int realInotifyInit() { return ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC); }

std::int64_t realFileSystemType(const char* path) {
  struct statfs fs {};
  if (::statfs(path, &fs) != 0) return -1;
  return static_cast<std::int64_t>(fs.f_type);
}

bool isLocal(std::int64_t type) {
  return type >= 0 && std::ranges::find(kLocalFileSystems, static_cast<std::uint32_t>(type)) != kLocalFileSystems.end();
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The components of a path, in order; empty components (repeated or trailing slashes) dropped.
void prependComponents(std::string_view path, std::deque<std::string>& rest) {
  std::deque<std::string> parts;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty()) parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  rest.insert(rest.begin(), parts.begin(), parts.end());
}

std::string childOf(const std::string& dir, const std::string& name) {
  if (dir == "/") return "/" + name;
  return dir + "/" + name;
}

// The parent of a directory the walk reached. Its components are real directories (links are
// expanded as the walk goes), so dropping the last one names the directory ".." leads to.
std::string parentOf(const std::string& dir) {
  if (dir == "/") return dir;
  if (dir == ".") return "..";
  const std::size_t slash = dir.rfind('/');
  const std::string_view last = slash == std::string::npos ? std::string_view(dir)
                                                           : std::string_view(dir).substr(slash + 1);
  if (last == "..") return dir + "/..";
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return dir.substr(0, slash);
}

}  // namespace

// A check's descriptors: the slot's own on the mount table, and an epoll set holding it and the
// shared inotify descriptor, so that a check costs one system call, which here costs more than
// everything else a status request does.
struct alignas(64) PathWatch::CheckSlot {
  std::atomic<bool> busy{false};
  int mountTableFd = -1;
  int pendingFd = -1;  // epoll: the inotify descriptor (readable) and mountTableFd (priority)

  void close() const {
    if (pendingFd >= 0) ::close(pendingFd);
    if (mountTableFd >= 0) ::close(mountTableFd);
  }
};

PathWatch::PathWatch(std::string path, PathWatchCalls calls) : path_(std::move(path)), calls_(calls) {}

PathWatch::~PathWatch() {
  for (std::size_t i = 0; i < slotCount_; ++i) slots_[i].close();
  if (inotifyFd_ >= 0) ::close(inotifyFd_);
}

PathWatch::CheckSlot* PathWatch::acquireSlot() const noexcept {
  // Start at the slot of this CPU, so that threads on different CPUs rarely touch one slot.
  const int cpu = ::sched_getcpu();
  const std::size_t start = cpu < 0 ? 0 : static_cast<std::size_t>(cpu) % slotCount_;
  for (std::size_t i = 0; i < slotCount_; ++i) {
    CheckSlot& slot = slots_[(start + i) % slotCount_];
    if (!slot.busy.load(std::memory_order_relaxed) && !slot.busy.exchange(true)) return &slot;
  }
  return nullptr;
}

std::optional<bool> PathWatch::cachedAfter(std::chrono::steady_clock::time_point askedAt) const noexcept {
  // A check that began after the question was asked saw every change made before it: its answer
  // is the answer.
  const std::int64_t last = lastCheck_.load();
  if (last >= 0 && last / 2 > askedAt.time_since_epoch().count()) return (last & 1) != 0;
  const std::int64_t began = std::chrono::steady_clock::now().time_since_epoch().count();
  const std::optional<bool> answer = cached();
  if (answer) lastCheck_.store(began * 2 + (*answer ? 1 : 0));
  return answer;
}

std::optional<bool> PathWatch::cached() const noexcept {
  if (!armed_.load()) return std::nullopt;
  CheckSlot* slot = acquireSlot();
  if (slot == nullptr) return std::nullopt;
  std::array<epoll_event, 2> events{};
  const int ready = ::epoll_wait(slot->pendingFd, events.data(), static_cast<int>(events.size()), 0);
  for (int i = 0; i < ready; ++i) {
    if (events[static_cast<std::size_t>(i)].data.fd == slot->mountTableFd) mountsChanged_.store(true);
  }
  slot->busy.store(false);
  if (ready != 0 || mountsChanged_.load()) return std::nullopt;
  const int answer = answer_.load();
  if (answer == kUnknown) return std::nullopt;
  return answer == kPresent;
}

bool PathWatch::openSlot(CheckSlot& slot, int inotifyFd) {
  slot.mountTableFd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (slot.mountTableFd < 0) return false;
  slot.pendingFd = ::epoll_create1(EPOLL_CLOEXEC);
  if (slot.pendingFd < 0) return false;
  epoll_event changes{};
  changes.events = EPOLLIN;
  changes.data.fd = inotifyFd;
  epoll_event mounts{};
  mounts.events = EPOLLPRI;
  mounts.data.fd = slot.mountTableFd;
  return ::epoll_ctl(slot.pendingFd, EPOLL_CTL_ADD, inotifyFd, &changes) == 0 &&
         ::epoll_ctl(slot.pendingFd, EPOLL_CTL_ADD, slot.mountTableFd, &mounts) == 0;
}

bool PathWatch::arm() {
  const int fd = calls_.inotifyInit != nullptr ? calls_.inotifyInit() : realInotifyInit();
  if (fd < 0) return false;
  const std::size_t count = std::clamp<std::size_t>(usableCpus(), kMinCheckSlots, kMaxCheckSlots);
  auto slots = std::make_unique<CheckSlot[]>(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (!openSlot(slots[i], fd)) {
      for (std::size_t j = 0; j <= i; ++j) slots[j].close();
      ::close(fd);
      return false;
    }
  }
  inotifyFd_ = fd;
  slots_ = std::move(slots);
  slotCount_ = count;
  armed_.store(true);
  return true;
}

// Takes the mount events off the slots no check holds now, so that they cost no check a fallback
// later; true when there was one. A slot in use is left to its check.
bool PathWatch::consumeIdleMountEvents() {
  bool any = false;
  for (std::size_t i = 0; i < slotCount_; ++i) {
    CheckSlot& slot = slots_[i];
    if (slot.busy.exchange(true)) continue;
    pollfd fd{slot.mountTableFd, POLLPRI, 0};
    if (::poll(&fd, 1, 0) > 0 && (fd.revents & (POLLPRI | POLLERR)) != 0) any = true;
    slot.busy.store(false);
  }
  return any;
}

bool PathWatch::drainEvents() {
  alignas(inotify_event) std::array<char, 4096> buffer;
  bool any = false;
  for (;;) {
    const ssize_t n = ::read(inotifyFd_, buffer.data(), buffer.size());
    if (n <= 0) break;  // EAGAIN: drained
    any = true;
    for (ssize_t at = 0; at < n;) {
      inotify_event event;
      std::memcpy(&event, buffer.data() + at, sizeof event);
      if ((event.mask & IN_IGNORED) != 0) watches_.erase(event.wd);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
    }
  }
  return any;
}

PathWatch::Walk PathWatch::watchDirectory(const std::string& dir, std::set<int>& watched) {
  const int wd = calls_.addWatch != nullptr ? calls_.addWatch(inotifyFd_, dir.c_str(), kWatchMask)
                                            : ::inotify_add_watch(inotifyFd_, dir.c_str(), kWatchMask);
  if (wd < 0) return Walk::kUnwatchable;
  watched.insert(wd);
  watches_.insert(wd);
  const std::int64_t type = calls_.fileSystemType != nullptr ? calls_.fileSystemType(dir.c_str())
                                                             : realFileSystemType(dir.c_str());
  return isLocal(type) ? Walk::kWatched : Walk::kNotLocal;
}

// Watches each directory the lookup of path_ consults, in the lookup's order, each before its
// entry is looked at. kWatched also when the lookup fails on the way: the entry it failed on is in
// a watched directory.
PathWatch::Walk PathWatch::walk(std::set<int>& watched) {
  std::string dir = path_.starts_with('/') ? "/" : ".";
  std::deque<std::string> rest;
  prependComponents(path_, rest);
  if (const Walk w = watchDirectory(dir, watched); w != Walk::kWatched) return w;
  int links = 0;
  while (!rest.empty()) {
    const std::string name = std::move(rest.front());
    rest.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      dir = parentOf(dir);
      if (const Walk w = watchDirectory(dir, watched); w != Walk::kWatched) return w;
      continue;
    }
    const std::string entry = childOf(dir, name);
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) return Walk::kWatched;  // the lookup stops here too
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return Walk::kWatched;
      std::array<char, PATH_MAX> target;
      const ssize_t n = ::readlink(entry.c_str(), target.data(), target.size());
      if (n <= 0 || static_cast<std::size_t>(n) == target.size()) return Walk::kUnwatchable;
      const std::string_view to(target.data(), static_cast<std::size_t>(n));
      prependComponents(to, rest);
      if (to.starts_with('/')) {
        dir = "/";
        if (const Walk w = watchDirectory(dir, watched); w != Walk::kWatched) return w;
      }
      continue;
    }
    // The last entry's kind does not matter; a non-directory before it ends the lookup.
    if (rest.empty() || !S_ISDIR(st.st_mode)) return Walk::kWatched;
    dir = entry;
    if (const Walk w = watchDirectory(dir, watched); w != Walk::kWatched) return w;
  }
  return Walk::kWatched;
}

bool PathWatch::refresh() {
  const std::lock_guard lock(refreshMu_);
  answer_.store(kUnknown);
  if (!armed_.load() && !arm()) return pathExists(path_);
  bool changed = mountsChanged_.exchange(false);
  changed = consumeIdleMountEvents() || changed;
  changed = drainEvents() || changed;
  // A walk that stopped at a file system we do not cache would stop there again while nothing
  // changed; only the query is needed.
  if (lastWalkNotLocal_ && !changed) return pathExists(path_);
  std::set<int> watched;
  const Walk outcome = walk(watched);
  lastWalkNotLocal_ = outcome == Walk::kNotLocal;
  for (auto it = watches_.begin(); it != watches_.end();) {
    if (watched.contains(*it)) {
      ++it;
      continue;
    }
    ::inotify_rm_watch(inotifyFd_, *it);
    it = watches_.erase(it);
  }
  const bool there = pathExists(path_);
  if (outcome == Walk::kWatched) answer_.store(there ? kPresent : kAbsent);
  return there;
}

}  // namespace core
