// fuzz-target-deps: vwa_engine vwa_service vwa_agent vwa_contact_endpoints
// Arbitrary bytes through the whole request path in-process: one connection served by the real
// connection code (HTTP parse, body cut, router, key check) with every route and handler of the
// service, in pool or direct mode by the first byte. The client writes the input, ends its side
// and reads every reply to the end of the stream, all on one thread's I/O context (the blocking
// pool does the file system work, as in the service).
//
// Checked: no crash, no handler exception; the output is a sequence of HTTP/1.1 responses; the
// API key and the pool password never show in a reply unless the request itself carried them.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "agent/routes.h"
#include "contact/endpoints/contact_handlers.h"
#include "core/clock.h"
#include "engine/connection.h"
#include "engine/transports.h"
#include "engine/watchdog.h"
#include "http/blocking.h"
#include "http/router.h"
#include "service/auth.h"
#include "service/liveness.h"
#include "service/server_record.h"

namespace {

namespace net = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view kKey = "fuzz-key-0123456789abcdef";
constexpr std::string_view kPassword = "fuzz-pool-password-Q7";
constexpr auto kNoThrow = net::as_tuple(net::use_awaitable);

void check(bool ok) {
  if (!ok) std::abort();
}

// One service as main builds it, its media under a directory of its own.
struct Service {
  explicit Service(const fs::path& root, const char* mode)
      : poolRoot(root / "pool-root"), quaestorRoot(root / "quaestor-root") {
    fs::create_directories(poolRoot / "pool" / "messages" / "inbox");
    server.apiKey = kKey;
    server.startAt = {clock.wallNow(), clock.monoNow()};
    server.stateDir = (root / "state").string();
    server.bindText = "127.0.0.1:0";
    config = {.poolRoot = poolRoot.string(),
              .quaestorRoot = quaestorRoot.string(),
              .poolMode = mode,
              .poolAlg = "aes-256-gcm",
              .poolPassword = std::string(kPassword),
              .source = "fuzz"};
    contact = std::make_unique<contact::endpoints::ContactHandlers>(config, blocking);
    router.add({http::Verb::get, "/health", 0, http::Guard{}, service::healthHandler(server, clock)})
        .add({http::Verb::get, "/api-key", 0, service::auth(server), service::apiKeyHandler(server)})
        .add({http::Verb::post, "/v1/chat/completions", agent::kChatBodyLimit, service::auth(server),
              agent::chatHandler()})
        .add({http::Verb::post, "/mcp", agent::kMcpBodyLimit, service::auth(server), agent::mcpHandler()})
        .add({http::Verb::get, "/contact/status", 0, http::Guard{}, contact->status()})
        .add({http::Verb::get, "/contact/read", 0, http::Guard{}, contact->read()})
        .add({http::Verb::post, "/contact/send", contact::endpoints::kSendBodyLimit, service::auth(server),
              contact->send()});
  }

  // Sends write envelope files; the next input starts from empty media again.
  void clearMedia() const {
    std::error_code ec;
    fs::remove_all(poolRoot / "pool" / "messages" / "outbox", ec);
    fs::remove_all(quaestorRoot, ec);
  }

  fs::path poolRoot, quaestorRoot;
  core::SystemClock clock;
  service::ServerRecord server;
  // One thread: OpenSSL keeps per-thread state (its random generators), made once by the warm-up
  // below, so that no input appears to leak it.
  http::BlockingPool blocking{1};
  contact::endpoints::ContactConfig config;
  std::unique_ptr<contact::endpoints::ContactHandlers> contact;
  http::Router router;
};

// The end of an input is a half-close, which the service takes for a client that has gone: work
// that waits for the blocking pool (contact sends and reads) is then dropped. `halfClose` false
// keeps the write side open; the input must then end the connection itself ("Connection: close").
net::awaitable<void> writeAll(net::local::stream_protocol::socket& client, std::string_view bytes, bool halfClose) {
  (void)co_await net::async_write(client, net::buffer(bytes.data(), bytes.size()), kNoThrow);
  if (!halfClose) co_return;
  boost::system::error_code ignored;
  client.shutdown(net::socket_base::shutdown_send, ignored);
}

net::awaitable<void> readAll(net::local::stream_protocol::socket& client, std::string& out) {
  char buf[16384];
  for (;;) {
    auto [ec, n] = co_await client.async_read_some(net::buffer(buf), kNoThrow);
    out.append(buf, n);
    if (ec) co_return;
  }
}

// Serves `input` as the bytes of one connection and returns every byte answered.
std::string serveBytes(const Service& service, std::string_view input, bool halfClose = true) {
  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
  net::io_context io(1);
  net::ip::tcp::socket serverSide(io);
  serverSide.assign(net::ip::tcp::v4(), fds[0]);
  net::local::stream_protocol::socket client(io);
  client.assign(net::local::stream_protocol(), fds[1]);

  // No time-outs: the watchdog is never started, so the context runs dry when the connection ends.
  const engine::ConnectionSettings settings{service.router};
  engine::Watchdog watchdog(io, std::chrono::seconds(1));
  std::unique_ptr<engine::Transports> transports = engine::Transports::open(io, engine::SocketIo::kReactor, false);
  check(transports != nullptr);
  bool threw = false;
  engine::serveConnection(transports->adopt(std::move(serverSide)), settings, watchdog, nullptr,
                          [&](const std::exception_ptr& e) { threw = e != nullptr; });
  std::string output;
  net::co_spawn(io, writeAll(client, input, halfClose), net::detached);
  net::co_spawn(io, readAll(client, output), net::detached);
  io.run();
  check(!threw);
  return output;
}

struct Fixture {
  Fixture() : root(fs::temp_directory_path() / ("request-fuzz-" + std::to_string(::getpid()))) {
    fs::create_directories(root);
    pool = std::make_unique<Service>(root / "p", "pool");
    direct = std::make_unique<Service>(root / "d", "direct");
    const std::string body = R"({"text":"a","kind":"task"})";
    const std::string warmUp =
        "POST /contact/send HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-API-Key: " + std::string(kKey) +
        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    for (const Service* s : {pool.get(), direct.get()}) {
      check(serveBytes(*s, warmUp, false).starts_with("HTTP/1.1 200 "));
      s->clearMedia();
    }
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
  std::unique_ptr<Service> pool, direct;
};

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  if (size == 0) return 0;
  const Service& service = (data[0] & 1) ? *fixture.direct : *fixture.pool;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::string output = serveBytes(service, input);

  check(output.empty() || output.starts_with("HTTP/1.1 "));
  // Echoing handlers decode escapes, so only inputs without any are held to this.
  if (input.find('\\') == std::string_view::npos && input.find('%') == std::string_view::npos) {
    if (contains(output, kKey)) check(contains(input, kKey));
    if (contains(output, kPassword)) check(contains(input, kPassword));
  }
  service.clearMedia();
  return 0;
}
