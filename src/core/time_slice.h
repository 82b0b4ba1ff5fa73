// How long the calling thread asks to run at a time before the scheduler may pick another.
#pragma once

#include <chrono>

#include "core/error.h"

namespace core {

// Asks the scheduler for time slices of `slice` (clamped by the kernel to 0.1 to 100 ms) for the
// calling thread, keeping its policy and niceness. A thread that serves requests in short bursts
// and asks for short slices is picked sooner when it becomes runnable beside a busy thread on
// the same core, rather than after that thread's full default slice. Kernels before 6.12 keep
// their own slices and ignore the request.
Status requestTimeSlice(std::chrono::microseconds slice);

}  // namespace core
