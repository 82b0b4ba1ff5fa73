// A tiny blocking HTTP/1.1 client for process tests, on loopback only (127.0.0.1). It sends raw
// bytes or a formed request and reads one response at a time from the same connection, so tests
// can check keep-alive, pipelining and malformed input as well as ordinary requests.
//
//   Result<HttpResponse> r = HttpClient::get(port, "/health");
//   ASSERT_THAT(r, IsOk());
//   EXPECT_EQ(r->status, 200);
//   EXPECT_EQ(r->header("Content-Type"), "application/json");
//
//   Result<HttpClient> c = HttpClient::connect(port);
//   c->send("GET /health HTTP/1.1\r\nHost: x\r\n\r\nGET /nope HTTP/1.1\r\nHost: x\r\n\r\n");
//   c->readResponse();  c->readResponse();
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace testing_support {

struct HttpResponse {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, as sent
  std::string body;                                          // decoded from chunks when the reply was chunked
  std::string raw;                                           // every byte of this response as received

  // The first value of `name` (case-insensitive); empty when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

class HttpClient {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{10000};

  // Connects to 127.0.0.1:`port`. `receiveBuffer` > 0 sets SO_RCVBUF first (a small one keeps a
  // large reply in the server's hands until the client reads).
  [[nodiscard]] static core::Result<HttpClient> connect(std::uint16_t port, int receiveBuffer = 0);

  HttpClient(HttpClient&& other) noexcept;
  HttpClient& operator=(HttpClient&& other) noexcept;
  ~HttpClient();

  // Writes `bytes` as they are.
  [[nodiscard]] core::Status send(std::string_view bytes);

  // Writes a request with "Host", the given headers, and "Content-Length" when `body` is not
  // empty or the method is POST.
  [[nodiscard]] core::Status sendRequest(std::string_view method, std::string_view target,
                                         const std::vector<std::pair<std::string, std::string>>& headers = {},
                                         std::string_view body = {});

  // Reads one response. `toHead`: the response answers a HEAD request, so it has no body
  // whatever its headers say. A response with neither a length nor chunks runs to the close.
  [[nodiscard]] core::Result<HttpResponse> readResponse(bool toHead = false,
                                                        std::chrono::milliseconds timeout = kDefaultTimeout);

  // sendRequest then readResponse.
  [[nodiscard]] core::Result<HttpResponse> request(std::string_view method, std::string_view target,
                                                   const std::vector<std::pair<std::string, std::string>>& headers = {},
                                                   std::string_view body = {});

  // True when the server closes the connection within `timeout` (all further data discarded).
  bool waitForClose(std::chrono::milliseconds timeout = kDefaultTimeout);

  // Ends the sending direction (the server then sees the end of the stream).
  void shutdownWrite();

  // Reads exactly `n` raw bytes (an interim "100 Continue" line, say).
  [[nodiscard]] core::Result<std::string> readExactly(std::size_t n,
                                                      std::chrono::milliseconds timeout = kDefaultTimeout);
  // Reads until the server closes, or until no byte came for `timeout`; returns every byte not
  // yet consumed.
  std::string readToEnd(std::chrono::milliseconds timeout = kDefaultTimeout);
  // True when nothing is left unread and the server closes (or resets) the connection within
  // `timeout` without sending more.
  bool closedByPeer(std::chrono::milliseconds timeout = kDefaultTimeout);
  // True when the last read ended because its time ran out, not because of the server.
  bool timedOut() const { return timedOut_; }

  // One request on a fresh connection.
  [[nodiscard]] static core::Result<HttpResponse> fetch(
      std::uint16_t port, std::string_view method, std::string_view target,
      const std::vector<std::pair<std::string, std::string>>& headers = {}, std::string_view body = {});
  [[nodiscard]] static core::Result<HttpResponse> get(
      std::uint16_t port, std::string_view target,
      const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return fetch(port, "GET", target, headers);
  }

 private:
  explicit HttpClient(int fd) : fd_(fd) {}
  // Reads more bytes into buffer_; fails on time-out, error, or end of stream ("connection closed").
  [[nodiscard]] core::Status fill(std::chrono::steady_clock::time_point deadline);
  [[nodiscard]] core::Result<std::string> takeLine(std::chrono::steady_clock::time_point deadline);
  [[nodiscard]] core::Result<std::string> takeBytes(std::size_t n, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;  // received, not yet consumed
  std::string raw_;     // consumed bytes of the response being read
  bool timedOut_ = false;
};

}  // namespace testing_support
