/*
 * Drives a service with many HTTP connections from one thread and supplies probes of processes and
 * envelope files for the load tests. runLoad starts one coroutine per connection; these add to a
 * single Shared record, which needs no lock because one thread runs the io_context. Requests are
 * dealt out by striding over their indexes, and each connection waits for a reply before its next
 * request. The run ends when the last connection finishes or when the deadline timer closes the
 * sockets. The process probes read /proc, so they work only on Linux.
 */
#include "load/load_support.h"

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <memory>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "contact/envelope/envelope.h"
#include "contact/token/token.h"

namespace load {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// Completions yield a tuple whose first element is the error code instead of throwing, so a
// refused or dropped connection is handled as data at each co_await.
constexpr auto kNoThrow = net::as_tuple(net::use_awaitable);
constexpr std::size_t kKeptProblems = 5;

// Lives on runLoad's stack, and every coroutine holds a reference to it. `make` points at the
// caller's function, which stays valid because runLoad blocks until the io_context returns.
struct Shared {
  const std::function<Exchange(std::size_t, std::size_t)>* make = nullptr;
  std::uint16_t port = 0;
  std::size_t connections = 0;
  std::size_t requests = 0;
  bool holdOpen = false;
  LoadOutcome outcome;
  std::size_t running = 0;

  // Keeps the first five texts and drops later ones; the counters in `outcome` still cover what is
  // dropped.
  void problem(std::string text) {
    if (outcome.problems.size() < kKeptProblems) outcome.problems.push_back(std::move(text));
  }
};

// Lower-cased names let a check look up a header however the service spells it. When a header is
// repeated, emplace keeps the first value.
Reply toReply(const bhttp::response<bhttp::string_body>& r) {
  Reply reply;
  reply.status = static_cast<int>(r.result_int());
  for (const auto& field : r) {
    std::string name(field.name_string());
    // Taking unsigned char matters: std::tolower is undefined for the negative values a plain char
    // may hold.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    reply.headers.emplace(std::move(name), std::string(field.value()));
  }
  reply.body = r.body();
  return reply;
}

// One request and its reply on `socket`; the error that ended it, if any. `replied` tells whether
// any byte of the reply came.
struct Attempt {
  boost::system::error_code ec;
  const char* step = "";
  bool replied = false;
};

// The caller owns `buffer` and `parser`. The buffer must last as long as the connection, since a
// read may take in bytes beyond the current reply; the parser holds the reply once `ec` is clear.
net::awaitable<Attempt> exchangeOnce(tcp::socket& socket, beast::flat_buffer& buffer, const Exchange& exchange,
                                     bhttp::response_parser<bhttp::string_body>& parser) {
  auto [writeEc, written] = co_await net::async_write(socket, net::buffer(exchange.request), kNoThrow);
  if (writeEc) co_return Attempt{writeEc, "write", false};
  auto [readEc, read] = co_await bhttp::async_read(socket, buffer, parser, kNoThrow);
  if (readEc) co_return Attempt{readEc, "read", parser.got_some()};
  co_return Attempt{};
}

net::awaitable<void> oneConnection(Shared& shared, std::size_t index, tcp::socket& socket, net::io_context& io) {
  const tcp::endpoint to(net::ip::address_v4::loopback(), shared.port);
  auto [connectEc] = co_await socket.async_connect(to, kNoThrow);
  if (connectEc) {
    ++shared.outcome.failures;
    shared.problem(fmt::format("connection {}: connect: {}", index, connectEc.message()));
  } else {
    beast::flat_buffer buffer;
    bool reused = false;  // the socket has carried a request before
    // With 3 connections and 8 requests, connection 1 sends requests 1, 4 and 7. A connection
    // whose index is not below the request count connects but sends nothing.
    for (std::size_t i = index; i < shared.requests; i += shared.connections) {
      const Exchange exchange = (*shared.make)(index, i);
      // A parser takes in a single message, so each attempt needs a new one. A body above 64 MiB
      // ends the attempt with a read error.
      auto parser = std::make_unique<bhttp::response_parser<bhttp::string_body>>();
      parser->body_limit(64 * 1024 * 1024);
      Attempt attempt = co_await exchangeOnce(socket, buffer, exchange, *parser);
      // All three conditions matter: a failure on a fresh connection is a real one, and once part
      // of a reply has arrived the service has acted on the request, so neither is sent again.
      if (attempt.ec && reused && !attempt.replied) {
        // The service closed the kept-alive connection as the request went out (an idle one may
        // be closed at any time): as HTTP clients do, the request goes again, once, on a new one.
        ++shared.outcome.reconnects;
        boost::system::error_code ignored;
        socket.close(ignored);
        // Bytes left from the old connection would otherwise be parsed as the start of the new
        // reply.
        buffer.clear();
        auto [againEc] = co_await socket.async_connect(to, kNoThrow);
        if (againEc) {
          attempt = Attempt{againEc, "connect", false};
        } else {
          parser = std::make_unique<bhttp::response_parser<bhttp::string_body>>();
          parser->body_limit(64 * 1024 * 1024);
          // This result is final: a second error falls through to the failure count below.
          attempt = co_await exchangeOnce(socket, buffer, exchange, *parser);
        }
      }
      if (attempt.ec) {
        ++shared.outcome.failures;
        shared.problem(fmt::format("connection {} request {}: {}: {}", index, i, attempt.step, attempt.ec.message()));
        // A transport error abandons the connection's remaining requests, so it adds at most one
        // failure per connection, and `replies` can end below the planned number.
        break;
      }
      reused = true;
      ++shared.outcome.replies;
      // A reply that fails its check is reported but does not end the connection; the next request
      // still goes out.
      const std::string wrong = exchange.check(toReply(parser->get()));
      if (wrong.empty()) {
        ++shared.outcome.correct;
      } else {
        shared.problem(fmt::format("connection {} request {}: {}", index, i, wrong));
      }
    }
  }
  // `running` is not lowered here, so the timer, not the last connection, stops the io_context.
  if (shared.holdOpen) co_return;  // closed at the deadline
  boost::system::error_code ignored;
  socket.close(ignored);
  // The pending timer would keep io.run() going until the deadline, so the last connection stops
  // it explicitly.
  if (--shared.running == 0) io.stop();
}

}  // namespace

LoadOutcome runLoad(std::uint16_t port, const LoadPlan& plan,
                    const std::function<Exchange(std::size_t, std::size_t)>& make) {
  const Clock::time_point start = Clock::now();
  const std::size_t connections = plan.connections;
  net::io_context io(1);
  Shared shared;
  shared.make = &make;
  shared.port = port;
  shared.connections = connections;
  shared.requests = plan.requests;
  shared.holdOpen = plan.holdOpen;
  shared.running = connections;
  std::vector<std::unique_ptr<tcp::socket>> sockets;
  sockets.reserve(connections);
  for (std::size_t c = 0; c < connections; ++c) {
    // Each socket has its own allocation because the coroutines and the timer handler use it by
    // reference. No coroutine body starts before io.run().
    sockets.push_back(std::make_unique<tcp::socket>(io));
    net::co_spawn(io, oneConnection(shared, c, *sockets.back(), io), net::detached);
  }
  net::steady_timer timer(io);
  bool expired = false;
  timer.expires_after(plan.deadline);
  timer.async_wait([&](const boost::system::error_code& ec) {
    if (ec) return;
    // With holdOpen, reaching the deadline is the planned end and not a timeout.
    expired = !plan.holdOpen;
    // Closing a socket makes its pending operation complete with an error, which wakes the
    // coroutine waiting on it.
    for (auto& s : sockets) {
      boost::system::error_code ignored;
      s->close(ignored);
    }
    if (plan.holdOpen) io.stop();
  });
  // With no connections nothing would stop the context early, and run() would wait out the whole
  // deadline.
  if (connections > 0) io.run();
  timer.cancel();
  shared.outcome.timedOut = expired;
  shared.outcome.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return std::move(shared.outcome);
}

// The result is sent as is, so the blank line must follow the last header. An empty POST still
// gets "Content-Length: 0", which tells the service that no body follows.
std::string request(std::string_view method, std::string_view target, std::string_view extraHeaders,
                    std::string_view body) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}", method, target, extraHeaders);
  if (!body.empty() || method == "POST") {
    out += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
  }
  out += "\r\n";
  out += body;
  return out;
}

namespace {
// Takes the first run of digits on the line: "VmRSS:    5120 kB" gives 5120. `field` must
// therefore contain no digit itself. A file that cannot be opened or a field that is absent gives
// 0.
std::size_t statusField(pid_t pid, std::string_view field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(field)) continue;
    std::size_t value = 0;
    const std::size_t digits = line.find_first_of("0123456789");
    if (digits == std::string::npos) return 0;
    std::from_chars(line.data() + digits, line.data() + line.size(), value);
    return value;
  }
  return 0;
}
}  // namespace

std::size_t residentKiB(pid_t pid) { return statusField(pid, "VmRSS:"); }
std::size_t peakResidentKiB(pid_t pid) { return statusField(pid, "VmHWM:"); }

std::size_t raiseOpenFilesLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  // Read back because setrlimit's result is not checked; the value returned is the limit really in
  // force.
  getrlimit(RLIMIT_NOFILE, &limit);
  return static_cast<std::size_t>(limit.rlim_cur);
}

core::Result<testing_support::RunningService> startServiceLimited(const std::vector<std::string>& args,
                                                                  std::size_t openFiles) {
  const std::string binary = testing_support::serviceBinary();
  if (binary.empty()) return core::fail("VWA_BINARY is not set (run the test through ctest)");
  // The shell lowers both limits and then becomes the service, so the pid is the service's.
  std::vector<std::string> shellArgs = {"-c", fmt::format("ulimit -n {} && exec \"$0\" \"$@\"", openFiles), binary};
  // After the script, sh takes the binary as $0 and these as "$@", so arguments with spaces or
  // quotes reach the service unchanged. The && keeps it from starting if the limit could not be
  // set.
  shellArgs.insert(shellArgs.end(), args.begin(), args.end());
  core::Result<testing_support::ChildProcess> child = testing_support::ChildProcess::start("/bin/sh", shellArgs);
  if (!child) return std::unexpected(std::move(child).error());
  return testing_support::awaitAlive(std::move(*child));
}

// A directory that cannot be opened sets `ec` and yields an empty list. Sorting is needed because
// directory order is unspecified.
std::vector<std::string> namesIn(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> checkEnvelopeFiles(const std::filesystem::path& dir, std::string_view password,
                                            std::size_t* count, std::size_t* temporaries) {
  std::vector<std::string> problems;
  *count = 0;
  *temporaries = 0;
  for (const std::string& name : namesIn(dir)) {
    if (name.ends_with(".tmp")) {
      ++*temporaries;
      continue;
    }
    if (!name.ends_with(".sarn")) continue;
    ++*count;
    const std::string text = slurp(dir / name);
    const core::Result<contact::envelope::Opened> opened =
        contact::envelope::openEnvelope(text, contact::token::LazyKey(password));
    if (!opened) {
      // Without an opened packet there is no id to compare, so the remaining checks are skipped
      // for this file.
      problems.push_back(fmt::format("{}: {} ({} bytes)", name, opened.error().text(), text.size()));
      continue;
    }
    // Drops the 5 characters of ".sarn". For "1700.sarn" the ids "1700" and "1700-2" pass, while
    // "17002" is reported.
    const std::string stem = name.substr(0, name.size() - 5);
    const std::string& id = opened->packet.ID;
    if (id != stem && !id.starts_with(stem + "-")) problems.push_back(fmt::format("{}: packet id {}", name, id));
    if (!text.ends_with("\n")) problems.push_back(name + ": no line feed at the end");
  }
  return problems;
}

std::string describe(const LoadOutcome& o) {
  std::string text =
      fmt::format("replies {}, correct {}, failed connections {}, requests sent again {}, timed out {}, {} ms",
                  o.replies, o.correct, o.failures, o.reconnects, o.timedOut, o.elapsed.count());
  for (const std::string& p : o.problems) text += "\n  " + p;
  return text;
}

bool alive(pid_t pid) {
  const std::string stat = slurp(fmt::format("/proc/{}/stat", pid));
  // The process name sits in parentheses and may itself contain ')' or spaces, so the last ')' is
  // the reliable anchor. In "42 (a) b) S 1" the state letter S stands two characters after it.
  const std::size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z' && stat[paren + 2] != 'X';
}

}  // namespace load
