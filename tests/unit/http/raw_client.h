// A small blocking HTTP client on a raw loopback socket, for the server tests: it writes bytes
// exactly as given and reads replies one by one, so tests can pipeline, split and malform
// requests at will. Reads give up after a few seconds, so a broken server fails a test instead of
// hanging it.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace http::testing {

struct RawReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

class RawClient {
 public:
  // `receiveBuffer` > 0 sets SO_RCVBUF before connecting (a small one keeps a large reply in the
  // server's hands until the client reads).
  explicit RawClient(std::uint16_t port, int receiveBuffer = 0) : socket_(io_) {
    socket_.open(boost::asio::ip::tcp::v4());
    if (receiveBuffer > 0) {
      setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    setReadTimeout(std::chrono::seconds(5));
  }

  void setReadTimeout(std::chrono::milliseconds timeout) {
    timeval tv{.tv_sec = static_cast<time_t>(timeout.count() / 1000),
               .tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  // Ends the sending direction: the server sees the end of the stream.
  void shutdownWrite() {
    boost::system::error_code ignored;
    socket_.shutdown(boost::asio::socket_base::shutdown_send, ignored);
  }

  // Reads until the peer closes (or the read times out); returns everything not yet consumed.
  std::string readToEnd() {
    while (fill()) {
    }
    return std::exchange(pending_, std::string());
  }

  // True when the last read ended because of the read time-out, not the peer.
  bool timedOut() const { return timedOut_; }

  void send(std::string_view bytes) {
    boost::asio::write(socket_, boost::asio::buffer(bytes.data(), bytes.size()));
  }

  // Reads exactly `n` bytes (for interim lines such as "100 Continue"); nullopt on EOF or error.
  std::optional<std::string> readExactly(std::size_t n) {
    while (pending_.size() < n) {
      if (!fill()) return std::nullopt;
    }
    std::string out = pending_.substr(0, n);
    pending_.erase(0, n);
    return out;
  }

  // Reads one reply; `head` replies carry no body whatever their Content-Length says. nullopt on
  // EOF or error before a whole reply arrived.
  std::optional<RawReply> readReply(bool head = false) {
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    RawReply reply;
    const std::string headText = pending_.substr(0, end);
    pending_.erase(0, end + 4);
    std::size_t lineEnd = headText.find("\r\n");
    const std::string statusLine = headText.substr(0, lineEnd);
    if (statusLine.size() < 12) return std::nullopt;
    reply.status = std::stoi(statusLine.substr(9, 3));
    while (lineEnd != std::string::npos) {
      const std::size_t start = lineEnd + 2;
      lineEnd = headText.find("\r\n", start);
      const std::string line = headText.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      reply.headers[name] = line.substr(v);
    }
    const std::size_t length = head ? 0 : std::stoul(reply.header("content-length").empty() ? "0" : reply.header("content-length"));
    auto body = readExactly(length);
    if (!body) return std::nullopt;
    reply.body = std::move(*body);
    return reply;
  }

  // True when the server closed the connection (EOF or reset) with nothing more sent.
  bool closedByPeer() {
    if (!pending_.empty()) return false;
    return !fill() && !timedOut_;
  }

 private:
  // A plain recv(2), so that SO_RCVTIMEO ends a wait (Asio's read_some would poll on).
  bool fill() {
    char chunk[65536];
    ssize_t n;
    do {
      n = ::recv(socket_.native_handle(), chunk, sizeof chunk, 0);
    } while (n < 0 && errno == EINTR);
    timedOut_ = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (n <= 0) return false;
    pending_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::string pending_;
  bool timedOut_ = false;
};

}  // namespace http::testing
