/*
 * Accepts an effort list when every element is greater than the one before, which rules out
 * repeats; an empty list fails at once.
 */
#include "config/sections/backend.hpp"

namespace sorv::config {

Result<void> check_reasoning_efforts(const std::vector<ReasoningEffort>& efforts) {
  bool ascending = !efforts.empty();
  for (std::size_t i = 1; i < efforts.size() && ascending; ++i) ascending = efforts[i - 1] < efforts[i];
  if (!ascending) {
    return std::unexpected(
        make_config_error("reasoning_effort must be nonempty, unique, and in increasing semantic order"));
  }
  return {};
}

}  // namespace sorv::config
