#include "journal/journal_read.hpp"

#include <string>
#include <type_traits>
#include <utility>

#include "base/expected.hpp"
#include "frame/errors.hpp"
#include "frame/fields.hpp"
#include "frame/strict_read.hpp"
#include "ipld/cbor.hpp"
#include "journal/record_fields.hpp"

namespace sorv::journal {

using frame::read_into;
using ipld::CborReader;
using ipld::CodecError;
using ipld::Major;

namespace {

// Only a text or a one-entry map written a1 is an enumeration value here;
// anything else is a type mismatch on "enum".
Read check_enum_head(CborReader& in) {
  const std::uint8_t byte = SORV_TRY(in.peek_byte());
  if (byte != 0xa1 && static_cast<Major>(byte >> 5) != Major::Text)
    return std::unexpected(CborReader::type_mismatch("enum", byte));
  return {};
}

// An enumeration whose values carry no content: the bare name, or {name: null}.
template <class Enum>
Read read_enum(CborReader& in, std::span<const std::string_view> names, Enum& out) {
  return in.nested([&]() -> Read {
    SORV_TRY(check_enum_head(in));
    return frame::read_unit_variant_into(in, names, out);
  });
}

// ---------------------------------------------------------------------------
// Field values, by type.

Read read_value(CborReader& in, Cid& out) { return link_into(in, out); }

Read read_value(CborReader& in, std::vector<Cid>& out) {
  return in.nested([&] { return read_into(frame::read_cid_seq(in), out); });
}

Read read_value(CborReader& in, std::string& out) { return text_into(in, out); }

// The schema: an unsigned integer whose head carries at most four bytes (00
// to 1a), so 2^32 and above are a type mismatch whatever form they take.
Read read_value(CborReader& in, std::uint32_t& out) {
  const std::uint8_t byte = SORV_TRY(in.peek_byte());
  if (byte > 0x1a) return std::unexpected(CborReader::type_mismatch("u32", byte));
  return read_into(in.read_u32(), out);
}

template <base::NamedEnum Enum>
Read read_value(CborReader& in, Enum& out) {
  return read_enum(in, enum_names<Enum>(), out);
}

// Absent or null: no outcome. The writer leaves the key out, so only the
// absent form survives the re-encoding.
Read read_value(CborReader& in, std::optional<ExecutionOutcome>& out) {
  if (in.next_is_null()) {
    out.reset();
    return in.read_null();
  }
  return read_enum(in, enum_names<ExecutionOutcome>(), out.emplace());
}

Read read_value(CborReader& in, Pins& out) {
  return in.nested([&] { return read_into(read_pins(in), out); });
}

Read read_value(CborReader& in, std::set<std::string>& out) {
  return in.nested([&]() -> Read {
    const std::uint64_t count = SORV_TRY(in.read_array_head());
    for (std::uint64_t i = 0; i < count; ++i) out.emplace(SORV_TRY(in.read_text()));
    return {};
  });
}

Read read_value(CborReader& in, SessionConfig& config) {
  // Every key is optional: what is absent keeps its default (and then fails
  // the re-encoding, which always writes all 14).
  config = default_session_config();
  return in.nested([&] {
    return frame::read_record_map(in, kSessionConfigFields,
                                  [&](std::size_t field) -> Read {
                                    switch (field) {
                                      case 0: return read_value(in, config.authority);
                                      case 1:
                                        if (in.next_is_null()) {
                                          config.authority_context.reset();
                                          return in.read_null();
                                        }
                                        return read_into(in.read_json(), config.authority_context.emplace());
                                      case 11: return read_into(in.read_json(), config.auxiliary);
                                      case 12: return read_into(in.read_bool(), config.hermetic);
                                      case 13:
                                        config.admitted_inputs.clear();
                                        return read_value(in, config.admitted_inputs);
                                      default: return read_into(in.read_u64(), config.*session_config_budget(field));
                                    }
                                  },
                                  {.optional = ~std::uint64_t{0}});
  });
}

Read read_value(CborReader& in, ToolCallChange& out);

// The content map of a record kind or a change.
template <class R>
Read read_content(CborReader& in, R& record) {
  return in.nested([&] {
    return frame::read_declared_into(in, record, [&](auto& member, const auto&) { return read_value(in, member); });
  });
}

// An externally tagged value: the name, then the chosen alternative's
// content. A name given as bare text is followed by nothing of its own, so a
// kind with content then reads whatever comes next, and fails there.
template <class Variant, std::size_t I = 0>
std::expected<Variant, CodecError> read_alternative(CborReader& in, std::size_t index, bool has_content) {
  if constexpr (I < std::variant_size_v<Variant>) {
    if (index != I) return read_alternative<Variant, I + 1>(in, index, has_content);
    using Alt = std::variant_alternative_t<I, Variant>;
    Alt alt;
    if constexpr (std::is_same_v<Alt, changes::Started>) {
      if (has_content) SORV_TRY(in.read_null());
    } else {
      SORV_TRY(read_content(in, alt));
    }
    return Variant(std::in_place_index<I>, std::move(alt));
  } else {
    return std::unexpected(CborReader::refuse("unknown variant"));  // recognition bounds the index
  }
}

template <class Variant>
std::expected<Variant, CodecError> read_tagged(CborReader& in, std::span<const std::string_view> names) {
  return in.nested([&]() -> std::expected<Variant, CodecError> {
    SORV_TRY(check_enum_head(in));
    const frame::VariantName name = SORV_TRY(frame::read_variant_name(in, names));
    return read_alternative<Variant>(in, name.index, name.has_content);
  });
}

// read_tool_call's part: `change` of a tool_call content.
Read read_value(CborReader& in, ToolCallChange& out) {
  return read_into(read_tagged<ToolCallChange>(in, kToolCallChangeNames), out);
}

}  // namespace

std::expected<JournalNode, CodecError> read_journal_node(std::span<const std::uint8_t> bytes) {
  CborReader in(bytes, kJournalNestingBudget);
  auto node = frame::read_node<JournalRecord>(
      in, [](CborReader& in) { return read_tagged<JournalRecord>(in, kJournalRecordTags); });
  if (!node) return node;
  SORV_TRY(in.finish());
  return node;
}

std::expected<JournalNode, frame::StoreError> fetch_journal_node(frame::ContentStore& store, const Cid& cid) {
  return frame::strict_read(
      store, cid, [](std::span<const std::uint8_t> b) { return read_journal_node(b); },
      [](const JournalNode& n) { return encode_journal_node(n); });
}

std::expected<JournalNode, CodecError> read_exact_journal_node(std::span<const std::uint8_t> bytes) {
  return frame::strict_decode(
      bytes, [](std::span<const std::uint8_t> b) { return read_journal_node(b); },
      [](const JournalNode& n) { return encode_journal_node(n); });
}

}  // namespace sorv::journal
