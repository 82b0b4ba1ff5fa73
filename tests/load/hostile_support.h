// What the hostile-client tests share: raw loopback connections that send whatever they like and
// never have to finish a request, a client that streams an endless request until the service
// refuses it, the CPU time a process has used, and many small files written fast.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace load {

// A TCP connection to 127.0.0.1:port, closed when the object goes away.
class RawConnection {
 public:
  // Connects at once; ok() tells whether it did. `receiveBuffer` > 0 sets SO_RCVBUF first (a
  // small one keeps a large reply in the service's hands until the client reads).
  explicit RawConnection(std::uint16_t port, int receiveBuffer = 0);
  RawConnection(RawConnection&& other) noexcept;
  RawConnection& operator=(RawConnection&& other) noexcept;
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection();

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Writes all of `bytes`; false when the connection failed.
  bool send(std::string_view bytes);
  // Closes now (the service sees the end of the stream).
  void close();

 private:
  int fd_ = -1;
};

struct StreamOutcome {
  std::size_t sent = 0;          // bytes the service took
  std::string received;          // what it answered
  bool closedByService = false;  // it closed or reset the connection
  bool budgetSpent = false;      // everything was sent without a refusal
  bool timedOut = false;
  int status() const;  // the status of the first reply in `received`, 0 when none
};

// Sends `head`, then `piece` again and again, until the service answers or closes, `budget` bytes
// are sent, or `deadline` passes; then waits up to `settle` for an answer.
StreamOutcome streamUntilRefused(std::uint16_t port, std::string_view head, std::string_view piece, std::size_t budget,
                                 std::chrono::milliseconds deadline,
                                 std::chrono::milliseconds settle = std::chrono::seconds(2));

// CPU time (user + system) that process `pid` has used, in milliseconds; -1 when unreadable.
long long cpuMillis(pid_t pid);

// Waits until process `pid` uses less than `quietMillis` of CPU over `window`, at most `limit`.
// Returns its CPU time then.
long long waitUntilQuiet(pid_t pid, std::chrono::milliseconds window, long long quietMillis,
                         std::chrono::milliseconds limit);

// Writes `count` files `dir`/<prefix><i><suffix> holding `content`, with plain write() calls.
// Returns the number written.
std::size_t writeFiles(const std::filesystem::path& dir, std::string_view prefix, std::string_view suffix,
                       std::size_t count, std::string_view content);

}  // namespace load
