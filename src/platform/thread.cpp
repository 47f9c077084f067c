#include "platform/thread.hpp"

#include <string>

namespace sorv::platform {

SysError thread_refused(int code, std::string_view to) {
  return SysError{kind_of_errno(code), code,
                  "could not start a thread to " + std::string(to) + ": " + errno_text(code)};
}

}  // namespace sorv::platform
