/*
 * Pins the exact bytes of a reply's head, from status line to blank line, and the date text made
 * from Unix seconds.
 */
#include "engine/reply_head.h"

#include <string>

#include <gtest/gtest.h>

#include "http/reply.h"

namespace engine {
namespace {

TEST(ReplyHeadTest, StatusLineHeadersLengthAndConnection) {
  http::Reply reply = http::writeErr(404, "x", "y");
  reply.headers.emplace_back("Allow", "GET, HEAD");
  std::string head = "stale text is replaced";
  buildReplyHead(head, reply, "Thu, 01 Jan 1970 00:00:00 GMT", Persistence::kKeepAlive);
  EXPECT_EQ(head,
            "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nAllow: GET, HEAD\r\n"
            "Date: Thu, 01 Jan 1970 00:00:00 GMT\r\nContent-Length: " +
                std::to_string(reply.body.size()) + "\r\n\r\n");

  // No headers and no body still give a Content-Length of 0. The string is reused between calls,
  // so leftovers would show. Only kKeepAlive leaves the Connection field out.
  http::Reply bare;
  bare.status = 307;
  buildReplyHead(head, bare, "D", Persistence::kClose);
  EXPECT_EQ(head, "HTTP/1.1 307 Temporary Redirect\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  buildReplyHead(head, bare, "D", Persistence::kKeepAlive10);
  EXPECT_EQ(head, "HTTP/1.1 307 Temporary Redirect\r\nDate: D\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n");
}

TEST(ReplyHeadTest, DateFormat) {
  EXPECT_EQ(DateText::format(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(DateText::format(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The last second of a leap day: one more would be 1 March.
  EXPECT_EQ(DateText::format(1709251199), "Thu, 29 Feb 2024 23:59:59 GMT");
}

}  // namespace
}  // namespace engine
