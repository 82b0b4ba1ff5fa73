// Runs a program as a child process for process tests: its standard output is read line by line
// (with a time-out), its standard error collected as text, and the child is killed and reaped
// when the object goes away. startService() starts the service binary built by this tree and
// waits for its alive line, which carries the port the system chose.
//
//   TempDir state;
//   Result<RunningService> svc = startService({"-bind", "127.0.0.1:0", "-state-dir", state.str()});
//   ASSERT_THAT(svc, IsOk());
//   HttpClient::get(svc->port, "/health") ...          // see support/http_client.h
//   svc->process.kill(); svc->process.wait(5s);       // or just let it go out of scope
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace testing_support {

struct ChildOptions {
  // argv[0] as the child sees it; empty: the program path.
  std::string argv0;
  // Working directory of the child; empty: the test's own.
  std::string workingDir;
  // Environment changes on top of the test's environment: a value replaces or adds the
  // variable, std::nullopt removes it.
  std::map<std::string, std::optional<std::string>> env;
  // Resource limits set in the child before exec (soft and hard alike, so the program cannot raise
  // them): its address space in bytes (RLIMIT_AS), so that a runaway allocation fails inside the
  // child instead of taking the machine's memory; its open files (RLIMIT_NOFILE).
  std::optional<std::uint64_t> addressSpaceBytes;
  std::optional<std::uint64_t> openFiles;
  // The CPUs the child may run on, as taskset sets them before exec; empty: those of the test.
  std::vector<int> cpus;
};

// How a child ended.
struct ExitStatus {
  bool exited = false;  // ended by exit(); `code` holds the status
  int code = -1;
  int signal = 0;  // the signal that ended it, when !exited

  bool operator==(const ExitStatus&) const = default;
  static ExitStatus exitedWith(int code) { return {true, code, 0}; }
};

class ChildProcess {
 public:
  // Starts `program` with `args` (argv[1..]). Fails when the program cannot be run.
  [[nodiscard]] static core::Result<ChildProcess> start(const std::string& program,
                                                        const std::vector<std::string>& args,
                                                        const ChildOptions& options = {});
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();  // kills (SIGKILL) and reaps a child still running

  pid_t pid() const;

  // The next complete line of standard output, without its line feed. Fails on time-out or when
  // the output ended first ("stdout closed").
  [[nodiscard]] core::Result<std::string> readStdoutLine(std::chrono::milliseconds timeout);

  // Everything the child wrote to standard output / standard error so far (after wait(): all of it).
  std::string stdoutText() const;
  std::string stderrText() const;

  // Waits until the stderr text contains `needle`; false on time-out.
  bool waitForStderr(const std::string& needle, std::chrono::milliseconds timeout) const;

  // Waits for the child to end and for its output to be read to the end. Fails on time-out.
  [[nodiscard]] core::Result<ExitStatus> wait(std::chrono::milliseconds timeout);

  // Sends `signal` to a child still running.
  void kill(int signal);

 private:
  struct Impl;
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Path of the service binary, from the environment variable VWA_BINARY that CTest sets.
std::string serviceBinary();

struct RunningService {
  ChildProcess process;
  std::string address;  // from the alive line, "127.0.0.1:41234"
  std::uint16_t port = 0;
  int pid = 0;                           // from the alive line
  std::vector<std::string> stdoutLines;  // lines before and including the alive line
};

// Starts the service binary with `args` and reads standard output up to the alive line
// "vorn-web-agent alive: pid=<pid> listen=<host:port>". Pass "-bind 127.0.0.1:0" and a
// "-state-dir" of a TempDir. Fails (with the child's stderr in the text) when no alive line comes.
[[nodiscard]] core::Result<RunningService> startService(const std::vector<std::string>& args,
                                                        const ChildOptions& options = {},
                                                        std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Reads the standard output of a started service (or of a wrapper that execs it) up to the alive
// line, as startService() does.
[[nodiscard]] core::Result<RunningService> awaitAlive(ChildProcess child,
                                                      std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace testing_support
