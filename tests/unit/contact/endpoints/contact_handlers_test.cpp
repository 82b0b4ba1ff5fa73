// The handlers run their work on the blocking pool and come back with one reply each.
#include "contact/endpoints/contact_handlers.h"

#include <filesystem>
#include <future>
#include <latch>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "contact/endpoints/blocking_replies.h"
#include "contact/media/media_messages.h"
#include "support/http_client.h"
#include "support/result_matchers.h"
#include "support/run_handler.h"
#include "support/temp_dir.h"
#include "unit/contact/endpoints/wire_bytes.h"
#include "unit/engine/test_server.h"

namespace contact::endpoints {
namespace {

using testing_support::runHandler;

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

http::Request requestOf(http::Verb method, std::string path, std::string query = {}, std::string body = {}) {
  http::Request r;
  r.method = method;
  r.path = std::move(path);
  r.query = std::move(query);
  r.target = r.path + (r.query.empty() ? "" : "?" + r.query);
  r.body = std::move(body);
  return r;
}

TEST(ContactHandlersTest, EachHandlerAnswersThroughTheBlockingPool) {
  testing_support::TempDir tmp;
  const ContactConfig config{.poolRoot = (tmp / "p").string(),
                             .quaestorRoot = (tmp / "q").string(),
                             .poolMode = "",
                             .poolAlg = "none",
                             .poolPassword = "pw",
                             .source = "vorn-web-agent"};
  http::BlockingPool blocking(2);
  http::Handler status, read, send;
  {
    // The handlers keep what they need; the object that made them may go.
    const ContactHandlers handlers(config, blocking);
    status = handlers.status();
    read = handlers.read();
    send = handlers.send();
  }
  const http::Reply s = runHandler(status, requestOf(http::Verb::get, "/contact/status"));
  EXPECT_EQ(s.status, 200u);
  EXPECT_THAT(s.body, HasSubstr(R"("mode":"direct")"));

  const http::Reply sent =
      runHandler(send, requestOf(http::Verb::post, "/contact/send", "", R"({"text":"hi","kind":"task"})"));
  EXPECT_EQ(sent.status, 200u) << sent.body;
  EXPECT_THAT(sent.body, StartsWith(R"({"ok":true,"record":{"file":"sig-)"));

  fs::create_directories(tmp / "p" / "pool" / "messages" / "inbox");
  const http::Reply r = onTheWire(runHandler(read, requestOf(http::Verb::get, "/contact/read", "password=pw")));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(
      r.body,
      "{\"mode\":\"pool\",\"ok\":true,\"result\":{\"bad\":[],\"count\":0,\"entries\":[]},\"why\":\"auto(池根可见)\"}\n");
  blocking.join();
}

// Under "auto" a send uses the mode its step before the body resolved, before the body arrived:
// an inbox that appears while the body is still on its way changes nothing.
TEST(ContactHandlersTest, SendUsesTheModeResolvedBeforeTheBody) {
  testing_support::TempDir tmp;
  const ContactConfig config{.poolRoot = (tmp / "p").string(),
                             .quaestorRoot = (tmp / "q").string(),
                             .poolMode = "auto",
                             .poolAlg = "none",
                             .poolPassword = "",
                             .source = "vorn-web-agent"};
  http::BlockingPool blocking(2);
  const ContactHandlers handlers(config, blocking);
  const http::Handler send = handlers.send();
  ASSERT_NE(send.stepBeforeBody(), nullptr);
  for (const bool inboxAtFirst : {false, true}) {
    SCOPED_TRACE(inboxAtFirst);
    const fs::path inbox = tmp / "p" / "pool" / "messages" / "inbox";
    if (inboxAtFirst) fs::create_directories(inbox);
    http::Request request = requestOf(http::Verb::post, "/contact/send");
    boost::asio::io_context io;
    std::future<http::Handler::Call> resolved =
        boost::asio::co_spawn(io, (*send.stepBeforeBody())(request), boost::asio::use_future);
    io.run();
    const http::Handler::Call answer = resolved.get();

    // The body "arrives" after the inbox changed.
    if (inboxAtFirst) fs::remove_all(tmp / "p");
    else fs::create_directories(inbox);
    request.body = R"({"text":"hi","kind":"task"})";
    const http::Reply sent = runHandler(answer, request);
    EXPECT_EQ(sent.status, 200u) << sent.body;
    EXPECT_THAT(sent.body,
                HasSubstr(inboxAtFirst ? fmt::format(R"("mode":"pool","why":"{}"}})", media::kWhyAutoPool)
                                       : fmt::format(R"("mode":"direct","why":"{}"}})", media::kWhyAutoDirect)));
    EXPECT_THAT(sent.body,
                HasSubstr(inboxAtFirst ? R"("submitted_to":"outbox")" : R"("submitted_to":"quaestor/events")"));
    fs::remove_all(tmp / "p");
    fs::remove_all(tmp / "q");
  }
  blocking.join();
}

TEST(ContactHandlersTest, StatusOfEveryModeIsTheStatusReplyOfTheMoment) {
  testing_support::TempDir tmp;
  const fs::path inbox = tmp / "p" / "pool" / "messages" / "inbox";
  http::BlockingPool blocking(2);
  // A configured mode is answered from a reply made once, "auto" from a fresh probe: both must be
  // what statusReply gives at the time, with the inbox there and gone.
  for (const char* mode : {"pool", "direct", "Pool", "", "auto"}) {
    SCOPED_TRACE(mode);
    const ContactConfig config{.poolRoot = (tmp / "p").string(),
                               .quaestorRoot = (tmp / "q").string(),
                               .poolMode = mode,
                               .poolAlg = "aes-256-gcm",
                               .poolPassword = "pw",
                               .source = "s"};
    fs::create_directories(inbox);
    const ContactHandlers handlers(config, blocking);
    for (bool inboxThere : {true, false}) {
      if (!inboxThere) fs::remove(inbox);
      const http::Reply want = statusReply(config);
      const http::Reply got = runHandler(handlers.status(), requestOf(http::Verb::get, "/contact/status"));
      EXPECT_EQ(got.status, want.status);
      EXPECT_EQ(got.contentType, want.contentType);
      EXPECT_EQ(got.body, want.body) << "inbox there: " << inboxThere;
    }
  }
  blocking.join();
}

// Through a served route under "auto": every answer is the inbox's state at the time asked, and
// while the inbox stays as it is the route answers without the blocking pool (here held busy).
TEST(ContactHandlersTest, StatusUnderAutoFollowsTheInboxAndAnswersWithoutThePoolWhileItStays) {
  testing_support::TempDir tmp;
  const fs::path inbox = tmp / "p" / "pool" / "messages" / "inbox";
  fs::create_directories(inbox.parent_path());
  const ContactConfig config{.poolRoot = (tmp / "p").string(),
                             .quaestorRoot = (tmp / "q").string(),
                             .poolMode = "auto",
                             .poolAlg = "none",
                             .poolPassword = "",
                             .source = "s"};
  http::BlockingPool blocking(1);
  const ContactHandlers handlers(config, blocking);
  http::Router router;
  router.add({http::Verb::get, "/contact/status", 0, {}, handlers.status()});
  const engine::testing::TestServer server(router);
  core::Result<testing_support::HttpClient> client = testing_support::HttpClient::connect(server.port());
  ASSERT_THAT(client, IsOk());
  const auto modeNow = [&client]() -> std::string {
    if (!client->sendRequest("GET", "/contact/status").has_value()) return "send failed";
    core::Result<testing_support::HttpResponse> r = client->readResponse();
    if (!r) return r.error().text();
    return r->body;
  };
  const std::string pool = statusReply(config, media::autoProbeOutcome(true)).body;
  const std::string direct = statusReply(config, media::autoProbeOutcome(false)).body;

  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    if (round % 2 == 0) fs::create_directory(inbox);
    else fs::remove(inbox);
    const std::string& want = round % 2 == 0 ? pool : direct;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(modeNow(), want) << i;
  }

  // With the pool's only thread held, a settled watch still answers. An unrelated change in the
  // shared temporary directory (watched too) sends a request to the pool instead: then the pool
  // is let go, that answer read, and the trial made again.
  bool answeredWhileHeld = false;
  for (int trial = 0; trial < 5 && !answeredWhileHeld; ++trial) {
    for (int i = 0; i < 3; ++i) ASSERT_EQ(modeNow(), direct);
    // Shared with the held task, which may still be in wait() when a trial ends.
    auto release = std::make_shared<std::latch>(1);
    auto held = std::make_shared<std::latch>(1);
    boost::asio::post(blocking, [release, held] {
      held->count_down();
      release->wait();
    });
    held->wait();
    const bool sent = client->sendRequest("GET", "/contact/status").has_value();
    core::Result<testing_support::HttpResponse> r = sent ? client->readResponse(false, std::chrono::milliseconds(1000))
                                                         : core::fail("send failed");
    answeredWhileHeld = r.has_value();
    release->count_down();  // before any assertion: the pool must be let go
    if (!r && sent) r = client->readResponse();
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->body, direct);
  }
  EXPECT_TRUE(answeredWhileHeld);
  fs::create_directory(inbox);
  EXPECT_EQ(modeNow(), pool);
  blocking.join();
}

}  // namespace
}  // namespace contact::endpoints
