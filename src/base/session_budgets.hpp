// The hard budgets of one journal session, with their defaults: the session
// configuration a run is created with and the smart-harness section of the
// configuration file both start from these values, so that a session the
// harness opens with an unedited configuration gets the journal's defaults.
#pragma once

#include <cstdint>

namespace sorv::base {

struct SessionBudgets {
  std::uint64_t max_catalog_entries = 64;
  std::uint64_t max_fetched_bytes = 4194304;
  std::uint64_t max_dereferences = 32;
  std::uint64_t max_navigation_calls = 8;
  std::uint64_t max_retries = 2;  // the one budget that may be zero
  std::uint64_t max_elapsed_ms = 30000;
  std::uint64_t max_history_nodes = 100000;
  std::uint64_t max_record_bytes = 67108864;
  std::uint64_t max_slice_bytes = 16384;
};

inline constexpr SessionBudgets kDefaultSessionBudgets{};

}  // namespace sorv::base
