/*
 * Sorts text into visible and reasoning parts. An opening tag anywhere selects a loop over a
 * shrinking view of the input; otherwise a lone closing tag splits the text in two, and with no
 * tag it is returned untrimmed. The pieces of several blocks are joined without a separator and
 * trimmed only after joining.
 */
#include "core/reasoning.hpp"

#include "base/utf8.hpp"

namespace sorv::core {
namespace {

constexpr std::string_view kOpen = "<think>";
constexpr std::string_view kClose = "</think>";

std::optional<std::string> non_empty(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

}  // namespace

ReasoningSplit split_reasoning(std::string_view text) {
  if (text.find(kOpen) != std::string_view::npos) {
    std::string visible;
    std::string reasoning;
    std::string_view rest = text;
    while (true) {
      const std::size_t open = rest.find(kOpen);
      if (open == std::string_view::npos) {
        visible += rest;
        break;
      }
      visible += rest.substr(0, open);
      rest.remove_prefix(open + kOpen.size());
      const std::size_t close = rest.find(kClose);
      if (close == std::string_view::npos) {
        reasoning += rest;
        break;
      }
      // An opening tag inside a block is not searched for, so it stays in the reasoning as text.
      reasoning += rest.substr(0, close);
      rest.remove_prefix(close + kClose.size());
    }
    return {std::string(base::trim_white_space(visible)), non_empty(base::trim_white_space(reasoning))};
  }
  if (const std::size_t close = text.find(kClose); close != std::string_view::npos)
    return {std::string(base::trim_white_space(text.substr(close + kClose.size()))),
            non_empty(base::trim_white_space(text.substr(0, close)))};
  return {std::string(text), std::nullopt};
}

}  // namespace sorv::core
