#include "frame/strict_read.hpp"

#include <algorithm>
#include <string>

#include "json/reader_messages.hpp"

namespace sorv::frame {

namespace detail {

CodecError missing_field(std::string_view field) { return CborReader::refuse(json::missing_field(field)); }

CodecError unknown_field(std::string_view key, std::span<const std::string_view> fields) {
  return CborReader::refuse(json::unknown_field(key, fields));
}

CodecError duplicate_field(std::string_view field) { return CborReader::refuse(json::duplicate_field(field)); }

}  // namespace detail

namespace {

using Read = std::expected<void, CodecError>;

template <class T>
Read failed(std::expected<T, CodecError>& result) {
  return std::unexpected(std::move(result.error()));
}

std::expected<std::size_t, CodecError> recognise(std::string_view name, std::span<const std::string_view> names) {
  if (auto index = find_name(names, name)) return *index;
  return std::unexpected(CborReader::refuse(json::unknown_variant(name, names)));
}

// The name of an enumeration value: text, or the key of a one-entry map (the
// form of a value with content) with `in` left at the content. Anything else
// is refused as the text that was expected.
std::expected<std::size_t, CodecError> read_variant_name(CborReader& in, std::span<const std::string_view> names,
                                                         bool& has_content) {
  auto major = in.peek_major();
  if (!major) return std::unexpected(std::move(major.error()));
  has_content = *major == Major::Map;
  if (has_content) {
    auto count = in.read_map_head();
    if (!count) return std::unexpected(std::move(count.error()));
    if (*count != 1)
      return std::unexpected(CborReader::refuse(json::invalid_length(*count, "an enum as a map of one entry")));
  }
  auto name = has_content ? in.read_key() : in.read_text();
  if (!name) return std::unexpected(std::move(name.error()));
  return recognise(*name, names);
}

}  // namespace

std::expected<std::size_t, CodecError> read_unit_variant(CborReader& in, std::span<const std::string_view> names) {
  bool has_content = false;
  auto index = read_variant_name(in, names, has_content);
  if (!index) return index;
  if (has_content)
    if (auto unit = in.read_null(); !unit) return std::unexpected(std::move(unit.error()));
  return index;
}

std::expected<EventKind, CodecError> read_event_kind(CborReader& in) {
  bool has_content = false;
  auto index = read_variant_name(in, kEventKindNames, has_content);
  if (!index) return std::unexpected(std::move(index.error()));
  EventKind kind{static_cast<EventKindTag>(*index), {}, {}};
  switch (kind.tag) {
    case EventKindTag::Verdict:
    case EventKindTag::Elision: {
      const bool verdict = kind.tag == EventKindTag::Verdict;
      if (!has_content)
        return std::unexpected(CborReader::refuse(json::invalid_type(
            "unit variant", verdict ? "struct variant EventKind::Verdict" : "struct variant EventKind::Elision")));
      auto done = read_record_map(in, verdict ? std::span(kVerdictFields) : std::span(kElisionFields),
                                  [&](std::size_t) -> Read {
                                    if (verdict) {
                                      auto name = read_unit_variant(in, kReplyVerdictNames);
                                      if (!name) return failed(name);
                                      kind.verdict = static_cast<ReplyVerdict>(*name);
                                      return {};
                                    }
                                    auto unit = read_cid(in, Codec::DagCbor);
                                    if (!unit) return failed(unit);
                                    kind.unit = *unit;
                                    return {};
                                  });
      if (!done) return std::unexpected(std::move(done.error()));
      return kind;
    }
    case EventKindTag::Observation:
    case EventKindTag::Intervention:
    case EventKindTag::Retrieval:
      if (has_content)
        if (auto unit = in.read_null(); !unit) return std::unexpected(std::move(unit.error()));
      return kind;
  }
  return kind;
}

namespace {

std::expected<EventBody, CodecError> read_event_body(CborReader& in) {
  EventBody body;
  auto done = read_record_map(in, kEventBodyFields, [&](std::size_t field) -> Read {
    switch (field) {
      case 0: {
        auto root = read_cid(in, Codec::DagCbor);
        if (!root) return failed(root);
        body.root = *root;
        return {};
      }
      case 1: {
        auto origin = read_unit_variant(in, kOriginNames);
        if (!origin) return failed(origin);
        body.origin = static_cast<Origin>(*origin);
        return {};
      }
      case 2: {
        auto kind = read_event_kind(in);
        if (!kind) return failed(kind);
        body.kind = *kind;
        return {};
      }
      case 3: {
        auto payload = read_cid(in, Codec::Raw);
        if (!payload) return failed(payload);
        body.payload = *payload;
        return {};
      }
      case 4: {
        auto seq = in.read_u64();
        if (!seq) return failed(seq);
        body.seq = *seq;
        return {};
      }
      case 5: {
        auto sources = read_cid_set(in);
        if (!sources) return failed(sources);
        body.sources = std::move(*sources);
        return {};
      }
      default: {
        auto depth = in.read_u32();
        if (!depth) return failed(depth);
        body.depth = *depth;
        return {};
      }
    }
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return body;
}

std::expected<RetrievalPart, CodecError> read_retrieval_part(CborReader& in) {
  RetrievalPart part;
  auto done = read_record_map(in, kRetrievalPartFields, [&](std::size_t field) -> Read {
    if (field == 1) {
      auto span = read_span(in);
      if (!span) return failed(span);
      part.span = *span;
      return {};
    }
    auto cid = read_cid(in, Codec::DagCbor);
    if (!cid) return failed(cid);
    (field == 0 ? part.source : part.event) = *cid;
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return part;
}

std::expected<RetrievalBody, CodecError> read_retrieval_body(CborReader& in) {
  RetrievalBody body;
  auto done = read_record_map(in, kRetrievalBodyFields, [&](std::size_t field) -> Read {
    switch (field) {
      case 0: {
        auto pointer = read_cid(in, Codec::DagCbor);
        if (!pointer) return failed(pointer);
        body.pointer = *pointer;
        return {};
      }
      case 1: {
        auto span = read_span(in);
        if (!span) return failed(span);
        body.span = *span;
        return {};
      }
      case 2: {
        auto total = in.read_u64();
        if (!total) return failed(total);
        body.total = *total;
        return {};
      }
      case 3: {
        auto payload = read_cid(in, Codec::Raw);
        if (!payload) return failed(payload);
        body.payload = *payload;
        return {};
      }
      default: {
        auto count = in.read_array_head();
        if (!count) return failed(count);
        // Grown per element: the input, not the announced count, bounds it.
        for (std::uint64_t i = 0; i < *count; ++i) {
          auto part = read_retrieval_part(in);
          if (!part) return failed(part);
          body.parts.push_back(std::move(*part));
        }
        return {};
      }
    }
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return body;
}

template <class Record>
std::expected<Record, CodecError> whole(CborReader& in, std::expected<Record, CodecError> record) {
  if (!record) return record;
  if (auto end = in.finish(); !end) return std::unexpected(std::move(end.error()));
  return record;
}

}  // namespace

std::expected<EventNode, CodecError> decode_event_node(std::span<const std::uint8_t> bytes) {
  CborReader in(bytes);
  return whole(in, read_node<EventBody>(in, read_event_body));
}

std::expected<RootEvent, CodecError> decode_root_event(std::span<const std::uint8_t> bytes) {
  CborReader in(bytes);
  RootEvent root;
  auto done = read_record_map(in, kRootEventFields, [&](std::size_t field) -> Read {
    switch (field) {
      case 0: {
        auto kind = read_unit_variant(in, kRootKindNames);
        if (!kind) return failed(kind);
        root.kind = static_cast<RootKind>(*kind);
        return {};
      }
      case 1: {
        auto content = read_cid(in, Codec::Raw);
        if (!content) return failed(content);
        root.content = *content;
        return {};
      }
      default: {
        auto seq = in.read_u64();
        if (!seq) return failed(seq);
        root.seq = *seq;
        return {};
      }
    }
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return whole(in, std::expected<RootEvent, CodecError>(std::move(root)));
}

std::expected<RetrievalNode, CodecError> read_retrieval_node(std::span<const std::uint8_t> bytes) {
  CborReader in(bytes);
  return whole(in, read_node<RetrievalBody>(in, read_retrieval_body));
}

std::expected<Bytes, StoreError> fetch_canonical(ContentStore& store, const Cid& cid) {
  auto bytes = fetch_block(store, cid);
  if (!bytes) return bytes;
  if (auto ok = check_canonical(*bytes); !ok) return std::unexpected(StoreError::from_codec(std::move(ok.error())));
  return bytes;
}

std::expected<void, StoreError> check_reencoding(std::span<const std::uint8_t> fetched,
                                                 const std::expected<Bytes, CodecError>& reencoded,
                                                 const Cid& cid) {
  if (!reencoded) return std::unexpected(StoreError::from_codec(reencoded.error()));
  if (reencoded->size() != fetched.size() || !std::equal(fetched.begin(), fetched.end(), reencoded->begin()))
    return std::unexpected(StoreError::typed_read_mismatch(cid));
  return {};
}

std::expected<EventNode, StoreError> read_event_node(ContentStore& store, const Cid& cid) {
  return strict_read(store, cid, [](std::span<const std::uint8_t> b) { return decode_event_node(b); },
                     [](const EventNode& n) { return encode_event_node(n); });
}

std::expected<RootEvent, StoreError> read_root_event(ContentStore& store, const Cid& cid) {
  return strict_read(store, cid, [](std::span<const std::uint8_t> b) { return decode_root_event(b); },
                     [](const RootEvent& r) { return encode_root_event(r); });
}

std::expected<RetrievalNode, StoreError> read_retrieval_node(ContentStore& store, const Cid& cid) {
  return strict_read(store, cid, [](std::span<const std::uint8_t> b) { return read_retrieval_node(b); },
                     [](const RetrievalNode& n) { return encode_retrieval_node(n); });
}

}  // namespace sorv::frame
