/*
 * Reads frame records from JSON and writes them back as compact text. A whole-document reader
 * opens a json::Reader over the text and hands it to the matching read_*_json function, which for
 * a declared record goes through read_declared_json and dispatches each field on its C++ type in
 * ReadJsonValue. Writing mirrors this with append_declared_json and AppendJsonValue. EventKind is
 * the exception: its tagged form is read and written by hand, so those two functions must change
 * together.
 */
#include "frame/json_forms.hpp"

#include <utility>

#include "base/expected.hpp"
#include "base/messages.hpp"
#include "json/record.hpp"

namespace sorv::frame {

namespace {

using json::Error;
using json::Reader;
using Done = std::expected<void, Error>;

// The quoted names appear word for word in refusals, such as "expected struct EventBody with 7
// elements", so changing one changes the error text that callers see.
constexpr auto kEventBodyShape = json::shape_of<EventBody>("struct EventBody");
// Errors call the node struct MerkleNode. This is the one shape here that skips unknown keys; the
// others refuse them.
constexpr auto kEventNodeShape = json::shape_of<EventNode>("struct MerkleNode", {.skip_unknown_keys = true});
constexpr auto kRootEventShape = json::shape_of<RootEvent>("struct RootEvent");
constexpr auto kRawUnitShape = json::shape_of<RawUnit>("struct RawUnit");
constexpr auto kSpanShape = json::shape_of<Span>("struct Span");
// Content of the two kinds that carry data. Each has a single field, so a one-element array is
// also accepted.
constexpr json::RecordShape kVerdictShape{"struct variant EventKind::Verdict", kVerdictFields};
constexpr json::RecordShape kElisionShape{"struct variant EventKind::Elision", kElisionFields};

// Moves the error out into a Done. Call it only on a result that holds an error; the argument is
// left moved-from.
template <class T>
Done failed(std::expected<T, Error>& result) {
  return std::unexpected(std::move(result.error()));
}

// Reads one value of field type T into `slot`.
template <class T>
Done into(std::expected<T, Error> result, T& slot) {
  // On failure the slot keeps its earlier value and only the error travels on.
  if (!result) return std::unexpected(std::move(result.error()));
  slot = std::move(*result);
  return {};
}

// Reads a name and stores its position in `names` as the enumerator. This works only while the
// table lists the names in enumerator order, counted from 0; reordering one without the other
// would silently give wrong values.
template <class Enum>
Done name_into(Reader& reader, std::span<const std::string_view> names, Enum& slot) {
  auto index = reader.read_variant(names);
  if (!index) return failed(index);
  slot = static_cast<Enum>(*index);
  return {};
}

void append_name(std::string& out, std::string_view name) { json::append_string(out, name); }

// The values of frame record fields in JSON, by member type (and, for links,
// the field's profile).
struct ReadJsonValue {
  // Borrowed, not owned: the record reader and its nested readers all advance this one reader.
  Reader& reader;

  // The field's declared form picks the profile: a field marked AsRawLink must hold a raw link,
  // any other link field a dag-cbor one.
  template <class F>
  Done operator()(ipld::Cid& cid, const F&) const {
    return into(read_cid_json(reader, std::is_same_v<typename F::form, base::AsRawLink> ? ipld::Codec::Raw
                                                                                        : ipld::Codec::DagCbor),
                cid);
  }
  Done operator()(CidSet& cids, const auto&) const { return into(read_cid_set_json(reader), cids); }
  Done operator()(std::uint64_t& n, const auto&) const { return into(reader.read_u64(), n); }
  // Non-const references do not convert between widths, so a 32-bit member cannot slip into the
  // 64-bit overload. That keeps the range check: 4294967296 is refused for depth.
  Done operator()(std::uint32_t& n, const auto&) const { return into(reader.read_u32(), n); }
  template <base::NamedEnum E>
  Done operator()(E& value, const auto&) const {
    return name_into(reader, enum_names<E>(), value);
  }
  Done operator()(Span& span, const auto&) const { return into(read_span_json(reader), span); }
  Done operator()(EventKind& kind, const auto&) const { return into(read_event_kind_json(reader), kind); }
  Done operator()(EventBody& body, const auto&) const { return into(read_event_body_json(reader), body); }
};

// A declared record in either JSON form (json::read_record) of `shape`, whose
// fields must be the record's.
template <class Record>
std::expected<Record, Error> read_declared_json(Reader& reader, const json::RecordShape& shape) {
  // Filled field by field and returned only once the whole record has been read, so a caller never
  // sees a partly read one.
  Record record;
  SORV_TRY(json::read_declared(reader, shape, record, ReadJsonValue{reader}));
  return record;
}

}  // namespace

// ---------------------------------------------------------------------------
// Readers.

std::expected<ipld::Cid, Error> read_cid_json(Reader& reader, ipld::Codec codec) {
  const auto text = SORV_TRY(reader.read_string("a string"));
  // Any codec other than DagCbor is parsed under the raw profile.
  auto cid = codec == ipld::Codec::DagCbor ? ipld::parse_dag_cbor_cid(text) : ipld::parse_raw_cid(text);
  // A refusal of the text itself, not of the JSON: it surfaces where the
  // enclosing container ends, as every refusal made after a value was read.
  if (!cid) return std::unexpected(reader.fail(cid.error().display()));
  return *cid;
}

std::expected<CidSet, Error> read_cid_set_json(Reader& reader) {
  CidSet cids;
  SORV_TRY(json::read_array(reader, [&]() -> Done {
    auto cid = read_cid_json(reader, ipld::Codec::DagCbor);
    if (!cid) return failed(cid);
    // Inserting a link that is already present changes nothing, so repeats merge without an error.
    cids.insert(*cid);
    return {};
  }));
  return cids;
}

std::expected<Span, Error> read_span_json(Reader& reader) { return read_declared_json<Span>(reader, kSpanShape); }

// Accepts a bare name for the kinds without data, or an object with one entry whose key names the
// kind and whose value is its content. For example, "observation" and {"observation":null} read to
// the same kind.
std::expected<EventKind, Error> read_event_kind_json(Reader& reader) {
  // Peeking leaves the value unread, so the branch taken below still reads it from its start.
  const Reader::Kind found = SORV_TRY(reader.peek_kind());

  if (found == Reader::Kind::kString) {
    const auto name = SORV_TRY(reader.read_string("variant identifier"));
    auto index = find_name(enum_names<EventKindTag>(), name);
    // error() places this at the name just read, whereas the fail() below is placed by the
    // container that holds the kind.
    if (!index) return std::unexpected(reader.error(base::unknown_variant(name, enum_names<EventKindTag>())));
    const auto tag = static_cast<EventKindTag>(*index);
    // A kind that carries data cannot be a bare name; the refusal belongs to
    // the record that holds the kind.
    if (tag == EventKindTag::Verdict || tag == EventKindTag::Elision)
      return std::unexpected(reader.fail(base::invalid_type("unit variant", "struct variant")));
    // The verdict and unit members stay at their defaults, since a bare name brings no content.
    return EventKind{tag, {}, {}};
  }
  if (found != Reader::Kind::kObject) return std::unexpected(reader.peek_error("expected value"));

  // {name: content}, exactly one entry.
  SORV_TRY(reader.begin_object());
  // Checked before the key is read, so that a key such as 5 is reported as a wrong type for a
  // variant identifier.
  if (SORV_TRY(reader.peek_kind()) != Reader::Kind::kString)
    return std::unexpected(reader.invalid_type("variant identifier"));
  const auto key = SORV_TRY(reader.next_key());
  if (!key) return std::unexpected(reader.peek_error("expected value"));
  // Names match exactly: "Verdict" with a capital is an unknown variant.
  auto index = find_name(enum_names<EventKindTag>(), *key);
  if (!index) return std::unexpected(reader.error(base::unknown_variant(*key, enum_names<EventKindTag>())));

  // The tag is fixed first; the switch then fills only the member that belongs to it.
  EventKind kind{static_cast<EventKindTag>(*index), {}, {}};
  Done content;
  switch (kind.tag) {
    case EventKindTag::Verdict:
      // The field index is ignored because the shape has just one field.
      content = json::read_record(reader, kVerdictShape, [&](std::size_t) -> Done {
        return name_into(reader, enum_names<ReplyVerdict>(), kind.verdict);
      });
      break;
    case EventKindTag::Elision:
      content = json::read_record(reader, kElisionShape, [&](std::size_t) -> Done {
        return into(read_cid_json(reader, ipld::Codec::DagCbor), kind.unit);
      });
      break;
    case EventKindTag::Observation:
    case EventKindTag::Intervention:
    // Kinds without data take null as their content, so {"observation":5} is refused.
    case EventKindTag::Retrieval: content = reader.read_null("unit"); break;
  }
  // A failure in the content must leave before the closing brace is looked for, or a later error
  // would hide it.
  SORV_TRY(std::move(content));
  // Anything but the closing brace here, such as a second key, becomes "expected value". Running
  // out of text keeps its own error, so truncated input can still be told apart.
  if (auto closed = reader.end_object(); !closed) {
    if (closed.error().category == Error::Category::kEof) return std::unexpected(std::move(closed.error()));
    return std::unexpected(reader.error("expected value"));
  }
  return kind;
}

std::expected<EventBody, Error> read_event_body_json(Reader& reader) {
  return read_declared_json<EventBody>(reader, kEventBodyShape);
}

std::expected<EventNode, Error> read_event_node_json(Reader& reader) {
  return read_declared_json<EventNode>(reader, kEventNodeShape);
}

std::expected<RootEvent, Error> read_root_event_json(Reader& reader) {
  return read_declared_json<RootEvent>(reader, kRootEventShape);
}

std::expected<RawUnit, Error> read_raw_unit_json(Reader& reader) {
  return read_declared_json<RawUnit>(reader, kRawUnitShape);
}

// This wrapper and those after it add what the open-reader functions lack: they start a reader on
// the text and refuse anything but whitespace after the value.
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
    SORV_TRY(json::read_array(reader, [&]() -> Done {
      // On a bad link the early return leaves the lambda with the error, which ends the array
      // read. Good links are appended, so order and repeats survive, unlike in read_cid_set_json.
      cids.push_back(SORV_TRY(read_cid_json(reader, ipld::Codec::DagCbor)));
      return {};
    }));
    return cids;
  });
}

std::expected<CidSet, Error> read_cid_list_json(std::string_view text) {
  return json::read_document(text, [](Reader& r) { return read_cid_set_json(r); });
}

std::expected<RootKind, Error> root_kind_from_name(std::string_view name) {
  if (auto kind = base::enum_from_name<RootKind>(name)) return *kind;
  // No reader is involved, so there is no line or column to report.
  return std::unexpected(Error::unpositioned(base::unknown_variant(name, enum_names<RootKind>())));
}

// ---------------------------------------------------------------------------
// Writers.

void append_cid_text(std::string& out, const ipld::Cid& cid) {
  out += '"';
  cid.append_text(out);  // base32 needs no escaping
  out += '"';
}

void AppendJsonValue::operator()(std::string& out, const json::Value& value) const { json::append_to(out, value); }
void AppendJsonValue::operator()(std::string& out, const std::string& text) const { json::append_string(out, text); }
void AppendJsonValue::operator()(std::string& out, std::uint64_t n) const { json::append_u64(out, n); }
// Widened to 64 bits to share one number writer; the value does not change.
void AppendJsonValue::operator()(std::string& out, std::uint32_t n) const { json::append_u64(out, n); }
void AppendJsonValue::operator()(std::string& out, std::string_view name) const { json::append_string(out, name); }
void AppendJsonValue::operator()(std::string& out, const Span& span) const { append_span_json(out, span); }
void AppendJsonValue::operator()(std::string& out, const EventKind& kind) const { append_event_kind_json(out, kind); }
void AppendJsonValue::operator()(std::string& out, const EventBody& body) const { append_event_body_json(out, body); }

// The key goes through the string writer, so a quote in it is escaped. The caller keeps track of
// `first`: a wrong flag gives a missing or stray comma.
void append_member_key(std::string& out, bool first, std::string_view key) {
  if (!first) out += ',';
  json::append_string(out, key);
  out += ':';
}

void append_cid_member(std::string& out, bool first, std::string_view key, const ipld::Cid& cid) {
  append_member_key(out, first, key);
  append_cid_text(out, cid);
}

void append_optional_cid_member(std::string& out, bool first, std::string_view key,
                                const std::optional<ipld::Cid>& cid) {
  append_member_key(out, first, key);
  // An absent link still writes its key, with null as the value.
  if (cid) append_cid_text(out, *cid);
  else out += "null";
}

void append_cid_set_member(std::string& out, bool first, std::string_view key, const CidSet& cids) {
  append_member_key(out, first, key);
  // The set is iterated in its own order, so the text does not depend on the order of insertion.
  AppendJsonValue{}(out, cids);
}

void append_cid_seq_member(std::string& out, bool first, std::string_view key, std::span<const ipld::Cid> cids) {
  append_member_key(out, first, key);
  AppendJsonValue{}(out, cids);
}

void append_u64_member(std::string& out, bool first, std::string_view key, std::uint64_t value) {
  append_member_key(out, first, key);
  json::append_u64(out, value);
}

void append_depth_member(std::string& out, bool first, std::uint32_t depth) {
  append_u64_member(out, first, "depth", depth);
}

// The literal names must stay in step with the name tables that read_event_kind_json uses, or
// written text would no longer read back.
void append_event_kind_json(std::string& out, const EventKind& kind) {
  switch (kind.tag) {
    case EventKindTag::Verdict:
      out += R"({"verdict":{"verdict":)";
      append_name(out, name_of(kind.verdict));
      // Closes both objects opened by the literal: the content and the one-entry wrapper.
      out += "}}";
      return;
    case EventKindTag::Elision:
      out += R"({"elision":{"unit":)";
      append_cid_text(out, kind.unit);
      out += "}}";
      return;
    case EventKindTag::Observation:
    case EventKindTag::Intervention:
    case EventKindTag::Retrieval: append_name(out, name_of(kind.tag)); return;
  }
}

void append_event_body_json(std::string& out, const EventBody& body) { append_declared_json(out, body); }

void append_span_json(std::string& out, const Span& span) { append_declared_json(out, span); }

std::string event_body_to_json(const EventBody& body) {
  std::string out;
  append_event_body_json(out, body);
  return out;
}

std::string event_node_to_json(const EventNode& node) {
  std::string out;
  append_declared_json(out, node);
  return out;
}

std::string root_event_to_json(const RootEvent& root) {
  std::string out;
  append_declared_json(out, root);
  return out;
}

std::string root_json(RootKind kind, std::span<const std::uint8_t> material, std::uint64_t seq) {
  // Only the link to the material goes into the text, not the material itself. Empty material is
  // allowed and gets the raw Cid of zero bytes.
  return root_event_to_json({kind, ipld::cid_of_bytes(ipld::Codec::Raw, material), seq});
}

std::string unit_json_text(const RawUnit& unit) {
  std::string out;
  append_declared_json(out, unit);
  return out;
}

std::string span_to_json(const Span& span) {
  std::string out;
  append_span_json(out, span);
  return out;
}

}  // namespace sorv::frame
