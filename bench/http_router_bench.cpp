// bench-deps: vwa_http vwa_engine
// The HTTP layer's own work per request, apart from the socket: matching the route table,
// parsing a typical request into the reused Request, and building the reply head.
#include <benchmark/benchmark.h>

#include <boost/asio/buffer.hpp>

#include "engine/reply_head.h"
#include "engine/request_parser.h"
#include "http/router.h"
#include "http/target.h"

namespace {

// The handlers are placeholders: the benchmarks below only call match(), which looks a route up,
// so the coroutine body is not what gets timed.
http::Router serviceShapedRouter() {
  const http::Handler none = [](const http::Request&) -> boost::asio::awaitable<http::Reply> {
    co_return http::Reply{};
  };
  http::Router router;
  // Order matters to the benchmarks: "/health" must stay first and "/contact/send" last, since
  // BM_MatchFirstRoute and BM_MatchLastRouteWithQuery name those two paths.
  router.add({http::Verb::get, "/health", 0, {}, none})
      .add({http::Verb::get, "/api-key", 0, {}, none})
      .add({http::Verb::post, "/v1/chat/completions", 4 << 20, {}, none})
      .add({http::Verb::post, "/mcp", 8 << 20, {}, none})
      .add({http::Verb::get, "/contact/status", 0, {}, none})
      .add({http::Verb::get, "/contact/read", 0, {}, none})
      .add({http::Verb::post, "/contact/send", 1 << 20, {}, none});
  return router;
}

void BM_MatchFirstRoute(benchmark::State& state) {
  const http::Router router = serviceShapedRouter();
  // Split once before the loop, so that only the match is timed; the result is dereferenced
  // unchecked, so the literal must be a valid target.
  const http::Target target = *http::splitTarget("/health");
  for (auto _ : state) benchmark::DoNotOptimize(router.match(http::Verb::get, target));
}
BENCHMARK(BM_MatchFirstRoute);

void BM_MatchLastRouteWithQuery(benchmark::State& state) {
  const http::Router router = serviceShapedRouter();
  // The query has to be split from the path for this to match: "/contact/send?x=1" is registered
  // as "/contact/send".
  const http::Target target = *http::splitTarget("/contact/send?x=1");
  for (auto _ : state) benchmark::DoNotOptimize(router.match(http::Verb::post, target));
}
BENCHMARK(BM_MatchLastRouteWithQuery);

void BM_NotFound(benchmark::State& state) {
  const http::Router router = serviceShapedRouter();
  // No route has this path, so each lookup is a miss.
  const http::Target target = *http::splitTarget("/favicon.ico");
  for (auto _ : state) benchmark::DoNotOptimize(router.match(http::Verb::get, target));
}
BENCHMARK(BM_NotFound);

void BM_ParseRequestHeader(benchmark::State& state) {
  constexpr std::string_view kRequest =
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1:18646\r\nUser-Agent: bench/1.0\r\n"
      "Accept: */*\r\nX-API-Key: 0123456789abcdef0123456789abcdef\r\n\r\n";
  // Declared outside the loop so that the storage its fields have grown can serve the next pass;
  // the parser is built anew each time because it handles one message.
  http::Request request;
  for (auto _ : state) {
    engine::RequestParser parser(request);
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(kRequest.data(), kRequest.size()), ec);
    benchmark::DoNotOptimize(request.headers.data());
  }
}
BENCHMARK(BM_ParseRequestHeader);

void BM_BuildReplyHead(benchmark::State& state) {
  http::Reply reply = http::jsonReply(200, std::string(96, 'x'));
  // The date object outlives the loop, but now() is called inside it, so its cost per reply is
  // part of the figure.
  engine::DateText date;
  std::string head;
  for (auto _ : state) {
    engine::buildReplyHead(head, reply, date.now(), engine::Persistence::kKeepAlive);
    benchmark::DoNotOptimize(head.data());
  }
}
BENCHMARK(BM_BuildReplyHead);

}  // namespace

BENCHMARK_MAIN();
