/*
 * Searches the whole view, not just up to its first NUL, before copying it.
 */
#include "platform/sys_path.hpp"

namespace sorv::platform {

std::expected<SysPath, SysError> SysPath::from(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::unexpected(SysError::nul_in_path(text));
  return SysPath(std::string(text));
}

}  // namespace sorv::platform
