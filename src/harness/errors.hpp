// The one error of every harness operation and admission decision: a kind that
// names the guarantee that failed, and a lower-case message saying what failed.
#pragma once

#include "run_store/errors.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace sorv::ipld {
struct CodecError;
}  // namespace sorv::ipld

namespace sorv::frame {
struct EventError;
struct StoreError;
}  // namespace sorv::frame

namespace sorv::harness {

enum class HarnessErrorKind : std::uint8_t {
  Storage,    // "frame storage: "
  Conflict,   // "run writer conflict: "
  Integrity,  // "frame integrity: "
  Proposal,   // "invalid proposal: "
  Budget,     // "harness budget exhausted: "
  Access,     // "frame access denied: "
};

struct HarnessError {
  HarnessErrorKind kind;
  std::string message;

  static HarnessError storage(std::string m) { return {HarnessErrorKind::Storage, std::move(m)}; }
  static HarnessError conflict(std::string m) { return {HarnessErrorKind::Conflict, std::move(m)}; }
  static HarnessError integrity(std::string m) { return {HarnessErrorKind::Integrity, std::move(m)}; }
  static HarnessError proposal(std::string m) { return {HarnessErrorKind::Proposal, std::move(m)}; }
  static HarnessError budget(std::string m) { return {HarnessErrorKind::Budget, std::move(m)}; }
  static HarnessError access(std::string m) { return {HarnessErrorKind::Access, std::move(m)}; }

  // Every codec, re-derivation, mint or event-rule failure met inside the
  // harness is an integrity failure carrying that error's own display text.
  template <typename E>
  static HarnessError from_frame(const E& error) {
    return integrity(error.display());
  }

  std::string display() const;
  // `Integrity("nested run record")`; the alternate form puts the message on
  // its own indented line.
  std::string debug(bool alternate = false) const;

  friend bool operator==(const HarnessError&, const HarnessError&) = default;
};

std::string_view kind_name(HarnessErrorKind kind);

// The failures SORV_TRY passes on as harness errors: a codec or event rule
// failure as from_frame makes it, a store failure as the run store's
// wrap_store_error (run_store/run_store.hpp) does, and a run store error as
// the harness error of the same kind and message, so its text is unchanged.
HarnessError translate_error(std::type_identity<HarnessError>, const ipld::CodecError& error);
HarnessError translate_error(std::type_identity<HarnessError>, const frame::EventError& error);
HarnessError translate_error(std::type_identity<HarnessError>, const frame::StoreError& error);
HarnessError translate_error(std::type_identity<HarnessError>, const run_store::RunStoreError& error);

// Fixed errors that several operations share.
HarnessError accepted_view_absent();
HarnessError catalog_head_changed();
HarnessError accepted_decision_lacks_projection();
HarnessError projection_names_unadmitted_event();
HarnessError transcript_event_absent();
HarnessError packet_size_overflow();
HarnessError selection_size_overflow();

// A recorded request's format fits the session's provider format when it is the
// composition context or the very same format.
bool request_format_mismatch(std::string_view format, std::string_view provider_format);

}  // namespace sorv::harness
