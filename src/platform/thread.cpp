#include "platform/thread.hpp"

#include <exception>
#include <string>

namespace sorv::platform {

void touch_thread_locals() noexcept { (void)std::uncaught_exceptions(); }

SysError thread_refused(int code, std::string_view to) {
  return SysError::refused("start a thread to " + std::string(to), code);
}

}  // namespace sorv::platform
