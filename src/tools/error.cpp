#include "tools/error.hpp"

#include "platform/sys_error.hpp"

namespace sorv::tools {

ToolsError ToolsError::os(int code) {
  return {platform::os_error_text(code)};
}

}  // namespace sorv::tools
