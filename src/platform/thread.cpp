#include "platform/thread.hpp"

#include <algorithm>
#include <cstdio>
#include <new>

namespace sorv::platform {

namespace thread_detail {

void name_refusal(SysError& refusal, int code, std::string_view to) noexcept {
  char system[128];
  char line[kRefusalText];
  const int n =
      std::snprintf(line, sizeof line, "could not start a thread to %.*s: %s",
                    static_cast<int>(std::min<std::size_t>(to.size(), 64)), to.data(), errno_text(code, system));
  // Never more than the room had: where even that could not be had, the
  // text is cut to what the string holds without allocating.
  refusal.message.assign(
      line, std::min({static_cast<std::size_t>(std::max(n, 0)), sizeof line - 1, refusal.message.capacity()}));
  refusal.kind = kind_of_errno(code);
  refusal.code = code;
}

}  // namespace thread_detail

SysError thread_refused(int code, std::string_view to) noexcept {
  SysError refusal;
  try {
    refusal.message.reserve(thread_detail::kRefusalText);
  } catch (const std::bad_alloc&) {
  }
  thread_detail::name_refusal(refusal, code, to);
  return refusal;
}

}  // namespace sorv::platform
