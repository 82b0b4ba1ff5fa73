#include "agent/completion_ids.h"

#include <algorithm>
#include <cstdint>

#include "core/random.h"

namespace agent {
namespace {

constexpr std::size_t kBytesPerId = kCompletionIdRandomChars / 2;
static_assert(2 * kBytesPerId == kCompletionIdRandomChars, "each byte gives two hex digits");

// Random bytes drawn from the source a block at a time and handed out once each.
class RandomBlock {
 public:
  // The next kBytesPerId bytes, never handed out before.
  const std::uint8_t* take() {
    if (used_ == bytes_.size()) {
      core::randomBytes(bytes_);
      used_ = 0;
    }
    const std::uint8_t* taken = bytes_.data() + used_;
    used_ += kBytesPerId;
    return taken;
  }

 private:
  static constexpr std::size_t kIdsPerBlock = 341;  // about 4 KiB
  std::array<std::uint8_t, kBytesPerId * kIdsPerBlock> bytes_{};
  std::size_t used_ = bytes_.size();  // drawn on first use
};

}  // namespace

CompletionId nextCompletionId() {
  // One block per thread that makes ids (the I/O threads): no lock, and no cache line that the
  // threads pass between them. A block is only a store of bytes not yet used, with no state that
  // another thread or another endpoint would need to see, so a thread's own is as good as a
  // shared one; each byte still goes into one id only. The process never forks, so no two
  // processes share a block either.
  thread_local RandomBlock block;
  static constexpr char kHex[] = "0123456789abcdef";
  CompletionId id;
  char* out = std::copy(kCompletionIdPrefix.begin(), kCompletionIdPrefix.end(), id.chars_.begin());
  const std::uint8_t* bytes = block.take();
  for (std::size_t i = 0; i < kBytesPerId; ++i) {
    *out++ = kHex[bytes[i] >> 4];
    *out++ = kHex[bytes[i] & 0xF];
  }
  return id;
}

}  // namespace agent
