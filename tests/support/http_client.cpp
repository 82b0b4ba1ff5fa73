/*
 * Drives one loopback TCP socket as an HTTP/1.1 client. Bytes go from the socket through fill into
 * buffer_, and takeLine and takeBytes move them on into raw_ while handing them to the parsing in
 * readResponse. What one response leaves in buffer_ stays there for the next read, which is how
 * pipelined replies are kept apart. Waits for incoming data end at a steady-clock deadline, and
 * the error text of fill tells its callers an end of stream from other failures.
 */
#include "support/http_client.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <strings.h>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The error number is an argument so that a caller can save it before another call changes errno.
std::string errnoText(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

// Equal sizes bound the comparison, since a string_view need not end in a NUL.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A deadline already past gives 0, because poll takes a negative time as waiting for ever; data
// that is ready is still reported then. The upper bound keeps the cast to int in range.
int remainingMs(SteadyClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreCase(k, name)) return v;
  }
  return {};
}

// Tells a header sent with an empty value from an absent one, which header() cannot do.
bool HttpResponse::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return equalsIgnoreCase(h.first, name); });
}

core::Result<HttpClient> HttpClient::connect(std::uint16_t port, int receiveBuffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::fail(errnoText("socket", errno));
  // TCP settles its window scale in the handshake, so the buffer size has to be set before
  // connecting.
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // close may change errno, so the reason is saved first.
    const int e = errno;
    ::close(fd);
    return core::fail(errnoText("connect", e));
  }
  // Without Nagle's algorithm a small write goes out at once and does not wait for the
  // acknowledgement of an earlier one.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return HttpClient(fd);
}

// The -1 left in the source marks it as owning no socket, so its destructor does not close the one
// now held here.
HttpClient::HttpClient(HttpClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      raw_(std::move(other.raw_)),
      timedOut_(other.timedOut_) {}

HttpClient& HttpClient::operator=(HttpClient&& other) noexcept {
  // Without this test a self-move would close the socket it is meant to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    raw_ = std::move(other.raw_);
    timedOut_ = other.timedOut_;
  }
  return *this;
}

HttpClient::~HttpClient() {
  if (fd_ >= 0) ::close(fd_);
}

core::Status HttpClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // The kernel may take only part of the bytes: if it takes 4 of 10, the loop goes on with the
    // last 6. MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE, where SIGPIPE
    // would end the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(errnoText("send", errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return core::ok();
}

core::Status HttpClient::sendRequest(std::string_view method, std::string_view target,
                                     const std::vector<std::pair<std::string, std::string>>& headers,
                                     std::string_view body) {
  std::string req;
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  for (const auto& [k, v] : headers) req.append(k).append(": ").append(v).append("\r\n");
  // The length is added without a look at the caller's headers, so one given there as well is sent
  // twice.
  if (!body.empty() || method == "POST")
    req.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  req.append("\r\n").append(body);
  return send(req);
}

// Makes one successful read, however few bytes it brings, so callers that need more loop around
// it.
core::Status HttpClient::fill(SteadyClock::time_point deadline) {
  timedOut_ = false;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, remainingMs(deadline));
    if (ready < 0) {
      // The next pass works out the remaining time again, so a signal does not move the deadline.
      if (errno == EINTR) continue;
      return core::fail(errnoText("poll", errno));
    }
    if (ready == 0) {
      timedOut_ = true;
      return core::fail("timed out waiting for the response");
    }
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(errnoText("recv", errno));
    }
    // readResponse and waitForClose compare this exact text; change it in all three places
    // together.
    if (n == 0) return core::fail("connection closed");
    buffer_.append(buf, static_cast<std::size_t>(n));
    return core::ok();
  }
}

core::Result<std::string> HttpClient::takeLine(SteadyClock::time_point deadline) {
  for (;;) {
    // The search covers the whole buffer after each fill, so a CR and LF that arrive in separate
    // reads are still found.
    if (const std::size_t at = buffer_.find("\r\n"); at != std::string::npos) {
      std::string line = buffer_.substr(0, at);
      raw_.append(buffer_, 0, at + 2);
      buffer_.erase(0, at + 2);
      return line;
    }
    if (auto st = fill(deadline); !st) return std::unexpected(std::move(st).error());
  }
}

core::Result<std::string> HttpClient::takeBytes(std::size_t n, SteadyClock::time_point deadline) {
  // If a fill fails, the bytes that did arrive stay in buffer_, where a later read can still take
  // them.
  while (buffer_.size() < n) {
    if (auto st = fill(deadline); !st) return std::unexpected(std::move(st).error());
  }
  std::string bytes = buffer_.substr(0, n);
  raw_.append(bytes);
  buffer_.erase(0, n);
  return bytes;
}

core::Result<HttpResponse> HttpClient::readResponse(bool toHead, std::chrono::milliseconds timeout) {
  // One deadline covers the whole response, so a server that trickles bytes cannot stretch it.
  const SteadyClock::time_point deadline = SteadyClock::now() + timeout;
  raw_.clear();
  HttpResponse resp;
  core::Result<std::string> statusLine = takeLine(deadline);
  if (!statusLine) return std::unexpected(std::move(statusLine).error());
  // "HTTP/1.1 200 OK"
  const std::string_view sl = *statusLine;
  if (!sl.starts_with("HTTP/1.") || sl.size() < 12) return core::fail("bad status line: " + *statusLine);
  // In "HTTP/1.1 200 OK" offsets 9 to 11 hold 200 and the reason starts at 13. Text there that is
  // no number leaves status at 0.
  std::from_chars(sl.data() + 9, sl.data() + 12, resp.status);
  if (sl.size() > 13) resp.reason = std::string(sl.substr(13));

  for (;;) {
    core::Result<std::string> line = takeLine(deadline);
    if (!line) return std::unexpected(std::move(line).error());
    if (line->empty()) break;
    const std::size_t colon = line->find(':');
    if (colon == std::string::npos) return core::fail("bad header line: " + *line);
    resp.headers.emplace_back(line->substr(0, colon), std::string(trim(std::string_view(*line).substr(colon + 1))));
  }

  // Waiting for a body here would run into the deadline or swallow the next response. An interim
  // 1xx reply is returned on its own, and the final one takes another call.
  const bool noBody = toHead || resp.status == 204 || resp.status == 304 || (resp.status >= 100 && resp.status < 200);
  if (!noBody) {
    // Chunks are looked for first because HTTP lets them override a Content-Length.
    if (equalsIgnoreCase(resp.header("Transfer-Encoding"), "chunked")) {
      for (;;) {
        core::Result<std::string> sizeLine = takeLine(deadline);
        if (!sizeLine) return std::unexpected(std::move(sizeLine).error());
        std::size_t size = 0;
        // The size is hexadecimal and parsing stops at the first other character, so "1a;x=1"
        // gives 26 and the extension is dropped.
        const auto [end, ec] = std::from_chars(sizeLine->data(), sizeLine->data() + sizeLine->size(), size, 16);
        if (ec != std::errc()) return core::fail("bad chunk size: " + *sizeLine);
        if (size == 0) {
          // Trailers, up to the empty line.
          for (;;) {
            core::Result<std::string> t = takeLine(deadline);
            if (!t) return std::unexpected(std::move(t).error());
            if (t->empty()) break;
          }
          break;
        }
        // The 2 extra bytes are the CRLF after the data; taking them puts the next size line at
        // the front of the buffer.
        core::Result<std::string> chunk = takeBytes(size + 2, deadline);
        if (!chunk) return std::unexpected(std::move(chunk).error());
        resp.body.append(*chunk, 0, size);
      }
    } else if (resp.hasHeader("Content-Length")) {
      const std::string len = resp.header("Content-Length");
      std::size_t n = 0;
      std::from_chars(len.data(), len.data() + len.size(), n);
      core::Result<std::string> body = takeBytes(n, deadline);
      if (!body) return std::unexpected(std::move(body).error());
      resp.body = std::move(*body);
    } else {
      for (;;) {
        auto st = fill(deadline);
        if (!st) {
          // Only the end of the stream completes such a body; a time-out or a reset is an error.
          if (st.error().text() == "connection closed") break;
          return std::unexpected(std::move(st).error());
        }
      }
      raw_.append(buffer_);
      resp.body = std::move(buffer_);
      // A moved-from string has an unspecified value, so it is emptied before its next use.
      buffer_.clear();
    }
  }
  resp.raw = std::move(raw_);
  raw_.clear();
  return resp;
}

core::Result<HttpResponse> HttpClient::request(std::string_view method, std::string_view target,
                                               const std::vector<std::pair<std::string, std::string>>& headers,
                                               std::string_view body) {
  if (auto st = sendRequest(method, target, headers, body); !st) return std::unexpected(std::move(st).error());
  return readResponse(method == "HEAD");
}

bool HttpClient::waitForClose(std::chrono::milliseconds timeout) {
  const SteadyClock::time_point deadline = SteadyClock::now() + timeout;
  for (;;) {
    auto st = fill(deadline);
    // The deadline is fixed above, so a server that keeps sending cannot prolong the wait.
    if (st) {
      buffer_.clear();
      continue;
    }
    // A reset counts as closed too.
    return st.error().text() == "connection closed" || st.error().text().starts_with("recv");
  }
}

void HttpClient::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

core::Result<std::string> HttpClient::readExactly(std::size_t n, std::chrono::milliseconds timeout) {
  raw_.clear();
  return takeBytes(n, SteadyClock::now() + timeout);
}

std::string HttpClient::readToEnd(std::chrono::milliseconds timeout) {
  // Any failure ends the loop, so a close, a reset and a time-out return alike; timedOut() tells
  // the last one apart.
  while (fill(SteadyClock::now() + timeout)) {
  }
  return std::exchange(buffer_, std::string());
}

bool HttpClient::closedByPeer(std::chrono::milliseconds timeout) {
  if (!buffer_.empty()) return false;
  auto st = fill(SteadyClock::now() + timeout);
  return !st && !timedOut_;
}

core::Result<HttpResponse> HttpClient::fetch(std::uint16_t port, std::string_view method, std::string_view target,
                                             const std::vector<std::pair<std::string, std::string>>& headers,
                                             std::string_view body) {
  // The client is local, so its connection closes on return.
  core::Result<HttpClient> c = connect(port);
  if (!c) return std::unexpected(std::move(c).error());
  return c->request(method, target, headers, body);
}

}  // namespace testing_support
