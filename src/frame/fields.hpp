// Field readers and writers shared by the strict typed codecs of frame and
// journal records: byte ranges, links checked against a profile, and arrays
// of links.
//
// Span: a2 63 "end" <uint> 65 "start" <uint> (a half-open byte range).
// Link fields: tag 42 (see ipld/cid.hpp); a link outside its required profile is
// refused with Msg("CID is not the content-addressable profile: ...").
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <set>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/declared.hpp"
#include "frame/errors.hpp"
#include "ipld/cbor.hpp"
#include "ipld/cid.hpp"

namespace sorv::frame {

struct Span {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend auto operator<=>(const Span&, const Span&) = default;

  static constexpr auto kFields = std::tuple{base::field<&Span::start>("start"), base::field<&Span::end>("end")};
};

// Ordered set of links, in Cid order (raw before dag-cbor, then by digest).
using CidSet = std::set<ipld::Cid>;

// The map of a declared record (base/declared.hpp): the head, then each field in
// canonical key order, its key and write_value(out, member, field). A field
// its form leaves out (base::left_out) is not written; another empty
// optional is written null. When write_value gives an expected, the first
// failure ends the map and is given back.

template <class Record, class WriteValue>
auto write_declared(ipld::Bytes& out, const Record& record, WriteValue&& write_value) {
  std::size_t present = base::field_count<Record>;
  if constexpr (base::optional_fields<Record> != 0)
    base::for_each_field(record,
                         [&]<class M, class F>(const M& member, const F&) { present -= base::left_out<F>(member); });
  ipld::write_map_head(out, present);
  return base::for_each_canonical(record, [&]<class M, class F>(const M& member, const F& field) {
    using Result = decltype(write_value(out, member, field));
    if (base::left_out<F>(member)) return Result();
    if constexpr (base::is_optional_v<M>) {
      if (!member) {
        ipld::write_text(out, field.name);
        ipld::write_null(out);
        return Result();
      }
    }
    ipld::write_text(out, field.name);
    return write_value(out, member, field);
  });
}

void write_span(ipld::Bytes& out, const Span& span);
// An array of links in the order given (a CidSet is already in Cid order).
void write_cid_array(ipld::Bytes& out, std::span<const ipld::Cid> cids);
void write_cid_array(ipld::Bytes& out, const CidSet& cids);

// A Span map: keys start and end, each once, values unsigned integers in any
// width. No relation between start and end is checked.
std::expected<Span, ipld::CodecError> read_span(ipld::CborReader& in);

// A link that must satisfy the profile of `codec`.
std::expected<ipld::Cid, ipld::CodecError> read_cid(ipld::CborReader& in, ipld::Codec codec);

// A definite-length array of dag-cbor profile links: in array order with
// duplicates, or merged into a set. The first bad element ends the read. A
// sequence reserves room for at most kReservedCids links up front (about
// 1 MiB, and never more than the rest of the input can hold); past that it
// grows with what the input really holds.
inline constexpr std::uint64_t kReservedCids = 10922;
std::expected<std::vector<ipld::Cid>, ipld::CodecError> read_cid_seq(ipld::CborReader& in);
std::expected<CidSet, ipld::CodecError> read_cid_set(ipld::CborReader& in);

}  // namespace sorv::frame
