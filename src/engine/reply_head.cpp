#include "engine/reply_head.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <ostream>  // boost/beast string_view streaming needs the full declaration

#include <boost/beast/http/status.hpp>

namespace engine {

namespace {

void appendNumber(std::string& out, std::uint64_t n) {
  std::array<char, 24> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), n).ptr;
  out.append(digits.data(), end);
}

void appendTwoDigits(std::string& out, int n) {
  out.push_back(static_cast<char>('0' + n / 10));
  out.push_back(static_cast<char>('0' + n % 10));
}

}  // namespace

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

std::string_view DateText::now() {
  const std::time_t t = std::time(nullptr);
  if (t != second_) {
    second_ = t;
    text_ = format(t);
  }
  return text_;
}

namespace {

constexpr std::string_view kVersion = "HTTP/1.1 ";
constexpr std::string_view kContentType = "Content-Type: ";
constexpr std::string_view kDate = "Date: ";
constexpr std::string_view kContentLength = "Content-Length: ";
constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kSeparator = ": ";

// The texts of a head that are not the reply's own fields.
struct HeadTexts {
  std::string_view reason;
  std::string_view date;
  std::string_view length;  // Content-Length's value
  std::string_view connection;
};

std::size_t headSize(const http::Reply& reply, const HeadTexts& t) {
  std::size_t size = kVersion.size() + 4 + t.reason.size() + kLineEnd.size() + kDate.size() + t.date.size() +
                     kLineEnd.size() + kContentLength.size() + t.length.size() + kLineEnd.size() + t.connection.size() +
                     kLineEnd.size();
  if (!reply.contentType.empty()) size += kContentType.size() + reply.contentType.size() + kLineEnd.size();
  for (const auto& [name, value] : reply.headers) size += name.size() + kSeparator.size() + value.size() + 2;
  return size;
}

// Writes the head at `p`, exactly headSize() bytes; returns the end.
char* writeHead(char* p, const http::Reply& reply, const HeadTexts& t) {
  const auto put = [&p](std::string_view piece) { p = std::copy(piece.begin(), piece.end(), p); };
  put(kVersion);
  // Statuses are this service's own: three digits, 100 to 599.
  *p++ = static_cast<char>('0' + reply.status / 100 % 10);
  *p++ = static_cast<char>('0' + reply.status / 10 % 10);
  *p++ = static_cast<char>('0' + reply.status % 10);
  *p++ = ' ';
  put(t.reason);
  put(kLineEnd);
  if (!reply.contentType.empty()) {
    put(kContentType);
    put(reply.contentType);
    put(kLineEnd);
  }
  for (const auto& [name, value] : reply.headers) {
    put(name);
    put(kSeparator);
    put(value);
    put(kLineEnd);
  }
  put(kDate);
  put(t.date);
  put(kLineEnd);
  put(kContentLength);
  put(t.length);
  put(kLineEnd);
  put(t.connection);
  put(kLineEnd);
  return p;
}

std::string_view connectionField(Persistence persistence) {
  switch (persistence) {
    case Persistence::kClose: return "Connection: close\r\n";
    case Persistence::kKeepAlive10: return "Connection: keep-alive\r\n";
    case Persistence::kKeepAlive: break;
  }
  return {};
}

}  // namespace

// Sized first and written with plain copies: this runs for every reply, and appending piece by
// piece costs several times as much.
void buildReplyHead(std::string& out, const http::Reply& reply, std::string_view date, Persistence persistence) {
  namespace bh = boost::beast::http;
  const auto beastReason = bh::obsolete_reason(bh::int_to_status(reply.status));
  std::array<char, 24> length{};
  const HeadTexts texts{
      .reason = std::string_view(beastReason.data(), beastReason.size()),
      .date = date,
      .length = std::string_view(
          length.data(),
          std::to_chars(length.data(), length.data() + length.size(), reply.contentLength()).ptr - length.data()),
      .connection = connectionField(persistence),
  };
  out.resize_and_overwrite(headSize(reply, texts), [&](char* begin, std::size_t) {
    return static_cast<std::size_t>(writeHead(begin, reply, texts) - begin);
  });
}

}  // namespace engine
