/*
 * Writes the status line and header block of a reply as text, up to and including the blank line
 * that ends it. The body, file and tail are not appended, but their sizes are summed into
 * Content-Length. The Date value is passed in as text, and DateText makes such text, formatting
 * again only when the second has changed.
 */
#include "http/reply_head.h"

#include <array>
#include <charconv>
#include <ostream>  // boost/beast string_view streaming needs the full declaration

#include <boost/beast/http/status.hpp>

namespace http {

namespace {

void appendNumber(std::string& out, std::uint64_t n) {
  // The largest 64-bit value has 20 digits, so to_chars cannot run out of room.
  std::array<char, 24> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), n).ptr;
  out.append(digits.data(), end);
}

// Needs n from 0 to 99: 7 gives "07".
void appendTwoDigits(std::string& out, int n) {
  out.push_back(static_cast<char>('0' + n / 10));
  out.push_back(static_cast<char>('0' + n % 10));
}

void appendHeader(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

}  // namespace

// Time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT": 29 bytes, in UTC, with names from fixed tables so
// that the locale has no influence.
std::string DateText::format(std::time_t t) {
  static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string out;
  out.reserve(29);
  out.append(kDays[static_cast<std::size_t>(tm.tm_wday)]);
  out.append(", ");
  appendTwoDigits(out, tm.tm_mday);
  out.push_back(' ');
  out.append(kMonths[static_cast<std::size_t>(tm.tm_mon)]);
  out.push_back(' ');
  appendNumber(out, static_cast<std::uint64_t>(tm.tm_year + 1900));
  out.push_back(' ');
  appendTwoDigits(out, tm.tm_hour);
  out.push_back(':');
  appendTwoDigits(out, tm.tm_min);
  out.push_back(':');
  appendTwoDigits(out, tm.tm_sec);
  out.append(" GMT");
  return out;
}

// The view points into text_, so it holds only until a call in another second rewrites it.
std::string_view DateText::now() {
  const std::time_t t = std::time(nullptr);
  if (t != second_) {
    second_ = t;
    text_ = format(t);
  }
  return text_;
}

void buildReplyHead(std::string& out, const Reply& reply, std::string_view date, Persistence persistence) {
  namespace bh = boost::beast::http;
  out.clear();
  out.append("HTTP/1.1 ");
  appendNumber(out, reply.status);
  out.push_back(' ');
  const auto reason = bh::obsolete_reason(bh::int_to_status(reply.status));
  out.append(reason.data(), reason.size());
  out.append("\r\n");
  if (!reply.contentType.empty()) appendHeader(out, "Content-Type", reply.contentType);
  for (const auto& [name, value] : reply.headers) appendHeader(out, name, value);
  appendHeader(out, "Date", date);
  out.append("Content-Length: ");
  appendNumber(out, reply.contentLength());
  out.append("\r\n");
  // HTTP/1.1 connections persist by default, so kKeepAlive needs no line; an HTTP/1.0 client keeps
  // the connection only when told so.
  switch (persistence) {
    case Persistence::kClose: out.append("Connection: close\r\n"); break;
    case Persistence::kKeepAlive10: out.append("Connection: keep-alive\r\n"); break;
    case Persistence::kKeepAlive: break;
  }
  out.append("\r\n");
}

}  // namespace http
