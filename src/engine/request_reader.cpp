#include "engine/request_reader.h"

#include <algorithm>
#include <string_view>

#include <boost/asio/error.hpp>

namespace engine {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// A buffer that grew past this for one large request is given back once it is empty.
constexpr std::size_t kIdleBufferCapacity = 4 * 1024;

// Bytes asked of the socket per read, at most and (unless the buffer is at its limit) at least.
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kMinRead = 512;  // as Beast's read_size takes it

bool headerDone(const RequestParser& parser) { return parser.is_header_done(); }
bool bodyDoneOrFull(const RequestParser& parser) { return parser.is_done() || parser.bodyFull(); }
bool drained(const RequestParser& parser) { return parser.is_done() || parser.droppedBytes() > kDrainBound; }

}  // namespace

void RequestReader::ParseAwaiter::complete(const beast::error_code& ec, std::size_t n) noexcept {
  if (!took(ec, n)) {
    try {
      receive();
      return;
    } catch (...) {
      failure_ = std::current_exception();
    }
  }
  coroutine_.resume();
}

// Parses what the buffer holds; true when done (`enough` holds, or ec_ says why not).
bool RequestReader::ParseAwaiter::step() {
  RequestReader& r = reader_;
  if (r.parseBuffered(parser_, enough_, ec_)) return true;
  if (!r.roomToRead(phase_)) {
    ec_ = phase_ == Phase::kHead ? beast::error_code(bhttp::error::header_limit)
                                 : beast::error_code(bhttp::error::buffer_overflow);
    return true;
  }
  if (phase_ == Phase::kHead) r.headUnfinished(parser_);
  return false;
}

// Takes the outcome of a read; true when the coroutine is to resume, false to read again.
bool RequestReader::ParseAwaiter::took(const beast::error_code& ec, std::size_t n) {
  try {
    ec_ = reader_.afterRead(parser_, ec, n, phase_);
    return ec_ || step();
  } catch (...) {
    failure_ = std::current_exception();
    return true;
  }
}

RequestReader::ParseAwaiter RequestReader::readHead(RequestParser& parser) {
  line_.deadlineIn(awaitingFirstByte_ ? line_.limits().idle : line_.limits().header);
  return ParseAwaiter(*this, parser, headerDone, Phase::kHead);
}

RequestReader::ParseAwaiter RequestReader::readBody(RequestParser& parser) {
  line_.deadlineIn(line_.limits().progress);
  return ParseAwaiter(*this, parser, bodyDoneOrFull, Phase::kBody);
}

bool RequestReader::startDrain(RequestParser& parser, std::size_t kept) {
  line_.deadlineIn(line_.limits().progress);
  parser.setBodyLimit(kept);
  const auto remaining = parser.content_length_remaining();
  return !remaining || parser.droppedBytes() + *remaining <= kDrainBound;
}

RequestReader::ParseAwaiter RequestReader::drainBody(RequestParser& parser) {
  linger_.start();
  return ParseAwaiter(*this, parser, drained, Phase::kDrain);
}

void RequestReader::awaitNextRequest() {
  awaitingFirstByte_ = buffer_.size() == 0;
  if (!awaitingFirstByte_) return;
  line_.waitFor(IdleConnections::Wait::kNextRequest);
  if (buffer_.capacity() > kIdleBufferCapacity) buffer_.shrink_to_fit();
}

net::mutable_buffer RequestReader::releaseForLinger() {
  buffer_.clear();
  buffer_.shrink_to_fit();
  return buffer_.prepare(kMinRead);
}

// Feeds the parser what the buffer holds. True when `enough` holds or the bytes are at fault
// (`ec` says which); false when the parser needs more bytes than the buffer has.
bool RequestReader::parseBuffered(RequestParser& parser, ParseAwaiter::Enough enough, beast::error_code& ec) {
  ec = {};
  while (!enough(parser)) {
    if (buffer_.size() == 0) return false;
    buffer_.consume(parser.put(buffer_.data(), ec));
    if (ec == bhttp::error::need_more) {
      ec = {};
      return false;
    }
    if (ec) return true;
  }
  return true;
}

// Whether the next read may go ahead. A head read: when the buffer must grow for it past the
// free allowance, the bytes above the allowance are taken from the server's header budget
// first, and the buffer is grown here to exactly what was paid for (false: the budget is
// spent). A body read: what the parser left waiting in the buffer (a chunk-size line, a trailer
// section) is within its limits.
bool RequestReader::roomToRead(Phase phase) {
  if (phase != Phase::kHead) {
    return RequestParser::pendingWithinLimits(
        std::string_view(static_cast<const char*>(buffer_.data().data()), buffer_.size()));
  }
  if (buffer_.capacity() - buffer_.size() >= kMinRead) [[likely]]
    return true;
  return growHeaderRoom();
}

bool RequestReader::growHeaderRoom() {
  const std::size_t size = buffer_.size();
  const std::size_t capacity = buffer_.capacity();
  if (capacity >= buffer_.max_size() || budget_ == nullptr) return true;
  // What the buffer would grow to for the next read.
  const std::size_t grown = std::min(buffer_.max_size(), std::max(2 * size, size + kMinRead));
  const auto aboveAllowance = [](std::size_t bytes) {
    return bytes > kHeaderFreeAllowance ? bytes - kHeaderFreeAllowance : 0;
  };
  const std::size_t cost = aboveAllowance(grown) - aboveAllowance(capacity);
  if (cost == 0) return true;
  if (!budget_->take(cost)) return false;
  headerBytesTaken_ += cost;
  buffer_.reserve(grown);
  return true;
}

// Where the next read puts its bytes.
net::mutable_buffer RequestReader::readSpace() { return buffer_.prepare(beast::read_size(buffer_, kReadChunk)); }

// A head read needs more bytes than have come: once the head has begun, the connection waits for
// the rest of it, from now on (its first byte, or the start of a head already buffered).
void RequestReader::headUnfinished(const RequestParser& parser) {
  if (buffer_.size() != 0 || parser.got_some()) line_.waitFor(IdleConnections::Wait::kHead);
}

// Takes the outcome of a read: the error that ends parsing, or none to parse on. The end of the
// stream completes a message that ends with it (or fails it as partial).
beast::error_code RequestReader::afterRead(RequestParser& parser, const beast::error_code& readEc, std::size_t n,
                                           Phase phase) {
  if (line_.expired()) return net::error::timed_out;
  if (n == 0 && !readEc) return bhttp::error::buffer_overflow;
  buffer_.commit(n);
  if (readEc == net::error::eof) {
    line_.peerEnded();
    if (!parser.got_some()) return bhttp::error::end_of_stream;
    beast::error_code ec;
    parser.put_eof(ec);
    return ec;
  }
  if (readEc) return readEc;
  movedOn(phase);
  return {};
}

// Bytes came: the deadline moves on as the phase has it.
void RequestReader::movedOn(Phase phase) {
  if (phase == Phase::kBody) {
    line_.deadlineIn(line_.limits().progress);
  } else if (phase == Phase::kDrain) {
    linger_.moveDeadline();
  } else {
    line_.arrived();
    if (awaitingFirstByte_) {
      awaitingFirstByte_ = false;
      line_.deadlineIn(line_.limits().header);
    }
  }
}

}  // namespace engine
