#include "frame/strict_read.hpp"

#include <algorithm>
#include <string>

#include "base/messages.hpp"

namespace sorv::frame {

namespace detail {

ipld::CodecError missing_field(std::string_view field) { return ipld::CborReader::refuse(base::missing_field(field)); }

ipld::CodecError unknown_field(std::string_view key, std::span<const std::string_view> fields) {
  return ipld::CborReader::refuse(base::unknown_field(key, fields));
}

ipld::CodecError duplicate_field(std::string_view field) { return ipld::CborReader::refuse(base::duplicate_field(field)); }

}  // namespace detail

namespace {

using Read = std::expected<void, ipld::CodecError>;

}  // namespace

std::expected<std::size_t, ipld::CodecError> recognise_variant(std::string_view name,
                                                         std::span<const std::string_view> names) {
  if (auto index = find_name(names, name)) return *index;
  return std::unexpected(ipld::CborReader::refuse(base::unknown_variant(name, names)));
}

std::expected<VariantName, ipld::CodecError> read_variant_name(ipld::CborReader& in, std::span<const std::string_view> names) {
  auto major = in.peek_major();
  if (!major) return std::unexpected(std::move(major.error()));
  const bool has_content = *major == ipld::Major::Map;
  if (has_content) {
    auto count = in.read_map_head();
    if (!count) return std::unexpected(std::move(count.error()));
    if (*count != 1)
      return std::unexpected(ipld::CborReader::refuse(base::invalid_length(*count, "an enum as a map of one entry")));
  }
  auto name = has_content ? in.read_key() : in.read_text();
  if (!name) return std::unexpected(std::move(name.error()));
  auto index = recognise_variant(*name, names);
  if (!index) return std::unexpected(std::move(index.error()));
  return VariantName{*index, has_content};
}

std::expected<std::size_t, ipld::CodecError> read_unit_variant(ipld::CborReader& in, std::span<const std::string_view> names) {
  auto name = read_variant_name(in, names);
  if (!name) return std::unexpected(std::move(name.error()));
  if (name->has_content)
    if (auto unit = in.read_null(); !unit) return std::unexpected(std::move(unit.error()));
  return name->index;
}

std::expected<EventKind, ipld::CodecError> read_event_kind(ipld::CborReader& in) {
  auto name = read_variant_name(in, kEventKindNames);
  if (!name) return std::unexpected(std::move(name.error()));
  EventKind kind{static_cast<EventKindTag>(name->index), {}, {}};
  switch (kind.tag) {
    case EventKindTag::Verdict:
    case EventKindTag::Elision: {
      const bool verdict = kind.tag == EventKindTag::Verdict;
      if (!name->has_content)
        return std::unexpected(ipld::CborReader::refuse(base::invalid_type(
            "unit variant", verdict ? "struct variant EventKind::Verdict" : "struct variant EventKind::Elision")));
      auto done = read_record_map(in, verdict ? std::span(kVerdictFields) : std::span(kElisionFields),
                                  [&](std::size_t) -> Read {
                                    if (verdict) return read_unit_variant_into(in, kReplyVerdictNames, kind.verdict);
                                    return read_into(read_cid(in, ipld::Codec::DagCbor), kind.unit);
                                  });
      if (!done) return std::unexpected(std::move(done.error()));
      return kind;
    }
    case EventKindTag::Observation:
    case EventKindTag::Intervention:
    case EventKindTag::Retrieval:
      if (name->has_content)
        if (auto unit = in.read_null(); !unit) return std::unexpected(std::move(unit.error()));
      return kind;
  }
  return kind;
}

namespace {

std::expected<EventBody, ipld::CodecError> read_event_body(ipld::CborReader& in) {
  return read_record<EventBody>(in, kEventBodyFields, [&](EventBody& body, std::size_t field) -> Read {
    switch (field) {
      case 0: return read_into(read_cid(in, ipld::Codec::DagCbor), body.root);
      case 1: return read_unit_variant_into(in, kOriginNames, body.origin);
      case 2: return read_into(read_event_kind(in), body.kind);
      case 3: return read_into(read_cid(in, ipld::Codec::Raw), body.payload);
      case 4: return read_into(in.read_u64(), body.seq);
      case 5: return read_into(read_cid_set(in), body.sources);
      default: return read_into(in.read_u32(), body.depth);
    }
  });
}

std::expected<RetrievalPart, ipld::CodecError> read_retrieval_part(ipld::CborReader& in) {
  return read_record<RetrievalPart>(in, kRetrievalPartFields, [&](RetrievalPart& part, std::size_t field) -> Read {
    switch (field) {
      case 0: return read_into(read_cid(in, ipld::Codec::DagCbor), part.source);
      case 1: return read_into(read_span(in), part.span);
      default: return read_into(read_cid(in, ipld::Codec::DagCbor), part.event);
    }
  });
}

std::expected<RetrievalBody, ipld::CodecError> read_retrieval_body(ipld::CborReader& in) {
  return read_record<RetrievalBody>(in, kRetrievalBodyFields, [&](RetrievalBody& body, std::size_t field) -> Read {
    switch (field) {
      case 0: return read_into(read_cid(in, ipld::Codec::DagCbor), body.pointer);
      case 1: return read_into(read_span(in), body.span);
      case 2: return read_into(in.read_u64(), body.total);
      case 3: return read_into(read_cid(in, ipld::Codec::Raw), body.payload);
      default: return read_into(read_array<RetrievalPart>(in, read_retrieval_part), body.parts);
    }
  });
}

std::expected<RootEvent, ipld::CodecError> read_root_event(ipld::CborReader& in) {
  return read_record<RootEvent>(in, kRootEventFields, [&](RootEvent& root, std::size_t field) -> Read {
    switch (field) {
      case 0: return read_unit_variant_into(in, kRootKindNames, root.kind);
      case 1: return read_into(read_cid(in, ipld::Codec::Raw), root.content);
      default: return read_into(in.read_u64(), root.seq);
    }
  });
}

}  // namespace

std::expected<EventNode, ipld::CodecError> decode_event_node(std::span<const std::uint8_t> bytes) {
  return decode_whole(bytes, [](ipld::CborReader& in) { return read_node<EventBody>(in, read_event_body); });
}

std::expected<RootEvent, ipld::CodecError> decode_root_event(std::span<const std::uint8_t> bytes) {
  return decode_whole(bytes, [](ipld::CborReader& in) { return read_root_event(in); });
}

std::expected<RetrievalNode, ipld::CodecError> read_retrieval_node(std::span<const std::uint8_t> bytes) {
  return decode_whole(bytes, [](ipld::CborReader& in) { return read_node<RetrievalBody>(in, read_retrieval_body); });
}

std::expected<ipld::Bytes, StoreError> fetch_canonical(ContentStore& store, const ipld::Cid& cid) {
  auto bytes = fetch_block(store, cid);
  if (!bytes) return bytes;
  if (auto ok = ipld::check_canonical(*bytes); !ok) return std::unexpected(StoreError::from_codec(std::move(ok.error())));
  return bytes;
}

std::expected<void, StoreError> check_reencoding(std::span<const std::uint8_t> fetched,
                                                 const std::expected<ipld::Bytes, ipld::CodecError>& reencoded,
                                                 const ipld::Cid& cid) {
  if (!reencoded) return std::unexpected(StoreError::from_codec(reencoded.error()));
  if (reencoded->size() != fetched.size() || !std::equal(fetched.begin(), fetched.end(), reencoded->begin()))
    return std::unexpected(StoreError::typed_read_mismatch(cid));
  return {};
}

std::expected<EventNode, StoreError> read_event_node(ContentStore& store, const ipld::Cid& cid) {
  return strict_read(store, cid, [](std::span<const std::uint8_t> b) { return decode_event_node(b); },
                     [](const EventNode& n) { return encode_event_node(n); });
}

std::expected<RootEvent, StoreError> read_root_event(ContentStore& store, const ipld::Cid& cid) {
  return strict_read(store, cid, [](std::span<const std::uint8_t> b) { return decode_root_event(b); },
                     [](const RootEvent& r) { return encode_root_event(r); });
}

std::expected<RetrievalNode, StoreError> read_retrieval_node(ContentStore& store, const ipld::Cid& cid) {
  return strict_read(store, cid, [](std::span<const std::uint8_t> b) { return read_retrieval_node(b); },
                     [](const RetrievalNode& n) { return encode_retrieval_node(n); });
}

}  // namespace sorv::frame
