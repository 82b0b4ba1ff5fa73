// Flat propagation of Result/Status values, with an optional annotation of the error on the way
// out: a prefix text (wrapped as "prefix" + cause) or a callable Error -> Error.
#pragma once

#include <concepts>
#include <functional>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace core::internal {
inline Error annotate(Error e) { return e; }
inline Error annotate(Error e, std::string_view before) { return Error::wrap(before, std::move(e)); }
// Formatting left alone: clang-format 14 runs a requires clause into the declaration.
// clang-format off
template <class F>
  requires std::invocable<F, Error>
Error annotate(Error e, F&& f) {
  return std::invoke(std::forward<F>(f), std::move(e));
}
// clang-format on
}  // namespace core::internal

#define CORE_CONCAT_INNER_(a, b) a##b
#define CORE_CONCAT_(a, b) CORE_CONCAT_INNER_(a, b)

#define RETURN_IF_ERROR(expr, ...)                                                                               \
  do {                                                                                                           \
    if (auto core_r_ = (expr); !core_r_) [[unlikely]]                                                            \
      return std::unexpected(::core::internal::annotate(std::move(core_r_).error() __VA_OPT__(, ) __VA_ARGS__)); \
  } while (false)

#define ASSIGN_OR_RETURN(lhs, expr, ...)                                                                            \
  auto CORE_CONCAT_(core_r_, __LINE__) = (expr);                                                                    \
  if (!CORE_CONCAT_(core_r_, __LINE__)) [[unlikely]]                                                                \
    return std::unexpected(                                                                                         \
        ::core::internal::annotate(std::move(CORE_CONCAT_(core_r_, __LINE__)).error() __VA_OPT__(, ) __VA_ARGS__)); \
  lhs = *std::move(CORE_CONCAT_(core_r_, __LINE__))
