// Process settings a long-running server needs: a peer that closes early must not kill the process
// with SIGPIPE, and every connection needs a descriptor, so the soft open-files limit is raised to
// the hard one. Called once at start, before any thread is started.
#pragma once

namespace engine {

void prepareProcessForServing() noexcept;

}  // namespace engine
