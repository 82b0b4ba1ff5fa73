/*
 * Checks the three ways a handler can be built from callables: one that returns a reply, one that
 * returns an awaitable, and a pair where an optional instant reply comes before a coroutine. A
 * caller asks answerNow() first and calls the result directly when it is not null; otherwise it
 * awaits the handler, which works for all three kinds.
 */
#include "http/handler.h"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace http {
namespace {

Reply replyWith(std::string body) {
  Reply reply;
  reply.body = std::move(body);
  return reply;
}

// Spawning only queues the coroutine; run() drives it and returns once no work is left, so get()
// finds the future ready. An exception from the handler is rethrown by get() and fails the test.
Reply awaitReply(const Handler& handler, const Request& request) {
  boost::asio::io_context io;
  std::future<Reply> reply = boost::asio::co_spawn(io, handler(request), boost::asio::use_future);
  io.run();
  return reply.get();
}

TEST(HandlerTest, AnInstantHandlerIsCalledDirectlyAndAlsoAsACoroutine) {
  const Handler handler = [](const Request& request) { return replyWith("now:" + request.body); };
  Request request;
  request.body = "x";
  ASSERT_NE(handler.answerNow(), nullptr);
  EXPECT_EQ((*handler.answerNow())(request).body, "now:x");
  EXPECT_EQ(awaitReply(handler, request).body, "now:x");
}

TEST(HandlerTest, ACopyOfAnInstantHandlerStillAnswersAtOnce) {
  // The source is left non-const on purpose: a constructor template taking any callable would
  // match it better than the copy constructor does, and could wrap the handler inside another one.
  Handler original = [](const Request&) { return replyWith("now"); };
  const Handler copy = original;  // from a non-const lvalue, as a route table may copy it
  ASSERT_NE(copy.answerNow(), nullptr);
  EXPECT_EQ((*copy.answerNow())(Request{}).body, "now");
}

TEST(HandlerTest, ACoroutineHandlerIsOnlyAwaited) {
  const Handler handler = [](const Request& request) -> boost::asio::awaitable<Reply> {
    co_return replyWith("later:" + request.body);
  };
  Request request;
  request.body = "y";
  EXPECT_EQ(handler.answerNow(), nullptr);
  EXPECT_EQ(awaitReply(handler, request).body, "later:y");
}

TEST(HandlerTest, ANowOrLaterHandlerWaitsOnlyWhenTheInstantPartGivesNoReply) {
  const Handler handler(
      [](const Request& request) -> std::optional<Reply> {
        if (request.body == "cached") return replyWith("now");
        return std::nullopt;
      },
      [](const Request&) -> boost::asio::awaitable<Reply> { co_return replyWith("later"); });
  ASSERT_NE(handler.nowOrLater(), nullptr);
  // The pair is not reported as instant, because its first part may decline with nullopt; a caller
  // relying on answerNow() alone must still be ready to wait.
  EXPECT_EQ(handler.answerNow(), nullptr);
  Request request;
  request.body = "cached";
  EXPECT_EQ(awaitReply(handler, request).body, "now");
  request.body = "cold";
  EXPECT_EQ(awaitReply(handler, request).body, "later");
}

}  // namespace
}  // namespace http
