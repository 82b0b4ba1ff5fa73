// The one error type that crosses a module boundary, and the result aliases built on it.
//
// An Error carries a message text and, when it wraps another error, that error as its cause:
// wrapping "prefix: %w" around an inner error gives the text "prefix: " + inner.text().
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace core {

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}

  // text = before + cause.text() + after; the cause stays attached.
  static Error wrap(std::string_view before, Error cause, std::string_view after = {});

  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.get(); }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;  // shared: Error and Result<T> stay copyable
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline Status ok() { return {}; }

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }

template <class... Args>
std::unexpected<Error> errorf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// Runtime-chosen templates (message constants holding "{}").
template <class... Args>
std::unexpected<Error> errorfv(std::string_view f, Args&&... args) {
  return std::unexpected(Error(fmt::vformat(f, fmt::make_format_args(args...))));
}

}  // namespace core
