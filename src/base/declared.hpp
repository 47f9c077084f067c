// Records declared once: a record lists its fields as (key, member) pairs
// beside its members, and every codec of it (the canonical DAG-CBOR writer,
// the strict readers, the JSON forms) walks that one list, and takes the
// record's shape from it: its keys, their count and which may be absent.
//
//   struct Span {
//     std::uint64_t start = 0;
//     std::uint64_t end = 0;
//     static constexpr auto kFields = std::tuple{field<&Span::start>("start"), field<&Span::end>("end")};
//   };
//
// Declaration order is the order readers recognise keys in, check for absent
// fields and list the keys in their refusals; writers of canonical maps walk
// the same fields in canonical key order (shorter keys first, then bytewise),
// computed here at compile time. A field whose member type alone does not say
// how its value is written names a form (AsRawLink: a Cid in the raw profile).
// A member of type std::optional<T> is a field that readers let be absent or
// null; writers leave it out when empty, or write null if its form is
// AsNullable. A field of form OmitDefault is left out while it holds its
// member's value-initialised value, and readers let it be absent.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace sorv::base {

// How a field's value is written: by its member's type (the default); as a
// Cid of the raw profile (links are dag-cbor otherwise); as an optional
// written null when empty (an empty one is left out otherwise); left out
// while it holds the value-initialised value.
struct AsValue {};
struct AsRawLink {};
struct AsNullable {};
struct OmitDefault {};

template <auto Member, class Form = AsValue>
struct Field {
  std::string_view name;
  using form = Form;
  static constexpr auto member = Member;
};

template <auto Member, class Form = AsValue>
constexpr Field<Member, Form> field(std::string_view name) {
  return {name};
}

template <class R>
concept Declared = requires { std::tuple_size<std::remove_cvref_t<decltype(R::kFields)>>::value; };

template <Declared R>
inline constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(R::kFields)>>;

// The keys, in declaration order.
template <Declared R>
inline constexpr auto field_names = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{std::get<I>(R::kFields).name...};
}(std::make_index_sequence<field_count<R>>());

template <std::size_t N>
constexpr bool distinct(const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i)
    for (std::size_t j = i + 1; j < N; ++j)
      if (names[i] == names[j]) return false;
  return true;
}

// Declaration indexes in canonical key order. A key declared twice does not
// compile.
template <Declared R>
inline constexpr auto canonical_order = [] {
  std::array<std::size_t, field_count<R>> order{};
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [](std::size_t a, std::size_t b) {
    const std::string_view x = field_names<R>[a], y = field_names<R>[b];
    return x.size() != y.size() ? x.size() < y.size() : x < y;
  });
  static_assert(distinct(field_names<R>), "a key is declared twice");
  return order;
}();

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <Declared R, std::size_t I>
using FieldAt = std::tuple_element_t<I, std::remove_cvref_t<decltype(R::kFields)>>;

template <Declared R, std::size_t I>
using MemberAt = std::remove_cvref_t<decltype(std::declval<R&>().*FieldAt<R, I>::member)>;

template <Declared R, std::size_t I>
inline constexpr bool may_be_absent =
    is_optional_v<MemberAt<R, I>> || std::is_same_v<typename FieldAt<R, I>::form, OmitDefault>;

// One bit per field (declaration order) that readers let be absent.
template <Declared R>
inline constexpr std::uint64_t optional_fields = []<std::size_t... I>(std::index_sequence<I...>) {
  static_assert(sizeof...(I) <= 64);
  return ((may_be_absent<R, I> ? std::uint64_t{1} << I : std::uint64_t{0}) | ... | std::uint64_t{0});
}(std::make_index_sequence<field_count<R>>());

// Whether writers leave the field out: an empty optional unless its form is
// AsNullable, an OmitDefault field holding its default.
template <class Field, class Member>
constexpr bool left_out(const Member& member) {
  if constexpr (std::is_same_v<typename Field::form, OmitDefault>) return member == Member{};
  else if constexpr (is_optional_v<Member> && !std::is_same_v<typename Field::form, AsNullable>) return !member;
  else return false;
}

// visit(member, field) with the member of `record` at declaration index
// `index` (below field_count<R>) and its Field; visit's result.
template <class Record, class Visit, Declared R = std::remove_const_t<Record>>
auto visit_field(Record& record, std::size_t index, Visit&& visit) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    using Result = decltype(visit(record.*FieldAt<R, 0>::member, std::get<0>(R::kFields)));
    Result result{};
    (void)((index == I ? (result = visit(record.*FieldAt<R, I>::member, std::get<I>(R::kFields)), true) : false) ||
           ...);
    return result;
  }(std::make_index_sequence<field_count<R>>());
}

namespace declared_detail {

template <Declared R, auto Order, class Record, class Visit>
auto walk(Record& record, Visit&& visit) {
  return [&]<std::size_t... K>(std::index_sequence<K...>) {
    using Result = decltype(visit(record.*FieldAt<R, Order[0]>::member, std::get<Order[0]>(R::kFields)));
    if constexpr (std::is_void_v<Result>) {
      (visit(record.*FieldAt<R, Order[K]>::member, std::get<Order[K]>(R::kFields)), ...);
    } else {
      Result result{};
      (void)((result = visit(record.*FieldAt<R, Order[K]>::member, std::get<Order[K]>(R::kFields))) && ...);
      return result;
    }
  }(std::make_index_sequence<field_count<R>>());
}

template <Declared R>
inline constexpr auto declaration_order = [] {
  std::array<std::size_t, field_count<R>> order{};
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  return order;
}();

}  // namespace declared_detail

// visit(member, field) for each field of `record`, in declaration order or in
// canonical key order. A visit that gives something testable (an expected)
// stops the walk at the first failure, which is given back; a visit that
// gives nothing visits every field.
template <class Record, class Visit, Declared R = std::remove_const_t<Record>>
auto for_each_field(Record& record, Visit&& visit) {
  return declared_detail::walk<R, declared_detail::declaration_order<R>>(record, visit);
}

template <class Record, class Visit, Declared R = std::remove_const_t<Record>>
auto for_each_canonical(Record& record, Visit&& visit) {
  return declared_detail::walk<R, canonical_order<R>>(record, visit);
}

}  // namespace sorv::base
