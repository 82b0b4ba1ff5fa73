#include "core/log.h"

#include <cerrno>
#include <ctime>
#include <string>

#include <fmt/format.h>
#include <unistd.h>

#include "core/write_all.h"

namespace core {
namespace {

// One write per entry: lines from concurrent threads never interleave inside a line.
void writeToStderr(std::string_view text) {
  (void)writeAll(STDERR_FILENO, text);  // a failure has nowhere left to be reported
}

std::string formatEntry(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", local.tm_year + 1900, local.tm_mon + 1,
                                 local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

}  // namespace

void logLine(std::string_view message) { writeToStderr(formatEntry(message)); }

void fatal(std::string_view message) {
  logLine(message);
  ::_exit(1);
}

}  // namespace core
