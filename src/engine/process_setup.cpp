#include "engine/process_setup.h"

#include <sys/resource.h>

#include <csignal>

namespace engine {

void prepareProcessForServing() noexcept {
  std::signal(SIGPIPE, SIG_IGN);
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);  // best effort: the old limit still serves
  }
}

}  // namespace engine
