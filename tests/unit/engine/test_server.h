// A server on 127.0.0.1:0 with a given router and limits, serving on a thread of its own for the
// life of the object; for the in-process server tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine/server.h"

namespace engine::testing {

class TestServer {
 public:
  explicit TestServer(const http::Router& router, const ServerLimits& limits = {},
                      http::BlockingPool* largeBodies = nullptr, std::size_t ioThreads = 2,
                      SocketIo socketIo = SocketIo::kRingWhereOffered) {
    auto server = Server::listen("127.0.0.1:0", router, ioThreads, limits, largeBodies, socketIo);
    if (!server) {
      ADD_FAILURE() << server.error().text();
      return;
    }
    server_.emplace(std::move(*server));
    const std::string address = server_->localAddress();
    port_ = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    thread_ = std::jthread([this] { (void)server_->run(); });
  }
  ~TestServer() {
    if (!server_) return;
    server_->stop();
    thread_.join();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  std::optional<Server> server_;
  std::uint16_t port_ = 0;
  std::jthread thread_;
};

// Names the test instances of each way of moving bytes.
inline std::string socketIoName(const ::testing::TestParamInfo<SocketIo>& info) {
  return info.param == SocketIo::kReactor ? "Reactor" : "Ring";
}

}  // namespace engine::testing
