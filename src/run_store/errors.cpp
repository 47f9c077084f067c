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
  return "";
}

std::string RunStoreError::display() const {
  std::string out(display_prefix(kind));
  out += message;
  return out;
}

RunStoreError translate_error(std::type_identity<RunStoreError>, const ipld::CodecError& error) {
  return RunStoreError::integrity(error.display());
}

}  // namespace sorv::run_store
