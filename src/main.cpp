// vorn-web-agent: the start-up sequence, then serving until the server fails. In order: the
// options; the state directory; the API key; the heartbeat; the routes; the listener; the alive
// line and the state files; then serving.
// Exit statuses: 0 after a help request, 2 after an option error, 1 after a fatal error.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "agent/routes.h"
#include "contact/endpoints/contact_handlers.h"
#include "core/clock.h"
#include "core/cpus.h"
#include "core/log.h"
#include "core/options.h"
#include "core/paths.h"
#include "core/random.h"
#include "core/service_name.h"
#include "core/write_all.h"
#include "engine/process_setup.h"
#include "engine/server.h"
#include "http/blocking.h"
#include "http/messages.h"
#include "http/router.h"
#include "service/auth.h"
#include "service/command_line.h"
#include "service/heartbeat_thread.h"
#include "service/liveness.h"
#include "service/repo_root.h"
#include "service/secrets.h"
#include "service/server_record.h"
#include "service/state_dir.h"
#include "service/undumpable.h"

namespace {

constexpr std::string_view kStateDirName = core::kServiceName;
constexpr std::size_t kGeneratedKeyChars = 32;
constexpr std::size_t kMinKeyBytes = 16;
// GET handlers read no body, so none is kept.
constexpr std::size_t kNoBody = 0;
// Threads of the blocking pool made before the alive line; a pool made with one thread would stay
// single-threaded for good, so two.
constexpr std::size_t kBlockingThreadsAtStart = 2;

// The blocking pool's other threads, started once the service is alive: creating them is a good
// part of the start-up time, and the pool has no work before the server serves. They leave the
// pool when it stops, which the destructor does before they are joined.
class LateBlockingThreads {
 public:
  LateBlockingThreads(http::BlockingPool& pool, std::size_t count) : pool_(pool) {
    for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([&pool] { pool.attach(); });
  }
  ~LateBlockingThreads() { pool_.stop(); }
  LateBlockingThreads(const LateBlockingThreads&) = delete;
  LateBlockingThreads& operator=(const LateBlockingThreads&) = delete;

 private:
  http::BlockingPool& pool_;
  std::vector<std::jthread> threads_;
};

// Standard output carries two lines at most, standard error the usage or an option error; a
// failure to write them is ignored.
void writeAll(int fd, std::string_view text) { (void)core::writeAll(fd, text); }

std::string firstNonEmpty(const std::string& a, const std::string& b) { return a.empty() ? b : a; }

// The options, or the process ends here with status 0 (help) or 2 (error). Secret values are
// copied out and then wiped from the argument memory that the process list shows.
service::CommandLine parseCommandLine(int argc, char** argv) {
  const std::string_view program = argc > 0 ? argv[0] : core::kServiceName;
  const std::vector<std::string_view> args(argv + std::min(argc, 1), argv + argc);
  const core::OptionsOutcome outcome = core::parseOptions(service::optionSpecs(), program, args);
  if (const auto* exit = std::get_if<core::OptionsExit>(&outcome)) {
    writeAll(STDERR_FILENO, exit->text);
    std::exit(exit->status);
  }
  const auto& parsed = std::get<core::ParsedOptions>(outcome);
  service::CommandLine commandLine = service::commandLineFrom(parsed);
  service::hideSecretValues(std::span<char*>(argv + std::min(argc, 1), argv + argc), parsed, service::kSecretOptions);
  return commandLine;
}

// The contact channel's settings; its folders default to the repository root's.
contact::endpoints::ContactConfig contactConfigFrom(const service::CommandLine& options, const std::string& repoRoot) {
  return {
      .poolRoot = firstNonEmpty(options.poolRoot, core::pathJoin({repoRoot, ".vorn-qix"})),
      .quaestorRoot = firstNonEmpty(options.quaestorRoot, core::pathJoin({repoRoot, ".quaestor"})),
      .poolMode = options.poolMode,
      .poolAlg = options.poolAlg,
      .poolPassword = options.poolPassword,
      .source = options.contactSource,
  };
}

// Every route the service answers, in one table. Guards: `open` lets every request through,
// `keyed` is the key check `presentsKey`, one guard for all its routes. `badBody` is the reply to a
// body that cannot be read, on the routes that take JSON.
http::Router routeTable(const service::ServerRecord& server, const http::KeyCheck& presentsKey,
                        const core::Clock& clock, const contact::endpoints::ContactHandlers& contact) {
  constexpr http::Verb get = http::Verb::get;
  constexpr http::Verb post = http::Verb::post;
  using agent::chatHandler, agent::mcpHandler, service::apiKeyHandler, service::healthHandler;
  using agent::kChatBodyLimit, agent::kMcpBodyLimit, contact::endpoints::kSendBodyLimit;
  const http::Guard open;
  const http::Guard keyed = service::auth(presentsKey);
  const http::Reply badBody = http::writeErr(400, http::kTypeBadRequest, http::kErrReadBody);

  // clang-format off
  http::Route routes[] = {
    // {method, path, body limit, guard, handler[, reply to an unreadable body]}
    {get,  "/health",              kNoBody,        open,  healthHandler(server, clock)},
    {get,  "/api-key",             kNoBody,        keyed, apiKeyHandler(server)},
    {post, "/v1/chat/completions", kChatBodyLimit, keyed, chatHandler(),                badBody},
    {post, "/mcp",                 kMcpBodyLimit,  keyed, mcpHandler(),                 badBody},
    {get,  "/contact/status",      kNoBody,        open,  contact.status()},
    {get,  "/contact/read",        kNoBody,        open,  contact.read()},
    {post, "/contact/send",        kSendBodyLimit, keyed, contact.send(),               badBody},
  };
  // clang-format on
  http::Router router;
  for (http::Route& route : routes) router.add(std::move(route));
  return router;
}

}  // namespace

int main(int argc, char** argv) {
  // The key and the pool password are in argv from the start: no core file, and no other process
  // of this user reading memory or environment, from here on.
  if (core::Status hidden = service::makeUndumpable(); !hidden) core::logLine(hidden.error().text());
  const std::string program = argc > 0 ? argv[0] : "";
  const service::CommandLine options = parseCommandLine(argc, argv);
  // Ignore SIGPIPE and raise the open-files limit before any thread starts.
  engine::prepareProcessForServing();

  const core::SystemClock clock;
  service::ServerRecord server;
  server.startAt = {clock.wallNow(), clock.monoNow()};
  server.bindText = options.bind;

  server.stateDir = firstNonEmpty(options.stateDir, core::pathJoin({core::tempDirectory(), kStateDirName}));
  if (core::Status made = service::prepareStateDir(server.stateDir, service::kStateFileNames); !made) {
    core::fatal("ERR_STATE_DIR: " + made.error().text());
  }

  server.apiKey = options.apiKey.empty() ? core::genKey(kGeneratedKeyChars) : options.apiKey;
  if (server.apiKey.size() < kMinKeyBytes) {
    core::fatal(fmt::format("ERR_API_KEY_TOO_SHORT: need >={} chars, got {}", kMinKeyBytes, server.apiKey.size()));
  }
  if (options.authPrint) writeAll(STDOUT_FILENO, fmt::format("API-KEY: {}\n", server.apiKey));

  // The contact handlers' file system work runs here, off the I/O threads.
  const std::size_t blockingThreads = std::max<std::size_t>(4, core::usableCpus());
  http::BlockingPool blocking(kBlockingThreadsAtStart);
  // The heartbeat has a thread of its own, so no contact work queued on the pool can delay it.
  const service::HeartbeatThread heartbeat(server, clock);

  // The handlers keep a reference to their configuration.
  const contact::endpoints::ContactConfig contactConfig = contactConfigFrom(options, service::findRepoRoot(program));
  // The limits of the server: its connections', and what the reads of the contact channel hold.
  engine::ServerLimits serverLimits;
  serverLimits.credentialFields = service::keyFields(server.apiKey.size());
  // One key check for the routes behind it and for the server's Origin rule: the key's digest is
  // taken once.
  serverLimits.presentsKey = service::keyCheck(server);
  const contact::endpoints::ReadLimits readLimits;
  const contact::endpoints::ContactHandlers contactHandlers(contactConfig, blocking, readLimits);
  // Every route is in place before the listener opens.
  const http::Router router = routeTable(server, serverLimits.presentsKey, clock, contactHandlers);

  core::Result<engine::Server> listening = engine::Server::listen(options.bind, router, 0, serverLimits, &blocking);
  if (!listening) core::fatal("ERR_LISTEN: " + listening.error().text());
  const std::string address = listening->localAddress();
  const int pid = ::getpid();

  writeAll(STDOUT_FILENO, fmt::format("{} alive: pid={} listen={}\n", core::kServiceName, pid, address));
  // A supervisor that saw the alive line looks for the state files next: they come before the
  // pool's other threads, whose creation would hold them back by milliseconds on a busy machine.
  service::writeState(server, service::startRecord(server, address, pid));
  const LateBlockingThreads lateBlocking(blocking, blockingThreads - kBlockingThreadsAtStart);
  core::logLine(fmt::format("listening on {} (pid={})", address, pid));

  if (core::Status served = listening->run(); !served) {
    core::fatal("ERR_SERVE: " + served.error().text());
  }
  return 0;
}
