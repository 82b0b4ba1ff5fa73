/*
 * Calls handleChat, the completion encoder and the id source directly, with no server in between.
 * One test pins the encoded completion byte for byte. The echo test then reads the time and id out
 * of a reply with stampOf and feeds them to the same encoder, so it can compare whole replies
 * although these two values vary. The id tests look for repeats within one thread and across
 * several, and the rejection tests compare the full error body.
 */
#include "agent/chat.h"

#include <chrono>
#include <cstdint>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent_messages.h"
#include "agent/completion_ids.h"
#include "agent/routes.h"
#include "core/clock.h"

namespace agent {
namespace {

// Doubled braces are fmt's way to write one. The message goes in unescaped, so it must hold no
// character that JSON would escape.
std::string errorBody(std::string_view message) {
  return fmt::format("{{\"error\":{{\"message\":\"{}\",\"type\":\"{}\"}}}}\n", message, kTypeInvalidRequest);
}

// Built on the first call and shared by the tests after that.
const CompletionFrame& frame() {
  static const CompletionFrame kFrame;
  return kFrame;
}

// Supplies the shared frame, so that a case needs only its body.
http::Reply handleChat(std::string_view body) { return agent::handleChat(body, frame()); }

// The variable parts of a completion reply; the rest is pinned by EncodesTheCompletionExactly.
struct Stamp {
  std::int64_t created = 0;
  std::string id;
};

Stamp stampOf(const std::string& body) {
  // The two members must stand side by side in this order, and the id needs exactly 24 lower-case
  // hex digits. The sign is optional because the time is a signed integer.
  static const std::regex kStamp(R"re("created":(-?[0-9]+),"id":"(chatcmpl-[0-9a-f]{24})",)re");
  std::smatch m;
  // No match gives an empty id, which callers assert against before they trust the time.
  if (!std::regex_search(body, m, kStamp)) return {};
  return {std::stoll(m[1].str()), m[2].str()};
}

TEST(ChatTest, EncodesTheCompletionExactly) {
  // Only four values change between replies; each is written into its place, escaped as a text
  // or as an integer, and nothing of the frame around it is lost or repeated.
  const struct {
    std::string_view name;
    std::string_view model;
    std::string_view content;
    std::int64_t created;
    // Has no final newline: handleChat adds that after the encoded text, encode does not.
    std::string_view want;
  } cases[] = {
      {"plain", "gpt-x", "hi", 1767225600,
       R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"vorn-web-agent echo: hi",)"
       R"("role":"assistant"}}],"created":1767225600,"id":"chatcmpl-0123456789abcdef01234567",)"
       R"("model":"gpt-x","object":"chat.completion","usage":{"completion_tokens":0,"prompt_tokens":0,)"
       R"("total_tokens":0}})"},
      {"empty texts, time zero", "", "", 0,
       R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"vorn-web-agent echo: ",)"
       R"("role":"assistant"}}],"created":0,"id":"chatcmpl-0123456789abcdef01234567",)"
       R"("model":"","object":"chat.completion","usage":{"completion_tokens":0,"prompt_tokens":0,)"
       R"("total_tokens":0}})"},
      {"texts that need escapes, the lowest time", "a\"<b>", "x\n&\x01", INT64_MIN,
       R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"vorn-web-agent echo: x\n\u0026\u0001",)"
       R"("role":"assistant"}}],"created":-9223372036854775808,"id":"chatcmpl-0123456789abcdef01234567",)"
       R"("model":"a\"\u003cb\u003e","object":"chat.completion","usage":{"completion_tokens":0,"prompt_tokens":0,)"
       R"("total_tokens":0}})"},
  };
  // The lowest time, -9223372036854775808, has no positive counterpart in 64 bits, so an integer
  // writer that simply negates first would fail the third case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(frame().encode(c.model, c.content, c.created, "chatcmpl-0123456789abcdef01234567"), c.want);
  }
}

struct EchoCase {
  std::string_view name;
  std::string_view body;
  // Empty when the request leaves the model out or gives null.
  std::string_view model;    // as decoded
  std::string_view content;  // of the last message, as decoded
};

TEST(ChatTest, EchoesTheLastMessage) {
  // Last means last in the list, whatever the role: for a, b and c the answer is c, although c
  // comes from the assistant. A last message that is null or has no content gives an empty text
  // and does not fall back to the one before it.
  const EchoCase cases[] = {
      {"one user message", R"({"model":"m1","messages":[{"role":"user","content":"hi"}]})", "m1", "hi"},
      {"third of three, role assistant",
       R"({"model":"m","messages":[{"role":"user","content":"a"},{"role":"user","content":"b"},{"role":"assistant","content":"c"}]})",
       "m", "c"},
      {"last role empty", R"({"messages":[{"role":"user","content":"a"},{"role":"","content":"z"}]})", "", "z"},
      {"last without content", R"({"messages":[{"role":"user","content":"a"},{"role":"user"}]})", "", ""},
      {"last content null", R"({"messages":[{"role":"user","content":null}]})", "", ""},
      {"last message null", R"({"messages":[{"role":"user","content":"a"},null]})", "", ""},
      {"no model", R"({"messages":[{"content":"x"}]})", "", "x"},
      {"model null", R"({"model":null,"messages":[{"content":"x"}]})", "", "x"},
      {"model echoed unchanged", R"({"model":"Modèl 模型 <1>","messages":[{"content":"x"}]})", "Modèl 模型 <1>", "x"},
      {"streaming asked", R"({"stream":true,"temperature":0.2,"max_tokens":9,"tools":[],"messages":[{"content":"s"}]})",
       "", "s"},
      {"html characters", R"({"messages":[{"content":"<a href=\"x\">&amp;</a>"}]})", "", R"(<a href="x">&amp;</a>)"},
      {"escapes decoded", R"({"messages":[{"content":"tab\there\nnew \u00e9 \ud83d\ude00"}]})", "",
       "tab\there\nnew \xc3\xa9 \xf0\x9f\x98\x80"},
      {"member names in another case", R"({"MODEL":"m","Messages":[{"Role":"user","CONTENT":"up"}]})", "m", "up"},
      {"last duplicate wins", R"({"messages":[{"content":"first"}],"messages":[{"content":"second"}]})", "", "second"},
      {"white space around", " \n\t{\"messages\":[{\"content\":\"w\"}]}\r\n ", "", "w"},
  };
  for (const EchoCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply carries its time in whole seconds, so the clock is read on both sides of the call.
    // If the second turns in between, either value passes.
    const auto before = core::unixSeconds(std::chrono::system_clock::now());
    const http::Reply reply = handleChat(c.body);
    const auto after = core::unixSeconds(std::chrono::system_clock::now());
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.contentType, http::kJsonContentType);
    const Stamp stamp = stampOf(reply.body);
    // Stops the test at a reply of the wrong form, since the comparisons below would only repeat
    // that failure with a time of 0.
    ASSERT_FALSE(stamp.id.empty()) << reply.body;
    EXPECT_GE(stamp.created, before);
    EXPECT_LE(stamp.created, after);
    // With the reply's own time and id put back in, a difference here comes from how the request
    // was decoded or from the final newline.
    EXPECT_EQ(reply.body, frame().encode(c.model, c.content, stamp.created, stamp.id) + "\n");
  }
}

TEST(ChatTest, HtmlCharactersAreEscapedInTheReply) {
  // The escapes are spelled out because EchoesTheLastMessage builds its expectation with the
  // encoder, so an escape missing on both sides would go unnoticed there.
  const http::Reply reply = handleChat(R"({"model":"a&b","messages":[{"content":"<b>&</b>"}]})");
  EXPECT_THAT(reply.body, testing::HasSubstr(R"("content":"vorn-web-agent echo: \u003cb\u003e\u0026\u003c/b\u003e")"));
  EXPECT_THAT(reply.body, testing::HasSubstr(R"("model":"a\u0026b")"));
}

TEST(ChatTest, IdsAreFreshAndWellFormed) {
  // More ids than one block of random bytes holds, so the source is drawn from again.
  static const std::regex kId("chatcmpl-[0-9a-f]{24}");
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    // The text is copied while the temporary id still exists.
    const std::string id(nextCompletionId().text());
    ASSERT_TRUE(std::regex_match(id, kId)) << id;
    // insert reports false in its second member when the set already holds the id.
    ASSERT_TRUE(seen.insert(id).second) << "repeated " << id;
  }
}

TEST(ChatTest, IdsFromConcurrentThreadsAreDistinct) {
  // Each thread draws from a block of its own; none may hand out bytes that another one did, and
  // threads that start together must not start from the same bytes.
  constexpr int kThreads = 4;
  constexpr int kEach = 1000;  // more than one block per thread
  // Sized before the threads start and never resized, so the references they hold stay valid. Each
  // thread appends to its own element, which needs no lock.
  std::vector<std::vector<std::string>> got(kThreads);
  {
    // The threads join where this block ends, so every id is in place before the lists are read
    // below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The reference is bound to the element while t still has this thread's number; capturing t
      // by reference would race with the loop.
      threads.emplace_back([&out = got[t]] {
        for (int i = 0; i < kEach; ++i) out.emplace_back(nextCompletionId().text());
      });
    }
  }
  std::set<std::string> seen;
  for (const auto& ids : got)
    for (const std::string& id : ids) ASSERT_TRUE(seen.insert(id).second) << "repeated " << id;
  // A thread that made too few ids would pass the loop above and fail here: 4 threads of 1000 must
  // leave 4000 entries.
  EXPECT_EQ(seen.size(), std::size_t{kThreads * kEach});
}

TEST(ChatTest, EveryReplyHasItsOwnId) {
  // Both requests are the same, so a difference between the ids cannot come from the input.
  constexpr std::string_view kBody = R"({"messages":[{"role":"user","content":"same"}]})";
  const Stamp a = stampOf(handleChat(kBody).body);
  const Stamp b = stampOf(handleChat(kBody).body);
  ASSERT_FALSE(a.id.empty());
  ASSERT_FALSE(b.id.empty());
  // An id that stampOf accepts has the 9 characters of "chatcmpl-" and 24 digits, so the two
  // constants must add up to 33.
  EXPECT_EQ(a.id.size(), kCompletionIdPrefix.size() + kCompletionIdRandomChars);
  EXPECT_NE(a.id, b.id);
}

struct BadCase {
  std::string_view name;
  std::string_view body;
  // The bare message; errorBody wraps it for the comparison.
  std::string_view message;
};

TEST(ChatTest, RejectsBodiesThatAreNoRequest) {
  // Malformed JSON and members of the wrong type share one message. The other is for a well-formed
  // request that holds no message, and a top-level null counts as such, like an empty object.
  const BadCase cases[] = {
      {"empty body", "", kErrInvalidJsonBody},
      {"only white space", " \n", kErrInvalidJsonBody},
      {"array at top level", R"([{"content":"hi"}])", kErrInvalidJsonBody},
      {"string at top level", R"("hi")", kErrInvalidJsonBody},
      {"number at top level", "7", kErrInvalidJsonBody},
      {"content as a list of parts", R"({"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})",
       kErrInvalidJsonBody},
      {"message not an object", R"({"messages":["hi"]})", kErrInvalidJsonBody},
      {"messages an object", R"({"messages":{"content":"hi"}})", kErrInvalidJsonBody},
      {"numeric model", R"({"model":4,"messages":[{"content":"hi"}]})", kErrInvalidJsonBody},
      {"numeric role", R"({"messages":[{"role":1,"content":"hi"}]})", kErrInvalidJsonBody},
      {"text after the value", R"({"messages":[{"content":"hi"}]} {})", kErrInvalidJsonBody},
      {"document cut short", R"({"messages":[{"content":"hi"}])", kErrInvalidJsonBody},
      {"not JSON", "messages=hi", kErrInvalidJsonBody},
      {"no messages", R"({"model":"m"})", kErrMessagesEmpty},
      {"empty object", "{}", kErrMessagesEmpty},
      {"messages empty", R"({"messages":[]})", kErrMessagesEmpty},
      {"messages null", R"({"messages":null})", kErrMessagesEmpty},
      {"top-level null", "null", kErrMessagesEmpty},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const http::Reply reply = handleChat(c.body);
    EXPECT_EQ(reply.status, kBadRequestStatus);
    EXPECT_EQ(reply.contentType, http::kJsonContentType);
    EXPECT_EQ(reply.body, errorBody(c.message));
  }
}

TEST(ChatTest, BodyCutAtTheLimitIsRejected) {
  // What the HTTP layer hands on when a larger document is cut at the route's limit.
  std::string body = R"({"messages":[{"role":"user","content":")";
  // The fill brings the body to exactly the limit while the string is still open, so the document
  // is incomplete.
  body.append(kChatBodyLimit - body.size(), 'x');
  ASSERT_EQ(body.size(), kChatBodyLimit);
  EXPECT_EQ(handleChat(body).body, errorBody(kErrInvalidJsonBody));

  // The largest document that fits is served.
  const std::string_view tail = R"("}]})";
  // Gives up just enough of the fill for the tail, which closes the string, the message, the list
  // and the request. The size is the limit again, so the limit itself is allowed.
  body.resize(kChatBodyLimit - tail.size());
  body.append(tail);
  const http::Reply reply = handleChat(body);
  EXPECT_EQ(reply.status, 200u);
}

}  // namespace
}  // namespace agent
