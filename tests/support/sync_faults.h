// File calls whose syncs fail where a test says: as a failing disk's do (EIO), or as on a file
// system that cannot sync a directory (EINVAL). A directory can be made unopenable (a drop
// directory the process may write into but not list), and the removal of a name can be refused.
// Everything else is the real call, on a real scratch directory.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/files_calls.h"

namespace testing_support {

struct SyncFaults {
  std::map<std::string, int> dirSync{};  // the fsync of these directories fails with the errno
  int fileSystemSync = 0;                // every syncfs fails with this errno; 0: it works
  std::set<std::string> unopenable{};    // opening these directories fails with EACCES
  std::map<std::string, int> unlink{};   // removing these names fails with the errno
  // Runs before the fsync of a directory, as another program would act meanwhile.
  std::function<void(const std::string& dir)> beforeDirSync{};
};

class SyncFaultCalls final : public core::FileCalls {
 public:
  SyncFaultCalls() = default;
  explicit SyncFaultCalls(SyncFaults faults) : faults_(std::move(faults)) {}

  void setFaults(SyncFaults faults);
  // The directories whose fsync was called, failed or not, and the syncfs calls; both cleared.
  std::vector<std::string> dirSyncs();
  int fileSystemSyncs();

  int open(const char* path, int flags, mode_t mode) override;
  int fsync(int fd) override;
  int syncfs(int fd) override;
  int close(int fd) override;
  int unlink(const char* path) override;

 private:
  std::mutex mu_;
  SyncFaults faults_;
  std::map<int, std::string> dirs_;  // open directories by descriptor
  std::vector<std::string> dirSyncs_;
  int fileSystemSyncs_ = 0;
};

}  // namespace testing_support
