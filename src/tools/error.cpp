#include "tools/error.hpp"

#include "platform/sys_error.hpp"

namespace sorv::tools {

ToolsError ToolsError::os(int code) {
  return {platform::errno_text(code) + " (os error " + std::to_string(code) + ")"};
}

}  // namespace sorv::tools
