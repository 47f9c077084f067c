// A path as the system calls take it. A C string ends at its first NUL, so a
// path with one inside would reach the system cut short and name another file
// ("..\0/x" is ".." there, ".git\0" is ".git"). Every path handed to a system
// call goes through this type, whose construction is the one place that
// refuses it.
#pragma once

#include "platform/sys_error.hpp"

#include <cerrno>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace sorv::platform {

class SysPath {
 public:
  // `text` as a path; InvalidInput naming it when it holds a NUL.
  static std::expected<SysPath, SysError> from(std::string_view text);

  const char* c_str() const noexcept { return text_.c_str(); }
  const std::string& str() const noexcept { return text_; }

 private:
  explicit SysPath(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// For code below the Env, which speaks the system's own convention: returns
// `call(c_str)` for `text` as a SysPath. Text holding a NUL sets errno to
// EINVAL and gives what a failing system call gives (-1, or a null pointer),
// without calling.
template <typename Call>
auto with_sys_path(std::string_view text, Call&& call) {
  using Result = decltype(call(static_cast<const char*>(nullptr)));
  static_assert(std::is_pointer_v<Result> || (std::is_integral_v<Result> && std::is_signed_v<Result>),
                "a system call's result: a pointer, or a signed integer that is -1 on failure");
  const auto path = SysPath::from(text);
  if (!path) {
    errno = EINVAL;
    if constexpr (std::is_pointer_v<Result>) {
      return static_cast<Result>(nullptr);
    } else {
      return static_cast<Result>(-1);
    }
  }
  return call(path->c_str());
}

}  // namespace sorv::platform
