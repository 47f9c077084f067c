#include "journal/journal_record.hpp"

#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "frame/fields.hpp"
#include "journal/record_members.hpp"

namespace sorv::journal {

using ipld::Bytes;
using ipld::CodecError;
using ipld::SortedMapWriter;

namespace {

using Write = std::expected<void, CodecError>;

template <std::size_t... I>
constexpr bool tags_match_kinds(std::index_sequence<I...>) {
  return ((std::variant_alternative_t<I, JournalRecord>::kTag == kJournalRecordTags[I]) && ...);
}
static_assert(tags_match_kinds(std::make_index_sequence<std::variant_size_v<JournalRecord>>()));

template <std::size_t... I>
constexpr bool names_match_changes(std::index_sequence<I...>) {
  return ((std::variant_alternative_t<I, ToolCallChange>::kName == kToolCallChangeNames[I]) && ...);
}
static_assert(names_match_changes(std::make_index_sequence<std::variant_size_v<ToolCallChange>>()));

// ---- Field values, by type, as the entry `key` of a content map.

template <class Variant>
Write write_tagged(Bytes& out, const Variant& value, std::span<const std::string_view> names);

Write write_value(SortedMapWriter& m, std::string_view key, const Cid& cid) {
  ipld::write_link(m.entry(key), cid);
  return {};
}
Write write_value(SortedMapWriter& m, std::string_view key, const std::vector<Cid>& cids) {
  frame::write_cid_array(m.entry(key), std::span<const Cid>(cids));
  return {};
}
Write write_value(SortedMapWriter& m, std::string_view key, const std::string& text) {
  ipld::write_text(m.entry(key), text);
  return {};
}
Write write_value(SortedMapWriter& m, std::string_view key, std::uint32_t n) {
  ipld::write_uint(m.entry(key), n);
  return {};
}
template <class Enum>
  requires std::is_enum_v<Enum>
Write write_value(SortedMapWriter& m, std::string_view key, Enum value) {
  using frame::name_of;
  ipld::write_text(m.entry(key), name_of(value));
  return {};
}
// Left out when absent.
Write write_value(SortedMapWriter& m, std::string_view key, const std::optional<ExecutionOutcome>& outcome) {
  if (outcome) ipld::write_text(m.entry(key), name_of(*outcome));
  return {};
}
Write write_value(SortedMapWriter& m, std::string_view key, const Pins& pins) {
  write_pins(m.entry(key), pins);
  return {};
}
Write write_value(SortedMapWriter& m, std::string_view key, const SessionConfig& config) {
  // The only way a well-formed record fails to encode: a NaN or infinite
  // float in the configuration's JSON values.
  if (!write_session_config(m.entry(key), config))
    return std::unexpected(CodecError::encode("Struct value cannot be serialized."));
  return {};
}
Write write_value(SortedMapWriter& m, std::string_view key, const ToolCallChange& change) {
  return write_tagged(m.entry(key), change, kToolCallChangeNames);
}

// The entries of a record kind's or a change's content map.
template <class R>
Write write_content(SortedMapWriter& content, const R& record) {
  return members::visit_fields(record, [&](std::string_view key, const auto& value) {
    return write_value(content, key, value);
  });
}

// An externally tagged value: `started` bare, the others {name: content}.
// Nothing is appended when the content fails to encode.
template <class Variant>
Write write_tagged(Bytes& out, const Variant& value, std::span<const std::string_view> names) {
  return std::visit(
      [&](const auto& alt) -> Write {
        if constexpr (std::is_same_v<std::decay_t<decltype(alt)>, changes::Started>) {
          ipld::write_text(out, names[value.index()]);
        } else {
          SortedMapWriter content;
          if (auto ok = write_content(content, alt); !ok) return ok;
          ipld::write_map_head(out, 1);
          ipld::write_text(out, names[value.index()]);
          content.finish(out);
        }
        return {};
      },
      value);
}

}  // namespace

Write encode_journal_record(const JournalRecord& record, Bytes& out) {
  return write_tagged(out, record, kJournalRecordTags);
}

std::expected<Bytes, CodecError> encode_journal_node(const JournalNode& node) {
  return frame::encode_node(node.parents, [&](Bytes& out) { return encode_journal_record(node.payload, out); });
}

std::expected<Cid, CodecError> journal_node_cid(const JournalNode& node) {
  return frame::address_encoded(encode_journal_node(node));
}

std::expected<Cid, frame::StoreError> put_journal_node(frame::ContentStore& store, const JournalNode& node) {
  return frame::put_encoded(store, encode_journal_node(node));
}

}  // namespace sorv::journal
