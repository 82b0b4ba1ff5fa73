// bench-deps: vwa_json
// Reading and writing request-sized JSON: 4 MiB bodies of one long text, of many small records
// and of numbers, and the quoting of long texts. The per-byte baselines beside the codec show
// what appending whole runs buys; the plain copy is the ceiling.
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "json/reader.h"
#include "json/writer.h"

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
    auto r = json::parse(body);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_ParseOneLongMessage(benchmark::State& state) { parseBody(state, oneLongMessage()); }
void BM_ParseManyMessages(benchmark::State& state) { parseBody(state, manyMessages()); }
void BM_ParseManyNumbers(benchmark::State& state) { parseBody(state, manyNumbers()); }

// The same grammar check without building a tree (the raw-text path of the writer).
void BM_CompactManyMessages(benchmark::State& state) {
  const std::string body = manyMessages();
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::appendCompactRaw(out, body);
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
    if (perByte)
      quotePerByte(out, text);
    else
      json::appendQuoted(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_QuoteAscii(benchmark::State& state) { quote(state, asciiText(kBody), false); }
void BM_QuoteAsciiPerByte(benchmark::State& state) { quote(state, asciiText(kBody), true); }
void BM_QuoteChinese(benchmark::State& state) { quote(state, chineseText(kBody), false); }
void BM_QuoteChinesePerByte(benchmark::State& state) { quote(state, chineseText(kBody), true); }

// A chat reply as the echo endpoint writes it, through the streaming writer and through Value.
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

void BM_WriteReplyValue(benchmark::State& state) {
  const std::string content = "vorn-web-agent echo: " + asciiText(200);
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::Object message{{"content", content}, {"role", "assistant"}};
    json::Object choice{{"finish_reason", "stop"}, {"index", 0}, {"message", std::move(message)}};
    json::Object usage{{"completion_tokens", 0}, {"prompt_tokens", 0}, {"total_tokens", 0}};
    json::Object reply{{"choices", json::Array{std::move(choice)}}, {"created", std::int64_t{1700000000}},
                       {"id", "chatcmpl-0123456789abcdef01234567"}, {"model", "m"},
                       {"object", "chat.completion"}, {"usage", std::move(usage)}};
    json::encodeTo(out, reply);
    benchmark::DoNotOptimize(out.data());
  }
}

BENCHMARK(BM_ParseOneLongMessage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseManyMessages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseManyNumbers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompactManyMessages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyBody)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuoteAscii)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuoteAsciiPerByte)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuoteChinese)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuoteChinesePerByte)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteReplyWriter);
BENCHMARK(BM_WriteReplyValue);

}  // namespace

BENCHMARK_MAIN();
