// The journal's authority and limits for one run: the configuration a session
// is created with, its defaults, its JSON forms, its canonical form inside the
// `run` record, and the checks it must pass before a session exists.
//
// JSON text form (written): one compact object, keys in declaration order,
//   {"authority":"local-session","authority_context":null,
//    "max_catalog_entries":64,...,"auxiliary":null,"hermetic":false,
//    "admitted_inputs":[]}
// objects inside authority_context and auxiliary with their keys ascending.
// Read: that object with any subset of the keys in any order (absent keys take
// their defaults), or an array of at most 14 values in declaration order.
//
// Canonical form: ae followed by the 14 entries in canonical key order
//   hermetic authority auxiliary max_retries max_elapsed_ms admitted_inputs
//   max_slice_bytes max_dereferences max_record_bytes authority_context
//   max_fetched_bytes max_history_nodes max_catalog_entries max_navigation_calls
// with authority_context null when absent and admitted_inputs an array of
// texts in ascending byte order. JSON values: integers as CBOR integers,
// every float as a 64-bit float (finite only), objects as maps with their keys
// in canonical order; 1 and 1.0 stay different.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/session_budgets.hpp"
#include "frame/errors.hpp"
#include "ipld/cbor.hpp"
#include "json/json.hpp"

namespace sorv::journal {

// Default member values are the default configuration (the budgets' in
// base/session_budgets.hpp).
struct SessionConfig {
  std::string authority = "local-session";
  std::optional<json::Value> authority_context;  // the document `authority` stands for
  std::uint64_t max_catalog_entries = base::kDefaultSessionBudgets.max_catalog_entries;
  std::uint64_t max_fetched_bytes = base::kDefaultSessionBudgets.max_fetched_bytes;
  std::uint64_t max_dereferences = base::kDefaultSessionBudgets.max_dereferences;
  std::uint64_t max_navigation_calls = base::kDefaultSessionBudgets.max_navigation_calls;
  std::uint64_t max_retries = base::kDefaultSessionBudgets.max_retries;  // the one budget that may be zero
  std::uint64_t max_elapsed_ms = base::kDefaultSessionBudgets.max_elapsed_ms;
  std::uint64_t max_history_nodes = base::kDefaultSessionBudgets.max_history_nodes;
  std::uint64_t max_record_bytes = base::kDefaultSessionBudgets.max_record_bytes;
  std::uint64_t max_slice_bytes = base::kDefaultSessionBudgets.max_slice_bytes;
  json::Value auxiliary;  // the caller's own data, never interpreted
  bool hermetic = false;
  std::set<std::string> admitted_inputs;  // ascending byte order

  friend bool operator==(const SessionConfig&, const SessionConfig&) = default;
};

// Declaration order: the order of the JSON text, of the array form and of
// every refusal that lists the keys.
inline constexpr std::array<std::string_view, 14> kSessionConfigFields = {
    "authority",         "authority_context",    "max_catalog_entries", "max_fetched_bytes",
    "max_dereferences",  "max_navigation_calls", "max_retries",         "max_elapsed_ms",
    "max_history_nodes", "max_record_bytes",     "max_slice_bytes",     "auxiliary",
    "hermetic",          "admitted_inputs"};

SessionConfig default_session_config();

// The member of the budget named kSessionConfigFields[field] (fields 2 to 10,
// max_catalog_entries to max_slice_bytes); null for any other field.
std::uint64_t SessionConfig::* session_config_budget(std::size_t field);

// ---------------------------------------------------------------------------
// JSON forms.

// Strict reader of the text form; does not validate. Errors carry the
// reader's position.
std::expected<SessionConfig, json::Error> parse_session_config(std::string_view text);

// The compact text form.
std::string session_config_to_json(const SessionConfig& config);

// The same 14 members as a JSON object value.
json::Value session_config_value(const SessionConfig& config);

// ---------------------------------------------------------------------------
// Canonical form.

// One JSON value as canonical DAG-CBOR. Fails (Encode "NonFiniteFloat") only
// on a NaN or infinite float.
std::expected<void, ipld::CodecError> write_json_value(ipld::Bytes& out, const json::Value& value);

// The 14-entry map. Fails only where write_json_value does.
std::expected<void, ipld::CodecError> write_session_config(ipld::Bytes& out, const SessionConfig& config);

// ---------------------------------------------------------------------------
// Validation.

// Why a configuration may not open or restore a session. The session turns
// it into its own error of the same kind, with the same message.
struct SessionConfigError {
  enum class Kind : std::uint8_t {
    Access,     // a rule below was broken
    Integrity,  // authority_context could not be encoded (the codec error's text)
  };
  Kind kind = Kind::Access;
  std::string message;

  friend bool operator==(const SessionConfigError&, const SessionConfigError&) = default;
};

inline constexpr std::string_view kAuthorityMismatch = "authority context differs from its content identity";
inline constexpr std::string_view kEmptyBudget = "authority and all hard budgets must be nonempty";
inline constexpr std::string_view kHermeticNeedsInputs =
    "hermetic sessions require an explicit admitted-input contract";

// In order, first failure wins: authority_context (when present) must hash to
// `authority` (the text of the dag-cbor Cid of its canonical bytes); authority
// and every budget but max_retries must be non-empty; a hermetic
// configuration must name its admitted inputs.
std::expected<void, SessionConfigError> validate_session_config(const SessionConfig& config);

}  // namespace sorv::journal
