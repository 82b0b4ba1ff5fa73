// fuzz-target-deps: vwa_core
// The strict Base64 reader on arbitrary bytes: what it accepts encodes back to the same length
// without line breaks and decodes again to the same bytes; every byte string survives a round
// trip; quote and trimSpace take any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/base64.h"
#include "core/text.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
bool decodesTo(std::string_view text, std::string_view bytes) {
  const auto r = core::base64Decode(text);
  return r.has_value() && *r == bytes;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  check(decodesTo(core::base64Encode(text), text));

  if (const auto decoded = core::base64Decode(text)) {
    std::size_t breaks = 0;
    for (const char c : text) breaks += (c == '\r' || c == '\n');
    const std::string again = core::base64Encode(*decoded);
    check(again.size() == text.size() - breaks);
    check(decodesTo(again, *decoded));
  }

  const std::string q = core::quote(text);
  check(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  const std::string_view trimmed = core::trimSpace(text);
  check(trimmed.data() >= text.data() && trimmed.data() + trimmed.size() <= text.data() + text.size());
  return 0;
}
