// Profiles: a list of techniques and two optional knob tables, the verify
// gate and the retry count. A knob table, once present, has every key set (its
// absent keys take the defaults below); an absent one stays absent, which is
// not the same profile as one holding the defaults.
//
// Read them with the engine's entry points:
//   profiles  Map<Struct<ProfileConfig>>
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/engine/engine.hpp"
#include "config/engine/variants.hpp"

namespace sorv::config {

// How a verify gate matches a surface.
enum class SurfaceMatch : std::uint8_t { Exact, Prefix };
template <>
struct EnumSpellings<SurfaceMatch> {
  static constexpr std::string_view names[] = {"exact", "prefix"};
};

struct VerifyGateKnobs {
  SurfaceMatch surface_match = SurfaceMatch::Exact;
  VerifyGateMode tier = VerifyGateMode::RevertRetry;

  friend bool operator==(const VerifyGateKnobs&, const VerifyGateKnobs&) = default;
};

template <>
struct Schema<VerifyGateKnobs> {
  using T = VerifyGateKnobs;
  static constexpr std::string_view name = "VerifyGateKnobs";
  static constexpr std::array fields = {
      field<&T::surface_match, Enum<SurfaceMatch>>("surface_match"),
      field<&T::tier, Enum<VerifyGateMode>>("tier"),
  };
};

struct RetryKnobs {
  std::uint32_t max_retries = 2;

  friend bool operator==(const RetryKnobs&, const RetryKnobs&) = default;
};

template <>
struct Schema<RetryKnobs> {
  using T = RetryKnobs;
  static constexpr std::string_view name = "RetryKnobs";
  static constexpr std::array fields = {
      field<&T::max_retries, U32>("max_retries"),
  };
};

// One entry of `profiles`. An absent `techniques` is the same as an empty one.
struct ProfileConfig {
  std::vector<std::string> techniques;
  std::optional<VerifyGateKnobs> verify_gate;
  std::optional<RetryKnobs> retry;

  friend bool operator==(const ProfileConfig&, const ProfileConfig&) = default;
};

template <>
struct Schema<ProfileConfig> {
  using T = ProfileConfig;
  static constexpr std::string_view name = "ProfileConfig";
  static constexpr std::array fields = {
      field<&T::techniques, List<Text>>("techniques").omit_default(),
      field<&T::verify_gate, Struct<VerifyGateKnobs>>("verify_gate"),
      field<&T::retry, Struct<RetryKnobs>>("retry"),
  };
};

}  // namespace sorv::config
