/*
 * Turns occurrences and tool-call views into JSON text, and reads occurrences and turn outcome
 * names back. Writing hands the record to the shared declared-field writer. Parsing runs a
 * document reader that passes ReadOccurrenceValue along to read the field values, with the
 * overload picked by the member's type.
 */
#include "journal/journal_json.hpp"

#include <utility>

#include "base/expected.hpp"
#include "base/messages.hpp"
#include "frame/json_forms.hpp"
#include "frame/records.hpp"
#include "json/record.hpp"

namespace sorv::journal {

namespace {

constexpr auto kOccurrenceShape = json::shape_of<Occurrence>("struct Occurrence");

// The ordinal as a platform-width number; the call as any JSON value.
struct ReadOccurrenceValue {
  json::Reader& reader;
  std::expected<void, json::Error> operator()(std::uint64_t& ordinal, const auto&) const {
    // The name `usize` ends up in the error text: an ordinal of -1 is refused with `expected
    // usize`.
    ordinal = SORV_TRY(reader.read_unsigned(UINT64_MAX, "usize"));
    return {};
  }
  std::expected<void, json::Error> operator()(json::Value& call, const auto&) const {
    call = SORV_TRY(reader.read_value());
    return {};
  }
};

}  // namespace

std::string write_occurrence(const Occurrence& occurrence) {
  std::string out;
  frame::append_declared_json(out, occurrence);
  return out;
}

std::expected<Occurrence, json::Error> parse_occurrence(std::string_view text) {
  return json::read_document(text, [](json::Reader& reader) -> std::expected<Occurrence, json::Error> {
    Occurrence occurrence;
    SORV_TRY(json::read_declared(reader, kOccurrenceShape, occurrence, ReadOccurrenceValue{reader}));
    return occurrence;
  });
}

std::string write_tool_call_view(const ToolCallView& view) {
  std::string out;
  frame::append_declared_json(out, view);
  return out;
}

std::expected<TurnDisposition, json::Error> parse_turn_disposition(std::string_view name) {
  if (auto disposition = base::enum_from_name<TurnDisposition>(name)) return *disposition;
  // A bare name has no place in a document, so the error carries no line or column.
  return std::unexpected(json::Error::unpositioned(base::unknown_variant(name, enum_names<TurnDisposition>())));
}

}  // namespace sorv::journal
