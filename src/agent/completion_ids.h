// Completion ids: "chatcmpl-" followed by 24 lowercase hexadecimal digits that carry 96 bits
// from the system's secure random source, new for every reply. Asking the source for a few bytes
// costs microseconds per call, so the bytes are taken from a block drawn at once; each byte serves
// one id only.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "agent/agent_messages.h"

namespace agent {

// One id, held in place: making one allocates nothing.
class CompletionId {
 public:
  static constexpr std::size_t kChars = kCompletionIdPrefix.size() + kCompletionIdRandomChars;

  std::string_view text() const { return {chars_.data(), chars_.size()}; }

 private:
  friend CompletionId nextCompletionId();
  CompletionId() = default;

  std::array<char, kChars> chars_;
};

// A fresh id. Thread-safe without a lock: each thread draws from a block of random bytes of its
// own. A source that cannot deliver ends the process (core/random.h).
CompletionId nextCompletionId();

}  // namespace agent
