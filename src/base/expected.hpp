// Passing a failure on. Inside the module a failure is a value, a
// `std::expected<T, E>`; most code that meets one returns it to its own
// caller unchanged, or translated into the caller's error type.
//
//   auto bytes = SORV_TRY(store.load(cid));   // the value, or return the error
//   SORV_TRY(check(bytes));                   // the same for expected<void, E>
//
// A failure of type `From` leaves a function whose error type is `To` when
//   - `To` is `From`;
//   - `To` is constructible from `From`; or
//   - the pair has a translation, declared once beside `To`:
//       To translate_error(std::type_identity<To>, const From&);
//     found by argument-dependent lookup.
// Any other pair does not compile. A lambda that uses SORV_TRY names its
// return type: the failure is not an expected until it meets one.
#pragma once

#include <concepts>
#include <expected>
#include <type_traits>
#include <utility>

namespace sorv::base {

template <class To, class From>
concept TranslatableError = requires(const From& from) {
  { translate_error(std::type_identity<To>{}, from) } -> std::same_as<To>;
};

template <class To, class From>
concept PassableError = std::same_as<To, From> || std::constructible_from<To, From> || TranslatableError<To, From>;

template <class To, class From>
  requires PassableError<To, std::remove_cvref_t<From>>
To pass_error(From&& from) {
  using F = std::remove_cvref_t<From>;
  if constexpr (std::same_as<To, F> || std::constructible_from<To, F>) {
    return To(std::forward<From>(from));
  } else {
    return translate_error(std::type_identity<To>{}, std::as_const(from));
  }
}

// A failure on its way out of a function: converts to whatever
// `std::expected<T, To>` the function returns.
template <class E>
struct Failure {
  E error;

  template <class T, class To>
    requires PassableError<To, E>
  operator std::expected<T, To>() && {
    return std::unexpected(pass_error<To>(std::move(error)));
  }
};

template <class E>
Failure<std::remove_cvref_t<E>> fail(E&& error) {
  return {std::forward<E>(error)};
}

}  // namespace sorv::base

// The value of `expr` (an expected), or a return of its error from the
// enclosing function. A GNU statement expression, which both compilers the
// module builds with accept.
#define SORV_TRY(expr)                                                       \
  ({                                                                         \
    auto&& sorv_try_ = (expr);                                               \
    if (!sorv_try_) return ::sorv::base::fail(std::move(sorv_try_).error()); \
    *std::forward<decltype(sorv_try_)>(sorv_try_);                           \
  })
