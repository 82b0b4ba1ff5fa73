#include "engine/linger.h"

namespace engine {

void Linger::DiscardAwaiter::complete(const boost::system::error_code& ec, std::size_t n) noexcept {
  if (!ec.failed() && n != 0 && !linger_.line_.expired()) {
    linger_.moveDeadline();
    try {
      receive();
      return;
    } catch (...) {
      // No room for the bytes: lingering ends here.
    }
  }
  coroutine_.resume();
}

}  // namespace engine
