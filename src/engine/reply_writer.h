// The writing side of a connection: a reply's head (with its Date) and body, then what a file
// reply holds beyond them (its file a piece at a time as the file gives its bytes, then its
// tail), and the interim "100 Continue". Each piece goes out at once as far as the transport
// takes it, the rest as the socket takes it; each step of progress moves the deadline on, and
// after kFileTurn file bytes in a row the other connections of the thread get their turn.
#pragma once

#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/system/error_code.hpp>

#include "engine/connection_line.h"
#include "engine/reply_head.h"
#include "engine/transport.h"
#include "http/reply.h"

namespace engine {

class ReplyWriter {
 public:
  explicit ReplyWriter(ConnectionLine& line) : line_(line) {}

  // Writes its pieces whole, then a file reply's file and tail; the outcome is the error that
  // ended the write, or none.
  class WriteAwaiter final : public Transport::Waiter {
   public:
    WriteAwaiter(ConnectionLine& line, const Transport::Pieces& pieces, const http::Reply* fileReply = nullptr)
        : line_(line), pieces_(pieces), fileReply_(fileReply) {}

    bool await_ready() { return advance(); }
    void await_suspend(std::coroutine_handle<> coroutine) {
      coroutine_ = coroutine;
      proceed();
    }
    boost::system::error_code await_resume() const { return ec_; }

    void complete(const boost::system::error_code& ec, std::size_t n) noexcept override;
    void abandon() noexcept override { coroutine_.destroy(); }

   private:
    class TurnOver;

    bool advance();
    void proceed();
    bool goOn() noexcept;
    bool refill();
    bool refillFile(const http::ReplyFile& file);
    void consume(std::size_t n);

    ConnectionLine& line_;
    Transport::Pieces pieces_;
    const http::Reply* fileReply_;  // set for a reply that goes on with a file
    std::unique_ptr<char[]> chunk_;
    std::size_t chunkBytes_ = 0;
    std::uint64_t offset_ = 0;
    std::uint64_t sinceTurn_ = 0;
    bool tailSent_ = false;
    bool yield_ = false;  // the thread's other connections go first
    std::coroutine_handle<> coroutine_;
    boost::system::error_code ec_;
  };

  // Writes `reply` (without its body for `headOnly`). The reply must stay alive until the write
  // is awaited.
  WriteAwaiter send(const http::Reply& reply, Persistence persistence, bool headOnly);
  // Writes "100 Continue" when `needed`, else nothing.
  WriteAwaiter sendContinue(bool needed);

 private:
  ConnectionLine& line_;
  std::string head_;
  DateText date_;
};

}  // namespace engine
