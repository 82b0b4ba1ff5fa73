// The number of CPUs this process may run on.
#pragma once

#include <cstddef>

namespace core {

// The CPUs in this process's affinity mask (taskset, cgroup cpusets), at least 1. Thread pools
// are sized from it: std::thread::hardware_concurrency() counts every CPU of the machine, and a
// pool larger than the CPUs it may use only adds switching.
std::size_t usableCpus();

}  // namespace core
