#include "engine/request_parser.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/rfc7230.hpp>

namespace engine {

namespace beast = boost::beast;
using beast::http::field;

namespace {

constexpr std::size_t kLineEnd = 2;         // CRLF
constexpr std::size_t kFieldSeparator = 2;  // ": "
constexpr std::size_t kVersionText = 8;     // "HTTP/1.1"

// The heap bytes the header fields of `headers` hold, the vector's own included.
std::size_t heldBytes(const std::vector<std::pair<std::string, std::string>>& headers) {
  const std::size_t inPlace = std::string().capacity();  // what a string holds without the heap
  std::size_t bytes = headers.capacity() * sizeof(headers[0]);
  for (const auto& [name, value] : headers) {
    for (const std::string* s : {&name, &value}) {
      if (s->capacity() > inPlace) bytes += s->capacity() + 1;
    }
  }
  return bytes;
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::size_t headLimit(std::span<const http::CredentialField> credentialFields) {
  std::size_t longest = 0;
  for (const http::CredentialField& f : credentialFields) longest = std::max(longest, f.bytes);
  return kHeaderLimit + longest;
}

RequestParser::RequestParser(http::Request& request, std::span<const http::CredentialField> credentialFields)
    : request_(request), credentialFields_(credentialFields) {
  request_.method = http::Verb::unknown;
  request_.target.clear();
  request_.path.clear();
  request_.query.clear();
  request_.keyPresented = false;
  // The header strings of the last request are overwritten in place (on_field_impl) and the
  // surplus dropped once the header is complete, so a steady client costs no allocation here.
  // Storage that grew for one large head or body is given back: a connection that sent one and
  // then waits must not keep holding it.
  if (heldBytes(request_.headers) > kKeptHeaderBytes) {
    std::vector<std::pair<std::string, std::string>>().swap(request_.headers);
  }
  if (request_.body.capacity() > kKeptBodyCapacity) {
    std::string().swap(request_.body);
  } else {
    request_.body.clear();
  }
  // The cut replaces the parser's own limit, which would fail the request instead.
  body_limit(std::numeric_limits<std::uint64_t>::max());
  // The parser's own limit is the whole head's, a credential field included; countHead() holds
  // the rest to kHeaderLimit.
  header_limit(static_cast<std::uint32_t>(headLimit(credentialFields_)));
  // The header is parsed on its own (the route decides what the body may hold); setBodyLimit()
  // lets the parser go on into the body.
  eager(false);
}

void RequestParser::on_request_impl(beast::http::verb method, beast::string_view methodText, beast::string_view target,
                                    int version, beast::error_code& ec) {
  // The request line, and the empty line that ends the head.
  if (!countHead(methodText.size() + 1 + target.size() + 1 + kVersionText + kLineEnd + kLineEnd)) {
    ec = beast::http::error::header_limit;
    return;
  }
  request_.method = method;
  request_.target.assign(target);
  version_ = version;
}

void RequestParser::on_response_impl(int, beast::string_view, int, beast::error_code& ec) {
  ec = beast::http::error::bad_method;  // never called for a request parser
}

void RequestParser::on_field_impl(field name, beast::string_view nameText, beast::string_view value,
                                  beast::error_code& ec) {
  // Trailer fields of a chunked body are not headers: the guard never saw them, so no handler
  // may read them as if it had.
  if (is_header_done()) return;
  const std::size_t bytes = nameText.size() + kFieldSeparator + value.size() + kLineEnd;
  if (fields_ == kHeaderFieldLimit) {
    ec = beast::http::error::header_limit;
    return;
  }
  if (mayPassLimit(nameText, value, bytes)) {
    credentialPassed_ = true;
  } else if (!countHead(bytes)) {
    ec = beast::http::error::header_limit;
    return;
  }
  if (fields_ < request_.headers.size()) {
    auto& [n, v] = request_.headers[fields_];
    n.assign(nameText.data(), nameText.size());
    v.assign(value.data(), value.size());
  } else {
    request_.headers.emplace_back(nameText, value);
  }
  ++fields_;
  noteField(name, value);
}

// What the head's fields say that the connection acts on: the Host, the Origin, an Expect of
// "100-continue", the Transfer-Encoding.
void RequestParser::noteField(field name, beast::string_view value) {
  switch (name) {
    case field::host:
      if (hostFields_++ == 0) hostIndex_ = fields_ - 1;
      break;
    case field::origin: ++originFields_; break;
    case field::expect:
      if (beast::iequals(value, "100-continue")) expectContinue_ = true;
      break;
    case field::transfer_encoding: noteTransferCoding(value); break;
    default: break;
  }
}

void RequestParser::noteTransferCoding(beast::string_view value) {
  // Only chunked is understood; any other coding, even with chunked after it, is refused
  // rather than handed on undecoded. A second field adds to the list of the first.
  bool any = false;
  for (auto token : beast::http::token_list{value}) {
    any = true;
    if (!beast::iequals(token, "chunked")) coding_ = TransferCoding::kUnsupported;
  }
  if (coding_ == TransferCoding::kNone) {
    coding_ = any ? TransferCoding::kChunked : TransferCoding::kMalformed;
  } else if (!any && coding_ == TransferCoding::kChunked) {
    coding_ = TransferCoding::kMalformed;
  }
}

bool RequestParser::pendingWithinLimits(std::string_view pending) {
  if (pending.size() <= kChunkLineLimit) return true;
  if (pending.size() > kHeaderLimit) return false;
  // The CRLF that ends the previous chunk's data may still lead.
  std::string_view line = pending;
  if (line.starts_with("\r\n")) line.remove_prefix(2);
  const std::size_t end = line.substr(0, kChunkLineLimit + 2).find("\r\n");
  return end != std::string_view::npos;  // a complete last-chunk line: the trailer section follows
}

void RequestParser::on_header_impl(beast::error_code&) {
  request_.headers.erase(request_.headers.begin() + static_cast<std::ptrdiff_t>(fields_), request_.headers.end());
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& contentLength, beast::error_code&) {
  if (contentLength) {
    request_.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*contentLength, bodyLimit_)));
  }
}

std::size_t RequestParser::keep(std::string_view piece) {
  const std::size_t room = bodyLimit_ - std::min(bodyLimit_, request_.body.size());
  const std::size_t kept = std::min(room, piece.size());
  request_.body.append(piece.data(), kept);
  dropped_ += piece.size() - kept;
  return piece.size();
}

std::size_t RequestParser::on_body_impl(beast::string_view body, beast::error_code&) { return keep(body); }

bool RequestParser::mayPassLimit(std::string_view name, std::string_view value, std::size_t bytes) const {
  if (credentialPassed_ || value.empty()) return false;
  return std::ranges::any_of(credentialFields_, [&](const http::CredentialField& f) {
    return bytes <= f.bytes && beast::iequals(name, f.name);
  });
}

bool RequestParser::countHead(std::size_t bytes) {
  headBytes_ += bytes;
  return headBytes_ <= kHeaderLimit;
}

// The line is the chunk size's hex digits, which lie just before the extensions in the bytes
// being parsed, and the extensions. In pieces it is held to the limit before it is complete
// (pendingWithinLimits); here, when it came whole.
void RequestParser::on_chunk_header_impl(std::uint64_t, beast::string_view extensions, beast::error_code& ec) {
  const char* start = extensions.data();
  const std::less<const char*> before;
  if (input_ != nullptr && !before(start, input_) && !before(inputEnd_, start)) {
    while (before(input_, start) && isHexDigit(start[-1])) --start;
  }
  const auto line = static_cast<std::size_t>(extensions.data() - start) + extensions.size();
  if (line > kChunkLineLimit) ec = beast::http::error::bad_chunk;
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) {
  return keep(body);
}

void RequestParser::on_finish_impl(beast::error_code&) {}

}  // namespace engine
