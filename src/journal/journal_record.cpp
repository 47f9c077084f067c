/*
 * Writes journal records and nodes as bytes by walking the variants and field lists declared in
 * the header. A record goes through write_tagged, which writes its tag and leaves the content to
 * frame::write_declared; that calls WriteValue for the values it writes, and a tool call's change
 * leads from there into write_tagged once more. The node functions add the parents, then address
 * or store the result, with failures carried along in std::expected.
 */
#include "journal/journal_record.hpp"

#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "frame/fields.hpp"

namespace sorv::journal {

using ipld::Bytes;
using ipld::CodecError;

namespace {

using Write = std::expected<void, CodecError>;

// ---- Field values, by type.

template <class Variant>
Write write_tagged(Bytes& out, const Variant& value, std::span<const std::string_view> names);

struct WriteValue {
  Write operator()(Bytes& out, const Cid& cid, const auto&) const {
    ipld::write_link(out, cid);
    return {};
  }
  Write operator()(Bytes& out, const std::vector<Cid>& cids, const auto&) const {
    frame::write_cid_array(out, std::span<const Cid>(cids));
    return {};
  }
  Write operator()(Bytes& out, const std::string& text, const auto&) const {
    ipld::write_text(out, text);
    return {};
  }
  // Integers convert implicitly, so a field of a wider type would also land here and lose its
  // upper bits; a new integer type needs an overload of its own.
  Write operator()(Bytes& out, std::uint32_t n, const auto&) const {
    ipld::write_uint(out, n);
    return {};
  }
  template <base::NamedEnum Enum>
  Write operator()(Bytes& out, Enum value, const auto&) const {
    ipld::write_text(out, name_of(value));
    return {};
  }
  // Only present, as write_declared leaves an absent one out.
  Write operator()(Bytes& out, const std::optional<ExecutionOutcome>& outcome, const auto&) const {
    ipld::write_text(out, name_of(*outcome));
    return {};
  }
  Write operator()(Bytes& out, const Pins& pins, const auto&) const {
    write_pins(out, pins);
    return {};
  }
  Write operator()(Bytes& out, const SessionConfig& config, const auto&) const {
    // The only way a well-formed record fails to encode: a NaN or infinite
    // float in the configuration's JSON values.
    if (!write_session_config(out, config))
      return std::unexpected(CodecError::encode("Struct value cannot be serialized."));
    return {};
  }
  Write operator()(Bytes& out, const ToolCallChange& change, const auto&) const {
    return write_tagged(out, change, kToolCallChangeNames);
  }
};

// An externally tagged value: `started` bare, the others {name: content}.
template <class Variant>
Write write_tagged(Bytes& out, const Variant& value, std::span<const std::string_view> names) {
  return std::visit(
      [&](const auto& alt) -> Write {
        // The choice must be made at compile time: Started declares no kFields, so write_declared
        // could not be instantiated for it. No record kind is Started, so a record takes the other
        // branch.
        if constexpr (std::is_same_v<std::decay_t<decltype(alt)>, changes::Started>) {
          ipld::write_text(out, names[value.index()]);
          return {};
        } else {
          ipld::write_map_head(out, 1);
          ipld::write_text(out, names[value.index()]);
          return frame::write_declared(out, alt, WriteValue{});
        }
      },
      value);
}

}  // namespace

// Nothing is appended when the record fails to encode.
Write encode_journal_record(const JournalRecord& record, Bytes& out) {
  // `out` may already hold the start of a node, so a failure cuts back to this length and not to
  // zero. With 10 bytes present, a run record that fails inside its configuration has already
  // added its tag and some fields; resize(10) drops them.
  const std::size_t start = out.size();
  auto written = write_tagged(out, record, kJournalRecordTags);
  if (!written) out.resize(start);
  return written;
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
