/*
 * Composes the run store's error texts; a message is kept without its kind's prefix, which
 * display() adds on each call.
 */
#include "run_store/errors.hpp"

#include "ipld/cid.hpp"

namespace sorv::run_store {

std::string_view display_prefix(RunStoreErrorKind kind) {
  switch (kind) {
    case RunStoreErrorKind::Storage: return "frame storage: ";
    case RunStoreErrorKind::Conflict: return "run writer conflict: ";
    case RunStoreErrorKind::Integrity: return "frame integrity: ";
    case RunStoreErrorKind::Budget: return "harness budget exhausted: ";
  }
  // Reached only by a value outside the four enumerators; display() then gives the bare message.
  return "";
}

std::string RunStoreError::display() const {
  std::string out(display_prefix(kind));
  out += message;
  return out;
}

RunStoreError step_failed(std::string_view directory, std::string_view step, std::string_view cause) {
  std::string message = "run directory ";
  message += directory;
  message += ": ";
  message += step;
  message += ": ";
  message += cause;
  // Displayed, this reads for example "frame storage: run directory /r: writing head: disk full".
  return RunStoreError::storage(std::move(message));
}

// The unnamed tag carries no data; its type alone selects the error type to translate into.
RunStoreError translate_error(std::type_identity<RunStoreError>, const ipld::CodecError& error) {
  return RunStoreError::integrity(error.display());
}

}  // namespace sorv::run_store
