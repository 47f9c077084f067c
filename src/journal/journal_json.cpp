#include "journal/journal_json.hpp"

#include <utility>

#include "base/expected.hpp"
#include "base/messages.hpp"
#include "frame/json_forms.hpp"
#include "frame/records.hpp"
#include "json/record.hpp"

namespace sorv::journal {

namespace {

using frame::append_member_key;

const json::RecordShape kOccurrenceShape{"struct Occurrence", "struct Occurrence with 2 elements", kOccurrenceFields};

}  // namespace

std::string write_occurrence(const Occurrence& occurrence) {
  std::string out = "{";
  append_member_key(out, true, "ordinal");
  json::append_u64(out, occurrence.ordinal);
  append_member_key(out, false, "call");
  json::append_to(out, occurrence.call);
  out += '}';
  return out;
}

std::expected<Occurrence, json::Error> parse_occurrence(std::string_view text) {
  return json::read_document(text, [](json::Reader& reader) -> std::expected<Occurrence, json::Error> {
    Occurrence occurrence;
    auto done = json::read_record(reader, kOccurrenceShape, [&](std::size_t field) -> std::expected<void, json::Error> {
      if (field == 0) {
        occurrence.ordinal = SORV_TRY(reader.read_unsigned(UINT64_MAX, "usize"));
        return {};
      }
      occurrence.call = SORV_TRY(reader.read_value());
      return {};
    });
    SORV_TRY(std::move(done));
    return occurrence;
  });
}

std::string write_tool_call_view(const ToolCallView& view) {
  std::string out = "{";
  frame::append_cid_member(out, true, "id", view.id);
  frame::append_cid_member(out, false, "reply", view.reply);
  append_member_key(out, false, "ordinal");
  json::append_u64(out, view.ordinal);
  append_member_key(out, false, "call");
  json::append_to(out, view.call);
  append_member_key(out, false, "state");
  json::append_string(out, name_of(view.state));
  append_member_key(out, false, "execution");
  if (view.execution)
    json::append_string(out, name_of(*view.execution));
  else
    out += "null";
  frame::append_optional_cid_member(out, false, "returned", view.returned);
  frame::append_cid_seq_member(out, false, "retained_sources", view.retained_sources);
  frame::append_optional_cid_member(out, false, "delivery", view.delivery);
  out += '}';
  return out;
}

std::expected<TurnDisposition, json::Error> parse_turn_disposition(std::string_view name) {
  if (auto disposition = base::enum_from_name<TurnDisposition>(name)) return *disposition;
  return std::unexpected(json::Error::unpositioned(base::unknown_variant(name, enum_names<TurnDisposition>())));
}

}  // namespace sorv::journal
