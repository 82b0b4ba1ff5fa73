// The system calls by which the durable writes touch the file system, behind one interface so that
// tests can record every call, or substitute failing ones, without a real fault on a real disk.
// Each member behaves like the call of the same name: it returns what the call returns (-1 with
// errno set on failure). The base class makes the real calls; a test overrides what it watches
// and forwards to the base for the rest.
#pragma once

#include <chrono>
#include <cstddef>

#include <sys/stat.h>
#include <sys/types.h>

namespace core {

class FileCalls {
 public:
  FileCalls() = default;
  FileCalls(const FileCalls&) = delete;
  FileCalls& operator=(const FileCalls&) = delete;
  virtual ~FileCalls() = default;

  virtual int open(const char* path, int flags, mode_t mode);
  virtual ssize_t write(int fd, const void* data, std::size_t size);
  virtual int fsync(int fd);
  virtual int syncfs(int fd);
  virtual int close(int fd);
  // renameat2(RENAME_NOREPLACE): fails with EEXIST rather than replace `to`.
  virtual int renameNoReplace(const char* from, const char* to);
  virtual int rename(const char* from, const char* to);
  virtual int link(const char* from, const char* to);
  virtual int unlink(const char* path);
  virtual int mkdir(const char* path, mode_t mode);
  virtual int stat(const char* path, struct stat* st);
  virtual int lstat(const char* path, struct stat* st);
  virtual int fstat(int fd, struct stat* st);
  // std::this_thread::sleep_for: the pause before a look again at what another node is making.
  virtual void sleep(std::chrono::milliseconds duration);
};

// The real calls. The object holds nothing, so every caller may share it.
FileCalls& systemFileCalls();

}  // namespace core
