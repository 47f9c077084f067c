// The round counts of the initiative section: one per initiative level
// (InitiativeRounds, keys spelled like the levels) and the two no-progress
// thresholds (NoProgressRounds). No count is compared with another here.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "config/engine/engine.hpp"

namespace sorv::config {

struct InitiativeRounds {
  std::size_t patient = 12;
  std::size_t measured = 3;
  std::size_t decisive = 2;
  std::size_t eager = 1;

  friend bool operator==(const InitiativeRounds&, const InitiativeRounds&) = default;
};

template <>
struct Schema<InitiativeRounds> {
  using T = InitiativeRounds;
  static constexpr std::string_view name = "InitiativeRounds";
  static constexpr std::array fields = {
      field<&T::patient, Usize>("patient"),
      field<&T::measured, Usize>("measured"),
      field<&T::decisive, Usize>("decisive"),
      field<&T::eager, Usize>("eager"),
  };
};

struct NoProgressRounds {
  std::size_t steer_after = 8;
  std::size_t stop_after = 12;

  friend bool operator==(const NoProgressRounds&, const NoProgressRounds&) = default;
};

template <>
struct Schema<NoProgressRounds> {
  using T = NoProgressRounds;
  static constexpr std::string_view name = "NoProgressRounds";
  static constexpr std::array fields = {
      field<&T::steer_after, Usize>("steer_after"),
      field<&T::stop_after, Usize>("stop_after"),
  };
};

}  // namespace sorv::config
