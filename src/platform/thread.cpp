#include "platform/thread.hpp"

#include <string>

namespace sorv::platform {

SysError thread_refused(int code, std::string_view to) {
  return SysError::refused("start a thread to " + std::string(to), code);
}

}  // namespace sorv::platform
