// A byte budget for files in a directory of a disk that others use too: at most a limit, and at
// most a quarter of the space that would be free there if the budget's holders gave back what
// they hold. The free space is looked up when the budget is made and again by refresh(), at most
// once a second, so the budget follows the disk as others fill it or free it while the service runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/byte_budget.h"
#include "core/error.h"

namespace core {

class FreeSpaceBudget final : public ByteBudget {
 public:
  // The bytes free for this process in a directory, like core::freeSpace.
  using FreeSpace = std::function<Result<std::uint64_t>(const std::string& dir)>;
  static constexpr std::chrono::seconds kRefreshEvery{1};

  // A directory whose free space cannot be read gives no room until it can.
  FreeSpaceBudget(std::string dir, std::uint64_t limit, FreeSpace freeSpace = {});

  void refresh() override { refreshAt(std::chrono::steady_clock::now()); }
  // refresh() at the time `now`: nothing when the last look-up is less than kRefreshEvery before.
  void refreshAt(std::chrono::steady_clock::time_point now);

 private:
  std::uint64_t roomNow() const;

  std::string dir_;
  std::uint64_t limit_;
  FreeSpace freeSpace_;
  std::atomic<std::chrono::steady_clock::rep> nextLook_;  // steady_clock ticks
};

}  // namespace core
