/*
 * Reads a u32 percentage and turns anything outside 1 to 99 into kDefault.
 */
#include "config/sections/context.hpp"

namespace sorv::config {

Result<std::uint32_t> CeilingPct::read(const Node& node) {
  const std::uint32_t pct = SORV_TRY(U32::read(node));
  return pct >= 1 && pct <= 99 ? pct : kDefault;
}

}  // namespace sorv::config
