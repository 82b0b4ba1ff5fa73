/*
 * Overwrites secret option values in place, using the argument index, offset and length recorded
 * for each occurrence.
 */
#include "service/secrets.h"

#include <algorithm>
#include <cstring>

namespace service {

void hideSecretValues(std::span<char*> args, const core::ParsedOptions& parsed,
                      std::span<const std::string_view> secretNames) {
  for (const core::OptionOccurrence& o : parsed.occurrences) {
    if (std::find(secretNames.begin(), secretNames.end(), o.name) == secretNames.end()) continue;
    if (o.argIndex >= args.size()) continue;
    char* arg = args[o.argIndex];
    const std::size_t len = std::strlen(arg);
    if (o.offset > len) continue;
    // Clamped to the argument's end so its terminator survives: offset 10 and length 40 in a
    // 42-byte argument write 32 bytes.
    std::memset(arg + o.offset, 'x', std::min(o.length, len - o.offset));
  }
}

}  // namespace service
