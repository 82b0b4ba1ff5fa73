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

TEST(HandlerTest, AnAwaitingHandlerSeesTheClientAndMayAnswerAtOnce) {
  const Handler handler = [](const Request& request, const Client& client) -> Answer {
    if (client.readAt() != Client::Clock::time_point::max()) return replyWith("now");
    return
        [](std::string body) -> boost::asio::awaitable<Reply> { co_return replyWith("later:" + body); }(request.body);
  };
  EXPECT_EQ(handler.answerNow(), nullptr);
  Request request;
  request.body = "z";
  Client client;
  EXPECT_EQ(runHandler(handler, request).body, "later:z");
  client.setReadAt(Client::Clock::now());
  Reply reply;
  EXPECT_FALSE(handler.answer(request, client, reply));  // nothing to await
  EXPECT_EQ(reply.body, "now");
}

// What the step before the body finds reaches the answer with its type, for each request anew.
TEST(HandlerTest, TheStepBeforeTheBodyHandsWhatItFoundToTheAnswer) {
  int steps = 0;
  const Handler handler = Handler::beforeBody<std::string>(
      [&steps](const Request& request) -> boost::asio::awaitable<std::string> {
        co_return request.body + std::to_string(++steps);
      },
      [](const Request& request, const Client&, const std::string& found) -> Answer {
        return replyWith(found + "/" + request.body);
      });
  ASSERT_NE(handler.beforeBody(), nullptr);
  Request request;
  request.body = "a";
  EXPECT_EQ(runHandler(handler, request).body, "a1/a");
  request.body = "b";
  EXPECT_EQ(runHandler(handler, request).body, "b2/b");
}

}  // namespace
}  // namespace http
