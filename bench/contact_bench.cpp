// bench-deps: vwa_contact_endpoints vwa_http vwa_engine vwa_contact_token
// What a durable send costs, and what one derivation per read buys, side by side in one run.
//
// Sends: POST /contact/send over loopback HTTP to an in-process server (the contact routes on the
// real router, connection code and blocking pool), by 1 and 64 keep-alive clients, in direct mode,
// pool mode under "none" and pool mode under "aes-256-gcm". Next to them, the floor: a plain loop
// of create, write, fsync, rename, fsync of the directory in the same directory, by 1 and 64
// threads of this process, and the same loop without the two syncs. BM_SendBesideLoop takes sends
// and the loop in turns, batch by batch, for a ratio that a drifting disk does not skew.
//
// Reads: a pool read of 200 envelopes sealed under one password, fanned out and not, next to one
// key derivation, and next to opening the same 200 files with a derivation each.
//
// Reads by count: what GET /contact/read does without the socket (readReply, with the handler's
// fan-out; replies past 256 KiB spooled, encrypted, to an unnamed temporary file), for 10, 100, 1000 and 10000
// envelopes in a pool inbox under "none" and sealed, and for 100, 1000 and 10000 files in the events directory of the
// direct medium (the newest 50 are read). Next to each, the floor of the same file system work: listing the directory
// and reading the files a read must open, without parsing anything.
//
// The directory defaults to the system's temporary directory; set VWA_BENCH_DIR to measure
// another file system. Figures are per second of wall time (UseRealTime).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "contact/direct/direct.h"
#include "contact/endpoints/blocking_replies.h"
#include "contact/endpoints/contact_handlers.h"
#include "contact/endpoints/key_memo.h"
#include "contact/envelope/envelope.h"
#include "contact/media/read_spool.h"
#include "contact/pool/pool.h"
#include "contact/token/token.h"
#include "contact/token/token_format.h"
#include "core/byte_budget.h"
#include "core/clock.h"
#include "core/files_durable_directories.h"
#include "crypto/pbkdf2.h"
#include "engine/server.h"
#include "http/request.h"

namespace {

namespace fs = std::filesystem;
using contact::endpoints::ContactConfig;
using contact::endpoints::ContactHandlers;

constexpr std::string_view kPassword = "bench-pool-password";
constexpr std::size_t kIoThreads = 0;  // as the service: one per usable CPU

std::size_t blockingThreads() { return std::max(4u, std::thread::hardware_concurrency()); }

fs::path benchRoot() {
  const char* dir = std::getenv("VWA_BENCH_DIR");
  return dir != nullptr ? fs::path(dir) : fs::temp_directory_path();
}

// A fresh directory below the bench root, removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (benchRoot() / "vwa-contact-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A keep-alive loopback client that sends one POST and reads one reply at a time.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The reply's status code.
  int post(std::string_view target, std::string_view body) {
    const std::string req = fmt::format(
        "POST {} HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", target,
        body.size(), body);
    for (std::string_view rest = req; !rest.empty();) {
      const ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n <= 0) return -1;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    std::size_t headEnd;
    while ((headEnd = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return -1;
    const std::size_t lenAt = buf_.find("Content-Length: ");
    if (lenAt == std::string::npos || lenAt > headEnd) return -1;
    const std::size_t total = headEnd + 4 + std::stoul(buf_.substr(lenAt + 16));
    while (buf_.size() < total)
      if (!fill()) return -1;
    const int status = std::stoi(buf_.substr(9, 3));
    buf_.erase(0, total);
    return status;
  }

 private:
  bool fill() {
    std::array<char, 4096> chunk;
    const ssize_t n = ::read(fd_, chunk.data(), chunk.size());
    if (n <= 0) return false;
    buf_.append(chunk.data(), static_cast<std::size_t>(n));
    return true;
  }
  int fd_;
  std::string buf_;
};

// The contact routes served in this process on 127.0.0.1:<port>.
class ContactServer {
 public:
  explicit ContactServer(ContactConfig config)
      : config_(std::move(config)), blocking_(blockingThreads()), handlers_(config_, blocking_) {
    router_.add(
        {http::Verb::post, "/contact/send", contact::endpoints::kSendBodyLimit, http::Guard{}, handlers_.send()});
    core::Result<engine::Server> server = engine::Server::listen("127.0.0.1:0", router_, kIoThreads);
    if (!server) throw std::runtime_error(server.error().text());
    server_.emplace(std::move(*server));
    const std::string addr = server_->localAddress();
    port_ = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    thread_ = std::jthread([this] { (void)server_->run(); });
  }
  ~ContactServer() {
    server_->stop();
    thread_.join();
    blocking_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  ContactConfig config_;
  http::BlockingPool blocking_;
  ContactHandlers handlers_;
  http::Router router_;
  std::optional<engine::Server> server_;
  std::uint16_t port_ = 0;
  std::jthread thread_;
};

// Runs `work(client, i)` for i in [0, total) spread over `clients` threads; returns failures.
template <class Work>
int spread(int clients, int total, Work work) {
  std::atomic<int> next{0}, failed{0};
  std::vector<std::jthread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (int i; (i = next.fetch_add(1)) < total;)
        if (!work(c, i)) failed.fetch_add(1);
    });
  }
  threads.clear();
  return failed.load();
}

enum Medium : int { kDirect, kPoolNone, kPoolAes };

// The arguments of the HTTP send benchmarks: every medium, by 1 and by 64 clients.
void mediaByClients(benchmark::internal::Benchmark* b) {
  b->ArgNames({"medium", "clients"})->ArgsProduct({{kDirect, kPoolNone, kPoolAes}, {1, 64}});
}

// `clients` keep-alive clients of a contact server that sends in `medium`, all in a fresh
// directory below the bench root.
class SendClients {
 public:
  SendClients(Medium medium, int clients)
      : clients_(clients),
        server_(ContactConfig{.poolRoot = (dir_.path() / "pool-root").string(),
                              .quaestorRoot = (dir_.path() / "q-root").string(),
                              .poolMode = medium == kDirect ? "direct" : "pool",
                              .poolAlg = medium == kPoolAes ? "aes-256-gcm" : "none",
                              .poolPassword = std::string(kPassword),
                              .source = "bench"}) {
    for (int c = 0; c < clients; ++c) conns_.push_back(std::make_unique<Client>(server_.port()));
  }
  const fs::path& dir() const { return dir_.path(); }

  // `n` sends of one ordinary message, spread over the clients; returns how many failed.
  int send(int n) {
    return spread(clients_, n, [this](int c, int) { return conns_[c]->post("/contact/send", kBody) == 200; });
  }

 private:
  static constexpr std::string_view kBody =
      R"({"text":"a benchmark message of ordinary length","kind":"task","target":"t"})";
  ScratchDir dir_;  // first: the server works in it, and it goes last
  int clients_;
  ContactServer server_;
  std::vector<std::unique_ptr<Client>> conns_;
};

void BM_Send(benchmark::State& state) {
  const auto medium = static_cast<Medium>(state.range(0));
  const int clients = static_cast<int>(state.range(1));
  const int batch = medium == kPoolAes ? std::max(clients, 32) : std::max(4 * clients, 200);
  SendClients senders(medium, clients);
  for (auto _ : state) {
    if (senders.send(batch) != 0) state.SkipWithError("a send failed");
  }
  state.SetItemsProcessed(state.iterations() * batch);
  state.counters["clients"] = clients;
}
BENCHMARK(BM_Send)->Apply(mediaByClients)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same sends without HTTP: the medium called directly on one thread, to split the cost of a
// send between the file system and the request around it.
void BM_MediumSendInProcess(benchmark::State& state) {
  const auto medium = static_cast<Medium>(state.range(0));
  ScratchDir dir;
  const core::SystemClock wall;
  contact::media::SendClock clock(wall);
  core::DurableDirectories dirs;
  const std::string root = (dir.path() / "root").string();
  for (auto _ : state) {
    contact::envelope::SarnPayload payload{.Kind = "task",
                                           .Namespace = {},
                                           .Target = "t",
                                           .Text = "a benchmark message of ordinary length",
                                           .Via = "vorn-web-agent"};
    const core::Result<contact::media::ContactRecord> rec =
        medium == kDirect ? contact::direct::contactSendDirect(root, "task", payload, clock, dirs)
                          : contact::pool::contactSendPool(root, "bench", "task", payload,
                                                           medium == kPoolAes ? "aes-256-gcm" : "none",
                                                           contact::token::LazyKey(kPassword), clock, dirs);
    if (!rec) state.SkipWithError(rec.error().text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MediumSendInProcess)
    ->ArgNames({"medium"})
    ->Arg(kDirect)
    ->Arg(kPoolNone)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

// One new file by temporary name and rename in `d`: with the two syncs that make it durable
// (what every send must do at least), or without them (what durability costs).
bool plainWrite(const std::string& d, std::int64_t n, bool sync) {
  static const std::string content(230, 'x');  // about the size of an envelope file
  const std::string name = fmt::format("{}/f-{}.sarn", d, n), tmp = name + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ok = ok && (!sync || ::fsync(fd) == 0);
  ok = ::close(fd) == 0 && ok && ::rename(tmp.c_str(), name.c_str()) == 0;
  if (sync) {
    const int dfd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = ok && dfd >= 0 && ::fsync(dfd) == 0;
    if (dfd >= 0) ::close(dfd);
  }
  return ok;
}

// The floor of a send: the plain loop above, by 1 and 64 threads.
void plainWrites(benchmark::State& state, bool sync) {
  const int threads = static_cast<int>(state.range(0));
  const int batch = std::max(4 * threads, 200);
  ScratchDir dir;
  std::atomic<std::int64_t> seq{0};
  const std::string d = dir.path().string();
  for (auto _ : state) {
    const int failed = spread(threads, batch, [&](int, int) { return plainWrite(d, seq.fetch_add(1), sync); });
    if (failed != 0) state.SkipWithError("a write failed");
  }
  state.SetItemsProcessed(state.iterations() * batch);
  state.counters["clients"] = threads;
}
void BM_PlainDurableWrite(benchmark::State& state) { plainWrites(state, true); }
void BM_PlainWriteWithoutSync(benchmark::State& state) { plainWrites(state, false); }
BENCHMARK(BM_PlainDurableWrite)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(64)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK(BM_PlainWriteWithoutSync)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(64)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

// Times `sendBatch` (a batch of `batch` sends by `clients`, giving how many failed) in turns with
// as many plain durable writes by as many threads into `loopDir`; the time measured is that of the
// sends, and "sends_per_s", "loop_per_s" and "ratio" (sends over loop) are over all the batches.
template <typename SendBatch>
void timeBesideLoop(benchmark::State& state, int clients, int batch, const std::string& loopDir, SendBatch sendBatch) {
  std::atomic<std::int64_t> seq{0};
  double sendSeconds = 0, loopSeconds = 0;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    int failed = sendBatch();
    const Clock::time_point t1 = Clock::now();
    failed += spread(clients, batch, [&](int, int) { return plainWrite(loopDir, seq.fetch_add(1), true); });
    const Clock::time_point t2 = Clock::now();
    if (failed != 0) state.SkipWithError("a send or a write failed");
    const double send = std::chrono::duration<double>(t1 - t0).count();
    sendSeconds += send;
    loopSeconds += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(send);
  }
  const double n = static_cast<double>(state.iterations()) * batch;
  state.counters["clients"] = clients;
  state.counters["sends_per_s"] = n / sendSeconds;
  state.counters["loop_per_s"] = n / loopSeconds;
  state.counters["ratio"] = loopSeconds / sendSeconds;
}

// Sends beside their floor, taken in turns: a batch of sends by `clients` keep-alive clients,
// then a batch of the plain durable loop by as many threads in the same file system, and so on.
// The disk's speed drifts by several times within a minute when other work shares it, so only
// figures taken in such turns can be compared (timeBesideLoop).
void BM_SendBesideLoop(benchmark::State& state) {
  const auto medium = static_cast<Medium>(state.range(0));
  const int clients = static_cast<int>(state.range(1));
  const int batch = medium == kPoolAes ? std::max(clients, 32) : std::max(2 * clients, 100);
  SendClients senders(medium, clients);
  const std::string loopDir = (senders.dir() / "loop").string();
  fs::create_directories(loopDir);
  timeBesideLoop(state, clients, batch, loopDir, [&] { return senders.send(batch); });
}
BENCHMARK(BM_SendBesideLoop)->Apply(mediaByClients)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.5);

// The medium's own work beside the same loop, without HTTP: the sends called directly by `clients`
// threads sharing one clock and one core::DurableDirectories, in turns with the loop as above. What a
// send costs beyond this is the request around it.
void BM_MediumBesideLoop(benchmark::State& state) {
  const auto medium = static_cast<Medium>(state.range(0));
  const int clients = static_cast<int>(state.range(1));
  const int batch = medium == kPoolAes ? std::max(clients, 32) : std::max(2 * clients, 100);
  ScratchDir dir;
  const core::SystemClock wall;
  contact::media::SendClock clock(wall);
  core::DurableDirectories dirs;
  const contact::token::LazyKey key(kPassword);
  const std::string root = (dir.path() / "root").string(), loopDir = (dir.path() / "loop").string();
  fs::create_directories(loopDir);
  const auto sendOne = [&](int, int) {
    contact::envelope::SarnPayload payload{.Kind = "task",
                                           .Namespace = {},
                                           .Target = "t",
                                           .Text = "a benchmark message of ordinary length",
                                           .Via = "vorn-web-agent"};
    return static_cast<bool>(medium == kDirect ? contact::direct::contactSendDirect(root, "task", payload, clock, dirs)
                                               : contact::pool::contactSendPool(
                                                     root, "bench", "task", payload,
                                                     medium == kPoolAes ? "aes-256-gcm" : "none", key, clock, dirs));
  };
  timeBesideLoop(state, clients, batch, loopDir, [&] { return spread(clients, batch, sendOne); });
}
BENCHMARK(BM_MediumBesideLoop)
    ->ArgNames({"medium", "clients"})
    ->ArgsProduct({{kDirect, kPoolNone}, {1, 64}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.5);

// 200 envelopes sealed under one password in a pool inbox.
class SealedInbox {
 public:
  static constexpr int kFiles = 200;
  SealedInbox() {
    const fs::path inbox = dir_.path() / "pool" / "messages" / "inbox";
    fs::create_directories(inbox);
    // One seal, copied: sealing 200 times would derive 200 keys just to set up.
    contact::envelope::SarnPayload payload{.Kind = "task",
                                           .Namespace = "default",
                                           .Target = {},
                                           .Text = "a sealed benchmark message",
                                           .Via = "vorn-web-agent"};
    const contact::envelope::SarnPacket packet =
        contact::envelope::buildPacket("bench", "task", payload, 1700000000000);
    const std::string text =
        *contact::envelope::sealEnvelope("aes-256-gcm", contact::token::LazyKey(kPassword), packet) + "\n";
    for (int i = 0; i < kFiles; ++i) std::ofstream(inbox / fmt::format("pc-{}.sarn", 1700000000000 + i)) << text;
    texts_.assign(kFiles, text);
  }
  std::string root() const { return dir_.path().string(); }
  const std::vector<std::string>& texts() const { return texts_; }

 private:
  ScratchDir dir_;
  std::vector<std::string> texts_;
};

void BM_PoolReadSealed200(benchmark::State& state) {
  const std::size_t helpers = static_cast<std::size_t>(state.range(0));
  SealedInbox inbox;
  http::BlockingPool pool(blockingThreads());
  const contact::pool::ReadFanOut fan{helpers == 0 ? core::Spawn{} : core::Spawn([&pool](std::function<void()> t) {
                                        boost::asio::post(pool, std::move(t));
                                      }),
                                      helpers};
  for (auto _ : state) {
    core::Result<contact::media::ReadResult> r =
        contact::pool::contactReadPool(inbox.root(), contact::token::LazyKey(kPassword), fan);
    if (!r || r->Entries.size() != SealedInbox::kFiles) state.SkipWithError("read failed");
  }
  pool.join();
  state.counters["files"] = SealedInbox::kFiles;
}
BENCHMARK(BM_PoolReadSealed200)->ArgNames({"helpers"})->Arg(0)->Arg(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_OneKeyDerivation(benchmark::State& state) {
  std::array<std::uint8_t, 32> key{};
  for (auto _ : state) {
    crypto::pbkdf2SHA256(kPassword, contact::token::kSalt, contact::token::kIterations, key);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_OneKeyDerivation)->UseRealTime()->Unit(benchmark::kMillisecond);

// What the same read costs when every open derives its own key.
void BM_Open200SealedDerivingEach(benchmark::State& state) {
  SealedInbox inbox;
  for (auto _ : state) {
    for (const std::string& text : inbox.texts()) {
      if (!contact::envelope::openEnvelope(text, contact::token::LazyKey(kPassword)))
        state.SkipWithError("open failed");
    }
  }
}
BENCHMARK(BM_Open200SealedDerivingEach)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);

// n copies of one envelope file in `dir`, named in send order. Sealed copies share a nonce: they
// are only ever opened here.
void fillWithEnvelopes(const fs::path& dir, int n, bool sealed, std::string_view namePattern) {
  fs::create_directories(dir);
  contact::envelope::SarnPayload payload{.Kind = "task",
                                         .Namespace = "default",
                                         .Target = "reviewer",
                                         .Text = "review the patch on the contact channel",
                                         .Via = "vorn-web-agent"};
  const contact::envelope::SarnPacket packet = contact::envelope::buildPacket("bench", "task", payload, 1700000000000);
  const std::string text =
      *contact::envelope::sealEnvelope(sealed ? "aes-256-gcm" : "none", contact::token::LazyKey(kPassword), packet) +
      "\n";
  for (int i = 0; i < n; ++i) {
    std::ofstream(dir / fmt::format(fmt::runtime(namePattern), 1700000000000 + i)) << text;
  }
}

// Reads the whole of every named file in `dir`, as a read must at the least.
bool readWhole(const std::string& dir, const std::vector<std::string>& names) {
  std::array<char, 4096> buf;
  for (const std::string& name : names) {
    const int fd = ::open((dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
  }
  return true;
}

std::vector<std::string> listNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  }
  ::closedir(d);
  return names;
}

http::Request readRequest(bool sealed) {
  http::Request r;
  r.method = http::Verb::get;
  r.target = r.path = "/contact/read";
  if (sealed) r.query = "password=" + std::string(kPassword);
  return r;
}

// The read endpoint's work: the reply to GET /contact/read, with the handler's fan-out.
void readEndpoint(benchmark::State& state, const ContactConfig& config, bool sealed, std::size_t wantEntries) {
  http::BlockingPool pool(blockingThreads());
  const std::size_t helpers = std::min<std::size_t>(3, std::max(1u, std::thread::hardware_concurrency()) - 1);
  const contact::pool::ReadFanOut fan{[&pool](std::function<void()> t) { boost::asio::post(pool, std::move(t)); },
                                      helpers};
  const http::Request request = readRequest(sealed);
  core::ByteBudget spoolDisk(std::uint64_t{1} << 30);
  core::ByteBudget spoolMemory(std::uint64_t{64} << 20);
  const contact::media::SpoolPlace spoolDir{fs::temp_directory_path().string(), spoolDisk, spoolMemory};
  // Keeping no key, so that each read derives its own, as a read of a password not presented lately does.
  const core::SystemClock wall;
  contact::endpoints::KeyMemo keys(wall, {.keys = 0});
  std::size_t bytes = 0;
  for (auto _ : state) {
    const contact::media::ContactMode mode = contact::media::resolve(config.poolMode, config.poolRoot);
    const http::Reply reply = contact::endpoints::readReply(config, mode, request, fan, spoolDir, keys);
    if (reply.status != 200) state.SkipWithError("read failed");
    bytes = reply.body.size() + (reply.file ? reply.file->size() : 0) + reply.tail.size();
    benchmark::DoNotOptimize(reply);
  }
  pool.join();
  // A coarse check that every entry was opened: each one names its file once in the reply.
  if (bytes < wantEntries * 100) state.SkipWithError("reply too short for the entries");
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

void BM_PoolRead(benchmark::State& state) {
  const bool sealed = state.range(0) != 0;
  const int files = static_cast<int>(state.range(1));
  ScratchDir dir;
  fillWithEnvelopes(dir.path() / "pool" / "messages" / "inbox", files, sealed, "pc-{}.sarn");
  const ContactConfig config{.poolRoot = dir.path().string(),
                             .quaestorRoot = (dir.path() / "q").string(),
                             .poolMode = "pool",
                             .poolAlg = "none",
                             .poolPassword = {},
                             .source = "bench"};
  readEndpoint(state, config, sealed, static_cast<std::size_t>(files));
  state.counters["files"] = files;
}
BENCHMARK(BM_PoolRead)
    ->ArgNames({"sealed", "files"})
    ->ArgsProduct({{0, 1}, {10, 100, 1000, 10000}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The floor of a read of state.range(0) envelope files in one directory, named after
// `namePattern`: list the directory and read every file, or only the greatest `newest` names.
void readFloor(benchmark::State& state, std::string_view namePattern, std::optional<std::size_t> newest) {
  const int files = static_cast<int>(state.range(0));
  ScratchDir dir;
  const fs::path d = dir.path() / "files";
  fillWithEnvelopes(d, files, false, namePattern);
  for (auto _ : state) {
    std::vector<std::string> names = listNames(d.string());
    if (newest) {
      const std::size_t keep = std::min(*newest, names.size());
      std::nth_element(names.begin(), names.end() - static_cast<std::ptrdiff_t>(keep), names.end());
      names.erase(names.begin(), names.end() - static_cast<std::ptrdiff_t>(keep));
    }
    if (!readWhole(d.string(), names)) state.SkipWithError("read failed");
  }
  state.counters["files"] = files;
}

// The floor of a pool read: list the inbox and read every file in it.
void BM_PoolReadFloor(benchmark::State& state) { readFloor(state, "pc-{}.sarn", std::nullopt); }
BENCHMARK(BM_PoolReadFloor)
    ->ArgNames({"files"})
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_DirectRead(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  ScratchDir dir;
  fillWithEnvelopes(dir.path() / "q" / "events", files, false, "sig-{}-0.sarn");
  const ContactConfig config{.poolRoot = (dir.path() / "no-pool").string(),
                             .quaestorRoot = (dir.path() / "q").string(),
                             .poolMode = "direct",
                             .poolAlg = "none",
                             .poolPassword = {},
                             .source = "bench"};
  readEndpoint(state, config, false, std::min<std::size_t>(50, static_cast<std::size_t>(files)));
  state.counters["files"] = files;
}
BENCHMARK(BM_DirectRead)
    ->ArgNames({"files"})
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The floor of a direct read: list the events directory, pick the newest 50 names, read them.
void BM_DirectReadFloor(benchmark::State& state) { readFloor(state, "sig-{}-0.sarn", 50); }
BENCHMARK(BM_DirectReadFloor)
    ->ArgNames({"files"})
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
