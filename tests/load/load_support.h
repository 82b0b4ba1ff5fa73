// What the load and fault tests share: many HTTP/1.1 connections at once from one thread
// (Boost.Asio coroutines, loopback only, bounded by a deadline), the memory a process holds, the
// service started under a lowered open-files limit, and the envelope files of a directory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "support/child_process.h"
#include "support/slurp.h"

namespace load {

struct Reply {
  int status = 0;
  std::map<std::string, std::string, std::less<>> headers;  // names in lower case
  std::string body;
};

// One request and what its reply must look like; `check` returns "" when the reply is right, else
// what is wrong with it.
struct Exchange {
  std::string request;  // the raw bytes
  std::function<std::string(const Reply&)> check;
};

struct LoadOutcome {
  std::size_t replies = 0;   // replies read
  std::size_t correct = 0;   // replies that passed their check
  std::size_t failures = 0;  // connections that ended early (connect, write or read failed)
  // Requests sent again on a new connection because the service had closed the kept-alive one
  // they went out on before any byte of the reply.
  std::size_t reconnects = 0;
  bool timedOut = false;
  std::vector<std::string> problems;  // the first few problems, for the failure message
  std::chrono::milliseconds elapsed{0};
};

struct LoadPlan {
  std::size_t connections = 1;
  std::size_t requests = 1;  // in all; connection c sends requests c, c + connections, ...
  std::chrono::milliseconds deadline{60000};
  // Keep every connection open after its last reply until the deadline (to hold the service's
  // descriptors); the run then always lasts until the deadline.
  bool holdOpen = false;
};

// Opens plan.connections connections to 127.0.0.1:`port` at once and sends on each, one after
// the other on the same connection (keep-alive), the requests that `make` gives for
// (connection, request index), checking each reply. Everything is torn down at the deadline.
LoadOutcome runLoad(std::uint16_t port, const LoadPlan& plan,
                    const std::function<Exchange(std::size_t, std::size_t)>& make);

// A request with "Host", optional extra header lines (each ending in "\r\n") and a body with its
// "Content-Length" (for POST always).
std::string request(std::string_view method, std::string_view target, std::string_view extraHeaders = {},
                    std::string_view body = {});

// One line of a load outcome for a failure message: the counts, then each problem found.
std::string describe(const LoadOutcome& o);

// Process `pid` is running, not ended (a child that ended stays a zombie until it is reaped).
bool alive(pid_t pid);

// Resident and peak resident memory of process `pid` in KiB (VmRSS, VmHWM); 0 when unreadable.
std::size_t residentKiB(pid_t pid);
std::size_t peakResidentKiB(pid_t pid);

// Raises this process's soft open-files limit to the hard one; returns the new soft limit.
std::size_t raiseOpenFilesLimit();

// Starts the service like testing_support::startService, but under an open-files limit of
// `openFiles` (soft and hard, so the service cannot raise it).
[[nodiscard]] core::Result<testing_support::RunningService> startServiceLimited(const std::vector<std::string>& args,
                                                                                std::size_t openFiles);

// Names in `dir` (not recursive), sorted.
std::vector<std::string> namesIn(const std::filesystem::path& dir);

using testing_support::slurp;

// Checks every ".sarn" file of `dir`: it opens as an envelope with `password`, and its packet id
// starts with the file name's millisecond count. Returns the problems found (empty: all good) and
// the count of envelope files in `*count`, of ".tmp" files in `*temporaries`.
std::vector<std::string> checkEnvelopeFiles(const std::filesystem::path& dir, std::string_view password,
                                            std::size_t* count, std::size_t* temporaries);

}  // namespace load
