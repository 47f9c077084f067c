/*
 * Turns a harness error into text and turns errors of the lower layers into harness errors. An
 * error holds its kind and a bare message; the prefix is added only when the error is displayed,
 * so a translation can pass the message on unchanged. Codec and event errors become integrity
 * failures, while store errors pass through the run store's own error first and take their kind
 * from there. The functions share no state and can be called in any order.
 */
#include "errors.hpp"

#include "base/text.hpp"
#include "frame/admission.hpp"
#include "frame/errors.hpp"
#include "run_store/run_store.hpp"

namespace sorv::harness {

std::string_view kind_name(HarnessErrorKind kind) {
  switch (kind) {
    case HarnessErrorKind::Storage: return "Storage";
    case HarnessErrorKind::Conflict: return "Conflict";
    case HarnessErrorKind::Integrity: return "Integrity";
    case HarnessErrorKind::Proposal: return "Proposal";
    case HarnessErrorKind::Budget: return "Budget";
    case HarnessErrorKind::Access: return "Access";
  }
  // Reached only by a value outside the enumerators. With no default case, a compiler can still
  // warn when a new kind is missing above.
  return "Storage";
}

namespace {

using run_store::RunStoreErrorKind;

// The kinds a run store error can have read as the run store writes them.
std::string_view prefix(HarnessErrorKind kind) {
  // Proposal and Access have no run store counterpart, so their prefixes are spelled out here.
  switch (kind) {
    case HarnessErrorKind::Storage: return run_store::display_prefix(RunStoreErrorKind::Storage);
    case HarnessErrorKind::Conflict: return run_store::display_prefix(RunStoreErrorKind::Conflict);
    case HarnessErrorKind::Integrity: return run_store::display_prefix(RunStoreErrorKind::Integrity);
    case HarnessErrorKind::Proposal: return "invalid proposal: ";
    case HarnessErrorKind::Budget: return run_store::display_prefix(RunStoreErrorKind::Budget);
    case HarnessErrorKind::Access: return "frame access denied: ";
  }
  return "";
}

// Never yields Proposal or Access.
HarnessErrorKind kind_of(RunStoreErrorKind kind) {
  switch (kind) {
    case RunStoreErrorKind::Storage: return HarnessErrorKind::Storage;
    case RunStoreErrorKind::Conflict: return HarnessErrorKind::Conflict;
    case RunStoreErrorKind::Integrity: return HarnessErrorKind::Integrity;
    case RunStoreErrorKind::Budget: return HarnessErrorKind::Budget;
  }
  return HarnessErrorKind::Storage;
}

}  // namespace

// A proposal error with message "catalog head changed" reads "invalid proposal: catalog head
// changed".
std::string HarnessError::display() const {
  std::string out(prefix(kind));
  out += message;
  return out;
}

std::string HarnessError::debug(bool alternate) const {
  std::string out(kind_name(kind));
  if (alternate) {
    // The message sits four spaces in, with a comma after it and the closing parenthesis on its
    // own line.
    out += "(\n    ";
    out += base::debug_quoted(message);
    out += ",\n)";
  } else {
    out += '(';
    out += base::debug_quoted(message);
    out += ')';
  }
  return out;
}

HarnessError translate_error(std::type_identity<HarnessError>, const ipld::CodecError& error) {
  return HarnessError::from_frame(error);
}
HarnessError translate_error(std::type_identity<HarnessError>, const frame::EventError& error) {
  return HarnessError::from_frame(error);
}
HarnessError translate_error(std::type_identity<HarnessError>, const frame::StoreError& error) {
  // The wrapped error selects the RunStoreError overload below, which picks the kind.
  return translate_error(std::type_identity<HarnessError>{}, run_store::wrap_store_error(error));
}
HarnessError translate_error(std::type_identity<HarnessError>, const run_store::RunStoreError& error) {
  // Takes the raw message, not displayed text, or display() would add the prefix twice.
  return {kind_of(error.kind), error.message};
}

HarnessError accepted_view_absent() { return HarnessError::integrity("accepted view absent"); }
HarnessError catalog_head_changed() { return HarnessError::proposal("catalog head changed"); }
HarnessError accepted_decision_lacks_projection() {
  return HarnessError::integrity("accepted decision lacks its projection");
}
HarnessError projection_names_unadmitted_event() {
  return HarnessError::integrity("projection names unadmitted event");
}
HarnessError transcript_event_absent() { return HarnessError::integrity("transcript event is absent"); }
HarnessError packet_size_overflow() { return HarnessError::budget("packet size overflow"); }
HarnessError selection_size_overflow() { return HarnessError::budget("selection size overflow"); }

bool request_format_mismatch(std::string_view format, std::string_view provider_format) {
  // True means the format is refused: "a" against "b" gives true, "a" against "a" false, and the
  // composition context false against any provider.
  return !(format == "composition-context-v1" || format == provider_format);
}

}  // namespace sorv::harness
