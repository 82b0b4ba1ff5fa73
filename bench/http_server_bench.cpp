// bench-deps: vwa_service vwa_http vwa_engine
// A small server for the side-by-side load script (scripts/bench_http.sh): the HTTP layer with the
// service's own GET /health handler, GET /fixed answering bytes of the same shape built once (the
// HTTP layer alone, without the handler's own work), and a POST /echo that answers the size of
// its body, on a chosen number of I/O threads. The first line on standard output is the
// listener's address.
//
//   http_server_bench [--bind 127.0.0.1:0] [--threads 0]   (0: one per usable CPU)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "engine/process_setup.h"
#include "engine/server.h"
#include "http/reply.h"
#include "http/router.h"
#include "service/liveness.h"
#include "service/server_record.h"

int main(int argc, char** argv) {
  std::string bind = "127.0.0.1:0";
  std::size_t threads = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    if (name == "--bind") {
      bind = argv[i + 1];
    } else if (name == "--threads") {
      threads = static_cast<std::size_t>(std::strtoul(argv[i + 1], nullptr, 10));
    } else {
      std::fprintf(stderr, "usage: %s [--bind host:port] [--threads n]\n", argv[0]);
      return 2;
    }
  }
  engine::prepareProcessForServing();

  service::ServerRecord record;
  record.startAt = {std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
  record.bindText = bind;
  const core::SystemClock clock;

  http::Router router;
  router.add({http::Verb::get, "/health", 0, {}, service::healthHandler(record, clock)})
      .add({http::Verb::get,
            "/fixed",
            0,
            {},
            [body = service::healthBody(record, record.startAt.mono, 1)](
                const http::Request&) -> boost::asio::awaitable<http::Reply> {
              // The body without its line feed; jsonReply adds it back.
              co_return http::jsonReply(200, body.substr(0, body.size() - 1));
            }})
      .add({http::Verb::post,
            "/echo",
            1024 * 1024,
            {},
            [](const http::Request& r) -> boost::asio::awaitable<http::Reply> {
              co_return http::writeJSON(200, json::Object{{"bytes", static_cast<std::int64_t>(r.body.size())}});
            }});

  auto server = engine::Server::listen(bind, router, threads);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().text().c_str());
    return 1;
  }
  std::printf("%s\n", server->localAddress().c_str());
  std::fflush(stdout);
  const core::Status served = server->run();
  if (!served) {
    std::fprintf(stderr, "%s\n", served.error().text().c_str());
    return 1;
  }
  return 0;
}
