#include "core/time_slice.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace core {

namespace {

// The kernel's struct sched_attr (linux/sched/types.h), which the C library does not declare.
struct SchedAttr {
  std::uint32_t size;
  std::uint32_t policy;
  std::uint64_t flags;
  std::int32_t nice;
  std::uint32_t priority;
  std::uint64_t runtime;  // for a fair-share thread: the slice it asks for, in ns (0: the default)
  std::uint64_t deadline;
  std::uint64_t period;
  std::uint32_t utilMin;
  std::uint32_t utilMax;
};

// The one flag a read reports that a write must repeat to keep (SCHED_FLAG_RESET_ON_FORK).
constexpr std::uint64_t kResetOnFork = 0x01;

}  // namespace

Status requestTimeSlice(std::chrono::microseconds slice) {
  SchedAttr attr{};
  // Read first: setting writes the policy, niceness and reset-on-fork too, and they stay.
  if (syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0) {
    return errorf("sched_getattr: {}", std::strerror(errno));
  }
  attr.size = sizeof attr;
  attr.flags &= kResetOnFork;
  attr.runtime = static_cast<std::uint64_t>(std::chrono::nanoseconds(slice).count());
  if (syscall(SYS_sched_setattr, 0, &attr, 0) != 0) return errorf("sched_setattr: {}", std::strerror(errno));
  return ok();
}

}  // namespace core
