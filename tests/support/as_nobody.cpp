#include "support/as_nobody.h"

#include <unistd.h>

#include <fmt/format.h>

namespace testing_support {
namespace {

constexpr const char* kSetpriv = "/usr/bin/setpriv";

}  // namespace

bool canRunAsNobody() { return ::geteuid() == 0 && ::access(kSetpriv, X_OK) == 0; }

core::Result<ChildProcess> startAsNobody(const std::vector<std::string>& args) {
  std::vector<std::string> all = {fmt::format("--reuid={}", kNobody), fmt::format("--regid={}", kNobody),
                                  "--clear-groups", serviceBinary()};
  all.insert(all.end(), args.begin(), args.end());
  return ChildProcess::start(kSetpriv, all);
}

}  // namespace testing_support
