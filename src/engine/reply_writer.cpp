#include "engine/reply_writer.h"

#include <algorithm>
#include <span>
#include <string_view>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace engine {

namespace {

namespace net = boost::asio;
using ErrorCode = boost::system::error_code;

// A file reply goes out in writes of at most this many bytes; after this many in a row the
// writer lets the other connections of its thread run.
constexpr std::size_t kFileChunk = 64 * 1024;
constexpr std::uint64_t kFileTurn = 1024 * 1024;

constexpr std::string_view kContinueLine = "HTTP/1.1 100 Continue\r\n\r\n";

// What the next piece of a file reply is: its bytes, or the error that fails the reply (the
// Content-Length was promised, so a file that fails or ends short cannot be answered).
ErrorCode readFilePiece(const http::ReplyFile& file, std::uint64_t offset, std::span<char> into, std::size_t& n) {
  const core::Result<std::size_t> got = file.read(offset, into);
  if (!got) return ErrorCode(boost::system::errc::io_error, boost::system::generic_category());
  n = *got;
  return n == 0 ? ErrorCode(net::error::eof) : ErrorCode{};
}

}  // namespace

// Hands the writer back after the other connections had their turn; abandons it when the
// context shuts down first.
class ReplyWriter::WriteAwaiter::TurnOver {
 public:
  explicit TurnOver(WriteAwaiter& writer) noexcept : writer_(&writer) {}
  TurnOver(TurnOver&& other) noexcept : writer_(std::exchange(other.writer_, nullptr)) {}
  TurnOver& operator=(TurnOver&&) = delete;
  ~TurnOver() {
    if (writer_ != nullptr) writer_->abandon();
  }
  void operator()() {
    WriteAwaiter& writer = *std::exchange(writer_, nullptr);
    if (!writer.goOn()) writer.coroutine_.resume();
  }

 private:
  WriteAwaiter* writer_;
};

void ReplyWriter::WriteAwaiter::complete(const ErrorCode& ec, std::size_t n) noexcept {
  if (line_.expired()) {
    ec_ = net::error::timed_out;
  } else if (ec) {
    ec_ = ec;
  } else {
    consume(n);
    line_.deadlineIn(line_.limits().progress);
    if (goOn()) return;
  }
  coroutine_.resume();
}

// Sends at once what the transport takes; true when the write is over (done, or ec_ says why
// not), false when the rest waits (for the socket, or for the thread's other connections).
bool ReplyWriter::WriteAwaiter::advance() {
  for (;;) {
    while (net::buffer_size(pieces_) != 0) {
      consume(line_.transport().sendAtOnce(pieces_, ec_));
      if (ec_ == net::error::would_block) {
        ec_ = {};
        line_.deadlineIn(line_.limits().progress);
        return false;
      }
      if (ec_) return true;
    }
    if (!refill()) return true;
    if (yield_) return false;
  }
}

// Starts what advance() left waiting.
void ReplyWriter::WriteAwaiter::proceed() {
  if (std::exchange(yield_, false)) {
    net::post(line_.transport().executor(), TurnOver(*this));
  } else {
    line_.transport().send(pieces_, *this);
  }
}

// After progress: true when the write goes on in the background, false when it is over.
bool ReplyWriter::WriteAwaiter::goOn() noexcept {
  try {
    if (advance()) return false;
    proceed();
    return true;
  } catch (...) {
    ec_ = net::error::no_memory;
    return false;
  }
}

// Once the pieces are out: the next piece of the file, else the tail. False when nothing is left
// (or the file failed: ec_ says so).
bool ReplyWriter::WriteAwaiter::refill() {
  if (fileReply_ == nullptr) return false;
  const http::ReplyFile& file = *fileReply_->file;
  if (sinceTurn_ >= kFileTurn) {
    sinceTurn_ = 0;
    yield_ = true;
  }
  if (offset_ < file.size()) return refillFile(file);
  if (tailSent_ || fileReply_->tail.empty()) return false;
  tailSent_ = true;
  pieces_ = {net::buffer(fileReply_->tail), net::const_buffer()};
  return true;
}

bool ReplyWriter::WriteAwaiter::refillFile(const http::ReplyFile& file) {
  if (!chunk_) {
    chunkBytes_ = static_cast<std::size_t>(std::min<std::uint64_t>(file.size(), kFileChunk));
    chunk_ = std::make_unique_for_overwrite<char[]>(chunkBytes_);
  }
  std::size_t n = 0;
  ec_ = readFilePiece(file, offset_, std::span<char>(chunk_.get(), chunkBytes_), n);
  if (ec_) return false;
  offset_ += n;
  sinceTurn_ += n;
  pieces_ = {net::buffer(chunk_.get(), n), net::const_buffer()};
  return true;
}

void ReplyWriter::WriteAwaiter::consume(std::size_t n) {
  for (net::const_buffer& piece : pieces_) {
    const std::size_t taken = std::min(n, piece.size());
    piece += taken;
    n -= taken;
  }
}

ReplyWriter::WriteAwaiter ReplyWriter::send(const http::Reply& reply, Persistence persistence, bool headOnly) {
  buildReplyHead(head_, reply, date_.now(), persistence);
  if (headOnly) return WriteAwaiter(line_, {net::buffer(head_), net::const_buffer()});
  return WriteAwaiter(line_, {net::buffer(head_), net::buffer(reply.body)}, reply.file ? &reply : nullptr);
}

ReplyWriter::WriteAwaiter ReplyWriter::sendContinue(bool needed) {
  if (!needed) return WriteAwaiter(line_, {net::const_buffer(), net::const_buffer()});
  return WriteAwaiter(line_, {net::buffer(kContinueLine), net::const_buffer()});
}

}  // namespace engine
