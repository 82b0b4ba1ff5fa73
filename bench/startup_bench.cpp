// bench-deps:
// Start-up time of the service binary: from the exec to the alive line on its standard output,
// over a number of starts (each on port 0 with a fresh state directory), then the process is
// killed. Prints one "name value" line per figure, in milliseconds:
//
//   startup_bench BINARY [--runs 20]
//   -> startup_runs 20 / startup_median_ms 4.1 / startup_min_ms 3.8 / startup_max_ms 6.0 /
//      startup_page_faults 900 (the median count at the alive line)
//
// The clock starts just before posix_spawn, so the figure includes the dynamic loader and the
// library initialisers, as a supervisor starting the service would see it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Minor page faults of the process so far (field 10 of /proc/<pid>/stat). On virtual machines
// where a fault is expensive they are a good part of the start-up time.
long minorFaults(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return -1;
  char buf[1024];
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  const char* p = std::strrchr(buf, ')');  // the command name may hold spaces
  long value = -1;
  for (int field = 2; p != nullptr && field < 10; ++field) p = std::strchr(p + 1, ' ');
  if (p != nullptr) value = std::strtol(p + 1, nullptr, 10);
  return value;
}

struct Start {
  double ms = -1;  // negative: no alive line within five seconds
  long faults = -1;
};

// Time from spawn to the alive line, and the page faults taken by then.
Start oneStart(const std::string& binary, const std::string& stateDir) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {
      binary, "-bind", "127.0.0.1:0", "-state-dir", stateDir, "-api-key", "startup-bench-key-0123456789"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const Clock::time_point start = Clock::now();
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return {};
  }

  Start result;
  std::string seen;
  const Clock::time_point deadline = start + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    const int left =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (::poll(&p, 1, std::max(left, 1)) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
    if (seen.find(" alive: ") != std::string::npos && seen.find('\n') != std::string::npos) {
      result.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      result.faults = minorFaults(pid);
      break;
    }
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(out[0]);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s BINARY [--runs N]\n", argv[0]);
    return 2;
  }
  const std::string binary = argv[1];
  int runs = 20;
  if (argc >= 4 && std::strcmp(argv[2], "--runs") == 0) runs = std::max(1, std::atoi(argv[3]));

  char pattern[] = "/tmp/vwa-startup-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string base = pattern;

  // One start first that is not counted: it brings the binary and its libraries into the page
  // cache, as on any machine where the service has run before.
  (void)oneStart(binary, base + "/warm");
  std::vector<double> times;
  std::vector<long> faults;
  for (int i = 0; i < runs; ++i) {
    const Start s = oneStart(binary, base + "/s" + std::to_string(i));
    if (s.ms < 0) {
      std::fprintf(stderr, "start %d: no alive line within 5 s\n", i);
      return 1;
    }
    times.push_back(s.ms);
    faults.push_back(s.faults);
  }
  std::string rm = "rm -rf '" + base + "'";
  if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", base.c_str());

  std::sort(times.begin(), times.end());
  std::sort(faults.begin(), faults.end());
  const std::size_t n = times.size();
  const double median = n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
  std::printf("startup_runs %zu\nstartup_median_ms %.2f\nstartup_min_ms %.2f\nstartup_max_ms %.2f\n", n, median,
              times.front(), times.back());
  std::printf("startup_page_faults %ld\n", faults[n / 2]);
  return 0;
}
