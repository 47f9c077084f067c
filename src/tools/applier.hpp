// The patch-applier interface and the choice of applier from the
// environment. This build has one applier, "fuzzy"; the choice only decides
// whether a warning is due.
#pragma once

#include "tools/error.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace sorv::tools {

class PatchApplier {
 public:
  virtual ~PatchApplier() = default;
  virtual std::expected<void, ToolsError> apply(const std::string& root, std::string_view diff) const = 0;
  virtual std::string_view name() const = 0;
};

// apply_unified_diff; holds no state.
class FuzzyApplier final : public PatchApplier {
 public:
  std::expected<void, ToolsError> apply(const std::string& root, std::string_view diff) const override;
  std::string_view name() const override { return "fuzzy"; }
};

inline constexpr std::string_view kPatchApplierVariable = "SORV_PATCH_APPLIER";
inline constexpr std::string_view kPatchLogTarget = "sorv_tools::patch";
// The one other applier name recognised: an exact-context applier this build
// does not have.
inline constexpr std::string_view kStrictApplierName = "strict";

// A warning about the choice: its message, and the value asked for when the
// value itself was not recognised.
struct ApplierWarning {
  std::string message;
  std::optional<std::string> applier;
  friend bool operator==(const ApplierWarning&, const ApplierWarning&) = default;
};

struct ApplierChoice {
  const PatchApplier& applier;
  std::optional<ApplierWarning> warning;
};

// From the variable's raw value (nothing when unset). Never fails.
ApplierChoice select_patch_applier(std::optional<std::string_view> value);

}  // namespace sorv::tools
