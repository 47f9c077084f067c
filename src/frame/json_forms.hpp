// JSON forms of the frame records handed to and from Python: EventBody, the
// event node, RootEvent, RawUnit and Span. JSON never defines an identity:
// every Cid is computed from canonical bytes after the JSON has been read.
//
// Written form (compact, keys in this order, every field present):
//   EventBody  {"root":Cid,"origin":name,"kind":K,"payload":Cid,"seq":u64,"sources":[Cid..],"depth":u32}
//              K = "observation" | "intervention" | "retrieval"
//                | {"verdict":{"verdict":"answer"|"narration"|"question"}}
//                | {"elision":{"unit":Cid}}
//   node       {"payload":EventBody,"parents":[Cid..]}
//   RootEvent  {"kind":"operator_prompt"|"user_action"|"harness_event","content":Cid,"seq":u64}
//   RawUnit    {"op":name,"source":Cid,"span":{"start":u64,"end":u64},"elided":Cid,"root":Cid,"depth":u32,"life":name}
// A Cid is its base32 text; a Cid set is written in Cid order (not text order).
//
// Read form: any key order and whitespace, or an array of the field values in
// declaration order; a repeated key is refused, an unknown key too except in
// the node, where it is skipped. A name may also be {"name": null}; a verdict
// or elision's content may be a one-element array. A Cid text must parse and
// lie in its field's profile (root, sources, parents, unit: dag-cbor; payload,
// content, source, elided: raw); the refusal carries the CodecError text. Sets
// take any order and merge repeats.
//
// Every error carries the reader's line and column; whole-document readers
// refuse anything but whitespace after the document ("trailing characters").
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frame/records.hpp"
#include "ipld/cid.hpp"
#include "json/json.hpp"
#include "json/record.hpp"

namespace sorv::frame {

// ---------------------------------------------------------------------------
// Readers over an open json::Reader, positioned at the value.

// A string holding a Cid of `codec`'s profile.
std::expected<ipld::Cid, json::Error> read_cid_json(json::Reader& reader, ipld::Codec codec);
// An array of dag-cbor Cid strings merged into a set.
std::expected<CidSet, json::Error> read_cid_set_json(json::Reader& reader);
std::expected<Span, json::Error> read_span_json(json::Reader& reader);
std::expected<EventKind, json::Error> read_event_kind_json(json::Reader& reader);
std::expected<EventBody, json::Error> read_event_body_json(json::Reader& reader);
std::expected<EventNode, json::Error> read_event_node_json(json::Reader& reader);
std::expected<RootEvent, json::Error> read_root_event_json(json::Reader& reader);
std::expected<RawUnit, json::Error> read_raw_unit_json(json::Reader& reader);
// The plain enumerations are read with json::Reader::read_variant and the
// name tables of records.hpp (kOriginNames, kRootKindNames, ...).

// ---------------------------------------------------------------------------
// Whole documents.

std::expected<EventBody, json::Error> event_body_from_json(std::string_view text);
std::expected<EventNode, json::Error> event_node_from_json(std::string_view text);
std::expected<RootEvent, json::Error> root_event_from_json(std::string_view text);
std::expected<RawUnit, json::Error> raw_unit_from_json(std::string_view text);
std::expected<Span, json::Error> span_from_json(std::string_view text);
// An array of dag-cbor Cid strings kept in order, repeats included.
std::expected<std::vector<ipld::Cid>, json::Error> cids_from_json(std::string_view text);
// An array of dag-cbor Cid strings as a set (a repeated Cid counts once).
std::expected<CidSet, json::Error> read_cid_list_json(std::string_view text);

// A root kind given by name, matched exactly; an unknown one is the
// unknown-variant text without a position.
std::expected<RootKind, json::Error> root_kind_from_name(std::string_view name);

// ---------------------------------------------------------------------------
// Writers. None can fail.

void append_event_kind_json(std::string& out, const EventKind& kind);
void append_event_body_json(std::string& out, const EventBody& body);
void append_span_json(std::string& out, const Span& span);

std::string event_body_to_json(const EventBody& body);
std::string event_node_to_json(const EventNode& node);
std::string root_event_to_json(const RootEvent& root);
// The root of `material`: {"kind":..,"content":raw Cid of the bytes,"seq":..}.
std::string root_json(RootKind kind, std::span<const std::uint8_t> material, std::uint64_t seq);
// The unit form: op, source, span{start,end}, elided, root, depth, life.
std::string unit_json_text(const RawUnit& unit);
std::string span_to_json(const Span& span);

// Member writers: each appends one member to an open object, a comma first
// unless `first`, then the key as a JSON string, ':' and the value.
void append_member_key(std::string& out, bool first, std::string_view key);
// A Cid as a JSON string of its text.
void append_cid_text(std::string& out, const ipld::Cid& cid);
void append_cid_member(std::string& out, bool first, std::string_view key, const ipld::Cid& cid);
// The Cid text, or null when absent.
void append_optional_cid_member(std::string& out, bool first, std::string_view key,
                                const std::optional<ipld::Cid>& cid);
// An array of Cid texts in Cid order.
void append_cid_set_member(std::string& out, bool first, std::string_view key, const CidSet& cids);
// An array of Cid texts in the order given.
void append_cid_seq_member(std::string& out, bool first, std::string_view key, std::span<const ipld::Cid> cids);
void append_u64_member(std::string& out, bool first, std::string_view key, std::uint64_t value);
// Key "depth".
void append_depth_member(std::string& out, bool first, std::uint32_t depth);

// The JSON form of a record field's value, by member type: Cids as their
// text, Cid sets in Cid order and sequences in theirs, enumerations by name,
// an empty optional as null.
struct AppendJsonValue {
  void operator()(std::string& out, const ipld::Cid& cid) const { append_cid_text(out, cid); }
  template <class Cids>
    requires std::same_as<std::ranges::range_value_t<Cids>, ipld::Cid>
  void operator()(std::string& out, const Cids& cids) const {
    out += '[';
    bool first = true;
    for (const ipld::Cid& cid : cids) {
      if (!first) out += ',';
      first = false;
      append_cid_text(out, cid);
    }
    out += ']';
  }
  void operator()(std::string& out, const json::Value& value) const;
  void operator()(std::string& out, const std::string& text) const;
  void operator()(std::string& out, std::uint64_t n) const;
  void operator()(std::string& out, std::uint32_t n) const;
  template <base::NamedEnum E>
  void operator()(std::string& out, E value) const {
    (*this)(out, name_of(value));
  }
  void operator()(std::string& out, std::string_view name) const;
  void operator()(std::string& out, const Span& span) const;
  void operator()(std::string& out, const EventKind& kind) const;
  void operator()(std::string& out, const EventBody& body) const;
  template <class T>
  void operator()(std::string& out, const std::optional<T>& value) const {
    if (value) (*this)(out, *value);
    else out += "null";
  }
};

// A declared record (base/declared.hpp) as a compact object
// (json::append_declared), each value by AppendJsonValue.
template <class Record>
void append_declared_json(std::string& out, const Record& record) {
  json::append_declared(out, record,
                        [](std::string& o, const auto& member, const auto&) { AppendJsonValue{}(o, member); });
}

}  // namespace sorv::frame
