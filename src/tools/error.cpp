/*
 * Builds error texts in fixed forms, so callers can recognise an operating-system error by
 * comparing whole values.
 */
#include "tools/error.hpp"

#include "platform/sys_error.hpp"

namespace sorv::tools {

ToolsError ToolsError::os(int code) { return {platform::os_error_text(code)}; }

ToolsError ToolsError::refusal(std::string_view rel, std::string_view why) {
  return {"refusing to write '" + std::string(rel) + "': " + std::string(why)};
}

}  // namespace sorv::tools
