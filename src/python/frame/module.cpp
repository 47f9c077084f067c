// The `frame` submodule: content addressing of roots, units and events without
// a session. Every function reads its arguments, calls the event frame and
// hands back text or bytes; failures of the frame become ValueError with
// their display text.
#include "event_object.hpp"

#include "python/boundary/bind.hpp"
#include "python/boundary/module.hpp"
#include "python/registration.hpp"

#include "base/expected.hpp"
#include "frame/json_forms.hpp"
#include "frame/records.hpp"
#include "frame/units.hpp"
#include "ipld/cbor.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace sorv::py {
namespace {

using ipld::Cid;

// ---------------------------------------------------------------------------
// Roots and elisions

constexpr Param kRootParams[] = {{"kind"}, {"material"}, {"seq"}};
constexpr Signature kRoot{"root", "", kRootParams};

// The kind name is resolved first, so an unknown kind is refused before the material is used.
// `material` and `seq` go to root_json as given, with no check on them here.
Result<std::string> root(std::string_view kind, Bytes material, std::uint64_t seq) {
  return frame::root_json(SORV_TRY(frame::root_kind_from_name(kind)), material, seq);
}

constexpr Param kRootIdParams[] = {{"root"}};
constexpr Signature kRootId{"root_id", "", kRootIdParams};

// Works from the inside out: the JSON text becomes a root event, then the event is addressed. A
// failure in either step ends the call with that step's own error.
Result<Cid> root_id(std::string_view root) {
  return SORV_TRY(frame::root_cid(SORV_TRY(frame::root_event_from_json(root))));
}

constexpr Param kElideParams[] = {{"source"}, {"start"}, {"end"}, {"root_id"}};
constexpr Signature kElide{"elide", "", kElideParams};

Result<std::string> elide(Bytes source, std::uint64_t start, std::uint64_t end, std::string_view root_id) {
  // The root's CID is read before sealing, so bad CID text is what gets reported even when the
  // range is bad as well. The range is passed on as given: start 2 and end 5 stand for bytes 2, 3
  // and 4.
  const Cid root = SORV_TRY(ipld::parse_dag_cbor_cid(root_id));
  return frame::unit_json_text(SORV_TRY(frame::seal_elision(frame::UnitOp::Elide, source, start, end, root)));
}

// ---------------------------------------------------------------------------
// Units

constexpr Param kUnitParams[] = {{"unit"}};
constexpr Signature kUnitId{"unit_id", "", kUnitParams};
constexpr Signature kUnitCanonical{"unit_canonical", "", kUnitParams};
constexpr Signature kUnitIdentityCanonical{"unit_identity_canonical", "", kUnitParams};

Result<Cid> unit_id(std::string_view unit) {
  const frame::RawUnit admitted = SORV_TRY(frame::admit_unit_json(unit));
  // Only the derivation is addressed, so two units that differ in lifecycle alone share one CID.
  return SORV_TRY(frame::unit_cid(admitted.derivation()));
}

constexpr Param kVerifyUnitParams[] = {{"unit"}, {"source"}};
constexpr Signature kVerifyUnit{"verify_unit", "", kVerifyUnitParams};

// The selected bytes, a view into `source` (copied out by the binding).
Result<Bytes> verify_unit(std::string_view unit, Bytes source) {
  const frame::RawUnit admitted = SORV_TRY(frame::admit_unit_json(unit));
  // The slice below uses the range rederive_unit returns for this source; if rederivation fails,
  // the call ends before any bytes are selected.
  const frame::DerivedRange range = SORV_TRY(frame::rederive_unit(admitted.derivation(), source));
  // subspan reports no error for a range past the end, so start + length must lie within `source`
  // by now. Start 4 and length 3 over ten bytes give bytes 4, 5 and 6.
  return source.subspan(range.start, range.length);
}

Result<ipld::Bytes> unit_canonical(std::string_view unit) {
  return SORV_TRY(frame::encode_unit_wire(SORV_TRY(frame::admit_unit_json(unit))));
}

Result<ipld::Bytes> unit_identity_canonical(std::string_view unit) {
  const frame::RawUnit admitted = SORV_TRY(frame::admit_unit_json(unit));
  // Passing the derivation instead of the whole unit is what keeps lifecycle out of these bytes;
  // unit_canonical passes the unit itself.
  return SORV_TRY(frame::encode_derivation(admitted.derivation()));
}

constexpr Param kCanonicalParams[] = {{"canonical"}};
constexpr Signature kCanonicalId{"canonical_id", "", kCanonicalParams};
constexpr Signature kUnitFromCanonical{"unit_from_canonical", "", kCanonicalParams};

// The decoded unit leaves as JSON text, the form that unit_id, verify_unit and the two encoders
// above take as input.
Result<std::string> unit_from_canonical(Bytes canonical) {
  return frame::unit_json_text(SORV_TRY(frame::unit_from_canonical(canonical)));
}

// Each row ties a function to the signature that gives its Python name and parameters, so both
// must list the arguments in the same order. canonical_id has no wrapper: its row binds
// ipld::hash_canonical directly.
constexpr FunctionDef kFunctions[] = {
    function<&root, kRoot>("Address an operator_prompt, user_action, or harness_event by its bytes."),
    function<&root_id, kRootId>("Derive a structured root CID from a JSON root record."),
    function<&elide, kElide>("Seal an elision over the half-open byte range [start, end)."),
    function<&unit_id, kUnitId>("Admit a JSON unit and return its derivation CID."),
    function<&verify_unit, kVerifyUnit>("Verify the admitted unit against source bytes and return the selected bytes."),
    function<&unit_canonical, kUnitCanonical>(
        "Encode the admitted unit's wire form, including lifecycle, for transfer."),
    function<&unit_identity_canonical, kUnitIdentityCanonical>(
        "The derivation bytes that define the unit CID, independent of lifecycle."),
    function<&ipld::hash_canonical, kCanonicalId>(
        "Validate canonical structured bytes and derive their CID through the shared codec."),
    function<&unit_from_canonical, kUnitFromCanonical>(
        "Decode canonical bytes, then cross the same unit admission boundary."),
};

}  // namespace

// The && stops at the first failure, so the functions are not added when the class could not be.
bool fill_frame_module(PyObject* frame) noexcept {
  return add_classes<AdmittedEvent>(frame) && add_functions(frame, kFunctions);
}

}  // namespace sorv::py
