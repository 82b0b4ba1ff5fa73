/*
 * Opens the epoll set up front, then gives each adopted socket a transport over the ring if the
 * first adoption opened one, else over that set.
 */
#include "engine/transports.h"

#include <utility>

#include "engine/event_poll.h"
#include "engine/io_ring.h"
#include "engine/poll_transport.h"
#include "engine/ring_transport.h"

namespace engine {

std::unique_ptr<Transports> Transports::open(boost::asio::io_context& context, SocketIo wanted, bool yieldBeforeSleep) {
  std::unique_ptr<EventPoll> poll = EventPoll::open(context);
  if (!poll) return nullptr;
  return std::unique_ptr<Transports>(
      new Transports(context, std::move(poll), wanted == SocketIo::kRingWhereOffered, yieldBeforeSleep));
}

Transports::Transports(boost::asio::io_context& context, std::unique_ptr<EventPoll> poll, bool tryRing,
                       bool yieldBeforeSleep)
    : context_(context), poll_(std::move(poll)), tryRing_(tryRing), yieldBeforeSleep_(yieldBeforeSleep) {}

// Defined here, where EventPoll and IoRing are complete types, as the unique_ptr members need to
// delete them.
Transports::~Transports() = default;

std::unique_ptr<Transport> Transports::adopt(boost::asio::ip::tcp::socket socket) {
  // The flag is cleared before the attempt, so a ring that fails to open is not tried again.
  if (std::exchange(tryRing_, false)) ring_ = IoRing::open(context_, yieldBeforeSleep_);
  if (ring_) return std::make_unique<RingTransport>(std::move(socket), *ring_);
  return std::make_unique<PollTransport>(std::move(socket), *poll_);
}

}  // namespace engine
