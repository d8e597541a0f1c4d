// Result<T, E> is the return type of every fallible operation: a value or an error value.
// Errors are values; exceptions are reserved for internal faults.
#pragma once

#include <expected>

#include "src/base/error.h"

namespace vorlan::base {

template <typename T, typename E = Error>
using Result = std::expected<T, E>;

// Shorthand for returning an error: `return Err(PackError{...});`.
template <typename E>
std::unexpected<std::decay_t<E>> Err(E&& e) {
  return std::unexpected<std::decay_t<E>>(std::forward<E>(e));
}

}  // namespace vorlan::base

namespace vorlan {
using base::Err;
using base::Result;
}  // namespace vorlan

// Propagates the error of a Result-valued expression out of the enclosing function, converting
// it to the function's error type; yields the value otherwise. (A statement expression: g++ and
// clang both support it.)
#define VORLAN_TRY(expr)                                               \
  __extension__({                                                      \
    auto&& vorlan_try_result_ = (expr);                                \
    if (!vorlan_try_result_) {                                         \
      return ::std::unexpected(std::move(vorlan_try_result_).error()); \
    }                                                                  \
    std::move(vorlan_try_result_).value();                             \
  })
