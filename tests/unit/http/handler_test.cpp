#include "http/handler.h"

#include <gtest/gtest.h>

#include "support/run_handler.h"

namespace http {
namespace {

using testing_support::runHandler;

Reply replyWith(std::string body) {
  Reply reply;
  reply.body = std::move(body);
  return reply;
}

TEST(HandlerTest, AnInstantHandlerIsCalledDirectlyAndAlsoAsACoroutine) {
  const Handler handler = [](const Request& request) { return replyWith("now:" + request.body); };
  Request request;
  request.body = "x";
  ASSERT_NE(handler.answerNow(), nullptr);
  EXPECT_EQ((*handler.answerNow())(request).body, "now:x");
  EXPECT_EQ(runHandler(handler, request).body, "now:x");
}

TEST(HandlerTest, ACopyOfAnInstantHandlerStillAnswersAtOnce) {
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
  EXPECT_EQ(runHandler(handler, request).body, "later:y");
}

TEST(HandlerTest, ANowOrLaterHandlerWaitsOnlyWhenTheInstantPartGivesNoReply) {
  const Handler handler(
      [](const Request& request) -> std::optional<Reply> {
        if (request.body == "cached") return replyWith("now");
        return std::nullopt;
      },
      [](const Request&) -> boost::asio::awaitable<Reply> { co_return replyWith("later"); });
  ASSERT_NE(handler.nowOrLater(), nullptr);
  EXPECT_EQ(handler.answerNow(), nullptr);
  Request request;
  request.body = "cached";
  EXPECT_EQ(runHandler(handler, request).body, "now");
  request.body = "cold";
  EXPECT_EQ(runHandler(handler, request).body, "later");
}

}  // namespace
}  // namespace http
