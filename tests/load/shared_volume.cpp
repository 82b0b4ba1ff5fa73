/*
 * Sets up one GlusterFS or sshfs volume on this machine and mounts it at two directories, so that
 * two nodes can share it. The constructor checks the machine, then follows one of two mount paths,
 * each of which ends in a probe of both mounts that decides mounted_. Steps that fail leave their
 * reason through fail() and stop there. Steps that succeed record what they made, and undo() takes
 * down just what is recorded: mounts first, then the volume, then the daemons that served them.
 */
#include "load/shared_volume.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "load/load_support.h"
#include "load/scratch_file_system.h"
#include "support/slurp.h"

namespace load {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls `ready` every 50 ms for at most `limit`.
template <class Ready>
bool within(std::chrono::milliseconds limit, Ready ready) {
  // The loop has no condition of its own and ends through the two returns, so `ready` is called at
  // least once even with a zero limit. The time `ready` itself takes is not cut short.
  for (auto end = std::chrono::steady_clock::now() + limit;; std::this_thread::sleep_for(50ms)) {
    if (ready()) return true;
    // One last call after the limit, so a condition that came true during the final sleep still
    // counts.
    if (std::chrono::steady_clock::now() >= end) return ready();
  }
}

// The version number after `program` in what `command` prints ("glusterfs 10.3" -> "10.3").
std::string versionOf(const std::string& command, const std::string& program) {
  // `program` goes into the pattern as a regex and matches in either case. The number must follow
  // on the same line and hold at least one dot: "SSHFS version 3.7.3" gives "3.7.3", a bare "3"
  // gives nothing.
  const std::regex number(program + R"([^\d\n]*(\d+(\.\d+)+))", std::regex::icase);
  const std::string out = runCommand(command).output;
  std::smatch m;
  return std::regex_search(out, m, number) ? m[1].str() : std::string("(version unknown)");
}

// A name of this machine for the bricks: gluster refuses "localhost" and loopback literals, so
// the host name serves, when every address it resolves to is a loopback one (no traffic leaves).
std::string loopbackHostName(std::string* why) {
  std::array<char, 256> buf{};
  // The buffer starts zeroed and its last byte is kept out of the call, so the name is terminated
  // even if it was cut to fit.
  if (::gethostname(buf.data(), buf.size() - 1) != 0) {
    *why = "the host name cannot be read";
    return {};
  }
  const std::string host = buf.data();
  addrinfo hints{};
  // One socket type, so that an address is not listed again for datagram and raw sockets.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    *why = fmt::format("the host name {} does not resolve, and gluster takes no loopback literal for a brick", host);
    return {};
  }
  std::string other;
  for (const addrinfo* a = found; a != nullptr && other.empty(); a = a->ai_next) {
    std::array<char, INET6_ADDRSTRLEN> text{};
    const void* addr = nullptr;
    bool loopback = false;
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      addr = &in->sin_addr;
      loopback = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    } else if (a->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      addr = &in6->sin6_addr;
      loopback = IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
    }
    // The first address outside loopback ends the loop and is kept for the message. Families other
    // than IPv4 and IPv6 leave `addr` null and are passed over.
    if (!loopback && addr != nullptr) other = ::inet_ntop(a->ai_family, addr, text.data(), text.size());
  }
  ::freeaddrinfo(found);
  if (!other.empty()) {
    *why = fmt::format("the bricks are named by the host name, and {} resolves to {}, not to a loopback address", host,
                       other);
    return {};
  }
  return host;
}

// A port on 127.0.0.1 that nothing listens on just now.
std::uint16_t freeLoopbackPort() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  std::uint16_t port = 0;
  // sin_port is still 0, so the kernel picks the port at bind and getsockname reads it back. If
  // any call fails the result stays 0, which the caller takes as no port.
  if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (s >= 0) ::close(s);
  return port;
}

// Script mode keeps gluster from asking for confirmation, which stop and delete would otherwise
// do.
std::string gluster(const std::string& args) { return "gluster --mode=script --timeout=60 " + args; }

}  // namespace

SharedVolume::SharedVolume(std::string kind, const fs::path& work) : kind_(std::move(kind)) {
  nodes_ = {work / "node-a", work / "node-b"};
  std::error_code ec;
  for (const fs::path& n : nodes_) fs::create_directories(n, ec);
  if (::geteuid() != 0) {
    fail("mounting needs root, and this test runs as uid " + std::to_string(::geteuid()));
  } else if (!fs::exists("/dev/fuse")) {
    fail("this machine has no FUSE (/dev/fuse is missing)");
  } else if (kind_ == "glusterfs") {
    mountGlusterfs(work);
  } else if (kind_ == "sshfs") {
    mountSshfs(work);
  } else {
    fail("unknown shared file system " + kind_);
  }
  // A set-up that stopped half way is taken down at once. The destructor calls undo() again, which
  // then finds its records cleared.
  if (!mounted_) undo();
}

SharedVolume::~SharedVolume() { undo(); }

// Returns false so that a bool step can end with `return fail(...)`. A later reason replaces an
// earlier one.
bool SharedVolume::fail(std::string why) {
  whyNot_ = std::move(why);
  return false;
}

bool SharedVolume::usable() {
  for (const fs::path& n : nodes_) {
    const fs::path probe = n / ".probe";
    const bool ok = within(20s, [&] {
      std::error_code ec;
      // A .probe that already exists gives false without an error. The remove below clears it, so
      // the next try can succeed.
      const bool made = fs::create_directory(probe, ec) && !ec;
      fs::remove(probe, ec);
      return made;
    });
    if (!ok) return fail(fmt::format("{} is mounted but takes no directory within 20 s", n.string()));
  }
  return true;
}

bool SharedVolume::startGlusterd(const fs::path& work) {
  if (runCommand(gluster("volume list")).status == 0) return true;  // one runs already
  const fs::path pid = work / "glusterd.pid";
  const CommandResult started = runCommand("glusterd -p " + quoted(pid));
  if (started.status != 0) return fail("glusterd does not start: " + lastLine(started.output));
  // Set only when the daemon was started here. For one that ran before, it stays empty and undo()
  // leaves that daemon alone.
  glusterdPid_ = pid;
  if (!within(30s, [] { return runCommand(gluster("volume list")).status == 0; })) {
    return fail("glusterd started but does not answer within 30 s: " +
                lastLine(testing_support::slurp("/var/log/glusterfs/glusterd.log")));
  }
  return true;
}

void SharedVolume::mountGlusterfs(const fs::path& work) {
  for (const char* tool : {"glusterd", "gluster", "mount.glusterfs"}) {
    if (!haveTool(tool)) {
      fail(fmt::format("{} is not installed (scripts/setup --load installs it)", tool));
      return;
    }
  }
  std::string why;
  const std::string host = loopbackHostName(&why);
  if (host.empty()) {
    fail(why);
    return;
  }
  if (!startGlusterd(work)) return;
  // Process id and work directory together keep the names of tests running side by side apart.
  const std::string name = fmt::format("vwa-shared-{}-{}", ::getpid(), work.filename().string());
  std::string bricks;
  for (const char* b : {"brick-1", "brick-2"}) {
    fs::create_directories(work / b);
    // Each brick brings its own leading space, which is why the create command has none between
    // the name and the bricks.
    bricks += fmt::format(" {}:{}", host, (work / b).string());
  }
  // "force": the bricks are on the root file system, which gluster otherwise refuses.
  const CommandResult made = runCommand(gluster(fmt::format("volume create {}{} force", name, bricks)));
  if (made.status != 0) {
    fail("gluster volume create failed: " + lastLine(made.output));
    return;
  }
  // Recorded only once the volume exists, so undo() does not delete one that was never created.
  volume_ = name;
  const CommandResult started = runCommand(gluster("volume start " + name));
  if (started.status != 0) {
    fail("gluster volume start failed: " + lastLine(started.output));
    return;
  }
  volumeStarted_ = true;
  for (const fs::path& n : nodes_) {
    const CommandResult m = runCommand(fmt::format("mount -t glusterfs {}:/{} {}", host, name, quoted(n)));
    // Without a real mount the node would be a plain local directory that takes writes just as
    // well, so the mount point is checked too.
    if (m.status != 0 || runCommand("mountpoint -q " + quoted(n)).status != 0) {
      fail("mount -t glusterfs failed: " + lastLine(m.output));
      return;
    }
    ++mountsMade_;
  }
  description_ = fmt::format("GlusterFS {}, one volume of 2 bricks (files spread by name)",
                             versionOf("glusterfs --version", "glusterfs"));
  mounted_ = usable();
}

bool SharedVolume::startSshd(const fs::path& dir, std::uint16_t port) {
  const passwd* user = ::getpwuid(::geteuid());
  // The stream is a temporary: it is flushed and closed at the end of this statement, before sshd
  // reads the file.
  std::ofstream(dir / "sshd_config") << fmt::format(
      "Port {}\nListenAddress 127.0.0.1\nHostKey {}\nAuthorizedKeysFile {}\nPidFile {}\nAllowUsers {}\n"
      "PermitRootLogin prohibit-password\nPasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\n"
      "StrictModes no\nSubsystem sftp internal-sftp\n",
      port, (dir / "host_key").string(), (dir / "authorized_keys").string(), (dir / "sshd.pid").string(),
      user != nullptr ? user->pw_name : "root");
  // sshd runs its unprivileged half in this directory, fixed when it was built; it stays only if
  // it was there before.
  if (std::error_code ec; !fs::exists("/run/sshd")) madeSshdRunDir_ = fs::create_directory("/run/sshd", ec);
  // -D keeps sshd in the foreground, so the child held here is the daemon itself, and -e sends its
  // log to stderr, where the wait below looks for it.
  auto child =
      testing_support::ChildProcess::start("/usr/sbin/sshd", {"-D", "-e", "-f", (dir / "sshd_config").string()});
  if (!child) return fail("sshd does not start: " + child.error().text());
  sshd_ = std::make_unique<testing_support::ChildProcess>(std::move(*child));
  if (!sshd_->waitForStderr("Server listening on", 10s)) {
    std::string said = sshd_->stderrText();
    sshd_->kill(SIGKILL);
    (void)sshd_->wait(10s);
    // An empty sshd_ is what makes the loop in mountSshfs try another port.
    sshd_.reset();
    return fail("sshd does not listen: " + (said.empty() ? std::string("nothing said within 10 s") : lastLine(said)));
  }
  return true;
}

void SharedVolume::mountSshfs(const fs::path& work) {
  for (const char* tool : {"sshfs", "ssh-keygen", "/usr/sbin/sshd"}) {
    if (!haveTool(tool)) {
      fail(fmt::format("{} is not installed (scripts/setup --load installs it)", tool));
      return;
    }
  }
  const fs::path dir = work / "ssh";
  const fs::path exported = work / "exported";
  fs::create_directories(dir);
  fs::create_directories(exported);
  const CommandResult keys = runCommand(fmt::format(
      "ssh-keygen -q -t ed25519 -N '' -f {0}/host_key && ssh-keygen -q -t ed25519 -N '' -f {0}/client_key && "
      "cp {0}/client_key.pub {0}/authorized_keys",
      quoted(dir)));
  if (keys.status != 0) {
    fail("ssh-keygen failed: " + lastLine(keys.output));
    return;
  }
  // A port found free may be taken before sshd binds it: a few tries.
  std::uint16_t port = 0;
  for (int attempt = 0; attempt < 3 && !sshd_; ++attempt) {
    port = freeLoopbackPort();
    if (port == 0) fail("no free port on 127.0.0.1");
    if (port != 0) startSshd(dir, port);
  }
  if (!sshd_) return;
  // An earlier try may have left its reason here although a later one succeeded.
  whyNot_.clear();
  // The host key is written down beforehand because the ssh_config below refuses unknown hosts and
  // never prompts. A port other than 22 needs the bracketed form.
  std::ofstream(dir / "known_hosts") << fmt::format("[127.0.0.1]:{} {}", port,
                                                    testing_support::slurp(dir / "host_key.pub"));
  std::ofstream(dir / "ssh_config") << fmt::format(
      "Host *\n  IdentityFile {0}/client_key\n  IdentitiesOnly yes\n  UserKnownHostsFile {0}/known_hosts\n"
      "  GlobalKnownHostsFile /dev/null\n  StrictHostKeyChecking yes\n  BatchMode yes\n",
      dir.string());
  const passwd* user = ::getpwuid(::geteuid());
  for (const fs::path& n : nodes_) {
    // Without dir_cache=no a listing on one node misses what the other wrote for 20 s.
    const CommandResult m =
        runCommand(fmt::format("sshfs -F {} -p {} -o dir_cache=no {}@127.0.0.1:{} {}", quoted(dir / "ssh_config"), port,
                               user != nullptr ? user->pw_name : "root", exported.string(), quoted(n)));
    if (m.status != 0 || runCommand("mountpoint -q " + quoted(n)).status != 0) {
      fail("sshfs failed: " + lastLine(m.output));
      return;
    }
    // Counts the mounts from the front of nodes_, so undo() can use it as an index: 2 unmounts
    // node b, then node a.
    ++mountsMade_;
  }
  description_ = fmt::format("sshfs {} (SFTP to an sshd on 127.0.0.1, dir_cache=no)",
                             versionOf("sshfs --version", "sshfs version"));
  mounted_ = usable();
}

// Each record is cleared once handled, so a second call does nothing. The order matters: mounts go
// before the server behind them, and a volume must be stopped before it can be deleted.
void SharedVolume::undo() {
  // Lazy, so that a descriptor some child still holds cannot keep the mount.
  for (int i = mountsMade_ - 1; i >= 0; --i) {
    const std::string at = quoted(nodes_[static_cast<std::size_t>(i)]);
    runCommand(fmt::format("umount {0} || fusermount3 -u -z {0} || umount -l {0}", at));
  }
  mountsMade_ = 0;
  if (volumeStarted_) runCommand(gluster("volume stop " + volume_ + " force"));
  if (!volume_.empty()) runCommand(gluster("volume delete " + volume_));
  volumeStarted_ = false;
  volume_.clear();
  if (!glusterdPid_.empty()) {
    // Left running when another volume (of a test running beside this one) is still on it.
    const CommandResult left = runCommand(gluster("volume list"));
    const std::string pid = testing_support::slurp(glusterdPid_);
    const pid_t p = static_cast<pid_t>(std::atoi(pid.c_str()));
    // atoi gives 0 for text without a number, and kill(0, ...) would signal this test's own
    // process group.
    if (left.output.find("No volumes present") != std::string::npos && p > 0) {
      ::kill(p, SIGTERM);
      within(10s, [p] { return !alive(p); });
    }
    glusterdPid_.clear();
  }
  if (sshd_) {
    sshd_->kill(SIGTERM);
    (void)sshd_->wait(10s);
    sshd_.reset();
  }
  if (madeSshdRunDir_) {
    std::error_code ec;
    // Removes the directory only if it is empty, and an error is ignored.
    fs::remove("/run/sshd", ec);
    madeSshdRunDir_ = false;
  }
}

}  // namespace load
