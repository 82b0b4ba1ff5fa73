#include "engine/reactor_transport.h"

#include <cstddef>
#include <utility>

namespace http {

namespace {

// The completion handler of one operation: hands the outcome to the waiter, or abandons the
// waiter when asio destroys the handler unused (its context shuts down).
class Completion {
 public:
  explicit Completion(Transport::Waiter& waiter) noexcept : waiter_(&waiter) {}
  Completion(Completion&& other) noexcept : waiter_(std::exchange(other.waiter_, nullptr)) {}
  Completion& operator=(Completion&&) = delete;
  ~Completion() {
    if (waiter_ != nullptr) waiter_->abandon();
  }

  void operator()(const boost::system::error_code& ec, std::size_t bytes) {
    std::exchange(waiter_, nullptr)->complete(ec, bytes);
  }

 private:
  Transport::Waiter* waiter_;
};

}  // namespace

ReactorTransport::ReactorTransport(boost::asio::ip::tcp::socket socket) : Transport(std::move(socket)) {}

void ReactorTransport::receive(boost::asio::mutable_buffer space, Waiter& waiter) {
  socket().async_read_some(space, Completion(waiter));
}

void ReactorTransport::send(const Pieces& pieces, Waiter& waiter) {
  socket().async_write_some(pieces, Completion(waiter));
}

std::size_t ReactorTransport::sendAtOnce(const Pieces& pieces, boost::system::error_code& ec) {
  const std::size_t sent = socket().write_some(pieces, ec);
  if (ec == boost::asio::error::try_again) ec = boost::asio::error::would_block;
  return sent;
}

}  // namespace http
