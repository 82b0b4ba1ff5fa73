// The status line and header block of a reply, built into a string the connection reuses, so a
// reply costs no allocation of its own once the string has grown to its working size.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "http/reply.h"

namespace engine {

// The "Date" value, reformatted only when the second changes. One per connection: no sharing.
class DateText {
 public:
  // The current time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT").
  std::string_view now();
  // The HTTP date of `t` (UTC).
  static std::string format(std::time_t t);

 private:
  std::time_t second_ = -1;
  std::string text_;
};

// How the connection goes on after this reply.
enum class Persistence {
  kClose,        // "Connection: close" is sent and the connection ends after the reply
  kKeepAlive,    // HTTP/1.1 default: no Connection header
  kKeepAlive10,  // an HTTP/1.0 client that asked for keep-alive: "Connection: keep-alive"
};

// Replaces `out` with "HTTP/1.1 <status> <reason>\r\n", Content-Type (when set), the reply's own
// headers, Date, Content-Length (the reply's content length, for HEAD too), Connection as `persistence` says,
// and the blank line.
void buildReplyHead(std::string& out, const http::Reply& reply, std::string_view date, Persistence persistence);

}  // namespace engine
