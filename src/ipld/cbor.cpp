/*
 * Reads DAG-CBOR bytes into in-memory values or JSON, writes values back as canonical bytes, and
 * tells whether given bytes are already canonical. On the way out, encode_value walks a Value
 * recursively and appends to one buffer through the write functions, where write_head picks the
 * shortest head. On the way in, a CborReader moves a single position forward over the input; parse
 * does generic reading, skipping and the canonical check, depending on which of its two pointers
 * are null, while walk_nested does the budgeted skip and the JSON form. Maps are held in canonical
 * key order, which Value::map and parse establish and which find and encode_into depend on. Text
 * and byte strings come back from the typed readers as views, so the input must outlive them.
 */
#include "ipld/cbor.hpp"

#include "base/expected.hpp"
#include "base/messages.hpp"
#include "base/utf8.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <set>

namespace sorv::ipld {
namespace {

CodecError fault(std::string detail) { return CodecError::decode(std::move(detail)); }

CodecError eof() { return fault("Eof"); }

CodecError unsupported(std::uint8_t byte) { return fault("Unsupported { byte: " + std::to_string(byte) + " }"); }

// Widens a 16-bit float exactly, as every half value fits in a double. Bits 0x3e00 have exponent
// 15 and mantissa 512, so the result is (512 + 1024) * 2^-10 = 1.5. Exponent 31 gives an infinity
// or NaN, which float_of then refuses.
double half_to_double(std::uint16_t h) {
  const int exponent = (h >> 10) & 0x1f;
  const int mantissa = h & 0x3ff;
  double v;
  // Exponent 0 holds zero and the subnormals, which have no implicit leading bit; hence no 1024 is
  // added here.
  if (exponent == 0) v = std::ldexp(mantissa, -24);
  else if (exponent != 31) v = std::ldexp(mantissa + 1024, exponent - 25);
  else v = mantissa == 0 ? HUGE_VAL : std::nan("");
  // The sign is applied last, so 0x8000 becomes -0.0 and keeps its sign.
  return (h & 0x8000) ? -v : v;
}

}  // namespace

// ---------------------------------------------------------------------------
// Data model

Integer Integer::from_i64(std::int64_t v) {
  if (v >= 0) return {false, static_cast<std::uint64_t>(v)};
  // Adding 1 before negating keeps INT64_MIN in range: -(INT64_MIN + 1) is INT64_MAX, whereas
  // -INT64_MIN would overflow. For -1 the stored arg is 0, for -500 it is 499.
  return {true, static_cast<std::uint64_t>(-(v + 1))};
}

std::optional<std::int64_t> Integer::to_i64() const {
  // One bound serves both signs, since the negative range reaches exactly one further: arg
  // INT64_MAX gives INT64_MAX, or -1 - INT64_MAX = INT64_MIN when negative.
  if (arg > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  const auto a = static_cast<std::int64_t>(arg);
  return negative ? -1 - a : a;
}

std::optional<std::uint64_t> Integer::to_u64() const {
  if (negative) return std::nullopt;
  return arg;
}

// Length decides first because the encoded head carries it: "b" (61 62) sorts before "aa" (62 61
// 61). At equal length string_view compares chars as unsigned bytes, so bytes from 0x80 up sort
// after ASCII, as they do in the encoding.
bool canonical_key_less(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

Value Value::boolean(bool b) {
  Value v;
  v.data_ = b;
  return v;
}

Value Value::integer(std::int64_t i) { return integer(Integer::from_i64(i)); }

Value Value::integer(Integer i) {
  Value v;
  v.data_ = i;
  return v;
}

Value Value::uint(std::uint64_t u) { return integer(Integer{false, u}); }

Value Value::float64(double d) {
  Value v;
  v.data_ = d;
  return v;
}

Value Value::text(std::string s) {
  Value v;
  v.data_ = std::move(s);
  return v;
}

Value Value::bytes(Bytes b) {
  Value v;
  v.data_ = std::move(b);
  return v;
}

Value Value::list(List items) {
  Value v;
  v.data_ = std::move(items);
  return v;
}

Value Value::map(std::vector<MapEntry> entries) {
  // Positions break ties, so a repeated key's entries stay in input order and the
  // last one wins. (std::stable_sort would do, but libstdc++ 12's version trips
  // clang's deprecation check on get_temporary_buffer.)
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts positions rather than entries, and the comparator reads keys through them, so nothing
  // may be moved out of `entries` until the sort is done.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (canonical_key_less(entries[a].key, entries[b].key)) return true;
    if (canonical_key_less(entries[b].key, entries[a].key)) return false;
    return a < b;
  });
  Map unique;
  unique.reserve(entries.size());
  for (std::size_t i : order) {
    MapEntry& e = entries[i];
    // Equal keys are neighbours after the sort, so looking at the last kept entry is enough. Input
    // b:1, a:2, b:3 gives the order 1, 0, 2; a:2 and b:1 are kept, then 3 replaces the 1.
    if (!unique.empty() && unique.back().key == e.key) unique.back().value = std::move(e.value);
    else unique.push_back(std::move(e));
  }
  Value v;
  v.data_ = std::move(unique);
  return v;
}

Value Value::link(const Cid& cid) {
  Value v;
  v.data_ = cid;
  return v;
}

// A binary search, valid only because the map is sorted by canonical_key_less. The search must use
// that same order: with plain string order, "aa" would be sought before "b" and could be missed.
const Value* Value::find(std::string_view key) const {
  const Map* m = as_map();
  if (m == nullptr) return nullptr;
  auto it = std::lower_bound(m->begin(), m->end(), key,
                             [](const MapEntry& e, std::string_view k) { return canonical_key_less(e.key, k); });
  // lower_bound yields the first key not less than the wanted one, which may be a different,
  // larger key.
  if (it == m->end() || it->key != key) return nullptr;
  return &it->value;
}

// Kinds must match first, so integer 1 and float 1.0 differ, and b.as_float() below cannot be
// null. Lists and maps compare their elements through this operator again, so the bitwise float
// rule holds at any depth.
bool operator==(const Value& a, const Value& b) {
  if (a.data_.index() != b.data_.index()) return false;
  if (const double* x = a.as_float())
    return std::bit_cast<std::uint64_t>(*x) == std::bit_cast<std::uint64_t>(*b.as_float());
  return a.data_ == b.data_;
}

// ---------------------------------------------------------------------------
// Writer

void write_head(Bytes& out, Major major, std::uint64_t arg) {
  // The major type sits in the top three bits and the low five hold either the argument itself
  // (below 24) or 24 to 27, meaning 1, 2, 4 or 8 big-endian bytes follow. The tests go from narrow
  // to wide, which makes the form the shortest: an unsigned 500 is 19 01 f4, and 23 is the single
  // byte 17.
  const auto m = static_cast<std::uint8_t>(static_cast<std::uint8_t>(major) << 5);
  if (arg < 24) {
    out.push_back(static_cast<std::uint8_t>(m | arg));
  } else if (arg <= 0xff) {
    out.push_back(m | 24);
    out.push_back(static_cast<std::uint8_t>(arg));
  } else if (arg <= 0xffff) {
    out.push_back(m | 25);
    out.push_back(static_cast<std::uint8_t>(arg >> 8));
    out.push_back(static_cast<std::uint8_t>(arg));
  } else if (arg <= 0xffffffff) {
    out.push_back(m | 26);
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(arg >> s));
  } else {
    out.push_back(m | 27);
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(arg >> s));
  }
}

void write_uint(Bytes& out, std::uint64_t v) { write_head(out, Major::Unsigned, v); }
void write_nint(Bytes& out, std::uint64_t arg) { write_head(out, Major::Negative, arg); }

// Negative numbers go out as -1 - v, so -500 is written with argument 499: 39 01 f3.
void write_int(Bytes& out, std::int64_t v) {
  const Integer i = Integer::from_i64(v);
  write_head(out, i.negative ? Major::Negative : Major::Unsigned, i.arg);
}

void write_bytes(Bytes& out, std::span<const std::uint8_t> bytes) {
  write_head(out, Major::Bytes, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The length in the head counts bytes, not characters. The text is not checked here; it must be
// UTF-8, since text_body refuses anything else on reading.
void write_text(Bytes& out, std::string_view text) {
  write_head(out, Major::Text, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

void write_array_head(Bytes& out, std::uint64_t count) { write_head(out, Major::Array, count); }
void write_map_head(Bytes& out, std::uint64_t count) { write_head(out, Major::Map, count); }
void write_link(Bytes& out, const Cid& cid) { cid.append_cbor(out); }

// Does not go through write_head, which would shorten the argument by its numeric value: the
// all-zero bits of 0.0 would shrink to one byte. A float's width is part of its type, so all 8
// bytes are written.
void write_f64(Bytes& out, double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  out.push_back(0xfb);
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(bits >> s));
}

void write_bool(Bytes& out, bool b) { out.push_back(b ? 0xf5 : 0xf4); }
void write_null(Bytes& out) { out.push_back(0xf6); }

// Records where the entry begins and hands out the shared scratch buffer. Offsets are kept instead
// of pointers because the buffer may reallocate as it grows. Whatever the caller appends before
// the next call counts as this entry's value.
Bytes& SortedMapWriter::entry(std::string_view key) {
  starts_.push_back(scratch_.size());
  write_text(scratch_, key);
  return scratch_;
}

// Cuts the scratch buffer into one span per entry, sorts the spans and copies them out. The spans
// point into scratch_, so nothing may be appended to it from here on, and it is cleared only after
// the copy; `out` must therefore be a different buffer.
void SortedMapWriter::finish(Bytes& out) {
  const std::size_t n = starts_.size();
  std::vector<std::span<const std::uint8_t>> entries;
  entries.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // An entry ends where the next one starts; the last runs to the end of the buffer.
    const std::size_t end = i + 1 < n ? starts_[i + 1] : scratch_.size();
    entries.emplace_back(scratch_.data() + starts_[i], end - starts_[i]);
  }
  // Different keys never encode one as a prefix of the other, so ordering the
  // whole entries orders the keys.
  std::sort(entries.begin(), entries.end(),
            [](auto a, auto b) { return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end()); });
  write_map_head(out, n);
  out.reserve(out.size() + scratch_.size());
  for (auto e : entries) out.insert(out.end(), e.begin(), e.end());
  scratch_.clear();
  starts_.clear();
}

namespace {

// Appends as it walks, so on failure `out` holds a partial encoding; encode_value returns the
// error and drops that buffer.
std::expected<void, CodecError> encode_into(Bytes& out, const Value& value, unsigned level) {
  if (level > kMaxDepth) return std::unexpected(CodecError::encode("DepthLimit"));
  switch (value.kind()) {
    case Value::Kind::Null: write_null(out); break;
    case Value::Kind::Bool: write_bool(out, *value.as_bool()); break;
    case Value::Kind::Integer: {
      const Integer& i = *value.as_integer();
      write_head(out, i.negative ? Major::Negative : Major::Unsigned, i.arg);
      break;
    }
    case Value::Kind::Float:
      // Checked here because write_f64 writes any bits it is given, and float_of would refuse them
      // on reading.
      if (!std::isfinite(*value.as_float())) return std::unexpected(CodecError::encode("NonFiniteFloat"));
      write_f64(out, *value.as_float());
      break;
    case Value::Kind::Text: write_text(out, *value.as_text()); break;
    case Value::Kind::Bytes: write_bytes(out, *value.as_bytes()); break;
    case Value::Kind::List:
      write_array_head(out, value.as_list()->size());
      for (const Value& item : *value.as_list()) SORV_TRY(encode_into(out, item, level + 1));
      break;
    case Value::Kind::Map:
      // Entries are kept in canonical key order.
      write_map_head(out, value.as_map()->size());
      for (const MapEntry& e : *value.as_map()) {
        write_text(out, e.key);
        // Values sit one level below their map, so a map at level 256 can be encoded only when
        // empty, which matches the depth rule in parse.
        SORV_TRY(encode_into(out, e.value, level + 1));
      }
      break;
    case Value::Kind::Link: write_link(out, *value.as_link()); break;
  }
  return {};
}

}  // namespace

std::expected<Bytes, CodecError> encode_value(const Value& value) {
  Bytes out;
  SORV_TRY(encode_into(out, value, 1));
  return out;
}

// ---------------------------------------------------------------------------
// Reader

std::expected<CborReader::Head, CodecError> CborReader::read_head() {
  // Decodes one head and moves past it, leaving the content unread. Nothing is consumed on
  // failure, because pos_ changes only after every check has passed.
  if (pos_ >= in_.size()) return std::unexpected(eof());
  const std::uint8_t byte = in_[pos_];
  const auto major = static_cast<Major>(byte >> 5);
  const std::uint8_t info = byte & 0x1f;
  std::uint64_t arg = info;
  bool shortest = true;
  if (info >= 24) {
    if (info == 31) {
      // Length code 31 means indefinite size for these four types. For the others it has no such
      // meaning (with major 7 it is the break byte), so they are reported by their byte.
      const bool sized = major == Major::Bytes || major == Major::Text || major == Major::Array || major == Major::Map;
      return std::unexpected(sized ? fault("IndefiniteSize") : unsupported(byte));
    }
    if (info > 27) return std::unexpected(unsupported(byte));
    // Codes 24, 25, 26 and 27 give 1, 2, 4 and 8 argument bytes.
    const std::size_t len = std::size_t{1} << (info - 24);
    // The check above guarantees at least the head byte, so this subtraction cannot wrap below
    // zero.
    if (in_.size() - pos_ - 1 < len) return std::unexpected(eof());
    arg = 0;
    for (std::size_t k = 0; k < len; ++k) arg = (arg << 8) | in_[pos_ + 1 + k];
    pos_ += len;
    // Floats are judged by their width elsewhere; 1-byte simple values are refused.
    static constexpr std::uint64_t kFloor[] = {24, 0x100, 0x10000, 0x100000000};
    // Each width has a smallest argument that needs it. The bytes 18 17 carry 23, which is below
    // 24 and would fit in the head byte, so the head is valid but not shortest. It is only noted
    // here; whether it matters is up to the caller.
    shortest = major == Major::Simple || arg >= kFloor[info - 24];
  }
  ++pos_;
  return Head{byte, major, arg, shortest};
}

// Looks at the major type before consuming anything, so after a mismatch the position still stands
// on the unexpected item.
std::expected<CborReader::Head, CodecError> CborReader::read_typed_head(Major major, std::string_view name) {
  if (pos_ >= in_.size()) return std::unexpected(eof());
  const std::uint8_t byte = in_[pos_];
  if (static_cast<Major>(byte >> 5) != major) return std::unexpected(type_mismatch(name, byte));
  return read_head();
}

std::expected<std::span<const std::uint8_t>, CodecError> CborReader::take(std::uint64_t len) {
  // Compared as a 64-bit number before any narrowing or addition: a length from the input can be
  // as large as 2^64-1, and pos_ + len could wrap.
  if (len > remaining()) return std::unexpected(eof());
  auto out = in_.subspan(pos_, static_cast<std::size_t>(len));
  pos_ += static_cast<std::size_t>(len);
  return out;
}

CodecError CborReader::type_mismatch(std::string_view name, std::uint8_t byte) {
  return fault("TypeMismatch { name: \"" + std::string(name) + "\", byte: " + std::to_string(byte) + " }");
}

// Must be matched by leave once the nested value has been read.
std::expected<void, CodecError> CborReader::enter() {
  if (budget_ == 0) return std::unexpected(fault("DepthLimit"));
  --budget_;
  return {};
}

std::expected<std::uint8_t, CodecError> CborReader::peek_byte() const {
  if (pos_ >= in_.size()) return std::unexpected(eof());
  return in_[pos_];
}

std::expected<Major, CodecError> CborReader::peek_major() const {
  auto byte = SORV_TRY(peek_byte());
  return static_cast<Major>(byte >> 5);
}

// False at the end of the input too, so the reader called next is the one to report Eof.
bool CborReader::next_is_null() const { return pos_ < in_.size() && in_[pos_] == 0xf6; }

// The count is what the input claims, not compared with the bytes left, so it should not be used
// unbounded to reserve memory. Like the other typed readers, this drops the shortest flag: b8 01
// is accepted as one entry.
std::expected<std::uint64_t, CodecError> CborReader::read_map_head() {
  auto head = SORV_TRY(read_typed_head(Major::Map, "map"));
  return head.arg;
}

std::expected<std::uint64_t, CodecError> CborReader::read_array_head() {
  auto head = SORV_TRY(read_typed_head(Major::Array, "array"));
  return head.arg;
}

// Takes the bytes first and validates them in place, so the position is already past the text when
// InvalidUtf8 is returned.
std::expected<std::string_view, CodecError> CborReader::text_body(std::uint64_t len) {
  auto bytes = SORV_TRY(take(len));
  if (auto ok = base::check_utf8(bytes); !ok) return std::unexpected(fault("InvalidUtf8(" + ok.error().debug() + ")"));
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::expected<std::string_view, CodecError> CborReader::read_text() {
  auto head = SORV_TRY(read_typed_head(Major::Text, "str"));
  return text_body(head.arg);
}

std::expected<std::span<const std::uint8_t>, CodecError> CborReader::read_bytes() {
  auto head = SORV_TRY(read_typed_head(Major::Bytes, "bytes"));
  return take(head.arg);
}

std::expected<std::uint64_t, CodecError> CborReader::read_u64() {
  auto head = SORV_TRY(read_typed_head(Major::Unsigned, "u64"));
  return head.arg;
}

std::expected<std::uint32_t, CodecError> CborReader::read_u32() {
  auto head = SORV_TRY(read_typed_head(Major::Unsigned, "u32"));
  // The limit is on the value, not the width: a small number written in 8 bytes is accepted. On
  // overflow the integer has already been consumed.
  if (head.arg > 0xffffffffu) return std::unexpected(fault("Overflow { name: \"u32\" }"));
  return static_cast<std::uint32_t>(head.arg);
}

std::expected<bool, CodecError> CborReader::read_bool() {
  if (pos_ >= in_.size()) return std::unexpected(eof());
  const std::uint8_t byte = in_[pos_];
  // Compares the whole byte, because booleans, null and floats share major type 7 and
  // read_typed_head could not tell them apart.
  if (byte != 0xf4 && byte != 0xf5) return std::unexpected(type_mismatch("bool", byte));
  ++pos_;
  return byte == 0xf5;
}

std::expected<void, CodecError> CborReader::read_null() {
  if (pos_ >= in_.size()) return std::unexpected(eof());
  if (in_[pos_] != 0xf6) return std::unexpected(type_mismatch("null", in_[pos_]));
  ++pos_;
  return {};
}

std::expected<Cid, CodecError> CborReader::read_link() {
  if (pos_ >= in_.size()) return std::unexpected(eof());
  const std::size_t start = pos_;
  auto head = SORV_TRY(read_typed_head(Major::Tag, "CID"));
  if (head.arg != 42) {
    // The head has been consumed by now, so the position is put back to make this mismatch behave
    // like the others. The byte reported is the tag's head byte, not its number: tag 43, written
    // d8 2b, is reported as 216.
    pos_ = start;
    return std::unexpected(type_mismatch("CBOR tag", in_[start]));
  }
  return read_link_content(nullptr);
}

// The content of tag 42: a byte string 0x00 <binary CID>. Bytes after the
// binary form are not examined here; re-encoding drops them.
std::expected<Cid, CodecError> CborReader::read_link_content(bool* canonical) {
  auto bytes = SORV_TRY(read_typed_head(Major::Bytes, "bytes"));
  if (canonical && !bytes.shortest) *canonical = false;
  auto content = SORV_TRY(take(bytes.arg));
  // The size test comes first so that content[0] exists; it also leaves at least one byte for the
  // subspan below.
  if (content.size() < 2 || content[0] != 0x00) return std::unexpected(refuse("Invalid CID"));
  auto cid = Cid::from_bytes(content.subspan(1));
  if (!cid) return std::unexpected(refuse("Failed to deserialize CID: " + std::string(cid_error_text(cid.error()))));
  // Bytes after the binary form, or a form the Cid does not write back the
  // same way (a varint with dropped high bits), do not survive re-encoding.
  if (canonical && *canonical) {
    // The comparison is skipped once the flag is cleared, as nothing sets it again.
    std::array<std::uint8_t, kMaxBinaryLen> again;
    const std::size_t n = cid->write_bytes(again);
    // The extra 1 stands for the leading 0x00: a 36-byte binary form needs 37 bytes of content.
    // The size test must come first, since it ensures that `content` has the n bytes std::equal
    // reads.
    if (n + 1 != content.size() || !std::equal(again.begin(), again.begin() + n, content.begin() + 1))
      *canonical = false;
  }
  return *cid;
}

std::expected<Value, CodecError> CborReader::read_value(unsigned level) {
  Value v;
  SORV_TRY(parse(level, &v, nullptr));
  return v;
}

std::expected<void, CodecError> CborReader::skip_value(unsigned level) { return parse(level, nullptr, nullptr); }

std::expected<void, CodecError> CborReader::finish() const {
  if (!at_end()) return std::unexpected(fault("TrailingData"));
  return {};
}

// Recursion is bounded by kMaxDepth. A count from the input reserves at most
// kReserveCap elements up front; beyond that, storage grows with what the
// input really holds.
//
// parse and walk_nested pass failures on by hand, not through SORV_TRY: its
// failure path, inlined at each of their call sites, grows these recursive
// functions enough to cost the generic decode about a third of its speed.
std::expected<void, CodecError> CborReader::parse(unsigned level, Value* out, bool* canonical) {
  // A 9-byte head can claim up to 2^64-1 elements. Each element takes at least one byte, so a
  // false count ends in Eof soon after the real input does.
  constexpr std::uint64_t kReserveCap = 1024;
  if (level > kMaxDepth) return std::unexpected(fault("DepthLimit"));
  auto head = read_head();
  if (!head) return std::unexpected(std::move(head.error()));
  // The flag is cleared and parsing goes on, so that a fault later in the input is still found and
  // reported.
  if (canonical && !head->shortest) *canonical = false;
  switch (head->major) {
    case Major::Unsigned:
    case Major::Negative:
      if (out) out->data_ = Integer{head->major == Major::Negative, head->arg};
      return {};
    case Major::Bytes: {
      auto bytes = take(head->arg);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      if (out) out->data_ = Bytes(bytes->begin(), bytes->end());
      return {};
    }
    case Major::Text: {
      auto text = text_body(head->arg);
      if (!text) return std::unexpected(std::move(text.error()));
      if (out) out->data_ = std::string(*text);
      return {};
    }
    case Major::Array: {
      List items;
      if (out) items.reserve(static_cast<std::size_t>(std::min(head->arg, kReserveCap)));
      for (std::uint64_t i = 0; i < head->arg; ++i) {
        Value* item = nullptr;
        // The pointer stays valid while the item is parsed, because `items` grows again only in
        // the next round.
        if (out) item = &items.emplace_back();
        if (auto ok = parse(level + 1, item, canonical); !ok) return ok;
      }
      if (out) out->data_ = std::move(items);
      return {};
    }
    case Major::Map: {
      Map entries;
      if (out) entries.reserve(static_cast<std::size_t>(std::min(head->arg, kReserveCap)));
      // Keys usually arrive in canonical order, which makes the repeat check a
      // comparison with the previous key; the keys are noted (in place for
      // small maps) so that a set can take over once they do not.
      std::array<std::string_view, 16> few;
      std::vector<std::string_view> many;
      std::string_view previous;
      bool in_order = true;
      std::set<std::string_view> seen;
      for (std::uint64_t i = 0; i < head->arg; ++i) {
        // A key is an item one level down, like its value.
        if (level + 1 > kMaxDepth) return std::unexpected(fault("DepthLimit"));
        auto key_head = read_typed_head(Major::Text, "str");
        if (!key_head) return std::unexpected(std::move(key_head.error()));
        if (canonical && !key_head->shortest) *canonical = false;
        auto key = text_body(key_head->arg);
        if (!key) return std::unexpected(std::move(key.error()));
        bool repeated = false;
        // The order is strict, so a key equal to the previous one also goes to the other branch,
        // where the set finds it. For keys "a", "c", "b", the first two are noted here; "b" is not
        // above "c", so the set is filled with "a" and "c" and then takes "b" as new.
        if (in_order && (i == 0 || canonical_key_less(previous, *key))) {
          previous = *key;
          if (i < few.size()) few[i] = *key;
          else many.push_back(*key);
        } else {
          if (in_order) {
            in_order = false;
            if (canonical) *canonical = false;
            // Exactly i keys have been noted so far, the first 16 in `few` and the rest in `many`.
            // With i = 20 that is 16 and 4; with i = 3 only three slots of `few` are filled, and
            // the rest must not enter the set.
            seen.insert(few.begin(),
                        few.begin() + std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(i), few.size()));
            seen.insert(many.begin(), many.end());
          }
          repeated = !seen.insert(*key).second;
        }
        // Refused before the value is read, so a repeated key wins over a fault inside its value.
        if (repeated) return std::unexpected(refuse("duplicate map key `" + std::string(*key) + "`"));
        Value* value = nullptr;
        // The entry is added with a null value that the recursive call fills in place; `entries`
        // does not grow during that call.
        if (out) value = &entries.emplace_back(MapEntry{std::string(*key), Value()}).value;
        if (auto ok = parse(level + 1, value, canonical); !ok) return ok;
      }
      if (out) {
        // Restores the order that Map requires. An unstable sort is enough, as the keys are known
        // to be distinct here.
        if (!in_order)
          std::sort(entries.begin(), entries.end(),
                    [](const MapEntry& a, const MapEntry& b) { return canonical_key_less(a.key, b.key); });
        out->data_ = std::move(entries);
      }
      return {};
    }
    case Major::Tag: {
      if (head->arg != 42) return std::unexpected(fault("UnsupportedTag { tag: " + std::to_string(head->arg) + " }"));
      auto cid = read_link_content(canonical);
      if (!cid) return std::unexpected(std::move(cid.error()));
      if (out) out->data_ = *cid;
      return {};
    }
    case Major::Simple: {
      switch (head->byte) {
        case 0xf4:
          if (out) out->data_ = false;
          return {};
        case 0xf5:
          if (out) out->data_ = true;
          return {};
        case 0xf6:
          if (out) out->data_ = std::monostate{};
          return {};
        default: break;
      }
      // Any other byte of this major type, such as f7, reaches float_of too and comes back as
      // Unsupported.
      auto f = float_of(*head);
      if (!f) return std::unexpected(std::move(f.error()));
      // Narrower floats are written back in 64 bits.
      if (canonical && head->byte != 0xfb) *canonical = false;
      if (out) out->data_ = *f;
      return {};
    }
  }
  return std::unexpected(unsupported(head->byte));
}

// The head's argument holds the raw bits of the float. Widening keeps infinities and NaN as they
// are, so a single test afterwards covers all three widths.
std::expected<double, CodecError> CborReader::float_of(const Head& head) {
  double f;
  switch (head.byte) {
    case 0xf9: f = half_to_double(static_cast<std::uint16_t>(head.arg)); break;
    case 0xfa: f = std::bit_cast<float>(static_cast<std::uint32_t>(head.arg)); break;
    case 0xfb: f = std::bit_cast<double>(head.arg); break;
    default: return std::unexpected(unsupported(head.byte));
  }
  if (!std::isfinite(f)) return std::unexpected(fault("NonFiniteFloat"));
  return f;
}

std::expected<void, CodecError> CborReader::skip_nested() { return walk_nested(nullptr); }

std::expected<json::Value, CodecError> CborReader::read_json() {
  json::Value value;
  SORV_TRY(walk_nested(&value));
  return value;
}

// Recursion is bounded by the nesting budget, which every container takes a
// level of before its head is read.
// Failures pass on by hand, as in parse.
std::expected<void, CodecError> CborReader::walk_nested(json::Value* out) {
  constexpr std::string_view kAnyJson = "any valid JSON value";
  // Only peeks, so that the budget is charged before the container's head is consumed. Scalars
  // cost nothing: with a budget of 1, [1] passes, while [[1]] fails with DepthLimit at the inner
  // array.
  auto major = peek_major();
  if (!major) return std::unexpected(std::move(major.error()));
  if (*major == Major::Array || *major == Major::Map)
    if (auto ok = enter(); !ok) return ok;
  auto head = read_head();
  if (!head) return std::unexpected(std::move(head.error()));
  switch (head->major) {
    case Major::Unsigned:
      if (out) *out = json::Value(head->arg);
      return {};
    case Major::Negative:
      if (out) {
        // Applies only when a JSON value is wanted; a skip accepts the full range down to -2^64.
        // Within the limit, -1 - arg cannot overflow and reaches INT64_MIN at most.
        if (head->arg > static_cast<std::uint64_t>(INT64_MAX))
          return std::unexpected(fault("Overflow { name: \"i64\" }"));
        *out = json::Value(-1 - static_cast<std::int64_t>(head->arg));
      }
      return {};
    case Major::Bytes: {
      // Refused on the head alone, before the content is taken, so the type error wins over an Eof
      // inside the byte string.
      if (out) return std::unexpected(refuse(base::invalid_type("byte array", kAnyJson)));
      auto bytes = take(head->arg);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      return {};
    }
    case Major::Text: {
      auto text = text_body(head->arg);
      if (!text) return std::unexpected(std::move(text.error()));
      if (out) *out = json::Value(*text);
      return {};
    }
    case Major::Array: {
      json::Value::Array items;
      // Every item takes at least one byte of the input.
      if (out) items.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(head->arg, remaining())));
      for (std::uint64_t i = 0; i < head->arg; ++i)
        if (auto ok = walk_nested(out ? &items.emplace_back() : nullptr); !ok) return ok;
      if (out) *out = json::Value(std::move(items));
      // Reached only on success. Failure returns leave the level taken, so the budget is exact
      // only while reads succeed.
      leave();
      return {};
    }
    case Major::Map: {
      json::Value::Object object;
      for (std::uint64_t i = 0; i < head->arg; ++i) {
        // Keys use the typed text reader, so a key of another type is a TypeMismatch for "str".
        // They take no level of the budget.
        auto key = read_text();
        if (!key) return std::unexpected(std::move(key.error()));
        json::Value value;
        if (auto ok = walk_nested(out ? &value : nullptr); !ok) return ok;
        // A repeated key keeps its last value; a re-encoding then differs.
        if (out) object.insert_or_assign(std::string(*key), std::move(value));
      }
      if (out) *out = json::Value(std::move(object));
      leave();
      return {};
    }
    case Major::Tag: {
      if (head->arg != 42) return std::unexpected(fault("UnsupportedTag { tag: " + std::to_string(head->arg) + " }"));
      if (out) return std::unexpected(refuse(base::invalid_type("newtype struct", kAnyJson)));
      // A skipped link is still decoded in full, so a malformed CID fails here as it does in
      // parse.
      auto cid = read_link_content(nullptr);
      if (!cid) return std::unexpected(std::move(cid.error()));
      return {};
    }
    case Major::Simple: {
      switch (head->byte) {
        case 0xf4:
          if (out) *out = json::Value(false);
          return {};
        case 0xf5:
          if (out) *out = json::Value(true);
          return {};
        case 0xf6:
          if (out) *out = json::Value();
          return {};
        default: break;
      }
      auto f = float_of(*head);
      if (!f) return std::unexpected(std::move(f.error()));
      if (out) *out = json::Value(*f);
      return {};
    }
  }
  return std::unexpected(unsupported(head->byte));
}

// ---------------------------------------------------------------------------
// Whole items

std::expected<Value, CodecError> decode_value(std::span<const std::uint8_t> bytes) {
  // Looser than check_canonical: overlong heads, narrow floats and unordered map keys are accepted
  // and normalized in the resulting value. Trailing bytes are looked for only once the item itself
  // has decoded.
  CborReader reader(bytes);
  auto value = reader.read_value(1);
  if (!value) return value;
  SORV_TRY(reader.finish());
  return value;
}

// Equivalent to decoding, re-encoding and comparing, in one pass and without
// building the value: every decoding fault wins over a difference, as it
// would when the whole input is decoded first.
std::expected<void, CodecError> check_canonical(std::span<const std::uint8_t> bytes) {
  CborReader reader(bytes);
  // Starts true and is only ever cleared by parse. The bytes 18 17 decode to 23 without a fault
  // but clear it, because the encoder writes 23 as 17.
  bool canonical = true;
  SORV_TRY(reader.parse(1, nullptr, &canonical));
  SORV_TRY(reader.finish());
  // Tested after finish, so trailing data is reported ahead of a non-canonical form.
  if (!canonical) return std::unexpected(CodecError::not_canonical());
  return {};
}

std::expected<Cid, CodecError> hash_canonical(std::span<const std::uint8_t> bytes) {
  // Once this passes, the input equals its own re-encoding, so it can be hashed directly without
  // building or encoding a value.
  SORV_TRY(check_canonical(bytes));
  return cid_of_bytes(Codec::DagCbor, bytes);
}

}  // namespace sorv::ipld
