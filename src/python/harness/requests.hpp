// Requests the session recorded.
#pragma once

#include "python/boundary/args.hpp"
#include "python/boundary/results.hpp"

#include "harness/session.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace sorv::py {

inline constexpr Param kReplayParams[] = {{"request"}};
inline constexpr Signature kReplay{"replay", "Session", kReplayParams};

namespace ops {

// The verified bytes of the request named by the CID text `request`.
Result<std::vector<std::uint8_t>> replay(const harness::Session& s, std::string_view request);

}  // namespace ops
}  // namespace sorv::py
