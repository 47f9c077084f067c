// The one error of the run store and its writer lock: a kind that names the
// guarantee that failed, and a lower-case message saying what failed. The
// harness passes each on as its own error of the same kind and text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace sorv::ipld {
struct CodecError;
}  // namespace sorv::ipld

namespace sorv::run_store {

enum class RunStoreErrorKind : std::uint8_t {
  Storage,    // "frame storage: "
  Conflict,   // "run writer conflict: "
  Integrity,  // "frame integrity: "
  Budget,     // "harness budget exhausted: "
};

struct RunStoreError {
  RunStoreErrorKind kind;
  std::string message;

  static RunStoreError storage(std::string m) { return {RunStoreErrorKind::Storage, std::move(m)}; }
  static RunStoreError conflict(std::string m) { return {RunStoreErrorKind::Conflict, std::move(m)}; }
  static RunStoreError integrity(std::string m) { return {RunStoreErrorKind::Integrity, std::move(m)}; }
  static RunStoreError budget(std::string m) { return {RunStoreErrorKind::Budget, std::move(m)}; }

  std::string display() const;

  friend bool operator==(const RunStoreError&, const RunStoreError&) = default;
};

// Storage "run directory {directory}: {step}: {cause}": a file step of the
// store in `directory` (its canonical path, or the caller's before it is
// resolved) that failed. `step` says what was done to which file, named
// within the directory ("writing {name}", "opening locks/{run id}").
RunStoreError step_failed(std::string_view directory, std::string_view step, std::string_view cause);

// The start of the display text of an error of `kind`.
std::string_view display_prefix(RunStoreErrorKind kind);

// A Cid that does not parse or is outside the profile, where a head file or
// run id names one, is an integrity failure carrying the codec's text.
RunStoreError translate_error(std::type_identity<RunStoreError>, const ipld::CodecError& error);

}  // namespace sorv::run_store
