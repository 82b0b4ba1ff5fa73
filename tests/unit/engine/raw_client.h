// The loopback test client (support/http_client.h) in the shape the server tests use: bytes are
// written exactly as given and replies read one by one, so tests can pipeline, split and malform
// requests at will; a failed write throws, as a server that closed early makes it; reads give up
// after a few seconds, so a broken server fails a test instead of hanging it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/http_client.h"

namespace engine::testing {

using RawReply = testing_support::HttpResponse;

class RawClient {
 public:
  // `receiveBuffer` > 0 sets SO_RCVBUF before connecting.
  explicit RawClient(std::uint16_t port, int receiveBuffer = 0) : client_(connectOrThrow(port, receiveBuffer)) {}

  void setReadTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  void shutdownWrite() { client_.shutdownWrite(); }

  // Throws when the bytes cannot be written (the server closed the connection).
  void send(std::string_view bytes) {
    if (auto st = client_.send(bytes); !st) throw std::runtime_error(st.error().text());
  }

  std::string readToEnd() { return client_.readToEnd(timeout_); }
  bool timedOut() const { return client_.timedOut(); }

  // nullopt on the end of the stream, an error or the time-out.
  std::optional<std::string> readExactly(std::size_t n) {
    auto bytes = client_.readExactly(n, timeout_);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
  }

  // One reply; `head` replies carry no body whatever their Content-Length says. nullopt on the
  // end of the stream, an error or the time-out before a whole reply arrived.
  std::optional<RawReply> readReply(bool head = false) {
    auto reply = client_.readResponse(head, timeout_);
    if (!reply) return std::nullopt;
    return std::move(*reply);
  }

  bool closedByPeer() { return client_.closedByPeer(timeout_); }

 private:
  static testing_support::HttpClient connectOrThrow(std::uint16_t port, int receiveBuffer) {
    auto client = testing_support::HttpClient::connect(port, receiveBuffer);
    if (!client) throw std::runtime_error(client.error().text());
    return std::move(*client);
  }

  testing_support::HttpClient client_;
  std::chrono::milliseconds timeout_ = std::chrono::seconds(5);
};

}  // namespace engine::testing
