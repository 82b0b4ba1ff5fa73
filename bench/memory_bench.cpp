// bench-deps:
// Resident memory of a running service under three loads, read from /proc/<pid>/status:
// idle (before any request), with N keep-alive connections open (each has been answered once),
// and after given amounts of chat bodies have passed through POST /v1/chat/completions.
//
//   memory_bench --addr 127.0.0.1:PORT --pid PID --key KEY [--connections 1000]
//                [--gib 1,2,10] [--streams 8]
//
// Prints one "name value" line per figure (KiB unless the name says otherwise). The chat bodies
// come in a fixed cycle of sizes from 1 KiB to 3 MiB, so that buffers grow and shrink as they
// would with real clients; "gib" counts the request bodies sent. Memory that grows between the
// second and the last mark is what a leak or fragmentation would show.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Target {
  std::string host;
  std::uint16_t port = 0;
};

long rssKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "memory_bench: %s\n", what.c_str());
  std::exit(1);
}

// A blocking keep-alive client that sends one request and reads its whole reply at a time.
class Client {
 public:
  explicit Client(const Target& t) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) die(std::string("socket: ") + std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(t.port);
    if (::inet_pton(AF_INET, t.host.c_str(), &addr.sin_addr) != 1) die("bad address " + t.host);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      die(std::string("connect: ") + std::strerror(errno));
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `head` and `body`, then reads the reply; returns its status and leaves its body in
  // body().
  int exchange(std::string_view head, std::string_view body) {
    if (!sendAll(head) || !sendAll(body)) return -1;
    std::size_t headEnd;
    while ((headEnd = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return -1;
    std::size_t lenAt = buf_.find("Content-Length: ");
    if (lenAt == std::string::npos || lenAt > headEnd) lenAt = buf_.find("content-length: ");
    if (lenAt == std::string::npos || lenAt > headEnd) return -1;
    const std::size_t total = headEnd + 4 + std::strtoul(buf_.c_str() + lenAt + 16, nullptr, 10);
    while (buf_.size() < total)
      if (!fill()) return -1;
    const int status = std::atoi(buf_.c_str() + 9);
    body_.assign(buf_, headEnd + 4, total - headEnd - 4);
    buf_.erase(0, total);
    return status;
  }
  const std::string& body() const { return body_; }

 private:
  bool sendAll(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool fill() {
    char chunk[65536];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  int fd_;
  std::string buf_;
  std::string body_;
};

std::string chatBody(std::size_t textBytes) {
  // Plain text with a few characters the codec must escape, as chat text has.
  static constexpr std::string_view kWords = "the agent said \"yes\" and went on.\n ";
  std::string text;
  text.reserve(textBytes);
  while (text.size() < textBytes) text.append(kWords.substr(0, std::min(kWords.size(), textBytes - text.size())));
  std::string body =
      R"({"model":"memory-bench","messages":[{"role":"system","content":"be brief"},{"role":"user","content":")";
  for (char c : text) {
    if (c == '"') {
      body += "\\\"";
    } else if (c == '\n') {
      body += "\\n";
    } else {
      body += c;
    }
  }
  body += R"("}]})";
  return body;
}

std::string postHead(std::string_view path, std::string_view key, std::size_t length) {
  std::ostringstream h;
  h << "POST " << path << " HTTP/1.1\r\nHost: localhost\r\nX-API-Key: " << key
    << "\r\nContent-Type: application/json\r\nContent-Length: " << length << "\r\n\r\n";
  return h.str();
}

}  // namespace

int main(int argc, char** argv) {
  Target target;
  int pid = 0;
  std::string key;
  int connections = 1000;
  int streams = 8;
  std::vector<double> marks = {1, 2, 10};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i], value = argv[i + 1];
    if (name == "--addr") {
      const std::size_t colon = value.rfind(':');
      target.host = value.substr(0, colon);
      target.port = static_cast<std::uint16_t>(std::atoi(value.c_str() + colon + 1));
    } else if (name == "--pid") {
      pid = std::atoi(value.c_str());
    } else if (name == "--key") {
      key = value;
    } else if (name == "--connections") {
      connections = std::atoi(value.c_str());
    } else if (name == "--streams") {
      streams = std::max(1, std::atoi(value.c_str()));
    } else if (name == "--gib") {
      marks.clear();
      std::istringstream list(value);
      for (std::string item; std::getline(list, item, ',');) marks.push_back(std::atof(item.c_str()));
    } else {
      die("unknown option " + name);
    }
  }
  if (target.port == 0 || pid == 0 || key.empty()) die("need --addr, --pid and --key");

  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }

  std::printf("rss_idle_kib %ld\n", rssKiB(pid));
  std::fflush(stdout);

  {
    std::vector<std::unique_ptr<Client>> open;
    const std::string health = "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n";
    for (int i = 0; i < connections; ++i) {
      open.push_back(std::make_unique<Client>(target));
      if (open.back()->exchange(health, {}) != 200) die("GET /health failed");
    }
    // Let every I/O thread settle into its wait before reading.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::printf("rss_connections %d\nrss_with_connections_kib %ld\n", connections, rssKiB(pid));
    std::fflush(stdout);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::printf("rss_after_connections_closed_kib %ld\n", rssKiB(pid));
  std::fflush(stdout);

  const std::vector<std::size_t> sizes = {1 << 10, 64 << 10, 3 << 20, 16 << 10, 1 << 20, 256 << 10, 2 << 20};
  std::vector<std::string> bodies, heads;
  for (std::size_t s : sizes) {
    bodies.push_back(chatBody(s));
    heads.push_back(postHead("/v1/chat/completions", key, bodies.back().size()));
  }

  std::atomic<std::uint64_t> sent{0};
  std::atomic<bool> failed{false};
  std::sort(marks.begin(), marks.end());
  const auto start = std::chrono::steady_clock::now();
  for (double mark : marks) {
    const auto goal = static_cast<std::uint64_t>(mark * static_cast<double>(1ull << 30));
    std::vector<std::jthread> threads;
    for (int s = 0; s < streams; ++s) {
      threads.emplace_back([&, s] {
        Client client(target);
        for (std::size_t i = static_cast<std::size_t>(s); sent.load() < goal && !failed; ++i) {
          const std::size_t k = i % bodies.size();
          if (client.exchange(heads[k], bodies[k]) != 200 ||
              client.body().find("echo: the agent") == std::string::npos) {
            failed = true;
            return;
          }
          sent += bodies[k].size();
        }
      });
    }
    threads.clear();
    if (failed) die("a chat request failed");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("rss_after_gib %g %ld\n", mark, rssKiB(pid));
    std::printf("chat_body_mib_per_s_to %g %.0f\n", mark, static_cast<double>(sent.load()) / secs / (1 << 20));
    std::fflush(stdout);
  }
  return 0;
}
