#include "engine/transports.h"

#include <utility>

#include "engine/io_ring.h"
#include "engine/reactor_transport.h"
#include "engine/ring_transport.h"

namespace http {

namespace {

class ReactorTransports final : public Transports {
 public:
  std::unique_ptr<Transport> adopt(boost::asio::ip::tcp::socket socket) override {
    return std::make_unique<ReactorTransport>(std::move(socket));
  }
};

class RingTransports final : public Transports {
 public:
  explicit RingTransports(std::unique_ptr<IoRing> ring) : ring_(std::move(ring)) {}

  std::unique_ptr<Transport> adopt(boost::asio::ip::tcp::socket socket) override {
    return std::make_unique<RingTransport>(std::move(socket), *ring_);
  }

 private:
  std::unique_ptr<IoRing> ring_;
};

}  // namespace

std::unique_ptr<Transports> Transports::open(boost::asio::io_context& context, SocketIo wanted, bool yieldBeforeSleep) {
  if (wanted == SocketIo::kRingWhereOffered) {
    if (std::unique_ptr<IoRing> ring = IoRing::open(context, yieldBeforeSleep))
      return std::make_unique<RingTransports>(std::move(ring));
  }
  return std::make_unique<ReactorTransports>();
}

}  // namespace http
