// Canonical DAG-CBOR: the IPLD data model, a strict decoder, the canonical
// encoder, and the low-level writer and cursor that record codecs build on.
//
// Canonical form: definite lengths only; every head (integer, length, count,
// tag) in its shortest form; map keys are text, distinct, and ordered by
// their encoded bytes (shorter first, then bytewise); floats are 64-bit and
// finite; links are tag 42 around a byte string 0x00 <binary CID>.
//
// Decoder faults, as they appear in a Decode error's detail:
//   Eof                                   input ends inside an item
//   TrailingData                          bytes after the one item
//   DepthLimit                            an item at level 257 or deeper (the outermost is level 1),
//                                         or a reader's nesting budget used up (CborReader)
//   IndefiniteSize                        an indefinite-length string, array or map
//   Unsupported { byte: N }               a head byte with no place in DAG-CBOR: reserved
//                                         lengths, break, undefined, other simple values
//   UnsupportedTag { tag: N }             a tag other than 42
//   NonFiniteFloat                        NaN or an infinity
//   InvalidUtf8(Utf8Error { valid_up_to: N, error_len: Some(M) })   text that is not UTF-8
//   TypeMismatch { name: "str", byte: N } a value of another type than the one wanted
//                                         (name: "str", "bytes", "map", "array", "u64",
//                                         "bool", "null", "CID", "CBOR tag" for a link
//                                         under another tag); N is the head byte found
//   Overflow { name: "u32" }              an integer too large for the wanted width
//   Msg("duplicate map key `k`")          a map key repeated
//   Msg("Invalid CID")                    tag 42 not holding 0x00 and at least one byte more
//   Msg("Failed to deserialize CID: ...") tag 42 holding 0x00 and no valid binary CID
//   Msg("...")                            a record reader's refusal (missing field ...)
// Encoder faults: NonFiniteFloat, DepthLimit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/expected.hpp"
#include "ipld/cid.hpp"
#include "ipld/codec_error.hpp"
#include "json/json.hpp"

namespace sorv::ipld {

using Bytes = std::vector<std::uint8_t>;

// Items at a deeper level than this are refused, by the decoder and the encoder.
inline constexpr unsigned kMaxDepth = 256;
// The levels a CborReader may enter (CborReader::enter) unless told otherwise.
inline constexpr unsigned kNestingBudget = 255;

// ---------------------------------------------------------------------------
// The IPLD data model.

// A CBOR integer: `arg` when not negative, -1 - `arg` when negative; so the
// range is -2^64 .. 2^64-1.
struct Integer {
  bool negative = false;
  std::uint64_t arg = 0;

  static Integer from_i64(std::int64_t v);
  std::optional<std::int64_t> to_i64() const;
  std::optional<std::uint64_t> to_u64() const;
  friend bool operator==(const Integer&, const Integer&) = default;
};

class Value;
struct MapEntry;
using List = std::vector<Value>;
// Entries in canonical key order, keys distinct.
using Map = std::vector<MapEntry>;

// Shorter keys first, then bytewise: the order of their encodings.
bool canonical_key_less(std::string_view a, std::string_view b);

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Integer, Float, Text, Bytes, List, Map, Link };

  Value() = default;  // null
  static Value null();
  static Value boolean(bool b);
  static Value integer(std::int64_t v);
  static Value integer(Integer v);
  static Value uint(std::uint64_t v);
  static Value float64(double v);
  static Value text(std::string s);
  static Value bytes(Bytes b);
  static Value list(List items);
  // Sorted into canonical key order; a repeated key keeps its last value.
  static Value map(std::vector<MapEntry> entries);
  static Value link(const Cid& cid);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  const bool* as_bool() const { return std::get_if<bool>(&data_); }
  const Integer* as_integer() const { return std::get_if<Integer>(&data_); }
  const double* as_float() const { return std::get_if<double>(&data_); }
  const std::string* as_text() const { return std::get_if<std::string>(&data_); }
  const Bytes* as_bytes() const { return std::get_if<Bytes>(&data_); }
  const List* as_list() const { return std::get_if<List>(&data_); }
  const Map* as_map() const { return std::get_if<Map>(&data_); }
  const Cid* as_link() const { return std::get_if<Cid>(&data_); }
  // The value under `key` of a map; null pointer when absent or not a map.
  const Value* find(std::string_view key) const;

  // Floats compare by their bits (so 0.0 and -0.0 differ).
  friend bool operator==(const Value& a, const Value& b);

 private:
  friend class CborReader;
  std::variant<std::monostate, bool, Integer, double, std::string, Bytes, List, Map, Cid> data_;
};

struct MapEntry {
  std::string key;
  Value value;
  friend bool operator==(const MapEntry&, const MapEntry&) = default;
};

// Here, not in the class: a vector's members need its element type complete.
inline Value Value::null() { return Value(); }

// ---------------------------------------------------------------------------
// Whole-item operations.

// Exactly one item, by the strict rules above (not checking shortest forms:
// re-encoding and comparing does that).
std::expected<Value, CodecError> decode_value(std::span<const std::uint8_t> bytes);
// The canonical bytes of `value`; Encode on a non-finite float or a value
// nested deeper than kMaxDepth.
std::expected<Bytes, CodecError> encode_value(const Value& value);

// Whether `bytes` are exactly one item in canonical form: the outcome of
// decoding, re-encoding and comparing (Decode on any decoding fault, else
// NotCanonical on any difference), found in one pass without building the value.
std::expected<void, CodecError> check_canonical(std::span<const std::uint8_t> bytes);
// check_canonical, then the dag-cbor profile Cid of exactly these bytes.
std::expected<Cid, CodecError> hash_canonical(std::span<const std::uint8_t> bytes);

// ---------------------------------------------------------------------------
// Low-level canonical writer: appends to a byte buffer, heads in shortest form.

enum class Major : std::uint8_t {
  Unsigned = 0,
  Negative = 1,
  Bytes = 2,
  Text = 3,
  Array = 4,
  Map = 5,
  Tag = 6,
  Simple = 7
};

void write_head(Bytes& out, Major major, std::uint64_t arg);
void write_uint(Bytes& out, std::uint64_t v);
// The integer -1 - arg.
void write_nint(Bytes& out, std::uint64_t arg);
void write_int(Bytes& out, std::int64_t v);
void write_bytes(Bytes& out, std::span<const std::uint8_t> bytes);
void write_text(Bytes& out, std::string_view text);
void write_array_head(Bytes& out, std::uint64_t count);
void write_map_head(Bytes& out, std::uint64_t count);
void write_link(Bytes& out, const Cid& cid);
// Always the 8-byte form. The value must be finite: the decoder refuses the rest.
void write_f64(Bytes& out, double v);
void write_bool(Bytes& out, bool b);
void write_null(Bytes& out);

// Builds a map whose entries come in any order and writes it in canonical
// order. Each entry is its key followed by one value that the caller appends
// to the buffer `entry` returns, before the next call. Keys must be distinct.
//
//   SortedMapWriter m;
//   write_uint(m.entry("start"), 1);
//   write_uint(m.entry("end"), 2);
//   m.finish(out);  // a2 63 "end" 02 65 "start" 01
class SortedMapWriter {
 public:
  Bytes& entry(std::string_view key);
  std::size_t size() const { return starts_.size(); }
  // Appends the map head and the entries to `out`, and empties the writer.
  void finish(Bytes& out);

 private:
  Bytes scratch_;
  std::vector<std::size_t> starts_;
};

// ---------------------------------------------------------------------------
// Cursor for hand-written strict typed readers. Every failure is CodecError
// Decode with a detail from the table at the top of this file.
//
// Besides the item levels of read_value and skip_value, a reader keeps a
// nesting budget: each nested value a typed reader enters takes one level
// (enter, or nested), and so does each array and map inside a value read by
// skip_nested or read_json, the level being taken before the container's head
// is read. Entering with no level left is DepthLimit. Readers that never
// enter anything are bounded by their own shape and need not care.

class CborReader {
 public:
  explicit CborReader(std::span<const std::uint8_t> bytes, unsigned budget = kNestingBudget)
      : in_(bytes), budget_(budget) {}

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return in_.size() - pos_; }
  bool at_end() const { return pos_ == in_.size(); }

  // Takes a level of the nesting budget (DepthLimit when none is left) and
  // gives it back.
  std::expected<void, CodecError> enter();
  void leave() { ++budget_; }
  // `read()` one level down: its result, or DepthLimit before it runs.
  template <class Read>
  auto nested(Read&& read) -> decltype(read());

  // The next head byte / its major type, without consuming it.
  std::expected<std::uint8_t, CodecError> peek_byte() const;
  std::expected<Major, CodecError> peek_major() const;
  // True when the next item is null (nothing consumed).
  bool next_is_null() const;

  // Heads of definite-length containers: the entry or element count.
  std::expected<std::uint64_t, CodecError> read_map_head();
  std::expected<std::uint64_t, CodecError> read_array_head();

  // Text as a view into the input, checked to be UTF-8. Map keys are text.
  std::expected<std::string_view, CodecError> read_text();
  std::expected<std::string_view, CodecError> read_key() { return read_text(); }
  std::expected<std::span<const std::uint8_t>, CodecError> read_bytes();
  // Unsigned integers in any width.
  std::expected<std::uint64_t, CodecError> read_u64();
  std::expected<std::uint32_t, CodecError> read_u32();
  std::expected<bool, CodecError> read_bool();
  std::expected<void, CodecError> read_null();
  // Tag 42 to a Cid (any profile: the caller checks).
  std::expected<Cid, CodecError> read_link();

  // One whole item, generic. `level` is the level of that item (the
  // outermost item of a document is level 1); deeper than kMaxDepth fails.
  std::expected<Value, CodecError> read_value(unsigned level = 1);
  // As read_value, checking the same rules, but keeping nothing.
  std::expected<void, CodecError> skip_value(unsigned level = 1);

  // One whole item kept nowhere, within the nesting budget. Each item is
  // checked as read_value would, repeated map keys aside, which are not looked
  // for.
  std::expected<void, CodecError> skip_nested();
  // One item as a JSON value, within the nesting budget: integers (negative
  // ones down to -2^63), finite floats of any width, text, booleans, null,
  // arrays and maps (a repeated key keeps its last value). Byte strings and
  // links are refused as invalid types ("byte array", "newtype struct").
  std::expected<json::Value, CodecError> read_json();

  // TrailingData unless the whole input was read.
  std::expected<void, CodecError> finish() const;

  // A record reader's refusal in the decoder's diagnostic form: Msg("...").
  static CodecError refuse(std::string_view message) { return CodecError::decode_msg(message); }
  // TypeMismatch { name: "`name`", byte: `byte` }: a reader wanted `name` and
  // found the head byte `byte`.
  static CodecError type_mismatch(std::string_view name, std::uint8_t byte);

 private:
  struct Head {
    std::uint8_t byte;
    Major major;
    std::uint64_t arg;
    bool shortest;  // the argument is written in its shortest form
  };
  std::expected<Head, CodecError> read_head();
  std::expected<Head, CodecError> read_typed_head(Major major, std::string_view name);
  std::expected<std::span<const std::uint8_t>, CodecError> take(std::uint64_t len);
  std::expected<std::string_view, CodecError> text_body(std::uint64_t len);
  std::expected<Cid, CodecError> read_link_content(bool* canonical);
  // The value of a float head (f9, fa or fb): NonFiniteFloat unless finite.
  static std::expected<double, CodecError> float_of(const Head& head);
  // skip_nested (out null) and read_json.
  std::expected<void, CodecError> walk_nested(json::Value* out);
  // One item: kept in `out` unless it is null; `canonical`, unless null, is
  // cleared when the item's bytes are not its canonical encoding.
  std::expected<void, CodecError> parse(unsigned level, Value* out, bool* canonical);

  friend std::expected<void, CodecError> check_canonical(std::span<const std::uint8_t> bytes);

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  unsigned budget_;
};

template <class Read>
auto CborReader::nested(Read&& read) -> decltype(read()) {
  SORV_TRY(enter());
  auto result = read();
  if (result) leave();
  return result;
}

}  // namespace sorv::ipld
