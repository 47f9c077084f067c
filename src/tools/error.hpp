// The one error of the workspace tools and the diff applier: a display text,
// either a message of their own or an operating-system error.
#pragma once

#include <string>
#include <string_view>

namespace sorv::tools {

struct ToolsError {
  std::string message;

  // "{description} (os error {number})".
  static ToolsError os(int code);
  // "refusing to write '{rel}': {why}", the path as given.
  static ToolsError refusal(std::string_view rel, std::string_view why);

  const std::string& display() const { return message; }
  friend bool operator==(const ToolsError&, const ToolsError&) = default;
};

}  // namespace sorv::tools
