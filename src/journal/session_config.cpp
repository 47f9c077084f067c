/*
 * Turns a session configuration into JSON text, a JSON value and canonical DAG-CBOR, reads it back
 * from text, and checks it against the session rules. Parsing hands each field's index to
 * read_config_field, where the nine budgets share one path through kBudgets; the writers and the
 * validator walk the same table. Validation also relies on write_json_value, since the authority
 * is compared with the Cid of the context's canonical bytes. Parsing does not validate, so a
 * caller that needs a checked configuration calls validate_session_config afterwards.
 */
#include "journal/session_config.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "frame/json_forms.hpp"
#include "ipld/cid.hpp"
#include "json/record.hpp"

namespace sorv::journal {

using frame::append_member_key;
using ipld::Bytes;
using ipld::CodecError;

namespace {

// The budgets in declaration order, with their positions in
// kSessionConfigFields; max_elapsed_ms is the one read as u64 rather than as a
// platform-width number.
struct Budget {
  std::size_t field;
  std::uint64_t SessionConfig::* member;
};
// Rows stay in ascending field order because session_config_to_json writes the budgets in table
// order and its text promises declaration order. Moving a name in kSessionConfigFields means
// changing its number here and the case labels in read_config_field.
constexpr std::array<Budget, 9> kBudgets = {{
    {2, &SessionConfig::max_catalog_entries},
    {3, &SessionConfig::max_fetched_bytes},
    {4, &SessionConfig::max_dereferences},
    {5, &SessionConfig::max_navigation_calls},
    {6, &SessionConfig::max_retries},
    {7, &SessionConfig::max_elapsed_ms},
    {8, &SessionConfig::max_history_nodes},
    {9, &SessionConfig::max_record_bytes},
    {10, &SessionConfig::max_slice_bytes},
}};
// Selects the type name in the refusal text; the accepted range is the same for all nine budgets.
constexpr std::size_t kElapsedField = 7;
// Exempt from the zero check in validate_session_config: no retries is a valid setting.
constexpr std::size_t kRetriesField = 6;

// Refuses unknown keys and leaves absent ones at their member defaults, which is why {} parses to
// the default configuration.
const json::RecordShape kSessionConfigShape{"struct SessionConfig", kSessionConfigFields,
                                            /*skip_unknown_keys=*/false, /*fields_have_defaults=*/true};

// Inserts into a set, so order and repeats in the text are lost: ["b","a","b"] becomes a, b.
std::expected<void, json::Error> read_admitted_inputs(json::Reader& reader, std::set<std::string>& out) {
  return json::read_array(reader, [&]() -> std::expected<void, json::Error> {
    auto text = reader.read_string("a string");
    if (!text) return std::unexpected(std::move(text.error()));
    out.emplace(*text);
    return {};
  });
}

// Case labels are positions in kSessionConfigFields. On failure config may be partly filled;
// parse_session_config then drops it.
std::expected<void, json::Error> read_config_field(json::Reader& reader, std::size_t field, SessionConfig& config) {
  switch (field) {
    case 0: {
      auto text = reader.read_string("a string");
      if (!text) return std::unexpected(std::move(text.error()));
      config.authority = std::string(*text);
      return {};
    }
    case 1: {
      auto value = reader.read_value();
      if (!value) return std::unexpected(std::move(value.error()));
      // Null and an absent key both end as no context, matching the null that the writers emit for
      // a missing one.
      if (value->is_null()) config.authority_context.reset();
      else config.authority_context = std::move(*value);
      return {};
    }
    case 11: {
      auto value = reader.read_value();
      if (!value) return std::unexpected(std::move(value.error()));
      config.auxiliary = std::move(*value);
      return {};
    }
    case 12: {
      auto flag = reader.read_bool("a boolean");
      if (!flag) return std::unexpected(std::move(flag.error()));
      config.hermetic = *flag;
      return {};
    }
    case 13: config.admitted_inputs.clear(); return read_admitted_inputs(reader, config.admitted_inputs);
    default: {
      auto n = reader.read_unsigned(UINT64_MAX, field == kElapsedField ? "u64" : "usize");
      if (!n) return std::unexpected(std::move(n.error()));
      // Fields 2 to 10 arrive here. For another index session_config_budget returns null, and
      // using that pointer is undefined, so a new field needs its own case or a kBudgets row.
      config.*session_config_budget(field) = *n;
      return {};
    }
  }
}

}  // namespace

SessionConfig default_session_config() { return SessionConfig{}; }

std::uint64_t SessionConfig::* session_config_budget(std::size_t field) {
  for (const Budget& b : kBudgets)
    if (b.field == field) return b.member;
  return nullptr;
}

std::expected<SessionConfig, json::Error> parse_session_config(std::string_view text) {
  return json::read_document(text, [](json::Reader& reader) -> std::expected<SessionConfig, json::Error> {
    SessionConfig config;
    auto done = json::read_record(reader, kSessionConfigShape,
                                  [&](std::size_t field) { return read_config_field(reader, field, config); });
    if (!done) return std::unexpected(std::move(done.error()));
    return config;
  });
}

std::string session_config_to_json(const SessionConfig& config) {
  std::string out = "{";
  append_member_key(out, true, "authority");
  json::append_string(out, config.authority);
  append_member_key(out, false, "authority_context");
  if (config.authority_context) json::append_to(out, *config.authority_context);
  else out += "null";
  for (const Budget& b : kBudgets) {
    append_member_key(out, false, kSessionConfigFields[b.field]);
    json::append_u64(out, config.*b.member);
  }
  append_member_key(out, false, "auxiliary");
  json::append_to(out, config.auxiliary);
  append_member_key(out, false, "hermetic");
  out += config.hermetic ? "true" : "false";
  append_member_key(out, false, "admitted_inputs");
  out += '[';
  bool first = true;
  // The set iterates in ascending order, so equal configurations list their inputs identically.
  for (const std::string& input : config.admitted_inputs) {
    if (!first) out += ',';
    first = false;
    json::append_string(out, input);
  }
  out += "]}";
  return out;
}

json::Value session_config_value(const SessionConfig& config) {
  json::Value::Object object;
  object.emplace("authority", config.authority);
  object.emplace("authority_context", config.authority_context ? *config.authority_context : json::Value());
  for (const Budget& b : kBudgets) object.emplace(std::string(kSessionConfigFields[b.field]), config.*b.member);
  object.emplace("auxiliary", config.auxiliary);
  object.emplace("hermetic", config.hermetic);
  json::Value::Array inputs(config.admitted_inputs.begin(), config.admitted_inputs.end());
  object.emplace("admitted_inputs", std::move(inputs));
  return object;
}

// Appends as it walks the value, so a failure deep inside leaves the bytes written so far in out;
// the callers here then abandon that buffer. {"a":1} becomes a1 61 61 01: a one-entry map, a
// one-letter text, the integer 1.
std::expected<void, CodecError> write_json_value(Bytes& out, const json::Value& value) {
  using Kind = json::Value::Kind;
  switch (value.kind()) {
    case Kind::kNull: ipld::write_null(out); return {};
    case Kind::kBool: ipld::write_bool(out, value.as_bool()); return {};
    case Kind::kU64: ipld::write_uint(out, value.as_u64()); return {};
    case Kind::kI64: ipld::write_int(out, value.as_i64()); return {};
    case Kind::kF64:
      // DAG-CBOR has no NaN or infinities, so they are refused before a byte of the float is
      // written.
      if (!std::isfinite(value.as_f64())) return std::unexpected(CodecError::encode("NonFiniteFloat"));
      ipld::write_f64(out, value.as_f64());
      return {};
    case Kind::kString: ipld::write_text(out, value.as_string()); return {};
    case Kind::kArray:
      ipld::write_array_head(out, value.as_array().size());
      for (const json::Value& item : value.as_array())
        if (auto ok = write_json_value(out, item); !ok) return ok;
      return {};
    case Kind::kObject: {
      // Keys are distinct, so sorting by canonical key order needs no stability.
      const auto& object = value.as_object();
      // Sorts pointers, leaving the members uncopied. Canonical order puts shorter keys first: "b"
      // precedes "aa", although plain byte order has them the other way round.
      std::vector<const json::Value::Object::value_type*> members;
      members.reserve(object.size());
      for (const auto& member : object) members.push_back(&member);
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return ipld::canonical_key_less(a->first, b->first); });
      ipld::write_map_head(out, members.size());
      for (const auto* member : members) {
        ipld::write_text(out, member->first);
        if (auto ok = write_json_value(out, member->second); !ok) return ok;
      }
      return {};
    }
  }
  return {};
}

std::expected<void, CodecError> write_session_config(Bytes& out, const SessionConfig& config) {
  // Entries may be added in any order, since the map is sorted on the way out. The caller's buffer
  // is not touched before finish, so a failed encoding leaves it as it was.
  ipld::SortedMapWriter map;
  ipld::write_text(map.entry("authority"), config.authority);
  Bytes& context = map.entry("authority_context");
  if (config.authority_context) {
    if (auto ok = write_json_value(context, *config.authority_context); !ok) return ok;
  } else {
    ipld::write_null(context);
  }
  for (const Budget& b : kBudgets) ipld::write_uint(map.entry(kSessionConfigFields[b.field]), config.*b.member);
  if (auto ok = write_json_value(map.entry("auxiliary"), config.auxiliary); !ok) return ok;
  ipld::write_bool(map.entry("hermetic"), config.hermetic);
  Bytes& inputs = map.entry("admitted_inputs");
  ipld::write_array_head(inputs, config.admitted_inputs.size());
  for (const std::string& input : config.admitted_inputs) ipld::write_text(inputs, input);
  map.finish(out);
  return {};
}

std::expected<void, SessionConfigError> validate_session_config(const SessionConfig& config) {
  using Kind = SessionConfigError::Kind;
  // Runs first, so an identity mismatch is reported ahead of an empty budget. Without a context,
  // authority is free text and needs only to be nonempty.
  if (config.authority_context) {
    Bytes bytes;
    if (auto ok = write_json_value(bytes, *config.authority_context); !ok)
      return std::unexpected(SessionConfigError{Kind::Integrity, ok.error().display()});
    // The hash covers canonical bytes, so key order in the context does not matter but number kind
    // does: 1 and 1.0 give different Cids.
    if (ipld::cid_of_bytes(ipld::Codec::DagCbor, bytes).to_string() != config.authority)
      return std::unexpected(SessionConfigError{Kind::Access, std::string(kAuthorityMismatch)});
  }
  bool empty = config.authority.empty();
  for (const Budget& b : kBudgets)
    if (b.field != kRetriesField && config.*b.member == 0) empty = true;
  if (empty) return std::unexpected(SessionConfigError{Kind::Access, std::string(kEmptyBudget)});
  if (config.hermetic && config.admitted_inputs.empty())
    return std::unexpected(SessionConfigError{Kind::Access, std::string(kHermeticNeedsInputs)});
  return {};
}

}  // namespace sorv::journal
