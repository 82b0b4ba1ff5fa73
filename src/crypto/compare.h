// Comparison of secrets in time that does not depend on where they differ.
#pragma once

#include <string_view>

namespace crypto {

// True when `a` and `b` are equal. The time taken depends on the lengths only, never on the
// contents, so a caller can compare a presented secret with the expected one.
bool equalConstantTime(std::string_view a, std::string_view b);

}  // namespace crypto
