// Standard Base64 (RFC 4648 section 4): alphabet A-Z a-z 0-9 + /, padded with "=", no line breaks
// on writing. Reading is strict: carriage returns and line feeds are skipped anywhere; any other
// character outside the alphabet, a misplaced "=", or a length (without the skipped line breaks)
// that is not a multiple of four is an error.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace core {

std::string base64Encode(std::string_view bytes);
[[nodiscard]] Result<std::string> base64Decode(std::string_view text);

}  // namespace core
