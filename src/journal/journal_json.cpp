#include "journal/journal_json.hpp"

#include <utility>

#include "frame/records.hpp"
#include "json/reader_messages.hpp"
#include "json/record.hpp"

namespace sorv::journal {

namespace {

const json::RecordShape kOccurrenceShape{"struct Occurrence", "struct Occurrence with 2 elements", kOccurrenceFields};

// Member writers: a comma unless the member opens the object, the key, a
// colon, the value.
void append_key(std::string& out, std::string_view key) {
  if (out.size() > 1) out += ',';
  json::append_string(out, key);
  out += ':';
}

void append_cid(std::string& out, const Cid& cid) {
  out += '"';
  cid.append_text(out);  // base32 needs no escaping
  out += '"';
}

void append_cid_member(std::string& out, std::string_view key, const Cid& cid) {
  append_key(out, key);
  append_cid(out, cid);
}

void append_optional_cid_member(std::string& out, std::string_view key, const std::optional<Cid>& cid) {
  append_key(out, key);
  if (cid)
    append_cid(out, *cid);
  else
    out += "null";
}

}  // namespace

std::string write_occurrence(const Occurrence& occurrence) {
  std::string out = "{";
  append_key(out, "ordinal");
  json::append_u64(out, occurrence.ordinal);
  append_key(out, "call");
  json::append_to(out, occurrence.call);
  out += '}';
  return out;
}

std::expected<Occurrence, json::Error> parse_occurrence(std::string_view text) {
  json::Reader reader(text);
  Occurrence occurrence;
  auto done = json::read_record(reader, kOccurrenceShape, [&](std::size_t field) -> std::expected<void, json::Error> {
    if (field == 0) {
      auto ordinal = reader.read_unsigned(UINT64_MAX, "usize");
      if (!ordinal) return std::unexpected(std::move(ordinal.error()));
      occurrence.ordinal = *ordinal;
      return {};
    }
    auto call = reader.read_value();
    if (!call) return std::unexpected(std::move(call.error()));
    occurrence.call = std::move(*call);
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  if (auto end = reader.finish(); !end) return std::unexpected(std::move(end.error()));
  return occurrence;
}

std::string write_tool_call_view(const ToolCallView& view) {
  std::string out = "{";
  append_cid_member(out, "id", view.id);
  append_cid_member(out, "reply", view.reply);
  append_key(out, "ordinal");
  json::append_u64(out, view.ordinal);
  append_key(out, "call");
  json::append_to(out, view.call);
  append_key(out, "state");
  json::append_string(out, name_of(view.state));
  append_key(out, "execution");
  if (view.execution)
    json::append_string(out, name_of(*view.execution));
  else
    out += "null";
  append_optional_cid_member(out, "returned", view.returned);
  append_key(out, "retained_sources");
  out += '[';
  for (std::size_t i = 0; i < view.retained_sources.size(); ++i) {
    if (i) out += ',';
    append_cid(out, view.retained_sources[i]);
  }
  out += ']';
  append_optional_cid_member(out, "delivery", view.delivery);
  out += '}';
  return out;
}

std::expected<TurnDisposition, json::Error> parse_turn_disposition(std::string_view name) {
  if (auto index = frame::find_name(kTurnDispositionNames, name)) return static_cast<TurnDisposition>(*index);
  return std::unexpected(json::Error::unpositioned(json::unknown_variant(name, kTurnDispositionNames)));
}

}  // namespace sorv::journal
