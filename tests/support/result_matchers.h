// GoogleTest matchers for Result/Status values.
#pragma once

#include <gmock/gmock.h>

// IsOk shows the error's text on failure; HasErrorText hands that text to an inner matcher, which
// explains its own mismatch.
MATCHER(IsOk, "") {
  if (arg.has_value()) return true;
  *result_listener << "error: " << arg.error().text();
  return false;
}

MATCHER_P(HasErrorText, m, "") {
  if (arg.has_value()) {
    *result_listener << "has a value";
    return false;
  }
  return testing::ExplainMatchResult(m, arg.error().text(), result_listener);
}
