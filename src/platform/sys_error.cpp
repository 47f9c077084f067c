/*
 * Builds the errors and texts the file services report. An errno goes through from_errno, which
 * pairs kind_of_errno with the text of errno_text, while failures the services detect themselves
 * get code 0 and a fixed message. That code decides the rest: os_error_text adds a number only
 * when a SysError has a nonzero one.
 */
#include "platform/sys_error.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sorv::platform {

namespace {

// strerror_r is the XSI variant (int) or the GNU one (char*) depending on the
// feature macros; both overloads make either compile.
[[maybe_unused]] const char* pick_text(int result, const char* buf) { return result == 0 ? buf : nullptr; }
// This variant may return a static string and leave the buffer untouched, so its result is the
// text.
[[maybe_unused]] const char* pick_text(const char* result, const char*) { return result; }

}  // namespace

ErrorKind kind_of_errno(int code) {
  switch (code) {
    case ENOENT: return ErrorKind::NotFound;
    case EEXIST: return ErrorKind::AlreadyExists;
    case EINTR: return ErrorKind::Interrupted;
    default: break;
  }
  // EAGAIN and EWOULDBLOCK are the same number on Linux, where two case labels for them would not
  // compile.
  if (code == EWOULDBLOCK || code == EAGAIN) return ErrorKind::WouldBlock;
  return ErrorKind::Other;
}

// The result may point into `room`, so it lasts no longer than that buffer.
const char* errno_text(int code, std::span<char> room) noexcept {
  const char* text = pick_text(strerror_r(code, room.data(), room.size()), room.data());
  if (text != nullptr && *text != '\0') return text;
  std::snprintf(room.data(), room.size(), "Unknown error %d", code);
  return room.data();
}

std::string errno_text(int code) {
  char room[256] = {};
  // The text is copied into the string before `room` goes away.
  return errno_text(code, room);
}

std::string os_error_text(int code) { return os_error_text(SysError::from_errno(code)); }

std::string os_error_text(const SysError& error) {
  // os_error_text(0) ends here, without a number.
  if (error.code == 0) return error.message;
  return os_error_text(error.message, error.code);
}

std::string os_error_text(std::string_view text, int code) {
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

int errno_of(const SysError& error) {
  return error.code == 0 && error.is(ErrorKind::InvalidInput) ? EINVAL : error.code;
}

std::string system_text(const SysError& error) {
  const int code = errno_of(error);
  // A path refused for a NUL shows EINVAL's text here, not its own message.
  return code ? os_error_text(code) : os_error_text(error);
}

SysError SysError::from_errno(int code) { return {kind_of_errno(code), code, errno_text(code)}; }

SysError SysError::too_large(std::uint64_t limit) {
  return invalid_data("record bytes exceed limit " + std::to_string(limit));
}

SysError SysError::not_regular_file() { return invalid_data("record is not a regular file"); }

SysError SysError::write_zero() { return {ErrorKind::WriteZero, 0, "failed to write whole buffer"}; }

SysError SysError::too_many_temporary_files() {
  return {ErrorKind::AlreadyExists, 0, "too many temporary files exist"};
}

SysError SysError::refused(std::string_view what, int code) {
  return {kind_of_errno(code), code, "could not " + std::string(what) + ": " + errno_text(code)};
}

SysError SysError::nul_in_path(std::string_view path) {
  std::string shown;
  for (char c : path) {
    if (c == '\0') {
      // Two visible characters replace the NUL, so the message survives being read as a C string.
      shown += "\\0";
    } else {
      shown += c;
    }
  }
  return {ErrorKind::InvalidInput, 0, "path contains a NUL byte: '" + shown + "'"};
}

}  // namespace sorv::platform
