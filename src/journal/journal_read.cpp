#include "journal/journal_read.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "frame/cbor.hpp"
#include "frame/strict_read.hpp"
#include "json/reader_messages.hpp"
#include "json/utf8.hpp"

namespace sorv::journal {

using frame::Bytes;
using frame::CodecError;
using frame::Major;

namespace {

using Read = std::expected<void, CodecError>;

template <class T>
Read failed(std::expected<T, CodecError>& result) {
  return std::unexpected(std::move(result.error()));
}

CodecError fault(std::string detail) { return CodecError::decode(std::move(detail)); }
CodecError refuse(std::string_view message) { return CodecError::decode_msg(message); }

CodecError type_mismatch(std::string_view name, std::uint8_t byte) {
  return fault("TypeMismatch { name: \"" + std::string(name) + "\", byte: " + std::to_string(byte) + " }");
}

// A Cid sequence reserves room for at most this many links up front (about
// 1 MiB); past that it grows with what the input really holds.
constexpr std::uint64_t kMaxReservedCids = 10922;
// The smallest encoding of a profile link: d8 2a 58 25 00 and 36 bytes.
constexpr std::size_t kLinkBytes = 41;

// A cursor over the input with the nesting budget. Low-level faults read as
// those of the frame decoder (Eof, TypeMismatch { .. }, IndefiniteSize, ...).
// Keys and texts are views into the input.
class Cursor {
 public:
  struct Head {
    std::uint8_t byte;
    Major major;
    std::uint64_t arg;
  };

  explicit Cursor(std::span<const std::uint8_t> in) : in_(in) {}

  std::size_t remaining() const { return in_.size() - pos_; }
  std::span<const std::uint8_t> rest() const { return in_.subspan(pos_); }
  void advance(std::size_t n) { pos_ += n; }

  Read enter() {
    if (budget_ == 0) return std::unexpected(fault("DepthLimit"));
    --budget_;
    return {};
  }
  void leave() { ++budget_; }

  std::expected<std::uint8_t, CodecError> peek() const {
    if (pos_ >= in_.size()) return std::unexpected(fault("Eof"));
    return in_[pos_];
  }

  std::expected<Head, CodecError> head() {
    auto byte = peek();
    if (!byte) return std::unexpected(std::move(byte.error()));
    const auto major = static_cast<Major>(*byte >> 5);
    const std::uint8_t info = *byte & 0x1f;
    std::uint64_t arg = info;
    std::size_t len = 0;
    if (info == 31) {
      const bool sized = major == Major::Bytes || major == Major::Text || major == Major::Array || major == Major::Map;
      return std::unexpected(sized ? fault("IndefiniteSize") : unsupported(*byte));
    }
    if (info > 27) return std::unexpected(unsupported(*byte));
    if (info >= 24) {
      len = std::size_t{1} << (info - 24);
      if (remaining() - 1 < len) return std::unexpected(fault("Eof"));
      arg = 0;
      for (std::size_t k = 0; k < len; ++k) arg = (arg << 8) | in_[pos_ + 1 + k];
    }
    pos_ += 1 + len;
    return Head{*byte, major, arg};
  }

  std::expected<Head, CodecError> typed_head(Major major, std::string_view name) {
    auto byte = peek();
    if (!byte) return std::unexpected(std::move(byte.error()));
    if (static_cast<Major>(*byte >> 5) != major) return std::unexpected(type_mismatch(name, *byte));
    return head();
  }

  std::expected<std::span<const std::uint8_t>, CodecError> take(std::uint64_t len) {
    if (len > remaining()) return std::unexpected(fault("Eof"));
    auto out = in_.subspan(pos_, static_cast<std::size_t>(len));
    pos_ += static_cast<std::size_t>(len);
    return out;
  }

  std::expected<std::uint64_t, CodecError> map_head() {
    auto h = typed_head(Major::Map, "map");
    if (!h) return std::unexpected(std::move(h.error()));
    return h->arg;
  }

  std::expected<std::uint64_t, CodecError> array_head() {
    auto h = typed_head(Major::Array, "array");
    if (!h) return std::unexpected(std::move(h.error()));
    return h->arg;
  }

  std::expected<std::string_view, CodecError> text() {
    auto h = typed_head(Major::Text, "str");
    if (!h) return std::unexpected(std::move(h.error()));
    return text_body(h->arg);
  }

  std::expected<std::uint64_t, CodecError> u64() {
    auto h = typed_head(Major::Unsigned, "u64");
    if (!h) return std::unexpected(std::move(h.error()));
    return h->arg;
  }

  // An unsigned integer whose head carries at most four bytes (00 to 1a).
  std::expected<std::uint32_t, CodecError> u32() {
    auto byte = peek();
    if (!byte) return std::unexpected(std::move(byte.error()));
    if (*byte > 0x1a) return std::unexpected(type_mismatch("u32", *byte));
    auto h = head();
    if (!h) return std::unexpected(std::move(h.error()));
    return static_cast<std::uint32_t>(h->arg);
  }

  std::expected<bool, CodecError> boolean() {
    auto byte = peek();
    if (!byte) return std::unexpected(std::move(byte.error()));
    if (*byte != 0xf4 && *byte != 0xf5) return std::unexpected(type_mismatch("bool", *byte));
    ++pos_;
    return *byte == 0xf5;
  }

  Read null() {
    auto byte = peek();
    if (!byte) return std::unexpected(std::move(byte.error()));
    if (*byte != 0xf6) return std::unexpected(type_mismatch("null", *byte));
    ++pos_;
    return {};
  }

  // Tag 42 over 00 and a binary Cid; the profile is the caller's business.
  std::expected<Cid, CodecError> any_link() {
    auto byte = peek();
    if (!byte) return std::unexpected(std::move(byte.error()));
    if (static_cast<Major>(*byte >> 5) != Major::Tag) return std::unexpected(type_mismatch("CID", *byte));
    auto tag = head();
    if (!tag) return std::unexpected(std::move(tag.error()));
    if (tag->arg != 42) return std::unexpected(type_mismatch("CBOR tag", *byte));
    return link_content();
  }

  // A link of the dag-cbor profile, the only kind a journal node holds.
  std::expected<Cid, CodecError> link() {
    auto cid = any_link();
    if (!cid) return cid;
    if (auto ok = frame::check_dag_cbor_cid(*cid); !ok) return std::unexpected(refuse(ok.error().display()));
    return cid;
  }

  // The content of tag 42. Bytes after the binary Cid are not examined; the
  // re-encoding drops them.
  std::expected<Cid, CodecError> link_content() {
    auto h = typed_head(Major::Bytes, "bytes");
    if (!h) return std::unexpected(std::move(h.error()));
    auto bytes = take(h->arg);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (bytes->size() < 2 || (*bytes)[0] != 0x00) return std::unexpected(refuse("Invalid CID"));
    auto cid = Cid::from_bytes(bytes->subspan(1));
    if (!cid)
      return std::unexpected(refuse("Failed to deserialize CID: " + std::string(frame::cid_error_text(cid.error()))));
    return *cid;
  }

  // A float of any width, finite.
  std::expected<double, CodecError> float_body(const Head& h) {
    double f;
    switch (h.byte) {
      case 0xf9: f = half_to_double(static_cast<std::uint16_t>(h.arg)); break;
      case 0xfa: f = std::bit_cast<float>(static_cast<std::uint32_t>(h.arg)); break;
      default: f = std::bit_cast<double>(h.arg); break;
    }
    if (!std::isfinite(f)) return std::unexpected(fault("NonFiniteFloat"));
    return f;
  }

  std::expected<std::string_view, CodecError> text_body(std::uint64_t len) {
    auto bytes = take(len);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (auto ok = json::check_utf8(*bytes); !ok) return std::unexpected(fault("InvalidUtf8(" + ok.error().debug() + ")"));
    return std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  }

  Read finish() const {
    if (pos_ != in_.size()) return std::unexpected(fault("TrailingData"));
    return {};
  }

  static CodecError unsupported(std::uint8_t byte) {
    return fault("Unsupported { byte: " + std::to_string(byte) + " }");
  }

 private:
  static double half_to_double(std::uint16_t h) {
    const int exponent = (h >> 10) & 0x1f;
    const int mantissa = h & 0x3ff;
    double v;
    if (exponent == 0)
      v = std::ldexp(mantissa, -24);
    else if (exponent != 31)
      v = std::ldexp(mantissa + 1024, exponent - 25);
    else
      v = mantissa == 0 ? HUGE_VAL : std::nan("");
    return (h & 0x8000) ? -v : v;
  }

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  unsigned budget_ = kJournalNestingBudget;
};

// ---------------------------------------------------------------------------
// Names and record maps.

std::expected<std::size_t, CodecError> recognise_variant(std::string_view name,
                                                         std::span<const std::string_view> names) {
  if (auto index = frame::find_name(names, name)) return *index;
  return std::unexpected(refuse(json::unknown_variant(name, names)));
}

// The name of an enumeration value: a text, or the key of a one-entry map
// (head byte a1), in which case the cursor is left at the content. Anything
// else is a type mismatch on "enum".
struct VariantName {
  std::size_t index;
  bool in_map;
};

std::expected<VariantName, CodecError> read_variant_name(Cursor& in, std::span<const std::string_view> names) {
  auto byte = in.peek();
  if (!byte) return std::unexpected(std::move(byte.error()));
  const bool in_map = *byte == 0xa1;
  if (in_map)
    in.advance(1);
  else if (static_cast<Major>(*byte >> 5) != Major::Text)
    return std::unexpected(type_mismatch("enum", *byte));
  auto name = in.text();
  if (!name) return std::unexpected(std::move(name.error()));
  auto index = recognise_variant(*name, names);
  if (!index) return std::unexpected(std::move(index.error()));
  return VariantName{*index, in_map};
}

// An enumeration whose values carry no content: the bare name, or {name: null}.
template <class Enum>
std::expected<Enum, CodecError> read_unit_enum(Cursor& in, std::span<const std::string_view> names) {
  if (auto ok = in.enter(); !ok) return std::unexpected(std::move(ok.error()));
  auto name = read_variant_name(in, names);
  if (!name) return std::unexpected(std::move(name.error()));
  if (name->in_map)
    if (auto ok = in.null(); !ok) return std::unexpected(std::move(ok.error()));
  in.leave();
  return static_cast<Enum>(name->index);
}

// One record map (a level of the budget). Each key is recognised among
// `fields` and read_field(index) reads its value; unknown and repeated keys
// are refused as they come, then the first absent field of `required`
// (bits by declaration index) in declaration order.
template <class ReadField>
Read read_record_map(Cursor& in, std::span<const std::string_view> fields, std::uint64_t required,
                     ReadField&& read_field) {
  if (auto ok = in.enter(); !ok) return ok;
  auto count = in.map_head();
  if (!count) return failed(count);
  std::uint64_t seen = 0;
  for (std::uint64_t entry = 0; entry < *count; ++entry) {
    auto key = in.text();
    if (!key) return failed(key);
    auto index = frame::find_name(fields, *key);
    if (!index) return std::unexpected(refuse(json::unknown_field(*key, fields)));
    const std::uint64_t bit = std::uint64_t{1} << *index;
    if (seen & bit) return std::unexpected(refuse(json::duplicate_field(fields[*index])));
    seen |= bit;
    if (auto ok = read_field(*index); !ok) return ok;
  }
  for (std::size_t i = 0; i < fields.size(); ++i)
    if ((required & (std::uint64_t{1} << i)) && !(seen & (std::uint64_t{1} << i)))
      return std::unexpected(refuse(json::missing_field(fields[i])));
  in.leave();
  return {};
}

// ---------------------------------------------------------------------------
// JSON values and skipped values.

std::expected<json::Value, CodecError> read_json(Cursor& in) {
  auto byte = in.peek();
  if (!byte) return std::unexpected(std::move(byte.error()));
  switch (static_cast<Major>(*byte >> 5)) {
    case Major::Text: {
      auto text = in.text();
      if (!text) return std::unexpected(std::move(text.error()));
      return json::Value(*text);
    }
    case Major::Array: {
      if (auto ok = in.enter(); !ok) return std::unexpected(std::move(ok.error()));
      auto count = in.array_head();
      if (!count) return std::unexpected(std::move(count.error()));
      json::Value::Array items;
      // Every item takes at least one byte of the input.
      items.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*count, in.remaining())));
      for (std::uint64_t i = 0; i < *count; ++i) {
        auto item = read_json(in);
        if (!item) return item;
        items.push_back(std::move(*item));
      }
      in.leave();
      return json::Value(std::move(items));
    }
    case Major::Map: {
      if (auto ok = in.enter(); !ok) return std::unexpected(std::move(ok.error()));
      auto count = in.map_head();
      if (!count) return std::unexpected(std::move(count.error()));
      json::Value::Object object;
      for (std::uint64_t i = 0; i < *count; ++i) {
        auto key = in.text();
        if (!key) return std::unexpected(std::move(key.error()));
        auto value = read_json(in);
        if (!value) return value;
        // A repeated key keeps its last value; the re-encoding then differs.
        object.insert_or_assign(std::string(*key), std::move(*value));
      }
      in.leave();
      return json::Value(std::move(object));
    }
    default:
      break;
  }
  auto h = in.head();
  if (!h) return std::unexpected(std::move(h.error()));
  switch (h->major) {
    case Major::Unsigned:
      return json::Value(h->arg);
    case Major::Negative:
      if (h->arg > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(fault("Overflow { name: \"i64\" }"));
      return json::Value(-1 - static_cast<std::int64_t>(h->arg));
    case Major::Bytes:
      return std::unexpected(refuse(json::invalid_type("byte array", "any valid JSON value")));
    case Major::Tag:
      if (h->arg != 42) return std::unexpected(fault("UnsupportedTag { tag: " + std::to_string(h->arg) + " }"));
      return std::unexpected(refuse(json::invalid_type("newtype struct", "any valid JSON value")));
    case Major::Simple:
      switch (h->byte) {
        case 0xf4: return json::Value(false);
        case 0xf5: return json::Value(true);
        case 0xf6: return json::Value();
        case 0xf9:
        case 0xfa:
        case 0xfb: {
          auto f = in.float_body(*h);
          if (!f) return std::unexpected(std::move(f.error()));
          return json::Value(*f);
        }
        default: return std::unexpected(Cursor::unsupported(h->byte));
      }
    default:
      return std::unexpected(Cursor::unsupported(h->byte));
  }
}

// Any one DAG-CBOR item, kept nowhere.
Read skip_item(Cursor& in) {
  auto h = in.head();
  if (!h) return failed(h);
  switch (h->major) {
    case Major::Unsigned:
    case Major::Negative:
      return {};
    case Major::Bytes: {
      auto bytes = in.take(h->arg);
      if (!bytes) return failed(bytes);
      return {};
    }
    case Major::Text: {
      auto text = in.text_body(h->arg);
      if (!text) return failed(text);
      return {};
    }
    case Major::Array:
    case Major::Map: {
      if (auto ok = in.enter(); !ok) return ok;
      const bool map = h->major == Major::Map;
      for (std::uint64_t i = 0; i < h->arg; ++i) {
        if (map) {
          auto key = in.text();
          if (!key) return failed(key);
        }
        if (auto ok = skip_item(in); !ok) return ok;
      }
      in.leave();
      return {};
    }
    case Major::Tag: {
      if (h->arg != 42) return std::unexpected(fault("UnsupportedTag { tag: " + std::to_string(h->arg) + " }"));
      auto cid = in.link_content();
      if (!cid) return failed(cid);
      return {};
    }
    case Major::Simple:
      switch (h->byte) {
        case 0xf4:
        case 0xf5:
        case 0xf6:
          return {};
        case 0xf9:
        case 0xfa:
        case 0xfb: {
          auto f = in.float_body(*h);
          if (!f) return failed(f);
          return {};
        }
        default:
          return std::unexpected(Cursor::unsupported(h->byte));
      }
  }
  return std::unexpected(Cursor::unsupported(h->byte));
}

// ---------------------------------------------------------------------------
// Field values, by type.

Read read_value(Cursor& in, Cid& out) {
  auto cid = in.link();
  if (!cid) return failed(cid);
  out = *cid;
  return {};
}

Read read_value(Cursor& in, std::vector<Cid>& out) {
  if (auto ok = in.enter(); !ok) return ok;
  auto count = in.array_head();
  if (!count) return failed(count);
  out.reserve(static_cast<std::size_t>(std::min({*count, kMaxReservedCids, std::uint64_t{in.remaining() / kLinkBytes}})));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto cid = in.link();
    if (!cid) return failed(cid);
    out.push_back(*cid);
  }
  in.leave();
  return {};
}

Read read_value(Cursor& in, std::string& out) {
  auto text = in.text();
  if (!text) return failed(text);
  out = std::string(*text);
  return {};
}

Read read_value(Cursor& in, std::uint32_t& out) {
  auto n = in.u32();
  if (!n) return failed(n);
  out = *n;
  return {};
}

template <class Enum, std::size_t N>
Read read_enum(Cursor& in, Enum& out, const std::array<std::string_view, N>& names) {
  auto value = read_unit_enum<Enum>(in, names);
  if (!value) return failed(value);
  out = *value;
  return {};
}

Read read_value(Cursor& in, TurnDisposition& out) { return read_enum(in, out, kTurnDispositionNames); }
Read read_value(Cursor& in, ToolReturnKind& out) { return read_enum(in, out, kToolReturnKindNames); }
Read read_value(Cursor& in, frame::ReplyVerdict& out) { return read_enum(in, out, frame::kReplyVerdictNames); }

// Absent or null: no outcome. The writer leaves the key out, so only the
// absent form survives the re-encoding.
Read read_value(Cursor& in, std::optional<ExecutionOutcome>& out) {
  auto byte = in.peek();
  if (!byte) return failed(byte);
  if (*byte == 0xf6) {
    in.advance(1);
    out.reset();
    return {};
  }
  ExecutionOutcome outcome = ExecutionOutcome::Passed;
  if (auto ok = read_enum(in, outcome, kExecutionOutcomeNames); !ok) return ok;
  out = outcome;
  return {};
}

Read read_value(Cursor& in, Pins& out) {
  // The snapshot's own strict reader, at the cursor. Its two maps fit well
  // inside the budget at this depth.
  if (auto ok = in.enter(); !ok) return ok;
  frame::CborReader sub(in.rest());
  auto pins = read_pins(sub);
  if (!pins) return failed(pins);
  in.advance(sub.position());
  out = std::move(*pins);
  in.leave();
  return {};
}

Read read_value(Cursor& in, std::set<std::string>& out) {
  if (auto ok = in.enter(); !ok) return ok;
  auto count = in.array_head();
  if (!count) return failed(count);
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto text = in.text();
    if (!text) return failed(text);
    out.emplace(*text);
  }
  in.leave();
  return {};
}

Read read_value(Cursor& in, SessionConfig& config) {
  // Every key is optional: what is absent keeps its default (and then fails
  // the re-encoding, which always writes all 14).
  config = default_session_config();
  return read_record_map(in, kSessionConfigFields, 0, [&](std::size_t field) -> Read {
    switch (field) {
      case 0:
        return read_value(in, config.authority);
      case 1: {
        auto byte = in.peek();
        if (!byte) return failed(byte);
        if (*byte == 0xf6) {
          in.advance(1);
          config.authority_context.reset();
          return {};
        }
        auto value = read_json(in);
        if (!value) return failed(value);
        config.authority_context = std::move(*value);
        return {};
      }
      case 11: {
        auto value = read_json(in);
        if (!value) return failed(value);
        config.auxiliary = std::move(*value);
        return {};
      }
      case 12: {
        auto flag = in.boolean();
        if (!flag) return failed(flag);
        config.hermetic = *flag;
        return {};
      }
      case 13:
        config.admitted_inputs.clear();
        return read_value(in, config.admitted_inputs);
      default: {
        auto n = in.u64();
        if (!n) return failed(n);
        static constexpr std::uint64_t SessionConfig::*kBudgets[] = {
            &SessionConfig::max_catalog_entries, &SessionConfig::max_fetched_bytes,
            &SessionConfig::max_dereferences,    &SessionConfig::max_navigation_calls,
            &SessionConfig::max_retries,         &SessionConfig::max_elapsed_ms,
            &SessionConfig::max_history_nodes,   &SessionConfig::max_record_bytes,
            &SessionConfig::max_slice_bytes};
        config.*kBudgets[field - 2] = *n;
        return {};
      }
    }
  });
}

Read read_value(Cursor& in, ToolCallChange& out);

// ---------------------------------------------------------------------------
// Records: each kind's members in the declaration order of its kFields.

template <class T>
using Tag = std::type_identity<T>;

namespace r = records;
namespace c = changes;

constexpr auto members_of(Tag<r::CompositionQueued>) { return std::tuple{&r::CompositionQueued::queued}; }
constexpr auto members_of(Tag<r::CompositionPage>) { return std::tuple{&r::CompositionPage::page}; }
constexpr auto members_of(Tag<r::CompositionCatalog>) { return std::tuple{&r::CompositionCatalog::catalog}; }
constexpr auto members_of(Tag<r::CompositionProposed>) { return std::tuple{&r::CompositionProposed::event}; }
constexpr auto members_of(Tag<r::Composition>) { return std::tuple{&r::Composition::decision}; }
constexpr auto members_of(Tag<r::SemanticPins>) { return std::tuple{&r::SemanticPins::pins}; }
constexpr auto members_of(Tag<r::Run>) { return std::tuple{&r::Run::schema, &r::Run::config, &r::Run::root}; }
constexpr auto members_of(Tag<r::Observation>) { return std::tuple{&r::Observation::event}; }
constexpr auto members_of(Tag<r::ToolOutput>) { return std::tuple{&r::ToolOutput::event, &r::ToolOutput::name}; }
constexpr auto members_of(Tag<r::ToolBatch>) {
  return std::tuple{&r::ToolBatch::reply, &r::ToolBatch::invocations, &r::ToolBatch::entries};
}
constexpr auto members_of(Tag<r::ToolCall>) { return std::tuple{&r::ToolCall::invocation, &r::ToolCall::change}; }
constexpr auto members_of(Tag<r::Reply>) { return std::tuple{&r::Reply::event, &r::Reply::request}; }
constexpr auto members_of(Tag<r::ModelMessage>) { return std::tuple{&r::ModelMessage::event, &r::ModelMessage::reply}; }
constexpr auto members_of(Tag<r::Verdict>) {
  return std::tuple{&r::Verdict::event, &r::Verdict::reply, &r::Verdict::verdict};
}
constexpr auto members_of(Tag<r::Failure>) { return std::tuple{&r::Failure::event, &r::Failure::reply}; }
constexpr auto members_of(Tag<r::Intervention>) { return std::tuple{&r::Intervention::event}; }
constexpr auto members_of(Tag<r::RequestIntervention>) {
  return std::tuple{&r::RequestIntervention::request, &r::RequestIntervention::event};
}
constexpr auto members_of(Tag<r::Unit>) { return std::tuple{&r::Unit::unit}; }
constexpr auto members_of(Tag<r::Packet>) { return std::tuple{&r::Packet::packet, &r::Packet::events}; }
constexpr auto members_of(Tag<r::Projection>) { return std::tuple{&r::Projection::projection}; }
constexpr auto members_of(Tag<r::Request>) { return std::tuple{&r::Request::request}; }
constexpr auto members_of(Tag<r::Resume>) { return std::tuple{&r::Resume::starting, &r::Resume::authority}; }
constexpr auto members_of(Tag<r::Transcript>) { return std::tuple{&r::Transcript::entries}; }
constexpr auto members_of(Tag<r::Outcome>) {
  return std::tuple{&r::Outcome::event, &r::Outcome::reply, &r::Outcome::control};
}
constexpr auto members_of(Tag<r::Retrieval>) { return std::tuple{&r::Retrieval::receipt}; }
constexpr auto members_of(Tag<c::Returned>) {
  return std::tuple{&c::Returned::event, &c::Returned::sources, &c::Returned::kind, &c::Returned::execution};
}
constexpr auto members_of(Tag<c::Sources>) { return std::tuple{&c::Sources::sources}; }
constexpr auto members_of(Tag<c::Delivered>) { return std::tuple{&c::Delivered::event}; }
constexpr auto members_of(Tag<c::Resolved>) { return std::tuple{&c::Resolved::event}; }
constexpr auto members_of(Tag<c::Closed>) { return std::tuple{&c::Closed::event, &c::Closed::reason}; }

template <class M>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Bits of the fields that must be present: all but the optional ones.
template <class R, class... M>
constexpr std::uint64_t required_fields(const std::tuple<M R::*...>&) {
  std::uint64_t bits = 0;
  std::size_t i = 0;
  ((bits |= is_optional<M>::value ? 0 : (std::uint64_t{1} << i), ++i), ...);
  return bits;
}

// The content map of a record kind or a change.
template <class R>
Read read_content(Cursor& in, R& record) {
  static constexpr auto kMembers = members_of(Tag<R>{});
  static_assert(std::tuple_size_v<std::decay_t<decltype(kMembers)>> == R::kFields.size());
  return read_record_map(in, R::kFields, required_fields(kMembers), [&](std::size_t field) -> Read {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      Read result;
      ((field == I ? (result = read_value(in, record.*std::get<I>(kMembers)), true) : false) || ...);
      return result;
    }(std::make_index_sequence<R::kFields.size()>());
  });
}

// An externally tagged value: the name, then the chosen alternative's
// content. A name given as bare text is followed by nothing of its own, so a
// kind with content then reads whatever comes next, and fails there.
template <class Variant, std::size_t I = 0>
std::expected<Variant, CodecError> read_alternative(Cursor& in, std::size_t index, bool in_map) {
  if constexpr (I < std::variant_size_v<Variant>) {
    if (index != I) return read_alternative<Variant, I + 1>(in, index, in_map);
    using Alt = std::variant_alternative_t<I, Variant>;
    Alt alt;
    if constexpr (std::is_same_v<Alt, c::Started>) {
      if (in_map)
        if (auto ok = in.null(); !ok) return std::unexpected(std::move(ok.error()));
    } else {
      if (auto ok = read_content(in, alt); !ok) return std::unexpected(std::move(ok.error()));
    }
    return Variant(std::in_place_index<I>, std::move(alt));
  } else {
    return std::unexpected(refuse("unknown variant"));  // recognition bounds the index
  }
}

template <class Variant>
std::expected<Variant, CodecError> read_tagged(Cursor& in, std::span<const std::string_view> names) {
  if (auto ok = in.enter(); !ok) return std::unexpected(std::move(ok.error()));
  auto name = read_variant_name(in, names);
  if (!name) return std::unexpected(std::move(name.error()));
  auto value = read_alternative<Variant>(in, name->index, name->in_map);
  if (!value) return value;
  in.leave();
  return value;
}

// read_tool_call's part: `change` of a tool_call content.
Read read_value(Cursor& in, ToolCallChange& out) {
  auto change = read_tagged<ToolCallChange>(in, kToolCallChangeNames);
  if (!change) return failed(change);
  out = std::move(*change);
  return {};
}

Read read_parents(Cursor& in, frame::CidSet& out) {
  if (auto ok = in.enter(); !ok) return ok;
  auto count = in.array_head();
  if (!count) return failed(count);
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto cid = in.link();
    if (!cid) return failed(cid);
    out.insert(*cid);
  }
  in.leave();
  return {};
}

}  // namespace

std::expected<JournalNode, CodecError> read_journal_node(std::span<const std::uint8_t> bytes) {
  Cursor in(bytes);
  JournalNode node;
  auto count = in.map_head();
  if (!count) return std::unexpected(std::move(count.error()));
  bool payload = false;
  bool parents = false;
  for (std::uint64_t entry = 0; entry < *count; ++entry) {
    auto key = in.text();
    if (!key) return std::unexpected(std::move(key.error()));
    if (*key == "payload") {
      if (payload) return std::unexpected(refuse(json::duplicate_field("payload")));
      payload = true;
      auto record = read_tagged<JournalRecord>(in, kJournalRecordTags);
      if (!record) return std::unexpected(std::move(record.error()));
      node.payload = std::move(*record);
    } else if (*key == "parents") {
      if (parents) return std::unexpected(refuse(json::duplicate_field("parents")));
      parents = true;
      if (auto ok = read_parents(in, node.parents); !ok) return std::unexpected(std::move(ok.error()));
    } else if (auto ok = skip_item(in); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  if (!payload) return std::unexpected(refuse(json::missing_field("payload")));
  if (!parents) return std::unexpected(refuse(json::missing_field("parents")));
  if (auto ok = in.finish(); !ok) return std::unexpected(std::move(ok.error()));
  return node;
}

std::expected<JournalNode, frame::StoreError> fetch_journal_node(frame::ContentStore& store, const Cid& cid) {
  return frame::strict_read(
      store, cid, [](std::span<const std::uint8_t> b) { return read_journal_node(b); },
      [](const JournalNode& n) { return encode_journal_node(n); });
}

std::expected<JournalNode, CodecError> read_exact_journal_node(std::span<const std::uint8_t> bytes) {
  if (auto ok = frame::check_canonical(bytes); !ok) return std::unexpected(std::move(ok.error()));
  auto node = read_journal_node(bytes);
  if (!node) return node;
  auto again = encode_journal_node(*node);
  if (!again) return std::unexpected(std::move(again.error()));
  if (!std::ranges::equal(*again, bytes)) return std::unexpected(CodecError::typed_round_trip());
  return node;
}

}  // namespace sorv::journal
