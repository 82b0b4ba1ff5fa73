/*
 * Forwards file calls straight to the system without retrying, so short writes and EINTR reach the
 * caller; the leading :: picks the global function, without which open, for one, would call itself
 * forever.
 */
#include "core/files_calls.h"

#include <cstdio>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace core {

int FileCalls::open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t FileCalls::write(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }
int FileCalls::fsync(int fd) { return ::fsync(fd); }
int FileCalls::syncfs(int fd) { return ::syncfs(fd); }
int FileCalls::close(int fd) { return ::close(fd); }
int FileCalls::renameNoReplace(const char* from, const char* to) {
  // AT_FDCWD resolves relative paths against the working directory, just as plain rename does.
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}
int FileCalls::rename(const char* from, const char* to) { return ::rename(from, to); }
int FileCalls::link(const char* from, const char* to) { return ::link(from, to); }
int FileCalls::unlink(const char* path) { return ::unlink(path); }
int FileCalls::mkdir(const char* path, mode_t mode) { return ::mkdir(path, mode); }
int FileCalls::stat(const char* path, struct stat* st) { return ::stat(path, st); }
int FileCalls::lstat(const char* path, struct stat* st) { return ::lstat(path, st); }
int FileCalls::fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
void FileCalls::sleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

FileCalls& systemFileCalls() {
  // Built on first use, and only once even when threads race, so objects constructed during static
  // initialization can already take it as their default.
  static FileCalls calls;
  return calls;
}

}  // namespace core
