// The error of every file service: what kind of failure it was, for callers
// that branch on it, and the text to show, for callers that report it.
// System failures carry the platform's strerror text; the few failures the
// services detect themselves carry their own fixed texts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace sorv::platform {

enum class ErrorKind : std::uint8_t {
  NotFound,       // ENOENT
  AlreadyExists,  // EEXIST, or no free temporary name
  WouldBlock,     // EWOULDBLOCK: a lock held elsewhere
  Interrupted,    // EINTR; the services retry it themselves
  InvalidData,    // a file that is not what the caller may read
  InvalidInput,   // an argument no system call could be given
  WriteZero,      // a write that accepted no bytes
  Other,
};

struct SysError {
  ErrorKind kind = ErrorKind::Other;
  int code = 0;  // errno, 0 when the failure was not reported by the system
  std::string message;

  // From an errno value: its kind and the platform's text for it.
  static SysError from_errno(int code);
  static SysError invalid_data(std::string message) { return {ErrorKind::InvalidData, 0, std::move(message)}; }

  // "record bytes exceed limit {}", the limit in decimal.
  static SysError too_large(std::uint64_t limit);
  // "record is not a regular file".
  static SysError not_regular_file();
  // "failed to write whole buffer".
  static SysError write_zero();
  // "too many temporary files exist".
  static SysError too_many_temporary_files();
  // "path contains a NUL byte: '{path}'", each NUL shown as \0.
  static SysError nul_in_path(std::string_view path);
  // "could not {what}: {the system's text}", of the errno's kind: what the
  // system refused (a process, a thread, memory) and for what.
  static SysError refused(std::string_view what, int code);

  bool is(ErrorKind k) const { return kind == k; }
  const std::string& display() const { return message; }

  friend bool operator==(const SysError&, const SysError&) = default;
};

ErrorKind kind_of_errno(int code);
std::string errno_text(int code);
// The same text, allocating nothing: in static storage, or written into
// `room` (cut to fit).
const char* errno_text(int code, std::span<char> room) noexcept;

// The errno `error` stands for: its own, or EINVAL for a name refused before
// any system call (a NUL in it), as the system shows any name it refuses; 0
// for the other failures the services detect themselves.
int errno_of(const SysError& error);
// os_error_text of that errno, or the error's own text where it has none.
std::string system_text(const SysError& error);

// How the module shows a system error: the system's text, then
// " (os error {})" with its number; a failure the system did not report
// (code 0) shows its text alone.
std::string os_error_text(int code);
std::string os_error_text(const SysError& error);
// "{text} (os error {code})" for a system text the caller holds, whatever the
// number.
std::string os_error_text(std::string_view text, int code);

}  // namespace sorv::platform
