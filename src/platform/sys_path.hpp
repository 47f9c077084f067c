// A path as the system calls take it. A C string ends at its first NUL, so a
// path with one inside would reach the system cut short and name another file
// ("..\0/x" is ".." there, ".git\0" is ".git"). Every path handed to a system
// call goes through this type, whose construction is the one place that
// refuses it.
#pragma once

#include "platform/sys_error.hpp"

#include <expected>
#include <string>
#include <string_view>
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

}  // namespace sorv::platform
