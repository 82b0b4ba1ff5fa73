// Completion ids: "chatcmpl-" followed by 24 lowercase hexadecimal digits that carry 96 bits
// from the system's secure random source, new for every reply. Asking the source for a few bytes
// costs microseconds per call, so the bytes are taken from a block drawn at once; each byte serves
// one id only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace agent {

class CompletionIds {
 public:
  CompletionIds() = default;
  CompletionIds(const CompletionIds&) = delete;
  CompletionIds& operator=(const CompletionIds&) = delete;

  // A fresh id. Thread-safe. A source that cannot deliver ends the process (core/random.h).
  std::string next();

 private:
  static constexpr std::size_t kBytesPerId = 12;
  static constexpr std::size_t kBlockBytes = kBytesPerId * 341;  // about 4 KiB

  std::mutex mu_;
  std::array<std::uint8_t, kBlockBytes> block_{};
  std::size_t used_ = kBlockBytes;  // drawn on first use
};

}  // namespace agent
