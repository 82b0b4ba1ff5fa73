#include "core/time_slice.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

namespace core {
namespace {

using namespace std::chrono_literals;

// The slice a fair-share thread asked for, as the kernel reports it (0 where it keeps none).
std::uint64_t reportedSliceNs() {
  struct {
    std::uint32_t size, policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime, deadline, period;
    std::uint32_t utilMin, utilMax;
  } attr{};
  if (syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0) return 0;
  return attr.runtime;
}

// On a thread of its own, since the request changes the calling thread for good.
TEST(TimeSliceTest, KeepsTheThreadsNicenessAndTakesTheSlice) {
  std::thread([] {
    const auto tid = static_cast<id_t>(::gettid());
    ASSERT_EQ(::setpriority(PRIO_PROCESS, tid, 5), 0);
    ASSERT_TRUE(requestTimeSlice(100us).has_value());
    EXPECT_EQ(::getpriority(PRIO_PROCESS, tid), 5);
    const std::uint64_t slice = reportedSliceNs();
    if (slice == 0) GTEST_SKIP() << "this kernel keeps no slice per thread";
    EXPECT_EQ(slice, 100'000u);
  }).join();
}

}  // namespace
}  // namespace core
