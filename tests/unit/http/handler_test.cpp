/*
 * Checks the kinds of callable a Handler can be built from: one that returns a Reply, a coroutine,
 * one that returns an Answer, and a step before the body paired with an answer. Calling a Handler
 * gives an Answer whose ready() points at the reply when there is nothing to await and is null
 * otherwise. runHandler takes either kind through to its Reply.
 */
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
  EXPECT_TRUE(handler.anyThread());
  Answer answer = handler(request, Client());
  ASSERT_NE(answer.ready(), nullptr);
  EXPECT_EQ(answer.ready()->body, "now:x");
  EXPECT_EQ(runHandler(handler, request).body, "now:x");
}

TEST(HandlerTest, ACopyOfAnInstantHandlerStillAnswersAtOnce) {
  Handler original = [](const Request&) { return replyWith("now"); };
  const Handler copy = original;  // from a non-const lvalue, as a route table may copy it
  EXPECT_TRUE(copy.anyThread());
  Answer answer = copy(Request{}, Client());
  ASSERT_NE(answer.ready(), nullptr);
  EXPECT_EQ(answer.ready()->body, "now");
}

TEST(HandlerTest, ACoroutineHandlerIsOnlyAwaited) {
  const Handler handler = [](const Request& request) -> boost::asio::awaitable<Reply> {
    co_return replyWith("later:" + request.body);
  };
  Request request;
  request.body = "y";
  EXPECT_FALSE(handler.anyThread());
  // An awaitable starts suspended, so dropping this Answer without awaiting it runs none of the
  // coroutine's body.
  EXPECT_EQ(handler(request, Client()).ready(), nullptr);
  EXPECT_EQ(runHandler(handler, request).body, "later:y");
}

TEST(HandlerTest, AnAwaitingHandlerSeesTheClientAndMayAnswerAtOnce) {
  const Handler handler = [](const Request& request, const Client& client) -> Answer {
    // A Client whose read time was never set reports time_point::max(), which selects the awaited
    // branch.
    if (client.readAt() != Client::Clock::time_point::max()) return replyWith("now");
    // The body goes in as a by-value parameter, which the coroutine frame owns. A capture would
    // live in the temporary lambda, which is gone before the coroutine is resumed.
    return
        [](std::string body) -> boost::asio::awaitable<Reply> { co_return replyWith("later:" + body); }(request.body);
  };
  // Stays false although some calls answer at once: which branch is taken is known only per call.
  EXPECT_FALSE(handler.anyThread());
  Request request;
  request.body = "z";
  Client client;
  EXPECT_EQ(runHandler(handler, request).body, "later:z");
  client.setReadAt(Client::Clock::now());
  Answer answer = handler(request, client);
  ASSERT_NE(answer.ready(), nullptr);  // nothing to await
  EXPECT_EQ(answer.ready()->body, "now");
}

// What the step before the body finds reaches the answer with its type, for each request anew.
TEST(HandlerTest, TheStepBeforeTheBodyHandsWhatItFoundToTheAnswer) {
  int steps = 0;
  const Handler handler = Handler::beforeBody<std::string>(
      [&steps](const Request& request) -> boost::asio::awaitable<std::string> {
        // Counts its runs: the first request gives "a1", the second "b2". A result kept from the
        // first request would make the second answer "a1/b".
        co_return request.body + std::to_string(++steps);
      },
      [](const Request& request, const Client&, const std::string& found) -> Answer {
        return replyWith(found + "/" + request.body);
      });
  ASSERT_NE(handler.stepBeforeBody(), nullptr);
  EXPECT_FALSE(handler.anyThread());
  Request request;
  request.body = "a";
  EXPECT_EQ(runHandler(handler, request).body, "a1/a");
  request.body = "b";
  EXPECT_EQ(runHandler(handler, request).body, "b2/b");
}

}  // namespace
}  // namespace http
