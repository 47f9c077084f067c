// The reading engine of every configuration type, on both paths (node.hpp).
//
// A reader is a type with `value_type` and `static Result<value_type>
// read(const Node&)`. The scalar readers are in readers.hpp; composite readers take
// their element readers as template arguments (List<Text>, Map<Struct<Crew>>,
// Enum<BackendKind>, Checked<List<Enum<ReasoningEffort>>, &check>).
//
// A structure is declared once, beside its fields, by specialising Schema:
//
//   struct BackendRef {
//     std::optional<std::string> endpoint;
//     std::optional<BackendKind> kind;
//     ...
//   };
//   template <> struct Schema<BackendRef> {
//     static constexpr std::string_view name = "BackendRef";  // "struct BackendRef"
//     static constexpr UnknownKeys unknown = UnknownKeys::Refuse;  // optional; Skip if absent
//     static constexpr std::array fields = {
//         field<&BackendRef::endpoint, Text>("endpoint"),
//         field<&BackendRef::kind, Enum<BackendKind>>("kind"),
//         ...
//     };
//     // optional: static Result<void> check(const BackendRef&);
//   };
//
// and read with Struct<BackendRef>. The fields are the single statement of the
// type's keys: their order is the declaration order, and the recognition
// table (keys_of<BackendRef>(), keys.hpp) is derived from them at compile
// time, which also refuses a key or alias given twice. A field's need follows
// from its member: a std::optional member is optional (absent stays unset);
// any other member is defaulted, its default being the member's initialiser;
// `.required()` makes it required, `.alias("timeoutSecs")` gives it a second
// spelling.
//
// How a structure reads (the same on both paths, node.hpp holds the
// differences):
//   table: entries in ascending byte order of key; an unknown key is read past
//          (its value still walked on the text path) or refused by the type;
//          a key whose field already holds a value is a duplicate; a failing
//          value gets its key put in front of the key path; afterwards the
//          first required key missing, in declaration order, fails;
//   array: element i is the value of key i; a missing element leaves its field
//          unset or defaulted, or, for a required key, fails with the invalid
//          length (i, "struct X with N elements"); surplus elements: node.hpp;
//   other: "invalid type: {the value}, expected struct X";
//   then the type's own check, if it has one.
// On the text path every error takes the position of the innermost value that
// failed (an unknown key: the key; an unknown spelling in table form: its key).
//
// Every reader also writes: `static WriteResult<toml::Value> write(const
// value_type&)` gives the value's TOML form, so the same declarations that read
// a type write it back (write.hpp). A structure writes its keys in declaration
// order into a table (which orders them by bytes); a field whose optional
// member is unset is left out, and so is one declared `.omit_default()` while
// it holds the value an absent key reads as (an empty list or map, one slot).
// An enumeration writes the spelling of `names`; a variant that carries data,
// a one-entry table; an untagged value, the form of the alternative it holds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/expected.hpp"
#include "config/engine/error.hpp"
#include "config/engine/keys.hpp"
#include "config/engine/node.hpp"
#include "config/engine/readers.hpp"
#include "toml/value.hpp"

namespace sorv::config {

// --- structures ---------------------------------------------------------------------

enum class Need : std::uint8_t { Default, Optional, Required };

template <class T>
struct Field {
  std::string_view key;
  std::string_view second = {};  // a second spelling read into the same field
  Need need = Need::Default;
  Result<void> (*read)(const Node&, T&) = nullptr;
  // Puts the member's form under `key` of the table, or leaves the key out
  // (an unset optional; with `omits_default`, the value an absent key reads as).
  WriteResult<void> (*write)(const T&, std::string_view key, bool omit_default, toml::Table&) = nullptr;
  bool omits_default = false;

  constexpr Field required() const {
    Field f = *this;
    f.need = Need::Required;
    return f;
  }
  constexpr Field alias(std::string_view spelling) const {
    Field f = *this;
    f.second = spelling;
    return f;
  }
  // Left out of the written form while it holds the value an absent key
  // reads as: the member's initialiser.
  constexpr Field omit_default() const {
    Field f = *this;
    f.omits_default = true;
    return f;
  }
};

template <class T>
struct Schema;

namespace detail {

template <class M>
struct MemberTraits;
template <class C, class V>
struct MemberTraits<V C::*> {
  using owner = C;
  using value = V;
};

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <auto Member, Reader R>
Result<void> read_member(const Node& node, typename MemberTraits<decltype(Member)>::owner& out) {
  out.*Member = SORV_TRY(read_value<R>(node));
  return {};
}

template <auto Member, Writer R>
WriteResult<void> write_member(const typename MemberTraits<decltype(Member)>::owner& in, std::string_view key,
                               bool omit_default, toml::Table& out) {
  using Owner = typename MemberTraits<decltype(Member)>::owner;
  using V = typename MemberTraits<decltype(Member)>::value;
  const V& member = in.*Member;
  if (omit_default) {
    static const Owner defaults{};
    if (member == defaults.*Member) return {};
  }
  if constexpr (kIsOptional<V>) {
    if (!member) return {};
  }
  // An optional member is read by a reader of its content.
  if constexpr (kIsOptional<V> && !std::is_same_v<typename R::value_type, V>) {
    out.insert_or_assign(std::string(key), SORV_TRY(R::write(*member)));
  } else {
    out.insert_or_assign(std::string(key), SORV_TRY(R::write(member)));
  }
  return {};
}

// The key table of a declared structure, in field order.
template <class T>
consteval auto key_list() {
  std::array<Key, Schema<T>::fields.size()> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = Key{Schema<T>::fields[i].key, Schema<T>::fields[i].second};
  return out;
}

template <class T>
inline constexpr auto kKeyList = key_list<T>();

// Whether `text` spells one of the first `count` keys (key or alias).
consteval bool spelled_before(std::span<const Key> keys, std::size_t count, std::string_view text) {
  for (std::size_t j = 0; j < count; ++j) {
    if (keys[j].name == text || keys[j].alias == text) return true;
  }
  return false;
}

// Every key nonempty, and no spelling (key or alias) given twice.
template <class T>
consteval bool keys_distinct() {
  const std::span<const Key> keys = kKeyList<T>;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].name.empty() || keys[i].name == keys[i].alias) return false;
    if (spelled_before(keys, i, keys[i].name)) return false;
    if (!keys[i].alias.empty() && spelled_before(keys, i, keys[i].alias)) return false;
  }
  return true;
}

template <class T>
consteval UnknownKeys unknown_keys() {
  if constexpr (requires { Schema<T>::unknown; }) {
    return Schema<T>::unknown;
  } else {
    return UnknownKeys::Skip;
  }
}

// Walks the value of an unknown key that the type skips.
Result<void> skip_entry(const Node::Entry& entry);

}  // namespace detail

// One field: the member it fills and the reader of its value.
template <auto Member, Reader R>
constexpr auto field(std::string_view key) {
  using Traits = detail::MemberTraits<decltype(Member)>;
  using V = typename Traits::value;
  static_assert(std::is_assignable_v<V&, typename R::value_type&&>, "the reader's value does not fit the member");
  static_assert(Writer<R>, "the reader of a field writes its values too");
  return Field<typename Traits::owner>{key,
                                       {},
                                       detail::kIsOptional<V> ? Need::Optional : Need::Default,
                                       &detail::read_member<Member, R>,
                                       &detail::write_member<Member, R>};
}

// The recognition table of a declared structure, derived from its fields.
template <class T>
inline constexpr TypeKeys kKeysOf{Schema<T>::name, detail::kKeyList<T>, detail::unknown_keys<T>()};

template <class T>
constexpr const TypeKeys& keys_of() {
  static_assert(detail::keys_distinct<T>(), "every key and alias of a structure is given once");
  return kKeysOf<T>;
}

template <class T>
struct Struct {
  using value_type = T;
  static Result<T> read(const Node& node);
  // A table of the fields' forms; the first field that fails fails the whole.
  static WriteResult<toml::Value> write(const T& value) {
    toml::Table table;
    for (const auto& f : Schema<T>::fields) SORV_TRY(f.write(value, f.key, f.omits_default, table));
    return toml::Value::make_table(std::move(table));
  }
};

template <class T>
Result<T> Struct<T>::read(const Node& node) {
  using S = Schema<T>;
  constexpr std::size_t kCount = S::fields.size();
  const TypeKeys& keys = keys_of<T>();
  T out{};
  switch (node.shape()) {
    case toml::ValueKind::Table: {
      std::array<bool, kCount> seen{};
      for (std::size_t i = 0; i < node.size(); ++i) {
        Node::Entry entry = node.entry(i);
        auto index = match_key(keys, entry.key);
        if (!index) {
          index.error().set_span_if_none(entry.key_span);
          return std::unexpected(std::move(index.error()));
        }
        if (*index == keys.ignored()) {
          SORV_TRY(detail::skip_entry(entry));
          continue;
        }
        if (seen[*index]) return std::unexpected(make_duplicate_field_error(keys.keys[*index].name));
        seen[*index] = true;
        if (Result<void> r = S::fields[*index].read(entry.value, out); !r) {
          r.error().add_key(entry.key);
          return std::unexpected(std::move(r.error()));
        }
      }
      for (std::size_t f = 0; f < kCount; ++f) {
        if (!seen[f] && S::fields[f].need == Need::Required) {
          return std::unexpected(make_missing_field_error(S::fields[f].key));
        }
      }
      break;
    }
    case toml::ValueKind::Array: {
      const std::size_t length = node.size();
      for (std::size_t f = 0; f < kCount; ++f) {
        if (f < length) {
          SORV_TRY(S::fields[f].read(node.item(f), out));
        } else if (S::fields[f].need == Need::Required) {
          return std::unexpected(make_invalid_length_error(f, struct_array_expectation(keys.type, kCount)));
        }
      }
      if (length > kCount && node.refuses_extra_elements()) {
        return std::unexpected(make_invalid_length_error(length, kExpectFewerElements));
      }
      break;
    }
    default: return std::unexpected(invalid_type_for(node, struct_expectation(keys.type)));
  }
  if constexpr (requires(const T& t) { S::check(t); }) {
    SORV_TRY(S::check(std::as_const(out)));
  }
  return out;
}

// Reads one entry of a structure's table form on its own: `value` into the
// field keyed `key` of `out`, the key put in front of a failure's key path.
// An unknown key is read past or refused as T says. No duplicate or
// required-key check: those belong to a whole table.
template <class T>
Result<void> read_field(std::string_view key, const Node& value, T& out) {
  const TypeKeys& keys = keys_of<T>();
  auto index = match_key(keys, key);
  if (!index) return std::unexpected(std::move(index.error()));
  if (*index == keys.ignored()) return detail::skip_entry(Node::Entry{key, std::nullopt, value});
  Result<void> r = Schema<T>::fields[*index].read(value, out);
  if (!r) r.error().add_key(key);
  return r;
}

// The expectation text of a declared structure: "struct BackendRef".
template <class T>
std::string describe_struct() {
  return struct_expectation(Schema<T>::name);
}

}  // namespace sorv::config
