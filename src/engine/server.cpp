#include "engine/server.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/cpus.h"
#include "core/log.h"
#include "core/time_slice.h"
#include "engine/connection.h"
#include "engine/host_check.h"
#include "engine/idle_connections.h"
#include "engine/listen_address.h"
#include "engine/local_names.h"
#include "engine/reclaim_order.h"
#include "engine/transports.h"
#include "engine/watchdog.h"

namespace engine {

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kNoThrow = net::as_tuple(net::use_awaitable);
constexpr std::chrono::milliseconds kFirstBackoff = 5ms;
constexpr std::chrono::milliseconds kMaxBackoff = 1s;
// At the cap, how long the accept loop waits for a reclaimed connection to end (or, when none was
// waiting, before it looks again) while a client waits in the backlog.
constexpr std::chrono::milliseconds kCapRecheck = 50ms;

// An accept that failed for want of a descriptor: the client still waits in the backlog.
bool isDescriptorShortage(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() && (ec.value() == EMFILE || ec.value() == ENFILE);
}

// Accept errors that say "not now" rather than "never": a later accept may succeed.
bool isTemporaryAcceptError(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR: return true;
    default: return false;
  }
}

std::string exceptionText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Descriptors this process has open now (those of /proc/self/fd but the one listing it); 0 when
// they cannot be listed.
std::size_t openDescriptors() {
  std::error_code ec;
  std::size_t open = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++open;
  return open > 0 ? open - 1 : 0;
}

// Connections served at once by default: the soft open-files limit less what is open already
// (listener, reactors, watches), less `later` descriptors still to be opened (the rings), less a
// reserve for file work.
std::size_t defaultConnectionCap(std::size_t later) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  const auto soft = static_cast<std::size_t>(limit.rlim_cur);
  const std::size_t taken = std::max<std::size_t>(64, soft / 8) + openDescriptors() + later;
  return soft > taken ? soft - taken : 1;
}

// Descriptors an I/O thread holds itself at most: its reactor's (epoll, event and timer
// descriptors), its epoll set and its ring.
constexpr std::size_t kDescriptorsPerIoThread = 5;

// One I/O thread per usable CPU, as many as an eighth of the open-files limit pays for (at least
// one): under a low limit, the threads' own descriptors would otherwise leave none for clients.
std::size_t defaultIoThreads() {
  const std::size_t cpus = core::usableCpus();
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return cpus;
  return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur) / 8 / kDescriptorsPerIoThread, 1, cpus);
}

// Often enough that a time-out is overstayed by a quarter of the shortest one at most, and at
// least once a second.
std::chrono::milliseconds sweepPeriod(const ServerLimits& limits) {
  const auto shortest = std::min({limits.header, limits.progress, limits.idle, limits.lingerQuiet});
  return std::clamp<std::chrono::milliseconds>(shortest / 4, 1ms, 1s);
}

// The host part of a bind address as given: "[::1]:80" -> "::1", "name:80" -> "name".
std::string_view bindHost(std::string_view bindAddress) {
  if (bindAddress.starts_with('[')) {
    const std::size_t close = bindAddress.find(']');
    return bindAddress.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  }
  return bindAddress.substr(0, bindAddress.rfind(':'));
}

bool isLoopback(const net::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

}  // namespace

struct Server::Impl {
  Impl(const http::Router& router, std::size_t threads, const ServerLimits& limits, HostCheck hostCheck,
       http::BlockingPool* largeBodies, SocketIo socketIo)
      : socketIo(socketIo),
        ioThreadSettings(limits.ioThreads),
        headerBudget(limits.headerBudget),
        idle(threads == 0 ? defaultIoThreads() : threads),
        settings{http::Dispatch(router, largeBodies), limits, std::move(hostCheck), &headerBudget},
        connectionCap(limits.maxConnections) {
    threads = idle.size();
    for (std::size_t i = 0; i < threads; ++i) {
      // One thread runs each context. Its reactor keeps its per-socket locks all the same: the
      // accept loop registers each new socket from its own thread, in a socket state the reactor
      // may be reusing from a connection that just ended.
      ioContexts.push_back(std::make_unique<net::io_context>(1));
      workGuards.push_back(net::make_work_guard(*ioContexts.back()));
      // Creates the context's reactor (its epoll and timer descriptors) now: made lazily by the
      // first accepted socket, it could fail exactly when descriptors run out.
      tcp::socket reactorNow(*ioContexts.back());
    }
    for (auto& context : ioContexts) {
      watchdogs.push_back(std::make_unique<Watchdog>(*context, sweepPeriod(limits)));
      transports.push_back(Transports::open(*context, socketIo, ioThreadSettings.yieldBeforeSleep));
      // Taken at once, before later calls change errno (the reactor's refusal leaves none).
      if (!transports.back() && !transportsFailure) {
        transportsFailure = boost::system::error_code(errno != 0 ? errno : ENOMEM, boost::system::system_category());
      }
    }
  }

  net::awaitable<void> acceptLoop();

  // At the cap with a client waiting: ends the connection that chooseReclaim picks over all
  // contexts (on its own thread). False when none waits for its client.
  bool reclaimWaiting() {
    const std::optional<ReclaimChoice> choice = chooseReclaim(idle, IdleConnections::Clock::now(), settings.limits);
    if (!choice) return false;
    net::post(*ioContexts[choice->context],
              [list = &idle[choice->context], c = *choice] { list->reclaimOldest(c.wait, c.notAfter); });
    return true;
  }

  // Called on a connection's own thread when it has ended; wakes the accept loop if it waits for
  // the count to drop below the cap.
  void connectionEnded() {
    if (connections.fetch_sub(1, std::memory_order_acq_rel) >= connectionCap ||
        awaitingRoom.load(std::memory_order_acquire)) {
      net::post(acceptContext, [this] { belowCap.cancel(); });
    }
  }

  // A client waits and there is no room for it (the cap, or no descriptor left): ends a
  // connection that waits for its client and waits until a connection has ended, or a little
  // while when none was waiting (or the one asked had just ended or turned busy on its own).
  // False when none was waiting.
  net::awaitable<bool> makeRoom() {
    awaitingRoom.store(true, std::memory_order_release);  // before the reclaim, so its end wakes the wait
    const bool asked = reclaimWaiting();
    belowCap.expires_after(kCapRecheck);
    co_await belowCap.async_wait(kNoThrow);
    awaitingRoom.store(false, std::memory_order_release);
    co_return asked;
  }

  const SocketIo socketIo;
  const IoThreadSettings ioThreadSettings;
  // Declared before the contexts, so that it outlives every connection, which gives back to it.
  HeaderBudget headerBudget;
  // One per context, each touched by its context's thread only (but for the oldest times); declared
  // before the contexts so that they outlive every connection, which leaves them when it ends.
  std::vector<IdleConnections> idle;
  const ConnectionSettings settings;
  // Set before the I/O threads start (see run()), read-only afterwards.
  std::size_t connectionCap;
  std::atomic<std::size_t> connections{0};
  std::atomic<bool> awaitingRoom{false};  // the accept loop waits for a reclaimed connection to end
  // Connections live on these, one thread each. Declared before the watchdogs, the transports and the
  // acceptor, so that they are destroyed after them: a pending accept still names the context its
  // socket was meant for.
  std::vector<std::unique_ptr<net::io_context>> ioContexts;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> workGuards;
  // One per context, destroyed before it (the connections it lists may outlive it).
  std::vector<std::unique_ptr<Watchdog>> watchdogs;
  // One per context (made with it), destroyed before it and its watchdog: the connections waiting
  // on it are destroyed with it. Each is touched only by its context's thread once the threads run,
  // until they are joined.
  std::vector<std::unique_ptr<Transports>> transports;
  boost::system::error_code transportsFailure;  // why a context's transports could not be made
  net::io_context acceptContext{1};
  tcp::acceptor acceptor{acceptContext};
  net::steady_timer belowCap{acceptContext};  // waited on while the cap is reached
  std::string address;                        // the local address as text
  std::optional<core::Error> failure;         // written by the accept loop, read after it ended
  std::size_t next = 0;
};

net::awaitable<void> Server::Impl::acceptLoop() {
  net::steady_timer backoffTimer(acceptContext);
  std::chrono::milliseconds backoff{0};
  for (;;) {
    // At the cap, accept nothing: new connections wait in the listen backlog, not in a failed
    // accept. Once one waits there, a connection that waits for its client is ended to make room
    // for it (makeRoom()), and the loop waits until connectionEnded() cancels the wait (or looks
    // again a little later when none was waiting, or the one asked had just ended on its own).
    while (connections.load(std::memory_order_acquire) >= connectionCap) {
      co_await acceptor.async_wait(tcp::acceptor::wait_read, kNoThrow);
      if (connections.load(std::memory_order_acquire) < connectionCap) break;
      co_await makeRoom();
    }
    const std::size_t index = next;
    net::io_context& target = *ioContexts[index];
    next = (next + 1) % ioContexts.size();
    auto [ec, socket] = co_await acceptor.async_accept(target, kNoThrow);
    if (ec) {
      if (!isTemporaryAcceptError(ec)) {
        failure = core::Error(fmt::format("accept tcp {}: {}", address, systemReason(ec)));
        acceptContext.stop();
        co_return;
      }
      // Out of descriptors below the cap (file work and the threads' own hold some): a waiting
      // connection gives its descriptor to the client that waits.
      if (isDescriptorShortage(ec) && co_await makeRoom()) continue;
      backoff = backoff == 0ms ? kFirstBackoff : std::min(backoff * 2, kMaxBackoff);
      core::logLine(fmt::format("accept tcp {}: {}; retrying in {}ms", address, systemReason(ec), backoff.count()));
      backoffTimer.expires_after(backoff);
      co_await backoffTimer.async_wait(kNoThrow);
      continue;
    }
    backoff = 0ms;
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    connections.fetch_add(1, std::memory_order_acq_rel);
    net::post(target, [this, index, socket = tcp::socket(std::move(socket))]() mutable {
      serveConnection(transports[index]->adopt(std::move(socket)), settings, *watchdogs[index], &idle[index],
                      [this](const std::exception_ptr& e) {
                        if (e) core::logLine("http: connection ended: " + exceptionText(e));
                        connectionEnded();
                      });
    });
  }
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;

namespace {

// What a listener on `bindAddress` (parsed as `parsed`) takes of Host and Origin: on a loopback
// address only the names nobody else's DNS decides, else everything.
HostCheck hostCheckOf(std::string_view bindAddress, const ListenAddress& parsed) {
  if (!parsed.address || !isLoopback(*parsed.address)) return HostCheck();
  return HostCheck(bindHost(bindAddress), true, machineLocalNames());
}

}  // namespace

core::Result<Server> Server::listen(std::string_view bindAddress, const http::Router& router, std::size_t ioThreads,
                                    const ServerLimits& limits, http::BlockingPool* largeBodies, SocketIo socketIo) {
  auto parsed = parseListenAddress(bindAddress);
  if (!parsed) return std::unexpected(std::move(parsed).error());

  auto impl =
      std::make_unique<Impl>(router, ioThreads, limits, hostCheckOf(bindAddress, *parsed), largeBodies, socketIo);
  tcp::acceptor& acceptor = impl->acceptor;
  boost::system::error_code ec = impl->transportsFailure;
  // Every address: one IPv6 socket that also takes IPv4, or plain IPv4 where there is no IPv6.
  const bool everyAddress = !parsed->address;
  tcp::endpoint endpoint = everyAddress ? tcp::endpoint(tcp::v6(), parsed->port)
                                        : tcp::endpoint(*parsed->address, parsed->port);
  const std::string shown = everyAddress ? fmt::format(":{}", parsed->port) : endpointText(endpoint);
  const auto failed = [&](std::string_view step) {
    return core::errorf("listen tcp {}: {}: {}", shown, step, systemReason(ec));
  };

  if (ec) return failed("epoll_create");
  acceptor.open(endpoint.protocol(), ec);
  if (ec && everyAddress) {
    endpoint = tcp::endpoint(tcp::v4(), parsed->port);
    ec.clear();
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return failed("socket");
  if (everyAddress && endpoint.protocol() == tcp::v6()) {
    acceptor.set_option(net::ip::v6_only(false), ec);
    if (ec) return failed("setsockopt");
  }
  // Lets a restarted server bind while old connections linger in TIME_WAIT. Never SO_REUSEPORT:
  // a second server on the same port must fail here rather than share the port.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return failed("setsockopt");
  acceptor.bind(endpoint, ec);
  if (ec) return failed("bind");
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return failed("listen");

  const tcp::endpoint local = acceptor.local_endpoint(ec);
  if (ec) return failed("getsockname");
  impl->address = endpointText(local);
  return Server(std::move(impl));
}

std::string Server::localAddress() const { return impl_->address; }

core::Status Server::run() {
  // Reckoned now that everything but the rings (one descriptor per I/O thread, opened with the
  // first connection of each) is open.
  if (impl_->connectionCap == 0) impl_->connectionCap = defaultConnectionCap(impl_->ioContexts.size());
  for (auto& watchdog : impl_->watchdogs) watchdog->start();
  std::vector<std::jthread> threads;
  threads.reserve(impl_->ioContexts.size());
  for (auto& context : impl_->ioContexts) {
    threads.emplace_back([&ctx = *context, slice = impl_->ioThreadSettings.timeSlice] {
      // An I/O thread runs for a few microseconds per request and then sleeps or yields (see
      // IoRing): with short slices, a request it is woken for does not wait out the whole slice
      // of a client busy on the same core. A best effort: the default slices serve as well.
      if (slice.count() > 0) (void)core::requestTimeSlice(slice);
      for (;;) {
        try {
          ctx.run();
          return;
        } catch (...) {
          core::logLine("http: I/O thread: " + exceptionText(std::current_exception()));
        }
      }
    });
  }
  net::co_spawn(impl_->acceptContext, impl_->acceptLoop(), [impl = impl_.get()](std::exception_ptr e) {
    if (e) {
      impl->failure = core::Error("accept loop: " + exceptionText(e));
      impl->acceptContext.stop();
    }
  });
  impl_->acceptContext.run();

  for (auto& context : impl_->ioContexts) context->stop();
  threads.clear();  // joins
  if (impl_->failure) return std::unexpected(*impl_->failure);
  return core::ok();
}

void Server::stop() { impl_->acceptContext.stop(); }

}  // namespace engine
