/*
 * Turns canonical bytes into typed frame records and, for reads by Cid, confirms that the record's
 * writer gives the same bytes back. The enumeration readers sit at the bottom and are used by the
 * field readers in the header. The byte decoders wrap a record reader so that nothing may follow
 * the record. The Cid readers pass a decoder and its matching encoder to strict_read, which
 * fetches, decodes, re-encodes and compares in that order.
 */
#include "frame/strict_read.hpp"

#include <algorithm>
#include <string>

#include "base/expected.hpp"
#include "base/messages.hpp"

namespace sorv::frame {

namespace detail {

ipld::CodecError missing_field(std::string_view field) { return ipld::CborReader::refuse(base::missing_field(field)); }

ipld::CodecError unknown_field(std::string_view key, std::span<const std::string_view> fields) {
  return ipld::CborReader::refuse(base::unknown_field(key, fields));
}

ipld::CodecError duplicate_field(std::string_view field) {
  return ipld::CborReader::refuse(base::duplicate_field(field));
}

}  // namespace detail

namespace {

using Read = std::expected<void, ipld::CodecError>;

}  // namespace

// The index returned is a position in `names`, and callers cast it to an enumeration, so the order
// of the names must follow the enumerators' values.
std::expected<std::size_t, ipld::CodecError> recognise_variant(std::string_view name,
                                                               std::span<const std::string_view> names) {
  if (auto index = find_name(names, name)) return *index;
  return std::unexpected(ipld::CborReader::refuse(base::unknown_variant(name, names)));
}

std::expected<VariantName, ipld::CodecError> read_variant_name(ipld::CborReader& in,
                                                               std::span<const std::string_view> names) {
  // Peeking leaves the head unread, so either form can still be read from its start.
  const bool has_content = SORV_TRY(in.peek_major()) == ipld::Major::Map;
  if (has_content) {
    const std::uint64_t count = SORV_TRY(in.read_map_head());
    // An empty map has no name to read, and a second entry would be left over, so both are refused
    // before any key is read.
    if (count != 1)
      return std::unexpected(ipld::CborReader::refuse(base::invalid_length(count, "an enum as a map of one entry")));
  }
  // In the map form only the key is consumed. The caller must read the value next, or whatever is
  // read after it starts at the wrong item.
  auto name = has_content ? in.read_key() : in.read_text();
  if (!name) return std::unexpected(std::move(name.error()));
  return VariantName{SORV_TRY(recognise_variant(*name, names)), has_content};
}

std::expected<std::size_t, ipld::CodecError> read_unit_variant(ipld::CborReader& in,
                                                               std::span<const std::string_view> names) {
  const VariantName name = SORV_TRY(read_variant_name(in, names));
  // Consumes the null of {name: null}; any other content is refused here.
  if (name.has_content) SORV_TRY(in.read_null());
  return name.index;
}

std::expected<EventKind, ipld::CodecError> read_event_kind(ipld::CborReader& in) {
  const VariantName name = SORV_TRY(read_variant_name(in, enum_names<EventKindTag>()));
  EventKind kind{static_cast<EventKindTag>(name.index), {}, {}};
  switch (kind.tag) {
    case EventKindTag::Verdict:
    case EventKindTag::Elision: {
      const bool verdict = kind.tag == EventKindTag::Verdict;
      // These two kinds carry data, so a bare name is refused: there would be no map of fields to
      // read.
      if (!name.has_content)
        return std::unexpected(ipld::CborReader::refuse(base::invalid_type(
            "unit variant", verdict ? "struct variant EventKind::Verdict" : "struct variant EventKind::Elision")));
      // The callback ignores the field index and chooses by kind alone, so every key accepted for
      // a kind is read into the same member. Another name in either field list would need a choice
      // by index here.
      SORV_TRY(read_record_map(in, verdict ? std::span(kVerdictFields) : std::span(kElisionFields),
                               [&](std::size_t) -> Read {
                                 if (verdict)
                                   return read_unit_variant_into(in, enum_names<ReplyVerdict>(), kind.verdict);
                                 return read_into(read_cid(in, ipld::Codec::DagCbor), kind.unit);
                               }));
      return kind;
    }
    case EventKindTag::Observation:
    case EventKindTag::Intervention:
    case EventKindTag::Retrieval:
      // The remaining kinds have no content, so they follow the rule of read_unit_variant: bare
      // text, or a map whose value is null.
      if (name.has_content) SORV_TRY(in.read_null());
      return kind;
  }
  return kind;
}

namespace {}  // namespace

// Unknown keys are skipped only in the outer node map. The payload goes through read_frame_record
// with the default rules, so an unknown key inside the body is refused.
std::expected<EventNode, ipld::CodecError> decode_event_node(std::span<const std::uint8_t> bytes) {
  return decode_whole(bytes,
                      [](ipld::CborReader& in) { return read_node<EventBody>(in, read_frame_record<EventBody>); });
}

// A root event is a plain record with no node map around it, so even its outermost map refuses
// unknown keys.
std::expected<RootEvent, ipld::CodecError> decode_root_event(std::span<const std::uint8_t> bytes) {
  return decode_whole(bytes, read_frame_record<RootEvent>);
}

std::expected<RetrievalNode, ipld::CodecError> read_retrieval_node(std::span<const std::uint8_t> bytes) {
  return decode_whole(
      bytes, [](ipld::CborReader& in) { return read_node<RetrievalBody>(in, read_frame_record<RetrievalBody>); });
}

std::expected<ipld::Bytes, StoreError> fetch_canonical(ContentStore& store, const ipld::Cid& cid) {
  auto bytes = fetch_block(store, cid);
  if (!bytes) return bytes;
  // The codec's error is wrapped as a StoreError, while a failure of fetch_block above is returned
  // as it came.
  if (auto ok = ipld::check_canonical(*bytes); !ok)
    return std::unexpected(StoreError::from_codec(std::move(ok.error())));
  return bytes;
}

std::expected<void, StoreError> check_reencoding(std::span<const std::uint8_t> fetched,
                                                 const std::expected<ipld::Bytes, ipld::CodecError>& reencoded,
                                                 const ipld::Cid& cid) {
  if (!reencoded) return std::unexpected(StoreError::from_codec(reencoded.error()));
  // The sizes must be compared first: std::equal is given no end for the second range and would
  // read past a shorter re-encoding.
  if (reencoded->size() != fetched.size() || !std::equal(fetched.begin(), fetched.end(), reencoded->begin()))
    return std::unexpected(StoreError::typed_read_mismatch(cid));
  return {};
}

std::expected<EventNode, StoreError> read_event_node(ContentStore& store, const ipld::Cid& cid) {
  return strict_read(
      store, cid, [](std::span<const std::uint8_t> b) { return decode_event_node(b); },
      [](const EventNode& n) { return encode_event_node(n); });
}

std::expected<RootEvent, StoreError> read_root_event(ContentStore& store, const ipld::Cid& cid) {
  return strict_read(
      store, cid, [](std::span<const std::uint8_t> b) { return decode_root_event(b); },
      [](const RootEvent& r) { return encode_root_event(r); });
}

std::expected<RetrievalNode, StoreError> read_retrieval_node(ContentStore& store, const ipld::Cid& cid) {
  // The bare name read_retrieval_node is overloaded and could not be deduced as a template
  // argument. Called with a single span inside the lambda, it resolves to the byte decoder.
  return strict_read(
      store, cid, [](std::span<const std::uint8_t> b) { return read_retrieval_node(b); },
      [](const RetrievalNode& n) { return encode_retrieval_node(n); });
}

}  // namespace sorv::frame
