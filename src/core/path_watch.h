// Whether a path exists, remembered for as long as nothing that could change the answer has
// changed. A status query of the path costs little, but it may block (a hung mount), so callers
// run it off their event loops; this lets them answer from memory instead, with one non-blocking
// check that no directory consulted on the way to the path and no mount has changed since the
// last query. Linux only: inotify watches the directories, /proc/self/mountinfo the mount table.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace core {

// The calls PathWatch makes to set its watches, each returning like the system call (-1 with
// errno set on failure); tests substitute failing ones. Null members are the real calls.
struct PathWatchCalls {
  int (*inotifyInit)() = nullptr;                                           // inotify_init1, non-blocking
  int (*addWatch)(int fd, const char* path, std::uint32_t mask) = nullptr;  // inotify_add_watch
  // The file system type of a directory, as statfs(2) gives it in f_type; -1 on failure.
  std::int64_t (*fileSystemType)(const char* path) = nullptr;
};

class PathWatch {
 public:
  // Watches `path` (absolute, or relative to the working directory, which must not change).
  // Sets nothing up yet: the first refresh() does. `calls` as above.
  explicit PathWatch(std::string path, PathWatchCalls calls = {});
  ~PathWatch();
  PathWatch(const PathWatch&) = delete;
  PathWatch& operator=(const PathWatch&) = delete;

  // Whether stat(2) of the path succeeds, as the last refresh() found it, provided nothing that
  // could change that answer has changed since; empty when something may have, when no refresh()
  // has armed the watches, or when they cannot be armed (inotify limits or permissions, a
  // directory on a file system whose changes may come from another machine, no /proc). Never
  // blocks: one epoll_wait(2) with timeout 0. Thread-safe; meant for event-loop threads.
  std::optional<bool> cached() const noexcept;

  // The same, for a question asked at `askedAt` (a steady-clock time): the answer of a check that
  // began after `askedAt` serves without a check of its own, so that requests read before one
  // check share it. Thread-safe.
  std::optional<bool> cachedAfter(std::chrono::steady_clock::time_point askedAt) const noexcept;

  // Queries the path afresh: true when stat(2) succeeds. Re-arms the watches first, so that
  // cached() gives this answer until the next change. May block; calls are serialized.
  bool refresh();

 private:
  struct CheckSlot;
  enum class Walk { kWatched, kUnwatchable, kNotLocal };

  static bool openSlot(CheckSlot& slot, int inotifyFd);
  bool arm();
  bool consumeIdleMountEvents();
  bool drainEvents();
  Walk walk(std::set<int>& watched);
  Walk watchDirectory(const std::string& dir, std::set<int>& watched);
  CheckSlot* acquireSlot() const noexcept;

  const std::string path_;
  const PathWatchCalls calls_;

  // Set once, under refreshMu_, before armed_ is set; closed only by the destructor.
  int inotifyFd_ = -1;
  std::unique_ptr<CheckSlot[]> slots_;
  std::size_t slotCount_ = 0;
  std::atomic<bool> armed_{false};

  // What the last refresh found: kUnknown until it has published an answer.
  static constexpr int kUnknown = -1, kAbsent = 0, kPresent = 1;
  std::atomic<int> answer_{kUnknown};
  // The last check that found nothing pending, for cachedAfter(), as one value so that a time is
  // never read with another check's answer: when it began (steady-clock nanoseconds) times two,
  // plus 1 when the path was there. Negative: none yet.
  mutable std::atomic<std::int64_t> lastCheck_{-1};
  // Set by a check that took a mount table event off its descriptor; cleared by refresh().
  mutable std::atomic<bool> mountsChanged_{false};

  std::mutex refreshMu_;
  std::set<int> watches_;          // guarded by refreshMu_: descriptors of the directories watched
  bool lastWalkNotLocal_ = false;  // guarded by refreshMu_
};

}  // namespace core
