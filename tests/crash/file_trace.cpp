/*
 * Makes each file call for real through core::FileCalls and records the ones that changed or
 * synced something. A call and its entry share one hold of mu_, so the trace has the order in
 * which the calls took effect; sync() alone releases the lock while it waits. open_ ties a
 * descriptor to its file or directory and write position, names_ ties a path to its current file
 * id, and later calls use both to fill in their entries.
 */
#include "crash/file_trace.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <fcntl.h>

namespace crash {
namespace fs = std::filesystem;
namespace {

// Long beside a whole send on any disk, short beside a test.
constexpr std::chrono::milliseconds kSlowSync{300};

}  // namespace

// names_ starts equal to namesBefore_ and then follows the calls; the "before" maps stay as read
// here, so their getters need no lock.
FileTrace::FileTrace(const std::string& root, SeededFaults faults) : faults_(std::move(faults)) {
  dirsBefore_.insert(root);
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
    if (e.is_directory()) {
      dirsBefore_.insert(e.path().string());
    } else if (e.is_regular_file()) {
      std::ifstream in(e.path(), std::ios::binary);
      const FileId id = nextFile_++;
      namesBefore_[e.path().string()] = id;
      names_[e.path().string()] = id;
      contentBefore_[id] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
}

// The reference points into ops_ and is good only until the next add(), so callers fill the entry
// in while they still hold mu_.
TraceOp& FileTrace::add(TraceOp::Kind kind) {
  ops_.emplace_back();
  ops_.back().kind = kind;
  return ops_.back();
}

FileId FileTrace::fileAt(const std::string& path) {
  const auto it = names_.find(path);
  return it != names_.end() ? it->second : -1;
}

int FileTrace::open(const char* path, int flags, mode_t mode) {
  const std::lock_guard lock(mu_);
  // Looked up before the call, because after O_CREAT the path exists either way.
  const bool existed = names_.contains(path);
  const int fd = FileCalls::open(path, flags, mode);
  if (fd < 0) return fd;
  Open o;
  if ((flags & O_DIRECTORY) != 0) {
    o.dir = path;
  } else if ((flags & O_CREAT) != 0 && !existed) {
    o.file = nextFile_++;
    names_[path] = *o.file;
    TraceOp& op = add(TraceOp::Kind::kCreate);
    op.path = path;
    op.file = *o.file;
  } else {
    o.file = fileAt(path);
  }
  open_[fd] = o;
  return fd;
}

ssize_t FileTrace::write(int fd, const void* data, std::size_t size) {
  const std::lock_guard lock(mu_);
  const ssize_t n = FileCalls::write(fd, data, size);
  if (n <= 0) return n;
  Open& o = open_[fd];
  TraceOp& op = add(TraceOp::Kind::kWrite);
  op.file = o.file.value_or(-1);
  op.offset = o.offset;
  // Only what was really written is recorded: if 60 of 100 bytes go out, the entry holds 60 and
  // the next write starts at offset 60.
  op.data.assign(static_cast<const char*>(data), static_cast<std::size_t>(n));
  o.offset += static_cast<std::uint64_t>(n);
  return n;
}

int FileTrace::sync(int fd, bool wholeFileSystem) {
  std::unique_lock lock(mu_);
  // A copy, since other threads may change open_ while the lock is released.
  const Open o = open_[fd];
  const std::size_t start = ops_.size();
  const bool isDir = !o.dir.empty();
  // A skipped sync reports success and leaves no entry, so the caller goes on while its operations
  // stay uncovered. syncfs is never skipped.
  if (!wholeFileSystem && ((isDir && faults_.skipDirSyncsOf.contains(o.dir)) || (!isDir && faults_.skipFileSyncs))) {
    return 0;
  }
  // Lets other threads work during the sync. With start at 5 and two of their writes recorded as 5
  // and 6, this sync becomes entry 7 with coversBefore 5 and claims neither.
  lock.unlock();
  if (isDir && faults_.slowDirSyncsOf.contains(o.dir)) std::this_thread::sleep_for(kSlowSync);
  const int result = wholeFileSystem ? FileCalls::syncfs(fd) : FileCalls::fsync(fd);
  // Saved because locking and appending may change errno before the caller reads it.
  const int err = errno;
  lock.lock();
  if (result == 0) {
    TraceOp& op = add(wholeFileSystem ? TraceOp::Kind::kFsSync
                      : isDir         ? TraceOp::Kind::kDirSync
                                      : TraceOp::Kind::kFileSync);
    op.coversBefore = start;
    op.path = o.dir;
    op.file = o.file.value_or(-1);
  }
  errno = err;
  return result;
}

int FileTrace::fsync(int fd) { return sync(fd, false); }
int FileTrace::syncfs(int fd) { return sync(fd, true); }

int FileTrace::close(int fd) {
  const std::lock_guard lock(mu_);
  // The kernel may reuse the number once it is closed; holding mu_ over both steps keeps a new
  // open() from losing its entry.
  open_.erase(fd);
  return FileCalls::close(fd);
}

int FileTrace::placed(int result, TraceOp::Kind kind, const char* from, const char* to) {
  if (result != 0) return result;
  // Read before names_ changes, since a rename erases `from`.
  const FileId file = fileAt(from);
  names_[to] = file;
  if (kind == TraceOp::Kind::kRename) names_.erase(from);
  TraceOp& op = add(kind);
  op.path = to;
  op.from = from;
  op.file = file;
  return 0;
}

int FileTrace::renameNoReplace(const char* from, const char* to) {
  const std::lock_guard lock(mu_);
  return placed(FileCalls::renameNoReplace(from, to), TraceOp::Kind::kRename, from, to);
}

int FileTrace::rename(const char* from, const char* to) {
  const std::lock_guard lock(mu_);
  return placed(FileCalls::rename(from, to), TraceOp::Kind::kRename, from, to);
}

int FileTrace::link(const char* from, const char* to) {
  const std::lock_guard lock(mu_);
  return placed(FileCalls::link(from, to), TraceOp::Kind::kLink, from, to);
}

int FileTrace::unlink(const char* path) {
  const std::lock_guard lock(mu_);
  const int result = FileCalls::unlink(path);
  if (result != 0) return result;
  TraceOp& op = add(TraceOp::Kind::kUnlink);
  op.path = path;
  // Must come before the erase, or the entry would carry -1.
  op.file = fileAt(path);
  names_.erase(path);
  return 0;
}

int FileTrace::mkdir(const char* path, mode_t mode) {
  const std::lock_guard lock(mu_);
  const int result = FileCalls::mkdir(path, mode);
  // A mkdir that fails, say because another client was first, adds no entry.
  if (result == 0) add(TraceOp::Kind::kMkdir).path = path;
  return result;
}

void FileTrace::answered(int send) {
  // Takes the same lock as the file calls, so a call that finished before the answer has a lower
  // index.
  const std::lock_guard lock(mu_);
  add(TraceOp::Kind::kAnswered).send = send;
}

std::vector<TraceOp> FileTrace::ops() const {
  const std::lock_guard lock(mu_);
  return ops_;
}

}  // namespace crash
