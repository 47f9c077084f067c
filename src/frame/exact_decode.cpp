#include "frame/exact_decode.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string_view>

#include "ipld/cbor.hpp"
#include "ipld/cid.hpp"

namespace sorv::frame {

namespace {

// The bytes of a string literal, without its terminating NUL (a literal may
// hold NULs of its own).
template <std::size_t N>
constexpr std::array<std::uint8_t, N - 1> wire(const char (&text)[N]) {
  std::array<std::uint8_t, N - 1> out{};
  for (std::size_t i = 0; i + 1 < N; ++i) out[i] = static_cast<std::uint8_t>(text[i]);
  return out;
}

// Keys with the heads around them, as the writers put them down. A text head
// is 0x60 | length; literals are split after each escape so that a key's
// first letter is never read as a hex digit.
constexpr auto kNodeStart = wire(
    "\xa2\x67"
    "parents");
constexpr auto kBodyStart = wire(
    "\x67"
    "payload"
    "\xa7\x63"
    "seq");
constexpr auto kKindKey = wire(
    "\x64"
    "kind");
constexpr auto kRootKey = wire(
    "\x64"
    "root");
constexpr auto kDepthKey = wire(
    "\x65"
    "depth");
constexpr auto kOriginKey = wire(
    "\x66"
    "origin");
constexpr auto kPayloadKey = wire(
    "\x67"
    "payload");
constexpr auto kSourcesKey = wire(
    "\x67"
    "sources");
constexpr auto kVerdictStart = wire(
    "\xa1\x67"
    "verdict"
    "\xa1\x67"
    "verdict");
constexpr auto kElisionStart = wire(
    "\xa1\x67"
    "elision"
    "\xa1\x64"
    "unit");

// A profile link: tag 42, a 37-byte string, the identity prefix 00, then
// CIDv1, the codec, BLAKE3 and the digest length, each a one-byte varint.
constexpr auto kDagCborLink = wire("\xd8\x2a\x58\x25\x00\x01\x71\x1e\x20");
constexpr auto kRawLink = wire("\xd8\x2a\x58\x25\x00\x01\x55\x1e\x20");
using LinkPrefix = decltype(kDagCborLink);
constexpr std::size_t kLinkBytes = kDagCborLink.size() + ipld::kProfileDigestLen;
static_assert(kLinkBytes == 41 && kDagCborLink[6] == ipld::kDagCborCodec && kRawLink[6] == ipld::kRawCodec &&
              kDagCborLink[7] == ipld::kBlake3Code && kDagCborLink[8] == ipld::kProfileDigestLen);

// The least argument each long head form may carry: anything smaller has a
// shorter form.
constexpr std::array<std::uint64_t, 4> kShortestFloor = {24, 0x100, 0x10000, 0x100000000};

std::uint64_t load_word(const std::uint8_t* at) {
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// Whether the N bytes at `a` and `b` are equal, a word at a time: N is small
// and known, and memcmp is a call for most sizes.
template <std::size_t N>
bool same_bytes(const std::uint8_t* a, const std::uint8_t* b) {
  if constexpr (N < 8) {
    for (std::size_t i = 0; i < N; ++i)
      if (a[i] != b[i]) return false;
    return true;
  } else {
    for (std::size_t i = 0; i + 8 <= N; i += 8)
      if (load_word(a + i) != load_word(b + i)) return false;
    // The last word overlaps the one before when N is not a multiple of 8.
    return N % 8 == 0 || load_word(a + N - 8) == load_word(b + N - 8);
  }
}

// Whether digest `a` sorts before digest `b`, bytewise.
bool digest_before(const std::uint8_t* a, const std::uint8_t* b) {
  for (std::size_t i = 0; i < ipld::kProfileDigestLen; i += 8) {
    std::uint64_t x = load_word(a + i), y = load_word(b + i);
    if constexpr (std::endian::native == std::endian::little) x = std::byteswap(x), y = std::byteswap(y);
    if (x != y) return x < y;
  }
  return false;
}

class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> bytes) : at_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  bool at_end() const { return at_ == end_; }
  std::size_t left() const { return static_cast<std::size_t>(end_ - at_); }

  // Consumes `bytes` if they come next.
  template <std::size_t N>
  bool expect(const std::array<std::uint8_t, N>& bytes) {
    if (left() < N || !same_bytes<N>(at_, bytes.data())) return false;
    at_ += N;
    return true;
  }

  // The argument of a definite head of `major` in its shortest form.
  std::optional<std::uint64_t> head(ipld::Major major) {
    if (at_ == end_ || (*at_ >> 5) != static_cast<std::uint8_t>(major)) return std::nullopt;
    const unsigned info = *at_ & 0x1f;
    if (info < 24) {
      ++at_;
      return info;
    }
    if (info > 27) return std::nullopt;
    const std::size_t width = std::size_t{1} << (info - 24);
    if (left() < 1 + width) return std::nullopt;
    std::uint64_t arg = 0;
    for (std::size_t i = 1; i <= width; ++i) arg = (arg << 8) | at_[i];
    if (arg < kShortestFloor[info - 24]) return std::nullopt;
    at_ += 1 + width;
    return arg;
  }

  // A profile link whose prefix is `prefix`; gives its digest, in the input.
  const std::uint8_t* link(const LinkPrefix& prefix) {
    if (left() < kLinkBytes || !same_bytes<std::tuple_size_v<LinkPrefix>>(at_, prefix.data())) return nullptr;
    const std::uint8_t* digest = at_ + prefix.size();
    at_ += kLinkBytes;
    return digest;
  }

  // One of `names` as text. Every name is shorter than 24 bytes, so its head
  // is the single byte 0x60 | length.
  std::optional<std::size_t> name(std::span<const std::string_view> names) {
    if (at_ == end_ || (*at_ >> 5) != static_cast<std::uint8_t>(ipld::Major::Text)) return std::nullopt;
    const std::size_t length = *at_ & 0x1f;
    if (length >= 24 || left() < 1 + length) return std::nullopt;
    const std::string_view text(reinterpret_cast<const char*>(at_ + 1), length);
    auto index = find_name(names, text);
    if (index) at_ += 1 + length;
    return index;
  }

 private:
  const std::uint8_t* at_;
  const std::uint8_t* end_;
};

// Sets `cid`, whose digest is zero past the profile's 32 bytes (as in any
// Cid made by default), to the profile link of `codec` with the digest at
// `digest`. Only these fields are stored: a Cid made aside and copied in, or
// one cleared again, is a string store or a stalled copy, either of which
// costs more than the rest of the read.
void set_link(ipld::Cid& cid, ipld::Codec codec, const std::uint8_t* digest) {
  cid.version = ipld::CidVersion::V1;
  cid.codec = static_cast<std::uint64_t>(codec);
  cid.hash_code = ipld::kBlake3Code;
  cid.digest_len = ipld::kProfileDigestLen;
  std::memcpy(cid.digest.data(), digest, ipld::kProfileDigestLen);
}

bool read_link(Cursor& in, ipld::Codec codec, ipld::Cid& out) {
  const std::uint8_t* digest = in.link(codec == ipld::Codec::DagCbor ? kDagCborLink : kRawLink);
  if (!digest) return false;
  set_link(out, codec, digest);
  return true;
}

// Every link of one profile shares the bytes before the digest, so Cid order
// is the digests' byte order, and strictly increasing digests are a set in
// the writer's order. Each link is made in its place at the end of the set,
// from a digest array that is whole before it is copied.
bool read_link_set(Cursor& in, CidSet& out) {
  auto count = in.head(ipld::Major::Array);
  if (!count || *count > in.left() / kLinkBytes) return false;
  const std::uint8_t* previous = nullptr;
  for (std::uint64_t i = 0; i < *count; ++i) {
    const std::uint8_t* digest = in.link(kDagCborLink);
    if (!digest) return false;
    if (previous && !digest_before(previous, digest)) return false;
    previous = digest;
    std::array<std::uint8_t, ipld::kMaxDigestLen> bytes;
    std::memcpy(bytes.data(), digest, ipld::kProfileDigestLen);
    std::memset(bytes.data() + ipld::kProfileDigestLen, 0, ipld::kMaxDigestLen - ipld::kProfileDigestLen);
    out.emplace_hint(out.end(), ipld::CidVersion::V1, ipld::kDagCborCodec, ipld::kBlake3Code,
                     std::uint8_t{ipld::kProfileDigestLen}, bytes);
  }
  return true;
}

// `kind` is as made by default; only the fields the kind carries are set.
bool read_kind(Cursor& in, EventKind& kind) {
  if (in.expect(kVerdictStart)) {
    auto verdict = in.name(enum_names<ReplyVerdict>());
    if (!verdict) return false;
    kind.tag = EventKindTag::Verdict;
    kind.verdict = static_cast<ReplyVerdict>(*verdict);
    return true;
  }
  if (in.expect(kElisionStart)) {
    kind.tag = EventKindTag::Elision;
    return read_link(in, ipld::Codec::DagCbor, kind.unit);
  }
  // A kind without content is its bare name; verdict and elision never are.
  auto tag = in.name(enum_names<EventKindTag>());
  if (!tag) return false;
  kind.tag = static_cast<EventKindTag>(*tag);
  return kind.tag != EventKindTag::Verdict && kind.tag != EventKindTag::Elision;
}

bool read_body(Cursor& in, EventBody& body) {
  auto seq = in.head(ipld::Major::Unsigned);
  if (!seq) return false;
  body.seq = *seq;
  if (!in.expect(kKindKey) || !read_kind(in, body.kind)) return false;
  if (!in.expect(kRootKey) || !read_link(in, ipld::Codec::DagCbor, body.root)) return false;
  if (!in.expect(kDepthKey)) return false;
  auto depth = in.head(ipld::Major::Unsigned);
  if (!depth || *depth > std::numeric_limits<std::uint32_t>::max()) return false;
  body.depth = static_cast<std::uint32_t>(*depth);
  if (!in.expect(kOriginKey)) return false;
  auto origin = in.name(enum_names<Origin>());
  if (!origin) return false;
  body.origin = static_cast<Origin>(*origin);
  if (!in.expect(kPayloadKey) || !read_link(in, ipld::Codec::Raw, body.payload)) return false;
  return in.expect(kSourcesKey) && read_link_set(in, body.sources);
}

}  // namespace

bool decode_event_node_exact_into(std::span<const std::uint8_t> bytes, EventNode& node) {
  Cursor in(bytes);
  return in.expect(kNodeStart) && read_link_set(in, node.parents) && in.expect(kBodyStart) &&
         read_body(in, node.payload) && in.at_end();
}

std::optional<EventNode> decode_event_node_exact(std::span<const std::uint8_t> bytes) {
  std::optional<EventNode> node(std::in_place);
  if (!decode_event_node_exact_into(bytes, *node)) node.reset();
  return node;
}

}  // namespace sorv::frame
