#include "support/child_process.h"

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

// Takes the error number as an argument because callers save errno first; a close() in between
// could overwrite it.
std::string errnoText(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

// Resetting to -1 makes a second call harmless and lets clean-up code pass descriptors that were
// never opened.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// Lives on the heap so that its address stays the same when a ChildProcess is moved; the reader
// thread holds a raw pointer to it.
struct ChildProcess::Impl {
  pid_t pid = -1;
  // Once the child is reaped the system may give its pid to another process, so no signal may be
  // sent after this is set.
  bool reaped = false;
  ExitStatus status;

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::string out;             // all of stdout so far
  std::size_t outLinePos = 0;  // start of the first line not yet handed out
  std::string err;
  bool outEnded = false;
  bool errEnded = false;
  std::thread reader;

  // Drains both pipes until both reach end of file.
  void readLoop(int outFd, int errFd) {
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    char buf[4096];
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        // Tests for any event, not just POLLIN, because a closed pipe may report only POLLHUP. The
        // read then returns 0 and ends that stream.
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lock(mu);
        if (n <= 0) {
          ::close(fds[i].fd);
          // poll ignores negative descriptors, and the outer loop stops once both are negative.
          fds[i].fd = -1;
          (i == 0 ? outEnded : errEnded) = true;
        } else {
          (i == 0 ? out : err).append(buf, static_cast<std::size_t>(n));
        }
        changed.notify_all();
      }
    }
    // Also reached when poll fails, so that waiters are released in that case too.
    std::lock_guard lock(mu);
    outEnded = errEnded = true;
    changed.notify_all();
  }

  // Exit status 2 becomes {true, 2, 0}; death by SIGKILL becomes {false, -1, 9}.
  void reap(int wstatus) {
    reaped = true;
    if (WIFEXITED(wstatus)) {
      status = ExitStatus::exitedWith(WEXITSTATUS(wstatus));
    } else if (WIFSIGNALED(wstatus)) {
      status = ExitStatus{false, -1, WTERMSIG(wstatus)};
    }
  }

  // The child is killed before the join because the reader returns only when the pipes reach end
  // of file. The join must come before the fields go away, as the thread still uses them, and
  // destroying a joinable thread would terminate the test program.
  ~Impl() {
    if (pid > 0 && !reaped) {
      ::kill(pid, SIGKILL);
      int wstatus = 0;
      while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
      }
    }
    if (reader.joinable()) reader.join();
  }
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete Impl to
// delete it. A moved-from object has no Impl and may only be assigned to or destroyed.
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

core::Result<ChildProcess> ChildProcess::start(const std::string& program, const std::vector<std::string>& args,
                                               const ChildOptions& options) {
  // Everything the child needs is built before fork: after it only async-signal-safe calls run.
  std::vector<std::string> argvStore;
  argvStore.push_back(options.argv0.empty() ? program : options.argv0);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::map<std::string, std::string> envMap;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::size_t eq = entry.find('=');
    if (eq != std::string::npos) envMap[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : options.env) {
    if (value) envMap[name] = *value;
    else envMap.erase(name);
  }
  std::vector<std::string> envStore;
  for (const auto& [name, value] : envMap) envStore.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1}, execPipe[2] = {-1, -1};
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0 || ::pipe2(execPipe, O_CLOEXEC) != 0) {
    const int e = errno;
    for (int* p : {outPipe, errPipe, execPipe}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
    return core::fail(errnoText("pipe", e));
  }
  const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const char* workingDir = options.workingDir.empty() ? nullptr : options.workingDir.c_str();
  const std::optional<std::uint64_t> addressSpace = options.addressSpaceBytes;
  const std::optional<std::uint64_t> openFiles = options.openFiles;
  const bool pinned = !options.cpus.empty();
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  for (const int cpu : options.cpus) CPU_SET(cpu, &cpus);

  const pid_t pid = ::fork();
  if (pid == 0) {
    if (devNull >= 0) ::dup2(devNull, STDIN_FILENO);
    ::dup2(outPipe[1], STDOUT_FILENO);
    ::dup2(errPipe[1], STDERR_FILENO);
    bool limited = true;
    if (addressSpace) {
      const rlimit l{static_cast<rlim_t>(*addressSpace), static_cast<rlim_t>(*addressSpace)};
      limited = limited && ::setrlimit(RLIMIT_AS, &l) == 0;
    }
    if (openFiles) {
      const rlimit l{static_cast<rlim_t>(*openFiles), static_cast<rlim_t>(*openFiles)};
      limited = limited && ::setrlimit(RLIMIT_NOFILE, &l) == 0;
    }
    if (pinned) limited = limited && ::sched_setaffinity(0, sizeof cpus, &cpus) == 0;
    if (!limited) {
      const int e = errno;
      [[maybe_unused]] const ssize_t ignored = ::write(execPipe[1], &e, sizeof e);
      ::_exit(127);
    }
    if (workingDir == nullptr || ::chdir(workingDir) == 0) ::execve(program.c_str(), argv.data(), envp.data());
    const int e = errno;
    [[maybe_unused]] const ssize_t ignored = ::write(execPipe[1], &e, sizeof e);
    ::_exit(127);
  }
  const int forkErr = errno;
  if (devNull >= 0) ::close(devNull);
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  closeFd(execPipe[1]);
  if (pid < 0) {
    closeFd(outPipe[0]);
    closeFd(errPipe[0]);
    closeFd(execPipe[0]);
    return core::fail(errnoText("fork", forkErr));
  }

  int execErr = 0;
  ssize_t n;
  do {
    n = ::read(execPipe[0], &execErr, sizeof execErr);
  } while (n < 0 && errno == EINTR);
  closeFd(execPipe[0]);
  if (n == sizeof execErr) {
    closeFd(outPipe[0]);
    closeFd(errPipe[0]);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    return core::fail(errnoText(("exec " + program).c_str(), execErr));
  }

  auto impl = std::make_unique<Impl>();
  impl->pid = pid;
  impl->reader = std::thread([raw = impl.get(), o = outPipe[0], e = errPipe[0]] { raw->readLoop(o, e); });
  return ChildProcess(std::move(impl));
}

pid_t ChildProcess::pid() const { return impl_->pid; }

core::Result<std::string> ChildProcess::readStdoutLine(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  std::size_t nl = std::string::npos;
  // Complete lines already buffered are still handed out after the stream has ended. With "a\nb"
  // and then end of file, the first call returns "a" and the second fails, as "b" has no line
  // feed.
  const bool ready = impl_->changed.wait_for(lock, timeout, [&] {
    nl = impl_->out.find('\n', impl_->outLinePos);
    return nl != std::string::npos || impl_->outEnded;
  });
  if (nl == std::string::npos) {
    return core::fail(ready ? "stdout closed" : "no stdout line within " + std::to_string(timeout.count()) + " ms");
  }
  std::string line = impl_->out.substr(impl_->outLinePos, nl - impl_->outLinePos);
  impl_->outLinePos = nl + 1;
  return line;
}

std::string ChildProcess::stdoutText() const {
  std::lock_guard lock(impl_->mu);
  return impl_->out;
}

std::string ChildProcess::stderrText() const {
  std::lock_guard lock(impl_->mu);
  return impl_->err;
}

bool ChildProcess::waitForStderr(const std::string& needle, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Searches the whole text each time, so a needle split over two reads is found. The end of
  // standard error does not cut the wait short.
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->err.find(needle) != std::string::npos; });
}

core::Result<ExitStatus> ChildProcess::wait(std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (!impl_->reaped) {
    int wstatus = 0;
    // waitpid has no time-out, so it is polled without blocking every 2 ms. After a time-out the
    // child is left running and wait() may be called again.
    const pid_t r = ::waitpid(impl_->pid, &wstatus, WNOHANG);
    if (r == impl_->pid) {
      impl_->reap(wstatus);
      break;
    }
    if (r < 0 && errno != EINTR) return core::fail(errnoText("waitpid", errno));
    if (Clock::now() >= deadline) return core::fail("the child is still running");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  {
    // Exit alone does not mean that the last output has been read, so the rest of the same
    // deadline is spent on that. The lock is released before the join because the reader takes it
    // once more before it returns.
    std::unique_lock lock(impl_->mu);
    if (!impl_->changed.wait_until(lock, deadline, [&] { return impl_->outEnded && impl_->errEnded; })) {
      return core::fail("the child's output is still open");
    }
  }
  if (impl_->reader.joinable()) impl_->reader.join();
  return impl_->status;
}

void ChildProcess::kill(int signal) {
  if (!impl_->reaped) ::kill(impl_->pid, signal);
}

std::string serviceBinary() {
  const char* path = std::getenv("VWA_BINARY");
  return path != nullptr ? path : "";
}

core::Result<RunningService> startService(const std::vector<std::string>& args, const ChildOptions& options,
                                          std::chrono::milliseconds timeout) {
  const std::string binary = serviceBinary();
  if (binary.empty()) return core::fail("VWA_BINARY is not set (run the test through ctest)");
  core::Result<ChildProcess> child = ChildProcess::start(binary, args, options);
  if (!child) return std::unexpected(std::move(child).error());
  return awaitAlive(std::move(*child), timeout);
}

// Takes the child by value, so each failed return destroys it and thereby kills the process. One
// deadline covers all lines together, not each line.
core::Result<RunningService> awaitAlive(ChildProcess child, std::chrono::milliseconds timeout) {
  constexpr std::string_view kAlive = "vorn-web-agent alive: pid=";
  constexpr std::string_view kListen = " listen=";
  std::vector<std::string> lines;
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Clamped at zero so that a line already buffered is still returned when the deadline has just
    // passed.
    core::Result<std::string> line = child.readStdoutLine(std::max(left, std::chrono::milliseconds(0)));
    if (!line) {
      return core::fail("no alive line (" + line.error().text() + "); stderr: " + child.stderrText());
    }
    lines.push_back(*line);
    std::string_view l = *line;
    if (!l.starts_with(kAlive)) continue;
    l.remove_prefix(kAlive.size());
    const std::size_t at = l.find(kListen);
    if (at == std::string_view::npos) return core::fail("malformed alive line: " + *line);
    RunningService svc{std::move(child), std::string(l.substr(at + kListen.size())), 0, 0, std::move(lines)};
    const std::string_view pidText = l.substr(0, at);
    std::from_chars(pidText.data(), pidText.data() + pidText.size(), svc.pid);
    // The last colon is taken because an IPv6 host contains colons itself.
    const std::size_t colon = svc.address.rfind(':');
    if (colon == std::string::npos) return core::fail("alive line without a port: " + svc.stdoutLines.back());
    std::from_chars(svc.address.data() + colon + 1, svc.address.data() + svc.address.size(), svc.port);
    // from_chars leaves the port at 0 when the text is not a number or does not fit 16 bits, such
    // as 70000, so this check covers those cases too.
    if (svc.port == 0) return core::fail("alive line without a port: " + svc.stdoutLines.back());
    return svc;
  }
}

}  // namespace testing_support
