// fuzz-target-deps: vwa_contact_envelope
// Opens arbitrary bytes as an envelope file (one key derivation for the whole run). What opens
// has the required packet fields, and sealed again under "none" opens to the same packet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "contact/envelope/envelope.h"
#include "contact/token/token.h"
#include "json/writer.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const contact::token::LazyKey key("fuzz-password");
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto opened = contact::envelope::openEnvelope(text, key);
  if (!opened) return 0;
  const contact::envelope::SarnPacket& p = opened->packet;
  check(!p.ID.empty() && !p.Source.empty() && !p.Kind.empty() && p.Payload.has_value());
  const auto resealed = contact::envelope::sealEnvelope("none", contact::token::LazyKey(""), p);
  check(resealed.has_value());
  const auto again = contact::envelope::openEnvelope(*resealed, contact::token::LazyKey(""));
  check(again.has_value());
  check(json::encode(toJSON(again->packet)) == json::encode(toJSON(p)));
  return 0;
}
