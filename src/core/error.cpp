/*
 * Builds a wrapped error from one joined text and a shared cause.
 */
#include "core/error.h"

namespace core {

Error Error::wrap(std::string_view before, Error cause, std::string_view after) {
  std::string text;
  text.reserve(before.size() + cause.text().size() + after.size());
  text.append(before).append(cause.text()).append(after);
  Error e(std::move(text));
  // Moved only now, since the joined text above still needed the cause's.
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

}  // namespace core
