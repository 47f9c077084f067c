// The catalog a navigation model chooses from: a card per original message
// it may choose (inside the window of the newest max_catalog_entries original
// messages, widened by protected ones older than that), the occurrences of
// the protected harness-side messages every selection keeps ("host_pinned"),
// and the bytes left for the choices once the pointer reserve and the pinned
// messages are taken from the budget.
//
// A card's "bytes" is its message's length plus one (its comma) plus the
// harness-side exchange partners it brings along, each charged to the first
// card that reaches it and never when it is pinned already. A message whose
// exchange reaches an unprotected original message older than the window
// gets no card. Writes no record of its own.
#pragma once

#include "harness/errors.hpp"
#include "harness/session.hpp"
#include "json/json.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace sorv::harness {

// The length of a card's excerpt, in Unicode scalar values.
inline constexpr std::size_t kExcerptScalars = 160;

// A navigation operation with the call count. Budget "protected catalog
// entries" when more cards than max_catalog_entries remain.
std::expected<json::Value, HarnessError> catalog(Session& session, std::span<const json::Value> messages,
                                                 std::uint64_t max_bytes);

// The first `scalars` Unicode scalar values of valid UTF-8 `text`.
std::string_view utf8_prefix(std::string_view text, std::size_t scalars);

}  // namespace sorv::harness
