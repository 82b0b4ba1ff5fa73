#include "agent/completion_ids.h"

#include <algorithm>
#include <span>

#include "agent/agent_messages.h"
#include "core/random.h"
#include "core/text.h"

namespace agent {

std::string CompletionIds::next() {
  static_assert(2 * kBytesPerId == kCompletionIdRandomChars, "each byte gives two hex digits");
  std::array<std::uint8_t, kBytesPerId> bytes;
  {
    std::lock_guard lock(mu_);
    if (used_ == block_.size()) {
      core::randomBytes(block_);
      used_ = 0;
    }
    std::copy_n(block_.begin() + static_cast<std::ptrdiff_t>(used_), kBytesPerId, bytes.begin());
    used_ += kBytesPerId;
  }
  std::string id;
  id.reserve(kCompletionIdPrefix.size() + kCompletionIdRandomChars);
  id.append(kCompletionIdPrefix);
  core::appendHexLower(id, bytes);
  return id;
}

}  // namespace agent
