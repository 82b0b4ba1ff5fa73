// The HTTP/1.1 request parser of a connection. It writes the request line, the header fields and
// the body straight into a Request that the connection keeps for its whole life, so the strings
// keep their capacity from one request to the next. The body is cut: at most the bytes set with
// setBodyLimit are kept, everything after them is parsed and counted but dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <ostream>  // boost/beast string_view streaming needs the full declaration
#include <span>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include "engine/server_limits.h"
#include "http/request.h"

namespace engine {

// The request line and header fields together; also the limit of a chunked body's trailer
// section. Past it: 431 (header) or 400 (trailer).
inline constexpr std::size_t kHeaderLimit = 16 * 1024;
// A chunk-size line of a chunked body, extensions included. Past it: 400.
inline constexpr std::size_t kChunkLineLimit = 4 * 1024;
// Header fields of one request. Past it: 431.
inline constexpr std::size_t kHeaderFieldLimit = 256;

// The most a head may hold when one of `credentialFields` passes kHeaderLimit.
std::size_t headLimit(std::span<const http::CredentialField> credentialFields);

// The Transfer-Encoding of a request.
enum class TransferCoding {
  kNone,         // no Transfer-Encoding field
  kChunked,      // "chunked" and nothing else
  kUnsupported,  // a coding other than chunked: 501
  kMalformed,    // an empty list: 400
};

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // Clears the method, target and body of `request`; its headers are replaced as the new ones
  // arrive and complete once the header is (is_header_done()). Header and body storage that an
  // earlier request made grow is given back. `request` and `credentialFields` must outlive the
  // parser; one of those fields may take the head past kHeaderLimit (CredentialField).
  explicit RequestParser(http::Request& request, std::span<const http::CredentialField> credentialFields = {});

  // Parses from `buffer` as basic_parser::put does; the limits that look at raw bytes (a
  // chunk-size line's) need to know where they start.
  std::size_t put(boost::asio::const_buffer buffer, boost::beast::error_code& ec) {
    input_ = static_cast<const char*>(buffer.data());
    inputEnd_ = input_ + buffer.size();
    return basic_parser::put(buffer, ec);
  }

  // Bytes of body to keep; set before the body is read. Until then nothing is kept and parsing
  // stops at the end of the header.
  void setBodyLimit(std::size_t limit) {
    bodyLimit_ = limit;
    eager(true);
  }

  // The body kept so far has reached the limit: reading further only drops bytes.
  bool bodyFull() const { return request_.body.size() >= bodyLimit_; }
  // Body bytes parsed beyond the limit.
  std::uint64_t droppedBytes() const { return dropped_; }

  int httpVersion() const { return version_; }  // 10 or 11
  std::size_t hostFields() const { return hostFields_; }
  // The value of the first Host field (field values come without the white space around
  // them); empty when there is none.
  std::string_view host() const {
    return hostFields_ == 0 ? std::string_view() : std::string_view(request_.headers[hostIndex_].second);
  }
  // Origin fields of the header.
  std::size_t originFields() const { return originFields_; }
  // "Expect: 100-continue" was sent.
  bool expectsContinue() const { return expectContinue_; }
  TransferCoding transferCoding() const { return coding_; }

  // Whether the bytes the parser left unparsed when it asked for more, inside a body, stay
  // within the limits: they are the start of a chunk-size line (kChunkLineLimit) or the last
  // chunk with its trailer section (kHeaderLimit). Body data itself is always taken as it comes.
  static bool pendingWithinLimits(std::string_view pending);

 private:
  void on_request_impl(boost::beast::http::verb method, boost::beast::string_view methodText,
                       boost::beast::string_view target, int version, boost::beast::error_code& ec) override;
  void on_response_impl(int code, boost::beast::string_view reason, int version, boost::beast::error_code& ec) override;
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameText,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& contentLength, boost::beast::error_code& ec) override;
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions,
                            boost::beast::error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view body,
                                 boost::beast::error_code& ec) override;
  void on_finish_impl(boost::beast::error_code& ec) override;

  std::size_t keep(std::string_view piece);
  // Whether a header field of `bytes` is the one credential field of the head let past the limit.
  bool mayPassLimit(std::string_view name, std::string_view value, std::size_t bytes) const;
  // Counts `bytes` of the head against kHeaderLimit; false past it.
  bool countHead(std::size_t bytes);
  void noteField(boost::beast::http::field name, boost::beast::string_view value);
  void noteTransferCoding(boost::beast::string_view value);

  // A body buffer larger than this is released before the next request, and so is header storage
  // (the field strings and their vector) that holds more.
  static constexpr std::size_t kKeptBodyCapacity = 16 * 1024;
  static constexpr std::size_t kKeptHeaderBytes = 4 * 1024;

  http::Request& request_;
  std::span<const http::CredentialField> credentialFields_;
  bool credentialPassed_ = false;  // a credential field of this head was let past the limit
  std::size_t headBytes_ = 0;      // of the head so far, that credential field left out
  const char* input_ = nullptr;    // what put() parses now
  const char* inputEnd_ = nullptr;
  std::size_t fields_ = 0;  // header fields of this request so far
  std::size_t bodyLimit_ = 0;
  std::uint64_t dropped_ = 0;
  int version_ = 11;
  std::size_t hostFields_ = 0;
  std::size_t hostIndex_ = 0;  // in request_.headers, when hostFields_ > 0
  std::size_t originFields_ = 0;
  bool expectContinue_ = false;
  TransferCoding coding_ = TransferCoding::kNone;
};

}  // namespace engine
