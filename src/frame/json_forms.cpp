#include "frame/json_forms.hpp"

#include <utility>

#include "base/messages.hpp"
#include "json/record.hpp"

namespace sorv::frame {

namespace {

using json::Error;
using json::Reader;
using Done = std::expected<void, Error>;

constexpr json::RecordShape kEventBodyShape{"struct EventBody", "struct EventBody with 7 elements",
                                            kEventBodyFields};
constexpr json::RecordShape kEventNodeShape{"struct MerkleNode", "struct MerkleNode with 2 elements",
                                            kMerkleNodeFields, /*skip_unknown_keys=*/true};
constexpr json::RecordShape kRootEventShape{"struct RootEvent", "struct RootEvent with 3 elements",
                                            kRootEventFields};
constexpr json::RecordShape kRawUnitShape{"struct RawUnit", "struct RawUnit with 7 elements", kRawUnitFields};
constexpr json::RecordShape kSpanShape{"struct Span", "struct Span with 2 elements", kSpanFields};
constexpr json::RecordShape kVerdictShape{"struct variant EventKind::Verdict",
                                          "struct variant EventKind::Verdict with 1 element", kVerdictFields};
constexpr json::RecordShape kElisionShape{"struct variant EventKind::Elision",
                                          "struct variant EventKind::Elision with 1 element", kElisionFields};

template <class T>
Done failed(std::expected<T, Error>& result) {
  return std::unexpected(std::move(result.error()));
}

// Reads one value of field type T into `slot`.
template <class T>
Done into(std::expected<T, Error> result, T& slot) {
  if (!result) return std::unexpected(std::move(result.error()));
  slot = std::move(*result);
  return {};
}

template <class Enum>
Done name_into(Reader& reader, std::span<const std::string_view> names, Enum& slot) {
  auto index = reader.read_variant(names);
  if (!index) return failed(index);
  slot = static_cast<Enum>(*index);
  return {};
}

void append_cid_text(std::string& out, const ipld::Cid& cid) {
  out += '"';
  cid.append_text(out);  // base32 needs no escaping
  out += '"';
}

template <class Cids>
void append_cid_array(std::string& out, const Cids& cids) {
  out += '[';
  bool first = true;
  for (const ipld::Cid& cid : cids) {
    if (!first) out += ',';
    first = false;
    append_cid_text(out, cid);
  }
  out += ']';
}

void append_name(std::string& out, std::string_view name) { json::append_string(out, name); }

}  // namespace

// ---------------------------------------------------------------------------
// Readers.

std::expected<ipld::Cid, Error> read_cid_json(Reader& reader, ipld::Codec codec) {
  auto text = reader.read_string("a string");
  if (!text) return std::unexpected(std::move(text.error()));
  auto cid = codec == ipld::Codec::DagCbor ? ipld::parse_dag_cbor_cid(*text) : ipld::parse_raw_cid(*text);
  // A refusal of the text itself, not of the JSON: it surfaces where the
  // enclosing container ends, as every refusal made after a value was read.
  if (!cid) return std::unexpected(reader.fail(cid.error().display()));
  return *cid;
}

std::expected<CidSet, Error> read_cid_set_json(Reader& reader) {
  CidSet cids;
  auto done = json::read_array(reader, [&]() -> Done {
    auto cid = read_cid_json(reader, ipld::Codec::DagCbor);
    if (!cid) return failed(cid);
    cids.insert(*cid);
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return cids;
}

std::expected<Span, Error> read_span_json(Reader& reader) {
  Span span;
  auto done = json::read_record(reader, kSpanShape, [&](std::size_t field) -> Done {
    return into(reader.read_u64(), field == 0 ? span.start : span.end);
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return span;
}

std::expected<EventKind, Error> read_event_kind_json(Reader& reader) {
  auto found = reader.peek_kind();
  if (!found) return std::unexpected(std::move(found.error()));

  if (*found == Reader::Kind::kString) {
    auto name = reader.read_string("variant identifier");
    if (!name) return std::unexpected(std::move(name.error()));
    auto index = find_name(kEventKindNames, *name);
    if (!index) return std::unexpected(reader.error(base::unknown_variant(*name, kEventKindNames)));
    const auto tag = static_cast<EventKindTag>(*index);
    // A kind that carries data cannot be a bare name; the refusal belongs to
    // the record that holds the kind.
    if (tag == EventKindTag::Verdict || tag == EventKindTag::Elision)
      return std::unexpected(reader.fail(base::invalid_type("unit variant", "struct variant")));
    return EventKind{tag, {}, {}};
  }
  if (*found != Reader::Kind::kObject) return std::unexpected(reader.peek_error("expected value"));

  // {name: content}, exactly one entry.
  if (auto begun = reader.begin_object(); !begun) return std::unexpected(std::move(begun.error()));
  auto key_kind = reader.peek_kind();
  if (!key_kind) return std::unexpected(std::move(key_kind.error()));
  if (*key_kind != Reader::Kind::kString) return std::unexpected(reader.invalid_type("variant identifier"));
  auto key = reader.next_key();
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return std::unexpected(reader.peek_error("expected value"));
  auto index = find_name(kEventKindNames, **key);
  if (!index) return std::unexpected(reader.error(base::unknown_variant(**key, kEventKindNames)));

  EventKind kind{static_cast<EventKindTag>(*index), {}, {}};
  Done content;
  switch (kind.tag) {
    case EventKindTag::Verdict:
      content = json::read_record(reader, kVerdictShape, [&](std::size_t) -> Done {
        return name_into(reader, kReplyVerdictNames, kind.verdict);
      });
      break;
    case EventKindTag::Elision:
      content = json::read_record(reader, kElisionShape, [&](std::size_t) -> Done {
        return into(read_cid_json(reader, ipld::Codec::DagCbor), kind.unit);
      });
      break;
    case EventKindTag::Observation:
    case EventKindTag::Intervention:
    case EventKindTag::Retrieval:
      content = reader.read_null("unit");
      break;
  }
  if (!content) return std::unexpected(std::move(content.error()));
  if (auto closed = reader.end_object(); !closed) {
    if (closed.error().category == Error::Category::kEof) return std::unexpected(std::move(closed.error()));
    return std::unexpected(reader.error("expected value"));
  }
  return kind;
}

std::expected<EventBody, Error> read_event_body_json(Reader& reader) {
  EventBody body;
  auto done = json::read_record(reader, kEventBodyShape, [&](std::size_t field) -> Done {
    switch (field) {
      case 0: return into(read_cid_json(reader, ipld::Codec::DagCbor), body.root);
      case 1: return name_into(reader, kOriginNames, body.origin);
      case 2: return into(read_event_kind_json(reader), body.kind);
      case 3: return into(read_cid_json(reader, ipld::Codec::Raw), body.payload);
      case 4: return into(reader.read_u64(), body.seq);
      case 5: return into(read_cid_set_json(reader), body.sources);
      default: return into(reader.read_u32(), body.depth);
    }
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return body;
}

std::expected<EventNode, Error> read_event_node_json(Reader& reader) {
  EventNode node;
  auto done = json::read_record(reader, kEventNodeShape, [&](std::size_t field) -> Done {
    if (field == 0) return into(read_event_body_json(reader), node.payload);
    return into(read_cid_set_json(reader), node.parents);
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return node;
}

std::expected<RootEvent, Error> read_root_event_json(Reader& reader) {
  RootEvent root;
  auto done = json::read_record(reader, kRootEventShape, [&](std::size_t field) -> Done {
    switch (field) {
      case 0: return name_into(reader, kRootKindNames, root.kind);
      case 1: return into(read_cid_json(reader, ipld::Codec::Raw), root.content);
      default: return into(reader.read_u64(), root.seq);
    }
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return root;
}

std::expected<RawUnit, Error> read_raw_unit_json(Reader& reader) {
  RawUnit unit;
  auto done = json::read_record(reader, kRawUnitShape, [&](std::size_t field) -> Done {
    switch (field) {
      case 0: return name_into(reader, kUnitOpNames, unit.op);
      case 1: return into(read_cid_json(reader, ipld::Codec::Raw), unit.source);
      case 2: return into(read_span_json(reader), unit.span);
      case 3: return into(read_cid_json(reader, ipld::Codec::Raw), unit.elided);
      case 4: return into(read_cid_json(reader, ipld::Codec::DagCbor), unit.root);
      case 5: return into(reader.read_u32(), unit.depth);
      default: return name_into(reader, kUnitLifeNames, unit.life);
    }
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return unit;
}

std::expected<EventBody, Error> event_body_from_json(std::string_view text) {
  return json::read_document(text, [](Reader& r) { return read_event_body_json(r); });
}

std::expected<EventNode, Error> event_node_from_json(std::string_view text) {
  return json::read_document(text, [](Reader& r) { return read_event_node_json(r); });
}

std::expected<RootEvent, Error> root_event_from_json(std::string_view text) {
  return json::read_document(text, [](Reader& r) { return read_root_event_json(r); });
}

std::expected<RawUnit, Error> raw_unit_from_json(std::string_view text) {
  return json::read_document(text, [](Reader& r) { return read_raw_unit_json(r); });
}

std::expected<Span, Error> span_from_json(std::string_view text) {
  return json::read_document(text, [](Reader& r) { return read_span_json(r); });
}

std::expected<std::vector<ipld::Cid>, Error> cids_from_json(std::string_view text) {
  return json::read_document(text, [](Reader& reader) -> std::expected<std::vector<ipld::Cid>, Error> {
    std::vector<ipld::Cid> cids;
    auto done = json::read_array(reader, [&]() -> Done {
      auto cid = read_cid_json(reader, ipld::Codec::DagCbor);
      if (!cid) return failed(cid);
      cids.push_back(*cid);
      return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return cids;
  });
}

std::expected<CidSet, Error> read_cid_list_json(std::string_view text) {
  return json::read_document(text, [](Reader& r) { return read_cid_set_json(r); });
}

std::expected<RootKind, Error> root_kind_from_name(std::string_view name) {
  if (auto index = find_name(kRootKindNames, name)) return static_cast<RootKind>(*index);
  return std::unexpected(Error::unpositioned(base::unknown_variant(name, kRootKindNames)));
}

// ---------------------------------------------------------------------------
// Writers.

void append_member_key(std::string& out, bool first, std::string_view key) {
  if (!first) out += ',';
  json::append_string(out, key);
  out += ':';
}

void append_cid_member(std::string& out, bool first, std::string_view key, const ipld::Cid& cid) {
  append_member_key(out, first, key);
  append_cid_text(out, cid);
}

void append_optional_cid_member(std::string& out, bool first, std::string_view key, const std::optional<ipld::Cid>& cid) {
  append_member_key(out, first, key);
  if (cid)
    append_cid_text(out, *cid);
  else
    out += "null";
}

void append_cid_set_member(std::string& out, bool first, std::string_view key, const CidSet& cids) {
  append_member_key(out, first, key);
  append_cid_array(out, cids);
}

void append_cid_seq_member(std::string& out, bool first, std::string_view key, std::span<const ipld::Cid> cids) {
  append_member_key(out, first, key);
  append_cid_array(out, cids);
}

void append_u64_member(std::string& out, bool first, std::string_view key, std::uint64_t value) {
  append_member_key(out, first, key);
  json::append_u64(out, value);
}

void append_depth_member(std::string& out, bool first, std::uint32_t depth) {
  append_u64_member(out, first, "depth", depth);
}

void append_event_kind_json(std::string& out, const EventKind& kind) {
  switch (kind.tag) {
    case EventKindTag::Verdict:
      out += R"({"verdict":{"verdict":)";
      append_name(out, name_of(kind.verdict));
      out += "}}";
      return;
    case EventKindTag::Elision:
      out += R"({"elision":{"unit":)";
      append_cid_text(out, kind.unit);
      out += "}}";
      return;
    case EventKindTag::Observation:
    case EventKindTag::Intervention:
    case EventKindTag::Retrieval:
      append_name(out, name_of(kind.tag));
      return;
  }
}

void append_event_body_json(std::string& out, const EventBody& body) {
  out += '{';
  append_cid_member(out, true, "root", body.root);
  append_member_key(out, false, "origin");
  append_name(out, name_of(body.origin));
  append_member_key(out, false, "kind");
  append_event_kind_json(out, body.kind);
  append_cid_member(out, false, "payload", body.payload);
  append_u64_member(out, false, "seq", body.seq);
  append_cid_set_member(out, false, "sources", body.sources);
  append_depth_member(out, false, body.depth);
  out += '}';
}

void append_span_json(std::string& out, const Span& span) {
  out += '{';
  append_u64_member(out, true, "start", span.start);
  append_u64_member(out, false, "end", span.end);
  out += '}';
}

std::string event_body_to_json(const EventBody& body) {
  std::string out;
  append_event_body_json(out, body);
  return out;
}

std::string event_node_to_json(const EventNode& node) {
  std::string out = "{";
  append_member_key(out, true, "payload");
  append_event_body_json(out, node.payload);
  append_cid_set_member(out, false, "parents", node.parents);
  out += '}';
  return out;
}

std::string root_event_to_json(const RootEvent& root) {
  std::string out = "{";
  append_member_key(out, true, "kind");
  append_name(out, name_of(root.kind));
  append_cid_member(out, false, "content", root.content);
  append_u64_member(out, false, "seq", root.seq);
  out += '}';
  return out;
}

std::string root_json(RootKind kind, std::span<const std::uint8_t> material, std::uint64_t seq) {
  return root_event_to_json({kind, ipld::cid_of_bytes(ipld::Codec::Raw, material), seq});
}

std::string unit_json_text(const RawUnit& unit) {
  std::string out = "{";
  append_member_key(out, true, "op");
  append_name(out, name_of(unit.op));
  append_cid_member(out, false, "source", unit.source);
  append_member_key(out, false, "span");
  append_span_json(out, unit.span);
  append_cid_member(out, false, "elided", unit.elided);
  append_cid_member(out, false, "root", unit.root);
  append_depth_member(out, false, unit.depth);
  append_member_key(out, false, "life");
  append_name(out, name_of(unit.life));
  out += '}';
  return out;
}

std::string span_to_json(const Span& span) {
  std::string out;
  append_span_json(out, span);
  return out;
}

}  // namespace sorv::frame
