/*
 * Receives the events of Beast's parser and stores them in the caller's Request, noting on the way
 * what the headers say about framing. The target is stored whole; path and query are only emptied
 * here. Body bytes past the limit are consumed and counted but not stored, so a long body is cut
 * instead of failing the parse.
 */
#include "http/request_parser.h"

#include <algorithm>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/rfc7230.hpp>

namespace http {

namespace beast = boost::beast;
using beast::http::field;

// Keeps a reference, so the request must outlive the parser; whatever an earlier parse left in
// these fields is wiped.
RequestParser::RequestParser(Request& request) : request_(request) {
  request_.method = Verb::unknown;
  request_.target.clear();
  request_.path.clear();
  request_.query.clear();
  request_.headers.clear();
  request_.body.clear();
  // The cut replaces the parser's own limit, which would fail the request instead.
  body_limit(std::numeric_limits<std::uint64_t>::max());
  header_limit(64 * 1024);
  // Lets one parse call go on from the headers into body bytes already buffered.
  eager(true);
}

void RequestParser::on_request_impl(beast::http::verb method, beast::string_view /*methodText*/,
                                    beast::string_view target, int version, beast::error_code&) {
  request_.method = method;
  request_.target.assign(target);
  version_ = version;
}

void RequestParser::on_response_impl(int, beast::string_view, int, beast::error_code& ec) {
  ec = beast::http::error::bad_method;  // never called for a request parser
}

void RequestParser::on_field_impl(field name, beast::string_view nameText, beast::string_view value,
                                  beast::error_code&) {
  request_.headers.emplace_back(nameText, value);
  switch (name) {
    case field::host:
      ++hostFields_;
      break;
    case field::expect:
      if (beast::iequals(value, "100-continue")) expectContinue_ = true;
      break;
    case field::transfer_encoding: {
      // The parser treats the body as chunked only when chunked is the last coding; any other
      // coding leaves the length of a request body unknown.
      beast::string_view last;
      // "gzip, chunked" ends in chunked and passes; "chunked, gzip" sets the flag.
      for (auto token : beast::http::token_list{value}) last = token;
      if (!beast::iequals(last, "chunked")) unknownCoding_ = true;
      break;
    }
    default:
      break;
  }
}

void RequestParser::on_header_impl(beast::error_code&) {}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& contentLength,
                                      beast::error_code&) {
  if (contentLength) {
    // The declared length is only a claim, so the limit caps what is reserved for it.
    request_.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*contentLength, bodyLimit_)));
  }
}

// With a limit of 10, 8 bytes held and a piece of 5, room is 2: two bytes are stored, three are
// added to dropped_ and 5 is returned. Returning the full size tells the parser that the piece is
// used up. The inner min keeps the unsigned subtraction from wrapping.
std::size_t RequestParser::keep(std::string_view piece) {
  const std::size_t room = bodyLimit_ - std::min(bodyLimit_, request_.body.size());
  const std::size_t kept = std::min(room, piece.size());
  request_.body.append(piece.data(), kept);
  dropped_ += piece.size() - kept;
  return piece.size();
}

std::size_t RequestParser::on_body_impl(beast::string_view body, beast::error_code&) {
  return keep(body);
}

void RequestParser::on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) {}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                              beast::error_code&) {
  // Room is measured from the stored body, so the limit covers all chunks together.
  return keep(body);
}

void RequestParser::on_finish_impl(beast::error_code&) {}

}  // namespace http
