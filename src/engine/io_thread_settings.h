// How the I/O threads share their cores with the rest of the machine. The defaults suit a client
// and the server on the same cores; a test or a deployment with cores of its own may turn them off.
#pragma once

#include <chrono>

namespace engine {

struct IoThreadSettings {
  // A ring's turn that ran completions yields the core once before its thread sleeps, so that a
  // client on the same core writes its next requests and the same turn takes them (see IoRing).
  bool yieldBeforeSleep = true;
  // The time slice each I/O thread asks the scheduler for, so that a request it is woken for
  // does not wait out a busy client's whole slice; zero keeps the scheduler's own. The default
  // is the shortest the scheduler grants.
  std::chrono::microseconds timeSlice{100};
};

}  // namespace engine
