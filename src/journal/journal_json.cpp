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

}  // namespace

std::string write_occurrence(const Occurrence& occurrence) {
  std::string out;
  frame::append_declared_json(out, occurrence);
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
  std::string out;
  frame::append_declared_json(out, view);
  return out;
}

std::expected<TurnDisposition, json::Error> parse_turn_disposition(std::string_view name) {
  if (auto disposition = base::enum_from_name<TurnDisposition>(name)) return *disposition;
  return std::unexpected(json::Error::unpositioned(base::unknown_variant(name, enum_names<TurnDisposition>())));
}

}  // namespace sorv::journal
