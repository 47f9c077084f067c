// The members of every journal record kind and tool-call change, in the
// declaration order of its kFields: the one list that the journal's reader
// and writer both walk. Internal to the journal codec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "journal/journal_record.hpp"

namespace sorv::journal::members {

template <class T>
using Tag = std::type_identity<T>;

namespace r = records;
namespace c = changes;

// A new kind needs its own overload in this list; without one, kOf for that kind does not compile.
constexpr auto of(Tag<r::CompositionQueued>) { return std::tuple{&r::CompositionQueued::queued}; }
constexpr auto of(Tag<r::CompositionPage>) { return std::tuple{&r::CompositionPage::page}; }
constexpr auto of(Tag<r::CompositionCatalog>) { return std::tuple{&r::CompositionCatalog::catalog}; }
constexpr auto of(Tag<r::CompositionProposed>) { return std::tuple{&r::CompositionProposed::event}; }
constexpr auto of(Tag<r::Composition>) { return std::tuple{&r::Composition::decision}; }
constexpr auto of(Tag<r::SemanticPins>) { return std::tuple{&r::SemanticPins::pins}; }
constexpr auto of(Tag<r::Run>) { return std::tuple{&r::Run::schema, &r::Run::config, &r::Run::root}; }
constexpr auto of(Tag<r::Observation>) { return std::tuple{&r::Observation::event}; }
constexpr auto of(Tag<r::ToolOutput>) { return std::tuple{&r::ToolOutput::event, &r::ToolOutput::name}; }
constexpr auto of(Tag<r::ToolBatch>) {
  return std::tuple{&r::ToolBatch::reply, &r::ToolBatch::invocations, &r::ToolBatch::entries};
}
constexpr auto of(Tag<r::ToolCall>) { return std::tuple{&r::ToolCall::invocation, &r::ToolCall::change}; }
constexpr auto of(Tag<r::Reply>) { return std::tuple{&r::Reply::event, &r::Reply::request}; }
constexpr auto of(Tag<r::ModelMessage>) { return std::tuple{&r::ModelMessage::event, &r::ModelMessage::reply}; }
constexpr auto of(Tag<r::Verdict>) { return std::tuple{&r::Verdict::event, &r::Verdict::reply, &r::Verdict::verdict}; }
constexpr auto of(Tag<r::Failure>) { return std::tuple{&r::Failure::event, &r::Failure::reply}; }
constexpr auto of(Tag<r::Intervention>) { return std::tuple{&r::Intervention::event}; }
constexpr auto of(Tag<r::RequestIntervention>) {
  return std::tuple{&r::RequestIntervention::request, &r::RequestIntervention::event};
}
constexpr auto of(Tag<r::Unit>) { return std::tuple{&r::Unit::unit}; }
constexpr auto of(Tag<r::Packet>) { return std::tuple{&r::Packet::packet, &r::Packet::events}; }
// This is the record kind from `records`, whose `projection` member is listed here, not the
// journal's Projection struct.
constexpr auto of(Tag<r::Projection>) { return std::tuple{&r::Projection::projection}; }
constexpr auto of(Tag<r::Request>) { return std::tuple{&r::Request::request}; }
constexpr auto of(Tag<r::Resume>) { return std::tuple{&r::Resume::starting, &r::Resume::authority}; }
constexpr auto of(Tag<r::Transcript>) { return std::tuple{&r::Transcript::entries}; }
constexpr auto of(Tag<r::Outcome>) { return std::tuple{&r::Outcome::event, &r::Outcome::reply, &r::Outcome::control}; }
constexpr auto of(Tag<r::Retrieval>) { return std::tuple{&r::Retrieval::receipt}; }
// Changes join the same overload set as records, so the templates below treat both alike.
constexpr auto of(Tag<c::Returned>) {
  return std::tuple{&c::Returned::event, &c::Returned::sources, &c::Returned::kind, &c::Returned::execution};
}
constexpr auto of(Tag<c::Sources>) { return std::tuple{&c::Sources::sources}; }
constexpr auto of(Tag<c::Delivered>) { return std::tuple{&c::Delivered::event}; }
constexpr auto of(Tag<c::Resolved>) { return std::tuple{&c::Resolved::event}; }
constexpr auto of(Tag<c::Closed>) { return std::tuple{&c::Closed::event, &c::Closed::reason}; }

// The members of R, one per name in R::kFields.
template <class R>
inline constexpr auto kOf = of(Tag<R>{});

template <class R>
constexpr std::size_t count() {
  constexpr std::size_t n = std::tuple_size_v<std::decay_t<decltype(kOf<R>)>>;
  // Stops the build when a member is added to only one of the two lists. It compares sizes alone:
  // two members swapped in one list still pass, and each name would then be paired with the
  // other's member.
  static_assert(n == R::kFields.size());
  return n;
}

// Matches the exact type only, so callers strip const and references first; a const optional would
// count as not optional.
template <class M>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Bits (declaration order) of the members of R that may be absent: the optional ones.
template <class R>
constexpr std::uint64_t optional_bits() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    std::uint64_t bits = 0;
    ((bits |= is_optional<std::remove_cvref_t<decltype(std::declval<R&>().*std::get<I>(kOf<R>))>>::value
                  ? std::uint64_t{1} << I
                  : 0),
     ...);
    return bits;
  }(std::make_index_sequence<count<R>()>());
}

// visit(member) with the member of `record` at `field`; its result.
template <class R, class Visit>
auto visit_field(R& record, std::size_t field, Visit&& visit) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    // The type comes from visiting the first member, so it must be default-constructible and
    // accept what `visit` returns for every other member. The fold runs through the indices and
    // stops at the match, whatever the visit returned. `field` must be below count<R>(); at or
    // past it nothing is visited and the default value comes back.
    decltype(visit(record.*std::get<0>(kOf<R>))) result;
    (void)((field == I ? (result = visit(record.*std::get<I>(kOf<R>)), true) : false) || ...);
    return result;
  }(std::make_index_sequence<count<R>()>());
}

// visit(name, member) for each field of `record` in declaration order, until
// one gives an error; the first error, if any.
template <class R, class Visit>
auto visit_fields(const R& record, Visit&& visit) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    // Assigned before it is tested, so it ends as the first failure or, if none fails, as the last
    // success. With three fields and an error from the second, the third is not visited and the
    // second's error is returned.
    decltype(visit(R::kFields[0], record.*std::get<0>(kOf<R>))) result;
    (void)((result = visit(R::kFields[I], record.*std::get<I>(kOf<R>))) && ...);
    return result;
  }(std::make_index_sequence<count<R>()>());
}

}  // namespace sorv::journal::members
