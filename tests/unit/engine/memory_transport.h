// A transport with no socket, for driving a connection in a test: the test gives the client's
// bytes (as the reads are to find them, one piece per read) and its end of stream, and reads back
// what the server sent, whether it shut down its sending side, and where its reads stood then.
// Every operation completes through the executor, as a socket's would, never inside the call.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "engine/transport.h"

namespace engine::testing {

// What the client's side of a memory transport holds; the test keeps it after the transport is
// handed to the connection.
struct MemoryWire {
  // Each piece is what one read finds (at most its room); after the last, the end of the stream.
  std::deque<std::string> toServer;
  std::size_t sendLimit = std::numeric_limits<std::size_t>::max();  // bytes a send takes at most
  std::string sent;                                                 // what the server sent
  std::size_t sends = 0;                                            // the sends that moved bytes
  bool sendShut = false;                                            // the server shut down its sending side
  std::size_t unreadAtShutdown = 0;                                 // the pieces not yet read when it did
  bool reset = false;                                               // what the transport tells of a reset
};

class MemoryTransport final : public Transport {
 public:
  MemoryTransport(boost::asio::any_io_executor executor, std::shared_ptr<MemoryWire> wire)
      : Transport(std::move(executor)), wire_(std::move(wire)) {}

  void receive(boost::asio::mutable_buffer space, Waiter& waiter) override {
    post(waiter, [this, space](Waiter& w) {
      MemoryWire& wire = *wire_;
      if (stopped_) return w.complete(boost::asio::error::operation_aborted, 0);
      if (wire.toServer.empty()) return w.complete(boost::asio::error::eof, 0);
      std::string& piece = wire.toServer.front();
      const std::size_t n = std::min(space.size(), piece.size());
      std::memcpy(space.data(), piece.data(), n);
      piece.erase(0, n);
      if (piece.empty()) wire.toServer.pop_front();
      w.complete({}, n);
    });
  }

  void send(const Pieces& pieces, Waiter& waiter) override {
    post(waiter, [this, pieces](Waiter& w) {
      if (stopped_) return w.complete(boost::asio::error::operation_aborted, 0);
      std::size_t room = wire_->sendLimit;
      std::size_t moved = 0;
      for (const boost::asio::const_buffer& piece : pieces) {
        const std::size_t n = std::min(room, piece.size());
        wire_->sent.append(static_cast<const char*>(piece.data()), n);
        room -= n;
        moved += n;
      }
      if (moved != 0) ++wire_->sends;
      w.complete({}, moved);
    });
  }

  bool reset() const override { return wire_->reset; }
  bool bytesWaiting() const override { return !wire_->toServer.empty(); }
  void shutdownSend() override {
    wire_->sendShut = true;
    wire_->unreadAtShutdown = wire_->toServer.size();
  }
  void stop() override { stopped_ = true; }

 private:
  // Runs `step` with the waiter in the executor's next turn; abandons the waiter when the
  // executor's context goes away first.
  template <class Step>
  void post(Waiter& waiter, Step step) {
    boost::asio::post(executor(), Completion<Step>(waiter, std::move(step)));
  }

  template <class Step>
  class Completion {
   public:
    Completion(Waiter& waiter, Step step) : waiter_(&waiter), step_(std::move(step)) {}
    Completion(Completion&& other) noexcept
        : waiter_(std::exchange(other.waiter_, nullptr)), step_(std::move(other.step_)) {}
    Completion& operator=(Completion&&) = delete;
    ~Completion() {
      if (waiter_ != nullptr) waiter_->abandon();
    }
    void operator()() { step_(*std::exchange(waiter_, nullptr)); }

   private:
    Waiter* waiter_;
    Step step_;
  };

  std::shared_ptr<MemoryWire> wire_;
  bool stopped_ = false;
};

}  // namespace engine::testing
