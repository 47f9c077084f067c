// The readers of the engine (engine.hpp): the Reader and Writer concepts, the
// entry points on both paths (node.hpp), and the readers of scalars,
// containers, enumerations and untagged values. Composite readers take their
// element readers as template arguments (List<Text>, Map<Struct<Crew>>,
// Enum<BackendKind>, Checked<List<Enum<ReasoningEffort>>, &check>).
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/expected.hpp"
#include "config/engine/error.hpp"
#include "config/engine/keys.hpp"
#include "config/engine/node.hpp"
#include "config/engine/variants.hpp"
#include "toml/document.hpp"
#include "toml/value.hpp"

namespace sorv::config {

template <class R>
concept Reader = requires(const Node& node) {
  typename R::value_type;
  { R::read(node) } -> std::same_as<Result<typename R::value_type>>;
};

// A reader that also writes its values back (every reader of a declared field).
template <class R>
concept Writer = Reader<R> && requires(const typename R::value_type& value) {
  { R::write(value) } -> std::same_as<WriteResult<toml::Value>>;
};

// Reads `node` with R; an error that no deeper reader placed takes the node's
// position (text path).
template <Reader R>
Result<typename R::value_type> read_value(const Node& node) {
  auto result = R::read(node);
  if (!result) result.error().set_span_if_none(node.span());
  return result;
}

// --- entry points -------------------------------------------------------------------

// Table path: a value of a value tree, or a whole tree.
template <Reader R>
Result<typename R::value_type> read_from_table(const toml::Value& value) {
  return read_value<R>(Node::tree(value));
}
template <Reader R>
Result<typename R::value_type> read_from_table(const toml::Table& root) {
  return read_value<R>(Node::tree(root));
}

// Text path: a value of a parsed document. Errors carry spans; given the
// document's text, they also carry it and display with line and column.
template <Reader R>
Result<typename R::value_type> deserialize(const toml::DocValue& value) {
  return read_value<R>(Node::text(value));
}
template <Reader R>
Result<typename R::value_type> deserialize(const toml::DocValue& value, std::string_view source) {
  auto result = deserialize<R>(value);
  if (!result) result.error().source = std::string(source);
  return result;
}

// "invalid type: {node described}, expected {expected}", or the number
// conversion failure met while describing it.
ReadError invalid_type_for(const Node& node, std::string_view expected);

// --- scalar readers ---------------------------------------------------------------

// A string; on the table path a date-time is taken as its TOML text.
struct Text {
  using value_type = std::string;
  static Result<std::string> read(const Node& node);
  static WriteResult<toml::Value> write(const std::string& value);
};
struct Boolean {
  using value_type = bool;
  static Result<bool> read(const Node& node);
  static WriteResult<toml::Value> write(bool value);
};
// Unsigned integers, named by width in errors; negative or too large values are
// invalid values. A 64-bit count above the largest TOML integer (i64) has no
// TOML form.
struct U16 {
  using value_type = std::uint16_t;
  static Result<std::uint16_t> read(const Node& node);
  static WriteResult<toml::Value> write(std::uint16_t value);
};
struct U32 {
  using value_type = std::uint32_t;
  static Result<std::uint32_t> read(const Node& node);
  static WriteResult<toml::Value> write(std::uint32_t value);
};
struct U64 {
  using value_type = std::uint64_t;
  static Result<std::uint64_t> read(const Node& node);
  static WriteResult<toml::Value> write(std::uint64_t value);
};
struct Usize {
  using value_type = std::size_t;
  static Result<std::size_t> read(const Node& node);
  static WriteResult<toml::Value> write(std::size_t value);
};
// A count greater than zero ("a nonzero usize").
struct NonzeroUsize {
  using value_type = std::size_t;
  static Result<std::size_t> read(const Node& node);
  static WriteResult<toml::Value> write(std::size_t value);
};
struct I64 {
  using value_type = std::int64_t;
  static Result<std::int64_t> read(const Node& node);
  static WriteResult<toml::Value> write(std::int64_t value);
};
// A float, or an integer taken as one. A NaN is written with its sign bit
// cleared.
struct F64 {
  using value_type = double;
  static Result<double> read(const Node& node);
  static WriteResult<toml::Value> write(double value);
};
// A string taken as a file-system path, unchanged ("path string"); a path
// whose bytes are not UTF-8 has no TOML form.
struct PathValue {
  using value_type = std::filesystem::path;
  static Result<std::filesystem::path> read(const Node& node);
  static WriteResult<toml::Value> write(const std::filesystem::path& value);
};

// --- containers ------------------------------------------------------------------------

namespace detail {
// An array of the items' forms, in the container's order.
template <class R, class Items>
WriteResult<toml::Value> write_items(const Items& items) {
  std::vector<toml::Value> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(SORV_TRY(R::write(item)));
  return toml::Value::make_array(std::move(out));
}
}  // namespace detail

// An array, in order, repeats kept; "a sequence".
template <Reader R>
struct List {
  using value_type = std::vector<typename R::value_type>;
  static Result<value_type> read(const Node& node) {
    if (node.shape() != toml::ValueKind::Array) return std::unexpected(invalid_type_for(node, kExpectSequence));
    value_type out;
    out.reserve(node.size());
    for (std::size_t i = 0; i < node.size(); ++i) out.push_back(SORV_TRY(read_value<R>(node.item(i))));
    return out;
  }
  static WriteResult<toml::Value> write(const value_type& items) { return detail::write_items<R>(items); }
};

// An array read as a set: each item once, ascending.
template <Reader R>
struct Set {
  using value_type = std::set<typename R::value_type>;
  static Result<value_type> read(const Node& node) {
    auto items = SORV_TRY(List<R>::read(node));
    return value_type(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  }
  // Ascending, as the set holds them.
  static WriteResult<toml::Value> write(const value_type& items) { return detail::write_items<R>(items); }
};

// A table whose keys are names and whose values are entries; "a map". The
// default container keeps ascending byte order of the names.
template <Reader R, class Container = std::map<std::string, typename R::value_type>>
struct Map {
  using value_type = Container;
  static Result<value_type> read(const Node& node) {
    if (node.shape() != toml::ValueKind::Table) return std::unexpected(invalid_type_for(node, kExpectMap));
    value_type out;
    for (std::size_t i = 0; i < node.size(); ++i) {
      Node::Entry entry = node.entry(i);
      auto item = read_value<R>(entry.value);
      if (!item) {
        item.error().add_key(entry.key);
        return std::unexpected(std::move(item.error()));
      }
      out.emplace(std::string(entry.key), std::move(*item));
    }
    return out;
  }
  // The table orders the names whatever order the container visits them in.
  static WriteResult<toml::Value> write(const value_type& entries) {
    toml::Table table;
    for (const auto& [name, item] : entries) table.insert_or_assign(std::string(name), SORV_TRY(R::write(item)));
    return toml::Value::make_table(std::move(table));
  }
};

// R, then a check of the value read; the check's error is the value's error
// (its key and position).
template <Reader R, auto Check>
struct Checked {
  using value_type = typename R::value_type;
  static Result<value_type> read(const Node& node) {
    auto v = R::read(node);
    if (!v) return v;
    SORV_TRY(Check(std::as_const(*v)));
    return v;
  }
  static WriteResult<toml::Value> write(const value_type& value) { return R::write(value); }
};

// A secret-bearing value read by R: an error met in it describes values by
// their kind alone ("invalid type: string, expected a map"; Node::as_secret)
// and, on the text path, masks the whole value in the display. R must describe
// the values it refuses through the node (every invalid type does; integer
// ranges and enumeration spellings quote their text and are no secrets).
template <Reader R>
struct Secret {
  using value_type = typename R::value_type;
  static Result<value_type> read(const Node& node) {
    auto v = read_value<R>(node.as_secret());
    if (!v) v.error().mask_secret(node.span());
    return v;
  }
  static WriteResult<toml::Value> write(const value_type& value) { return R::write(value); }
};

// --- enumerations ----------------------------------------------------------------

// How an enumeration reads and writes. The primary template covers an enum
// whose variants carry no data, its table found by variants_of(E{})
// (variants.hpp). A type whose variants carry data specialises it with the
// same members: `index` names the variant a value holds, and `write_data`
// gives the form of the data a variant carries.
template <class E>
struct EnumSchema {
  static constexpr const VariantTable& variants = variants_of(E{});
  static constexpr bool carries_data(std::size_t) { return false; }
  static E unit(std::size_t index) { return static_cast<E>(index); }
  static Result<E> data(std::size_t index, const Node&) { return unit(index); }
  static std::size_t index(E value) { return static_cast<std::size_t>(value); }
  static WriteResult<toml::Value> write_data(E) { return toml::Value::make_table(); }
};

namespace detail {
// A unit variant written as a one-entry table: its value must be an empty table
// or an empty array.
Result<void> check_unit_content(const Node& value);
}  // namespace detail

// A string holding a spelling, or a table of exactly one entry whose key is the
// spelling (its value empty for a unit variant, the data otherwise).
template <class E>
struct Enum {
  using value_type = E;
  static Result<E> read(const Node& node) {
    using S = EnumSchema<E>;
    switch (node.kind()) {
      case toml::ValueKind::String: {
        const std::size_t index = SORV_TRY(match_variant(S::variants, node.string()));
        if (S::carries_data(index)) {
          return std::unexpected(make_invalid_type_error(kUnexpectedUnitVariant, kExpectNewtypeVariant));
        }
        return S::unit(index);
      }
      case toml::ValueKind::Table: {
        if (node.size() == 0) return std::unexpected(make_config_error(kNoElementMessage));
        if (node.size() > 1) return std::unexpected(make_config_error(kManyElementsMessage));
        Node::Entry entry = node.entry(0);
        auto index = match_variant(S::variants, entry.key);
        if (!index) {
          index.error().set_span_if_none(entry.key_span);
          return std::unexpected(std::move(index.error()));
        }
        if (S::carries_data(*index)) {
          auto data = S::data(*index, entry.value);
          if (!data) data.error().set_span_if_none(entry.value.span());
          return data;
        }
        SORV_TRY(detail::check_unit_content(entry.value));
        return S::unit(*index);
      }
      default: return std::unexpected(node.enum_kind_error());
    }
  }
  // The variant's spelling, or a one-entry table of it holding the data.
  static WriteResult<toml::Value> write(const E& value) {
    using S = EnumSchema<E>;
    const std::size_t index = S::index(value);
    std::string spelling(S::variants.canonical[index]);
    if (!S::carries_data(index)) return toml::Value::make_string(std::move(spelling));
    toml::Table table;
    table.insert_or_assign(std::move(spelling), SORV_TRY(S::write_data(value)));
    return toml::Value::make_table(std::move(table));
  }
};

// The keyword form of an untagged type: only a bare string holding a spelling
// matches (never a table, not even one whose key is the spelling).
template <class E>
struct Keyword {
  using value_type = E;
  static Result<E> read(const Node& node) {
    if (node.shape() != toml::ValueKind::String) return std::unexpected(invalid_type_for(node, kExpectString));
    return EnumSchema<E>::unit(SORV_TRY(match_variant(EnumSchema<E>::variants, node.string())));
  }
  static WriteResult<toml::Value> write(const E& value) {
    return toml::Value::make_string(std::string(EnumSchema<E>::variants.canonical[EnumSchema<E>::index(value)]));
  }
};

// --- untagged types ---------------------------------------------------------------

// Specialise with `name` (for the message) and `forms`, the readers tried in
// order, e.g. UntaggedForms<Keyword<ScopeKeyword>, List<Text>>. Each form
// reads one alternative of the variant T and writes it back: the alternative a
// value holds is written by the form whose value it is.
template <class T>
struct UntaggedSchema;

template <Reader... R>
struct UntaggedForms {};

template <Reader R, class T>
Result<T> untagged_form(const Node& node) {
  return Result<T>(std::in_place, SORV_TRY(R::read(node)));
}

namespace detail {
// The first form that reads `buffered`, or none.
template <class T, Reader... R>
std::optional<Result<T>> read_untagged(const Node& buffered, UntaggedForms<R...>) {
  std::optional<Result<T>> hit;
  (void)((hit = untagged_form<R, T>(buffered), hit->has_value()) || ...);
  if (hit && !hit->has_value()) hit.reset();
  return hit;
}

// The form whose value is A writes it.
template <class A, Reader R, Reader... Rest>
WriteResult<toml::Value> write_alternative(const A& value) {
  if constexpr (std::same_as<typename R::value_type, A>) {
    return R::write(value);
  } else {
    static_assert(sizeof...(Rest) > 0, "every alternative of an untagged type has a form");
    return write_alternative<A, Rest...>(value);
  }
}

template <class T, Reader... R>
WriteResult<toml::Value> write_untagged(const T& value, UntaggedForms<R...>) {
  return std::visit([](const auto& held) { return write_alternative<std::remove_cvref_t<decltype(held)>, R...>(held); },
                    value);
}
}  // namespace detail

// The value is buffered first (on the text path that can fail, node.hpp), then
// read by each form in turn; the first that reads wins. A buffered value holds
// no more than it holds: a structure form refuses surplus array elements on
// both paths. When no form reads, the forms' errors are dropped for "data did
// not match any variant of untagged enum {name}".
template <class T>
struct Untagged {
  using value_type = T;
  static Result<T> read(const Node& node) {
    SORV_TRY(node.buffer());
    auto hit = detail::read_untagged<T>(node.as_buffered(), typename UntaggedSchema<T>::forms{});
    if (hit) return std::move(*hit);
    return std::unexpected(make_config_error(std::string(kUntaggedPrefix) + std::string(UntaggedSchema<T>::name)));
  }
  static WriteResult<toml::Value> write(const T& value) {
    return detail::write_untagged(value, typename UntaggedSchema<T>::forms{});
  }
};

}  // namespace sorv::config
