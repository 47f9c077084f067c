// Reasoning that a model wrote between "<think>" and "</think>" in its answer,
// split from the visible text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sorv::core {

struct ReasoningSplit {
  std::string visible;
  std::optional<std::string> reasoning;  // none when empty after trimming

  friend bool operator==(const ReasoningSplit&, const ReasoningSplit&) = default;
};

// `text` must be valid UTF-8. A text without either tag comes back unchanged;
// a closing tag alone splits at its first occurrence (the template opened the
// block); an opening tag that is never closed makes the rest reasoning.
ReasoningSplit split_reasoning(std::string_view text);

}  // namespace sorv::core
