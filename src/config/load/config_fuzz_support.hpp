// The checks the configuration fuzz targets share: a reader run on both
// paths, a value written back and read again, and errors that point inside
// the input.
//
// Every failing read has its spans checked, and its display built without
// the document. The display with the document's lines scans the whole text,
// so an input builds it once: for its first error, and once more for its
// first error that masks a secret.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "config/write/write.hpp"
#include "toml/toml.hpp"

namespace sorv::config::fuzzing {

inline void require(bool ok) {
  if (!ok) std::abort();
}

// The input being read, and which full displays it has built.
struct Input {
  std::string_view text;
  bool displayed = false;
  bool displayed_masked = false;
};

inline Input& input() {
  static Input current;
  return current;
}

inline void begin_input(std::string_view text) { input() = Input{text, false, false}; }

template <class T>
void check_text(const Result<T>& text) {
  if (text) return;
  const ReadError& error = text.error();
  Input& in = input();
  require(!error.span || error.span->end <= in.text.size());
  require(!error.mask || error.mask->end <= in.text.size());
  bool& displayed = error.mask ? in.displayed_masked : in.displayed;
  // Without a span the display leaves the document out.
  if (displayed || !error.span) {
    require(!error.display().empty());
    return;
  }
  displayed = true;
  ReadError shown = error;
  shown.source = std::string(in.text);
  require(!shown.display().empty());
}

// Values equal as read, where a NaN equals a NaN and the sign of a zero
// counts. A NaN never equals itself and loses its sign when written, so a
// value that holds one (nested anywhere: it then differs from itself) is
// compared as R writes it. Two such values R refuses to write (a count
// above i64, a path not in UTF-8) cannot be told apart further.
template <Writer R>
bool equal(const typename R::value_type& a, const typename R::value_type& b) {
  if constexpr (std::is_floating_point_v<typename R::value_type>) {
    return a == b ? std::signbit(a) == std::signbit(b) : std::isnan(a) && std::isnan(b);
  } else {
    if (a == b) return true;
    if (a == a || b == b) return false;
    auto x = R::write(a);
    auto y = R::write(b);
    if (x && y) return toml::same_value(*x, *y);
    return !x && !y;
  }
}

template <Writer R>
bool same(const Result<typename R::value_type>& a, const Result<typename R::value_type>& b) {
  return a.has_value() == b.has_value() && (a ? equal<R>(*a, *b) : a.error() == b.error());
}

// A value read by R written back: it fails only for a count above i64, else
// it reads back (on the table path) as the same value and writes as the same
// tree.
template <Writer R>
void round_trip(const typename R::value_type& value, const WriteResult<toml::Value>& written) {
  if (!written) {
    require(written.error() == WriteError::U64TooLarge);
    return;
  }
  auto back = read_from_table<R>(*written);
  require(back.has_value());
  require(equal<R>(*back, value));
  auto again = R::write(*back);
  require(again.has_value() && toml::same_value(*again, *written));
}

template <Writer R>
void round_trip(const typename R::value_type& value) {
  round_trip<R>(value, R::write(value));
}

// A value read on both paths; the table path runs only where the text
// converts to a value tree.
template <class T>
struct Both {
  std::optional<Result<T>> table;
  Result<T> text;
};

template <Reader R>
Both<typename R::value_type> both(const toml::Value* tree, const toml::DocValue& doc) {
  Both<typename R::value_type> out{std::nullopt, deserialize<R>(doc)};
  check_text(out.text);
  if (out.text) round_trip<R>(*out.text);
  if (!tree) return out;
  out.table = read_from_table<R>(*tree);
  require(*out.table || !out.table->error().display().empty());
  if (*out.table && out.text) require(equal<R>(**out.table, *out.text));
  return out;
}

// Calls `check(result)` on each path's result.
template <class T, class F>
void each_path(const Both<T>& b, F check) {
  if (b.table) check(*b.table);
  check(b.text);
}

}  // namespace sorv::config::fuzzing
