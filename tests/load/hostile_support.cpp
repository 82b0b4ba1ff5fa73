#include "load/hostile_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "support/slurp.h"

namespace load {

namespace {
using Clock = std::chrono::steady_clock;

// The result is clamped to 0 through 2^30: a deadline 5 ms past gives 0, not -5, which `poll`
// would take as waiting without limit, and a very distant one still fits an int.
int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<long long>(0, std::min<long long>(left, 1 << 30)));
}
}  // namespace

RawConnection::RawConnection(std::uint16_t port, int receiveBuffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) close();
}

// The source is left with -1, so its destructor closes nothing and the descriptor keeps a single
// owner.
RawConnection::RawConnection(RawConnection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

RawConnection& RawConnection::operator=(RawConnection&& other) noexcept {
  // Without this test a self-move would close the connection it is meant to keep.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

RawConnection::~RawConnection() { close(); }

bool RawConnection::send(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an error return; the default SIGPIPE would end the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return fd_ >= 0;
}

void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int StreamOutcome::status() const {
  constexpr std::string_view kVersion = "HTTP/1.1 ";
  // Needs 9 bytes of version and 3 of status: "HTTP/1.1 413 " gives 413, while a reply cut off at
  // "HTTP/1.1 41" gives 0.
  if (!received.starts_with(kVersion) || received.size() < kVersion.size() + 3) return 0;
  int status = 0;
  std::from_chars(received.data() + kVersion.size(), received.data() + kVersion.size() + 3, status);
  return status;
}

StreamOutcome streamUntilRefused(std::uint16_t port, std::string_view head, std::string_view piece, std::size_t budget,
                                 std::chrono::milliseconds deadline, std::chrono::milliseconds settle) {
  StreamOutcome out;
  RawConnection c(port);
  // A refused connect counts as closed by the service, with `sent` at 0.
  if (!c.ok()) {
    out.closedByService = true;
    return out;
  }
  ::fcntl(c.fd(), F_SETFL, ::fcntl(c.fd(), F_GETFL) | O_NONBLOCK);
  const Clock::time_point end = Clock::now() + deadline;
  std::string pending(head);
  std::size_t offset = 0;
  char buf[16 * 1024];
  // Reads what is there; false once the service has closed or reset the connection.
  const auto drain = [&] {
    for (;;) {
      const ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
      if (n > 0) {
        out.received.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      // Nothing more to read for now, so the connection is still open. A return of 0 is the end of
      // the stream, and any other error counts as a reset.
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
      out.closedByService = true;
      return false;
    }
  };
  while (!out.closedByService && out.received.empty()) {
    // The budget is checked between sends, so the total can pass it: with a budget of 100 and
    // pieces of 64, sending stops at 128.
    if (out.sent >= budget) {
      out.budgetSpent = true;
      break;
    }
    if (Clock::now() >= end) {
      out.timedOut = true;
      break;
    }
    pollfd p{c.fd(), POLLIN | POLLOUT, 0};
    // Short waits of 100 ms bring the loop back to the deadline check even when the service
    // neither reads nor answers.
    if (::poll(&p, 1, 100) <= 0) continue;
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !drain()) break;
    if ((p.revents & POLLOUT) == 0) continue;
    // A new piece starts only once the previous one is fully sent, so partial sends never break up
    // the byte stream.
    if (offset == pending.size()) {
      pending.assign(piece);
      offset = 0;
    }
    const ssize_t n = ::send(c.fd(), pending.data() + offset, pending.size() - offset, MSG_NOSIGNAL);
    if (n > 0) {
      offset += static_cast<std::size_t>(n);
      out.sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      out.closedByService = true;
    }
  }
  // An answer may still be on its way, and a reset may have overtaken it: read what is left.
  const Clock::time_point settleEnd = Clock::now() + settle;
  while (!out.closedByService) {
    pollfd p{c.fd(), POLLIN, 0};
    // The settle time is fixed once, so a reply that trickles in cannot extend it. A service that
    // answers but keeps the connection open costs the whole of it.
    const int left = remainingMs(settleEnd);
    if (left == 0 || ::poll(&p, 1, left) <= 0) break;
    if (!drain()) break;
  }
  return out;
}

long long cpuMillis(pid_t pid) {
  const std::string stat = testing_support::slurp(fmt::format("/proc/{}/stat", pid));
  // The process name stands in parentheses and may itself hold spaces or parentheses, so fields
  // are counted from the last ')'.
  const std::size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  // After the name: state (field 3), ... utime (14), stime (15).
  std::size_t pos = paren + 2;
  long long ticks = 0;
  for (int field = 3; field <= 15; ++field) {
    const std::size_t space = stat.find(' ', pos);
    if (space == std::string::npos) return -1;
    if (field >= 14) {
      long long v = 0;
      std::from_chars(stat.data() + pos, stat.data() + space, v);
      ticks += v;
    }
    pos = space + 1;
  }
  // Multiplying first keeps the fraction: at 100 ticks a second, 7 ticks give 70 ms, where
  // dividing first would give 0.
  return ticks * 1000 / ::sysconf(_SC_CLK_TCK);
}

long long waitUntilQuiet(pid_t pid, std::chrono::milliseconds window, long long quietMillis,
                         std::chrono::milliseconds limit) {
  const Clock::time_point end = Clock::now() + limit;
  long long last = cpuMillis(pid);
  while (Clock::now() < end) {
    std::this_thread::sleep_for(window);
    const long long now = cpuMillis(pid);
    // With `quietMillis` at 50, samples of 1000, 1200 and 1230 return 1230, since only the last
    // step is below 50. An unreadable process returns -1 at once. Reaching the limit returns the
    // latest sample, so the value alone does not tell whether the process became quiet.
    if (now < 0 || now - last < quietMillis) return now;
    last = now;
  }
  return last;
}

std::size_t writeFiles(const std::filesystem::path& dir, std::string_view prefix, std::string_view suffix,
                       std::size_t count, std::string_view content) {
  std::size_t written = 0;
  std::string path;
  for (std::size_t i = 0; i < count; ++i) {
    path = fmt::format("{}/{}{}{}", dir.string(), prefix, i, suffix);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // A file that cannot be opened is skipped, and a short write is not counted, so callers see
    // failures as a result below `count`.
    if (fd < 0) continue;
    if (::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size())) ++written;
    ::close(fd);
  }
  return written;
}

}  // namespace load
