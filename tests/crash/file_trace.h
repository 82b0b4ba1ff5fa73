// A recorder of what the durable writes do to the file system: every call that changes a file or a
// directory entry, and every sync, in the order the kernel saw them, with the moments at which
// sends were answered. The calls are made for real on a scratch directory, so the code under test
// meets the real file system (names taken, links refused); the trace is what a power cut could
// undo. Faults are seeded here too: a sync that is skipped, as if the code had not called it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/files_calls.h"

namespace crash {

// A file is known by the number the trace gives it, not by its inode, which the file system
// hands out again once a file is gone.
using FileId = int;

struct TraceOp {
  enum class Kind {
    kCreate,    // `path` now names the new file `file`
    kWrite,     // `data` written to `file` at `offset`
    kFileSync,  // fsync of `file`
    kDirSync,   // fsync of the directory `path`
    kFsSync,    // syncfs: every file and directory
    kRename,    // `from` moved to `path` (the file `file`)
    kLink,      // `path` now names `file` too
    kUnlink,    // `path` no longer names `file`
    kMkdir,     // the directory `path` was made
    kAnswered,  // send number `send` was answered
  };
  Kind kind = Kind::kCreate;
  std::string path;
  std::string from;
  FileId file = -1;
  std::uint64_t offset = 0;
  std::string data;
  // For syncs: the index of the first trace entry the sync does not cover. A sync covers only
  // what was done before it started; it is recorded when it ends.
  std::size_t coversBefore = 0;
  int send = -1;
};

// Syncs to leave out, as if the code did not call them.
struct SeededFaults {
  bool skipFileSyncs = false;            // the fsync of the data before the rename
  std::set<std::string> skipDirSyncsOf;  // directories whose fsync is skipped
  // Directories whose fsync is held back a while, so that other clients run ahead of it.
  std::set<std::string> slowDirSyncsOf;
};

class FileTrace final : public core::FileCalls {
 public:
  // Files already below `root` count as there before the trace, durable.
  FileTrace(const std::string& root, SeededFaults faults = {});

  int open(const char* path, int flags, mode_t mode) override;
  ssize_t write(int fd, const void* data, std::size_t size) override;
  int fsync(int fd) override;
  int syncfs(int fd) override;
  int close(int fd) override;
  int renameNoReplace(const char* from, const char* to) override;
  int rename(const char* from, const char* to) override;
  int link(const char* from, const char* to) override;
  int unlink(const char* path) override;
  int mkdir(const char* path, mode_t mode) override;

  // Marks the moment send number `send` was answered.
  void answered(int send);

  // The trace so far; the files that were there before it (path to file, file to content) and
  // the directories.
  std::vector<TraceOp> ops() const;
  const std::map<std::string, FileId>& namesBefore() const { return namesBefore_; }
  const std::map<FileId, std::string>& contentBefore() const { return contentBefore_; }
  const std::set<std::string>& dirsBefore() const { return dirsBefore_; }

 private:
  struct Open {
    std::optional<FileId> file;  // a regular file of the trace or one that was there before
    std::string dir;             // a directory
    std::uint64_t offset = 0;
  };
  TraceOp& add(TraceOp::Kind kind);  // appends an entry; under mu_
  FileId fileAt(const std::string& path);
  int placed(int result, TraceOp::Kind kind, const char* from, const char* to);
  int sync(int fd, bool wholeFileSystem);

  const SeededFaults faults_;
  std::map<std::string, FileId> namesBefore_;
  std::map<FileId, std::string> contentBefore_;
  std::set<std::string> dirsBefore_;
  mutable std::mutex mu_;
  std::vector<TraceOp> ops_;
  std::map<int, Open> open_;             // by descriptor
  std::map<std::string, FileId> names_;  // what each file name of the scratch tree names now
  FileId nextFile_ = 0;
};

}  // namespace crash
