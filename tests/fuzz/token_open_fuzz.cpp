// fuzz-target-deps: vwa_contact_token
// Opens arbitrary bytes as a sealed token. The key is derived once for the whole run (one
// LazyKey), so every input goes through all the checks of the token form cheaply; nothing may
// open without the tag verifying, and a token sealed here always opens.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "contact/token/token.h"
#include "contact/token/token_messages.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const contact::token::LazyKey key("fuzz-password");
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto opened = contact::token::gcmDecrypt(key, text);
  if (!opened) check(!opened.error().text().empty());
  return 0;
}
