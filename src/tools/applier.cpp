/*
 * Forwards diffs to the unified diff code and maps a raw setting to an applier plus an optional
 * warning.
 */
#include "tools/applier.hpp"

#include "base/utf8.hpp"
#include "tools/patch.hpp"

namespace sorv::tools {

std::expected<void, ToolsError> FuzzyApplier::apply(const std::string& root, std::string_view diff) const {
  return apply_unified_diff(root, diff);
}

ApplierChoice select_patch_applier(std::optional<std::string_view> value) {
  // Static because the returned choice holds a reference to it.
  static const FuzzyApplier fuzzy;
  // Text that fails the UTF-8 check counts as unset and gives no warning.
  if (!value || !base::check_utf8(*value) || *value == fuzzy.name()) return {fuzzy, std::nullopt};
  if (*value == kStrictApplierName)
    return {fuzzy, ApplierWarning{"SORV_PATCH_APPLIER=strict asks for the strict applier, which is not compiled "
                                  "into this build; using fuzzy",
                                  std::nullopt}};
  return {fuzzy, ApplierWarning{"unknown SORV_PATCH_APPLIER; using fuzzy", std::string(*value)}};
}

}  // namespace sorv::tools
