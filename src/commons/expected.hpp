#pragma once

// Propagating the error of an `std::expected` to the caller, written once.
//
//   TROVANE_TRY(check(x));                 // returns the error of check(x), if any
//   TROVANE_TRY_ASSIGN(target, parse(x));  // returns its error, or moves its value into target
//
// Both return `std::unexpected(error)`, which converts to the enclosing function's
// `std::expected<U, E>` when the error types agree. Use them where they make a function shorter;
// a single explicit `if (!r) return std::unexpected(r.error());` reads just as well. Coroutines
// cannot use them (they `return`, not `co_return`).

#include <expected>
#include <utility>

#define TROVANE_TRY(expr)                                                                    \
  do {                                                                                       \
    auto trovane_try_result_ = (expr);                                                       \
    if (!trovane_try_result_) return std::unexpected(std::move(trovane_try_result_.error())); \
  } while (false)

#define TROVANE_TRY_ASSIGN(target, expr)                                                     \
  do {                                                                                       \
    auto trovane_try_result_ = (expr);                                                       \
    if (!trovane_try_result_) return std::unexpected(std::move(trovane_try_result_.error())); \
    target = std::move(*trovane_try_result_);                                                \
  } while (false)
