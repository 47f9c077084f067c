// Classifying a model's reply to a coder prompt: whole files between
// "FILE: <path>" and "END-FILE" lines, a unified diff, or prose. The reply is
// outside input; every byte string gives some classification.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace sorv::coder {

struct Emission {
  using Files = std::map<std::string, std::string>;  // bytewise path order
  struct WholeFiles {
    Files files;
  };
  struct UnifiedDiff {
    std::string text;
  };
  struct Prose {
    std::string text;
  };

  std::variant<WholeFiles, UnifiedDiff, Prose> value;

  std::string_view kind() const;  // "whole_files", "unified_diff", "prose"
};

inline constexpr std::string_view kEmissionKinds[] = {"whole_files", "unified_diff", "prose"};

Emission normalize_emission(std::string_view raw);

// Later pairs of the same path replace earlier ones; nothing is checked.
Emission whole_files_emission(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace sorv::coder
