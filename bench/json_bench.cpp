// bench-deps: vwa_json vwa_agent vwa_contact_envelope vwa_contact_endpoints
// Reading and writing request-sized JSON: 4 MiB bodies of one long text, of many small records
// and of numbers, and the quoting of long texts. The per-byte baselines beside the codec show
// what appending whole runs buys; the plain copy is the ceiling.
//
// Two more modes print figures instead of timing:
//   json_bench --memory          the peak heap that the endpoints' decoders take for hostile
//                                bodies, in bytes per body byte (the body itself not counted)
//   json_bench --allocations     heap allocations per call of the chat and MCP handlers on the
//                                small bodies a client sends most
//   json_bench --calls N         runs the chat and MCP handlers N times each on typical small
//                                bodies, for instruction counts under callgrind, e.g.
//     valgrind --tool=callgrind --toggle-collect='agent::handleChat*' json_bench --calls 10000
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>

#include <benchmark/benchmark.h>

#include "agent/chat.h"
#include "agent/mcp.h"
#include "contact/endpoints/send_request.h"
#include "contact/envelope/envelope.h"
#include "contact/token/token.h"
#include "core/base64.h"
#include "json/reader.h"
#include "json/writer.h"

// Heap accounting for --memory: while counting is on, every allocation's usable size is added to
// the live total and the peak follows it. Off, the operators cost one relaxed load.
namespace heap {
std::atomic<bool> counting{false};
std::atomic<std::int64_t> live{0};
std::atomic<std::int64_t> peak{0};
std::atomic<std::int64_t> allocations{0};

void* allocate(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  if (counting.load(std::memory_order_relaxed)) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    const std::int64_t now = live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                             static_cast<std::int64_t>(malloc_usable_size(p));
    std::int64_t seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
  }
  return p;
}

void release(void* p) {
  if (p == nullptr) return;
  if (counting.load(std::memory_order_relaxed)) live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
}
}  // namespace heap

void* operator new(std::size_t n) { return heap::allocate(n); }
void* operator new[](std::size_t n) { return heap::allocate(n); }
void operator delete(void* p) noexcept { heap::release(p); }
void operator delete[](void* p) noexcept { heap::release(p); }
void operator delete(void* p, std::size_t) noexcept { heap::release(p); }
void operator delete[](void* p, std::size_t) noexcept { heap::release(p); }

namespace {

constexpr std::size_t kBody = 4u << 20;

std::string asciiText(std::size_t n) {
  std::string s;
  s.reserve(n);
  const std::string_view words = "the quick brown fox jumps over the lazy dog, 0123456789. ";
  while (s.size() < n) s.append(words.substr(0, std::min(words.size(), n - s.size())));
  return s;
}

std::string chineseText(std::size_t n) {
  std::string s;
  s.reserve(n + 3);
  while (s.size() < n) s += "中文，你好世界。";
  return s;
}

std::string oneLongMessage() {
  return R"({"model":"m","messages":[{"role":"user","content":")" + asciiText(kBody - 64) + R"("}]})";
}

std::string manyMessages() {
  std::string s = R"({"model":"m","messages":[)";
  while (s.size() < kBody - 64) s += R"({"role":"user","content":"hello \u4e2d <b> there"},)";
  s += R"({"role":"user","content":"end"}]})";
  return s;
}

std::string manyNumbers() {
  std::string s = "[";
  for (std::int64_t i = 0; s.size() < kBody - 32; ++i) s += std::to_string(i * 7919 % 1000003) + ",";
  s += "0]";
  return s;
}

void parseBody(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    auto r = json::decodeTree(body);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_ParseOneLongMessage(benchmark::State& state) { parseBody(state, oneLongMessage()); }
void BM_ParseManyMessages(benchmark::State& state) { parseBody(state, manyMessages()); }
void BM_ParseManyNumbers(benchmark::State& state) { parseBody(state, manyNumbers()); }

// The endpoints' decoders on the same bodies: the chat request keeps only its last message, and
// an MCP request steps over the members that no method reads.
void BM_DecodeChatManyMessages(benchmark::State& state) {
  const std::string body = manyMessages();
  for (auto _ : state) {
    auto r = agent::decodeChatRequest(body);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_HandleMcpIgnoredNumbers(benchmark::State& state) {
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo",)"
                           R"("arguments":{"text":"x","pad":)" +
                           manyNumbers() + "}}}";
  const agent::FixedResults fixed;
  for (auto _ : state) {
    auto r = agent::handleMCP(body, fixed);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// Writing raw text that a decoder has checked: white space out, escapes in (the raw-text path
// of the writer).
void BM_CompactManyMessages(benchmark::State& state) {
  const std::string body = manyMessages();
  const json::RawView raw = json::RawView::check(body).value();
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::appendCompactRaw(out, raw);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// The floor for reading a body: one copy of its bytes.
void BM_CopyBody(benchmark::State& state) {
  const std::string body = manyMessages();
  for (auto _ : state) {
    std::string copy(body);
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// Escaping byte by byte with push_back, the way a first draft would: the same bytes out.
void quotePerByte(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));  // no UTF-8 check: cheaper than the real thing
    }
  }
  out.push_back('"');
}

void quote(benchmark::State& state, const std::string& text, bool perByte) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (perByte) quotePerByte(out, text);
    else json::appendQuoted(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_QuoteAscii(benchmark::State& state) { quote(state, asciiText(kBody), false); }
void BM_QuoteAsciiPerByte(benchmark::State& state) { quote(state, asciiText(kBody), true); }
void BM_QuoteChinese(benchmark::State& state) { quote(state, chineseText(kBody), false); }
void BM_QuoteChinesePerByte(benchmark::State& state) { quote(state, chineseText(kBody), true); }

// A chat reply through the streaming writer and through Value.
void BM_WriteReplyWriter(benchmark::State& state) {
  const std::string content = "vorn-web-agent echo: " + asciiText(200);
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::Writer w(out);
    w.beginObject().key("choices").beginArray().beginObject();
    w.key("finish_reason").string("stop").key("index").integer(0);
    w.key("message").beginObject().key("content").string(content).key("role").string("assistant").endObject();
    w.endObject().endArray().key("created").integer(1700000000).key("id").string("chatcmpl-0123456789abcdef01234567");
    w.key("model").string("m").key("object").string("chat.completion");
    w.key("usage").beginObject().key("completion_tokens").integer(0).key("prompt_tokens").integer(0);
    w.key("total_tokens").integer(0).endObject().endObject();
    benchmark::DoNotOptimize(out.data());
  }
}

// The same reply as the endpoint writes it: the frame encoded once, the four values per reply.
void BM_WriteReplyFrame(benchmark::State& state) {
  const std::string content = asciiText(200);
  const agent::CompletionFrame frame;
  for (auto _ : state) {
    std::string out = frame.encode("m", content, 1700000000, "chatcmpl-0123456789abcdef01234567");
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_WriteReplyValue(benchmark::State& state) {
  const std::string content = "vorn-web-agent echo: " + asciiText(200);
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::Object message{{"content", content}, {"role", "assistant"}};
    json::Object choice{{"finish_reason", "stop"}, {"index", 0}, {"message", std::move(message)}};
    json::Object usage{{"completion_tokens", 0}, {"prompt_tokens", 0}, {"total_tokens", 0}};
    json::Object reply{{"choices", json::Array{std::move(choice)}},
                       {"created", std::int64_t{1700000000}},
                       {"id", "chatcmpl-0123456789abcdef01234567"},
                       {"model", "m"},
                       {"object", "chat.completion"},
                       {"usage", std::move(usage)}};
    json::encodeTo(out, reply);
    benchmark::DoNotOptimize(out.data());
  }
}

// ---- --memory: peak heap per body byte of the endpoints' decoders on hostile bodies ----

constexpr std::size_t kMcpBody = 8u << 20;
constexpr std::size_t kChatBody = 4u << 20;
constexpr std::size_t kSendBody = 1u << 20;

// `head`, then `unit` repeated while the whole stays within `size` - tail.size(), then `tail`.
std::string filled(std::string_view head, std::string_view unit, std::string_view tail, std::size_t size) {
  std::string s(head);
  s.reserve(size);
  while (s.size() + unit.size() + tail.size() <= size) s.append(unit);
  s.append(tail);
  return s;
}

std::string zeros(std::string_view head, std::string_view tail, std::size_t size) {
  // "0," repeated, the last element without its comma.
  std::string s = filled(head, "0,", tail, size + 1);
  s.erase(s.size() - tail.size() - 1, 1);
  return s;
}

std::string deepId() {
  // Nested as deep as the reader allows, then widened with flat elements at the innermost level.
  const std::string head = R"({"jsonrpc":"2.0","method":"initialize","id":)";
  std::string open(999, '[');
  std::string close(999, ']');
  return zeros(head + open, close + "}", kMcpBody);
}

void measure(const char* name, const std::string& body, const std::function<void(const std::string&)>& run) {
  heap::live = 0;
  heap::peak = 0;
  heap::counting = true;
  run(body);
  heap::counting = false;
  const double perByte = static_cast<double>(heap::peak.load()) / static_cast<double>(body.size());
  std::printf("%-34s %8.2f MiB body %8.2f MiB peak %7.2f bytes per body byte\n", name,
              static_cast<double>(body.size()) / (1 << 20), static_cast<double>(heap::peak.load()) / (1 << 20),
              perByte);
}

int memoryFigures() {
  const agent::FixedResults fixed;
  auto mcp = [&fixed](const std::string& b) { benchmark::DoNotOptimize(agent::handleMCP(b, fixed)); };
  const agent::CompletionFrame frame;
  auto chat = [&frame](const std::string& b) { benchmark::DoNotOptimize(agent::handleChat(b, frame)); };
  auto send = [](const std::string& b) { benchmark::DoNotOptimize(contact::endpoints::decodeSendRequest(b)); };
  auto open = [](const std::string& b) {
    benchmark::DoNotOptimize(contact::envelope::openEnvelope(b, contact::token::LazyKey("")));
  };

  measure(
      "mcp echo, pad of zeros",
      zeros(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"x","pad":[)",
            "]}}}", kMcpBody),
      mcp);
  measure("mcp id of zeros", zeros(R"({"jsonrpc":"2.0","method":"initialize","id":[)", "]}", kMcpBody), mcp);
  measure("mcp id nested 999 deep", deepId(), mcp);
  measure("mcp ignored member of zeros",
          zeros(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","x":[)", "]}", kMcpBody), mcp);
  measure("mcp nesting past the limit", std::string(kMcpBody, '['), mcp);
  measure(
      "mcp echo text of \\u0000",
      filled(R"({"method":"tools/call","params":{"name":"echo","arguments":{"text":")", "\\u0000", R"("}}})", kMcpBody),
      mcp);
  measure("mcp echo text of \\/",
          filled(R"({"method":"tools/call","params":{"name":"echo","arguments":{"text":")", "\\/", R"("}}})", kMcpBody),
          mcp);
  // Bodies whose reply must be larger than they are: each invalid byte is written as \ufffd and
  // each "<" as \u003c, six bytes for one.
  measure(
      "mcp echo text of invalid bytes",
      filled(R"({"method":"tools/call","params":{"name":"echo","arguments":{"text":")", "\xFF", R"("}}})", kMcpBody),
      mcp);
  measure("mcp id text of <", filled(R"({"method":"initialize","id":")", "<", R"("})", kMcpBody), mcp);
  measure("chat content of invalid bytes", filled(R"({"messages":[{"content":")", "\xFF", R"("}]})", kChatBody), chat);
  measure("chat tiny messages",
          filled(R"({"model":"m","messages":[)", R"({"role":"u","content":"x"},)", R"({}]})", kChatBody), chat);
  measure("chat empty messages", filled(R"({"messages":[)", "{},", "{}]}", kChatBody), chat);
  measure("chat null messages", filled(R"({"messages":[)", "null,", "null]}", kChatBody), chat);
  measure("chat ignored member in a message", zeros(R"({"messages":[{"content":"x","pad":[)", "]}]}", kChatBody), chat);
  measure("chat long content", filled(R"({"messages":[{"content":")", "abcdefgh", R"("}]})", kChatBody), chat);
  measure("send ignored member of zeros", zeros(R"({"text":"hi","kind":"task","pad":[)", "]}", kSendBody), send);
  {
    const std::string packet =
        zeros(R"({"id":"p","source":"s","kind":"task","payload":{"text":"t","pad":[)", "]}}", 6u << 20);
    measure("envelope (none), packet of zeros", R"({"v":1,"alg":"none","ct":")" + core::base64Encode(packet) + R"("})",
            open);
  }
  return 0;
}

// ---- --allocations: heap allocations per handler call ----

int allocationFigures() {
  const agent::CompletionFrame frame;
  const agent::FixedResults fixed;
  const auto perCall = [](const char* name, const std::function<void()>& call) {
    call();  // once before counting, so that nothing made on first use is counted
    constexpr int kCalls = 1000;
    heap::allocations = 0;
    heap::counting = true;
    for (int i = 0; i < kCalls; ++i) call();
    heap::counting = false;
    std::printf("%-40s %6.2f allocations per call\n", name, static_cast<double>(heap::allocations.load()) / kCalls);
  };
  const std::string chat = R"({"model":"m","messages":[{"role":"user","content":"hello there"}]})";
  const std::string echo =
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})";
  const std::string initialize = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
  const std::string notification = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
  perCall("chat, one message", [&] { benchmark::DoNotOptimize(agent::handleChat(chat, frame)); });
  perCall("mcp tools/call echo", [&] { benchmark::DoNotOptimize(agent::handleMCP(echo, fixed)); });
  perCall("mcp initialize", [&] { benchmark::DoNotOptimize(agent::handleMCP(initialize, fixed)); });
  perCall("mcp unknown method", [&] { benchmark::DoNotOptimize(agent::handleMCP(notification, fixed)); });
  return 0;
}

// ---- --calls: the handlers on typical small bodies, for callgrind ----

int handlerCalls(long n) {
  const agent::FixedResults fixed;
  const std::string chatBody =
      R"({"model":"gpt-4o-mini","messages":[{"role":"system","content":"You are a helpful assistant."},)"
      R"({"role":"user","content":"Say hello to the team and keep it short."}],"temperature":0.2,"stream":false})";
  const std::string mcpBodies[] = {
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2026-07-28","capabilities":{},"clientInfo":{"name":"cli","version":"1.0"}}})",
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hello there"}}})",
  };
  const agent::CompletionFrame frame;
  for (long i = 0; i < n; ++i) benchmark::DoNotOptimize(agent::handleChat(chatBody, frame));
  for (long i = 0; i < n; ++i)
    for (const std::string& b : mcpBodies) benchmark::DoNotOptimize(agent::handleMCP(b, fixed));
  return 0;
}

BENCHMARK(BM_ParseOneLongMessage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseManyMessages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseManyNumbers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeChatManyMessages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandleMcpIgnoredNumbers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompactManyMessages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyBody)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuoteAscii)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuoteAsciiPerByte)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuoteChinese)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuoteChinesePerByte)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteReplyWriter);
BENCHMARK(BM_WriteReplyFrame);
BENCHMARK(BM_WriteReplyValue);

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--memory") == 0) return memoryFigures();
  if (argc >= 2 && std::strcmp(argv[1], "--allocations") == 0) return allocationFigures();
  if (argc >= 3 && std::strcmp(argv[1], "--calls") == 0) return handlerCalls(std::atol(argv[2]));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
