/*
 * Passes file calls through to the real ones, except where the current faults make a call return
 * -1 with a chosen errno. open notes the path behind each directory descriptor, which lets fsync
 * tell directories from plain files and look up the fault by path. One mutex guards the faults,
 * the descriptor map and the records of syncs.
 */
#include "support/sync_faults.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>

namespace testing_support {
namespace {

int failWith(int err) {
  errno = err;
  return -1;
}

}  // namespace

void SyncFaultCalls::setFaults(SyncFaults faults) {
  const std::lock_guard lock(mu_);
  faults_ = std::move(faults);
}

std::vector<std::string> SyncFaultCalls::dirSyncs() {
  const std::lock_guard lock(mu_);
  return std::exchange(dirSyncs_, {});
}

int SyncFaultCalls::fileSystemSyncs() {
  const std::lock_guard lock(mu_);
  return std::exchange(fileSystemSyncs_, 0);
}

int SyncFaultCalls::open(const char* path, int flags, mode_t mode) {
  const std::lock_guard lock(mu_);
  const bool dir = (flags & O_DIRECTORY) != 0;
  if (dir && faults_.unopenable.contains(path)) return failWith(EACCES);
  const int fd = FileCalls::open(path, flags, mode);
  if (fd >= 0 && dir) dirs_[fd] = path;
  return fd;
}

int SyncFaultCalls::fsync(int fd) {
  std::unique_lock lock(mu_);
  const auto it = dirs_.find(fd);
  if (it == dirs_.end()) return FileCalls::fsync(fd);
  const std::string dir = it->second;
  dirSyncs_.push_back(dir);
  const auto fault = faults_.dirSync.find(dir);
  const int err = fault != faults_.dirSync.end() ? fault->second : 0;
  // The hook is copied and run after the unlock, so it may itself make calls on this object
  // without a deadlock.
  const auto before = faults_.beforeDirSync;
  lock.unlock();
  if (before) before(dir);
  return err != 0 ? failWith(err) : FileCalls::fsync(fd);
}

int SyncFaultCalls::syncfs(int fd) {
  std::unique_lock lock(mu_);
  ++fileSystemSyncs_;
  const int err = faults_.fileSystemSync;
  lock.unlock();
  return err != 0 ? failWith(err) : FileCalls::syncfs(fd);
}

int SyncFaultCalls::close(int fd) {
  const std::lock_guard lock(mu_);
  // The entry goes before the descriptor is closed; a plain file given the same number later would
  // otherwise pass for a directory.
  dirs_.erase(fd);
  return FileCalls::close(fd);
}

int SyncFaultCalls::unlink(const char* path) {
  const std::lock_guard lock(mu_);
  if (const auto it = faults_.unlink.find(path); it != faults_.unlink.end()) return failWith(it->second);
  return FileCalls::unlink(path);
}

}  // namespace testing_support
