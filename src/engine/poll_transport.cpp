#include "engine/poll_transport.h"

#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include <boost/asio/error.hpp>

namespace engine {

namespace net = boost::asio;

PollTransport::PollTransport(net::ip::tcp::socket socket, EventPoll& poll)
    : Transport(std::move(socket)), poll_(poll), added_(handle() >= 0 && poll.add(handle(), *this)) {}

PollTransport::~PollTransport() { poll_.forget(*this); }

void PollTransport::receive(net::mutable_buffer space, Waiter& waiter) {
  operation_ = Operation::kReceive;
  waiter_ = &waiter;
  space_ = space;
  start();
}

void PollTransport::send(const Pieces& pieces, Waiter& waiter) {
  pieces_ = iovecsOf(pieces);
  operation_ = Operation::kSend;
  waiter_ = &waiter;
  start();
}

std::size_t PollTransport::sendAtOnce(const Pieces& pieces, boost::system::error_code& ec) {
  ec = {};
  if (!writable_) {
    ec = net::error::would_block;
    return 0;
  }
  pieces_ = iovecsOf(pieces);
  operation_ = Operation::kSend;
  const bool over = attempt();
  operation_ = Operation::kNone;
  if (!over) {
    ec = net::error::would_block;
    return 0;
  }
  ec = ec_;
  return bytes_;
}

void PollTransport::stop() {
  Transport::stop();
  // What waits for readiness fails now rather than with the events the shutdown brings.
  if (waiting_) {
    waiting_ = false;
    ec_ = net::error::operation_aborted;
    bytes_ = 0;
    poll_.defer(*this);
  }
}

void PollTransport::start() {
  if (!added_) {
    ec_ = net::error::bad_descriptor;
    bytes_ = 0;
    poll_.defer(*this);
  } else if (attempt()) {
    poll_.defer(*this);
  } else {
    waiting_ = true;
    poll_.park(*this);
  }
}

bool PollTransport::attempt() noexcept {
  ec_ = {};
  bytes_ = 0;
  if (operation_ == Operation::kReceive) {
    if (space_.size() == 0) return true;
    if (!readable_) return false;
    for (;;) {
      const ssize_t n = ::recv(handle(), space_.data(), space_.size(), 0);
      if (n > 0) {
        bytes_ = static_cast<std::size_t>(n);
        if (bytes_ < space_.size() && !peerEnded_) readable_ = false;
        return true;
      }
      if (n == 0) {
        ec_ = net::error::eof;
        return true;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        readable_ = false;
        return false;
      }
      ec_ = boost::system::error_code(errno, boost::system::system_category());
      return true;
    }
  }
  if (!writable_) return false;
  msghdr message{};
  message.msg_iov = pieces_.data();
  message.msg_iovlen = pieces_[1].iov_len == 0 ? 1 : 2;
  for (;;) {
    const ssize_t n = ::sendmsg(handle(), &message, MSG_NOSIGNAL);
    if (n >= 0) {
      bytes_ = static_cast<std::size_t>(n);
      return true;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      writable_ = false;
      return false;
    }
    ec_ = boost::system::error_code(errno, boost::system::system_category());
    return true;
  }
}

void PollTransport::ready(std::uint32_t events) noexcept {
  if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) readable_ = true;
  if ((events & (EPOLLRDHUP | EPOLLHUP)) != 0) peerEnded_ = true;
  if ((events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0) writable_ = true;
  // Only an operation that waits for readiness is tried: a deferred one is over already.
  if (waiting_ && attempt()) finish();
}

void PollTransport::completeDeferred() noexcept { finish(); }

void PollTransport::finish() noexcept {
  unlink();
  waiting_ = false;
  operation_ = Operation::kNone;
  const boost::system::error_code ec = ec_;
  const std::size_t bytes = bytes_;
  std::exchange(waiter_, nullptr)->complete(ec, bytes);
}

void PollTransport::abandon() noexcept {
  waiting_ = false;
  operation_ = Operation::kNone;
  std::exchange(waiter_, nullptr)->abandon();
}

}  // namespace engine
