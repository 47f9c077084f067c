// What the navigation fuzz targets share: a session with room for every
// operation, and the host's messages from the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "harness/session.hpp"
#include "harness/session_test_support.hpp"
#include "json/json.hpp"

namespace sorv::harness::fuzzing {

inline void require(bool ok) {
  if (!ok) std::abort();
}

inline constexpr std::uint64_t kCatalogEntries = 4;

// More messages only repeat what a few show, at a cost that grows with each
// record a projection writes.
inline constexpr std::size_t kMaxMessages = 16;

inline std::expected<Session, HarnessError> fuzz_session() {
  auto session = create_in_memory_session(testing::config_from(
      R"({"max_catalog_entries": 4, "max_elapsed_ms": 100000000, "max_dereferences": 100000,
          "max_fetched_bytes": 1000000000})"));
  require(session.has_value());
  return session;
}

// The messages' JSON array, when it is one of at most kMaxMessages elements.
inline std::optional<std::vector<json::Value>> fuzz_messages(std::string_view text) {
  auto messages = json::parse_array(text);
  if (!messages || messages->size() > kMaxMessages) return std::nullopt;
  return std::move(*messages);
}

}  // namespace sorv::harness::fuzzing
