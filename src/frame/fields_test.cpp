/*
 * Checks the CBOR readers and writers for spans and link arrays against exact bytes and exact
 * error text. Malformed and non-canonical span maps are built from hex, since the writer cannot
 * produce them. The link tests encode with the writers and decode the result, opening a fresh
 * reader per attempt because reading moves it forward.
 */
#include "frame/fields.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <expected>
#include <string>
#include <vector>

#include "ipld/cbor.hpp"
#include "ipld/test_support.hpp"

namespace sorv::frame {
namespace {

using ipld::Bytes;
using ipld::CborReader;
using ipld::check_canonical;
using ipld::Cid;
using ipld::cid_of_bytes;
using ipld::Codec;
using ipld::CodecError;
using ipld::testing::hex;
using ipld::testing::unhex;

// Leads the error displays expected below, so a case spells out only its own part.
const std::string kDecode = "failed to decode value from canonical dag-cbor: ";

std::string outcome(const std::expected<void, ipld::CodecError>& r) {
  return r ? std::string("ok") : r.error().display();
}

TEST(FieldsTest, Spans) {
  ipld::Bytes canonical;
  // A start above the end is written as it stands. 24 is the first value that needs a byte of its
  // own (18 18), while 23 still fits in the head byte (17). The shorter key, end, comes first in
  // canonical order.
  write_span(canonical, Span{24, 23});
  EXPECT_EQ(hex(canonical),
            "a2"
            "63656e64"
            "17"
            "657374617274"
            "1818");
  EXPECT_EQ(outcome(ipld::check_canonical(canonical)), "ok");

  struct Case {
    const char* what;
    std::string hex;
    std::string outcome;  // "start end" or the error display
  };
  const std::string start = "657374617274", end = "63656e64";
  // Reading is laxer than the canonical check: it takes either key order and over-wide integers.
  // With both keys missing, start is the one reported. Byte 32 (0x20) is the head of the negative
  // integer -1, and byte 130 (0x82) that of a two-element array.
  const std::vector<Case> cases = {
      {"canonical", hex(canonical), "24 23"},
      {"start first", "a2" + start + "01" + end + "02", "1 2"},
      {"wide integers", "a2" + start + "1b0000000000000001" + end + "1bffffffffffffffff", "1 18446744073709551615"},
      {"unknown key",
       "a3" + start + "01" + end +
           "02"
           "6178"
           "00",
       kDecode + "Msg(\"unknown field `x`, expected `start` or `end`\")"},
      {"repeated key", "a3" + start + "01" + start + "02" + end + "03", kDecode + "Msg(\"duplicate field `start`\")"},
      {"start missing", "a1" + end + "02", kDecode + "Msg(\"missing field `start`\")"},
      {"both missing", "a0", kDecode + "Msg(\"missing field `start`\")"},
      {"end missing", "a1" + start + "02", kDecode + "Msg(\"missing field `end`\")"},
      {"negative start", "a1" + start + "20", kDecode + "TypeMismatch { name: \"u64\", byte: 32 }"},
      {"array", "820102", kDecode + "TypeMismatch { name: \"map\", byte: 130 }"},
  };
  for (const auto& c : cases) {
    const ipld::Bytes bytes = unhex(c.hex);
    ipld::CborReader r(bytes);
    auto span = read_span(r);
    EXPECT_EQ(span ? std::to_string(span->start) + " " + std::to_string(span->end) : span.error().display(), c.outcome)
        << c.what;
  }
}

TEST(FieldsTest, CidFields) {
  const ipld::Cid dag1 = ipld::cid_of_bytes(ipld::Codec::DagCbor, std::string_view("1"));
  const ipld::Cid dag2 = ipld::cid_of_bytes(ipld::Codec::DagCbor, std::string_view("2"));
  const ipld::Cid raw = ipld::cid_of_bytes(ipld::Codec::Raw, std::string_view("r"));
  // The order depends on the digests, so it is computed rather than assumed.
  const ipld::Cid lo = std::min(dag1, dag2), hi = std::max(dag1, dag2);

  ipld::Bytes one;
  ipld::write_link(one, raw);
  {
    ipld::CborReader r(one);
    EXPECT_EQ(read_cid(r, ipld::Codec::Raw).value(), raw);
  }
  {
    // The same bytes are refused once the other profile is asked for.
    ipld::CborReader r(one);
    EXPECT_EQ(read_cid(r, ipld::Codec::DagCbor).error().display(),
              kDecode + "Msg(\"CID is not the content-addressable profile: expected dag-cbor codec 0x71, got 0x55\")");
  }

  // Sequences keep order and repeats; sets merge and order.
  ipld::Bytes arr;
  write_cid_array(arr, std::vector<ipld::Cid>{hi, lo, hi});
  {
    ipld::CborReader r(arr);
    EXPECT_EQ(read_cid_seq(r).value(), (std::vector<ipld::Cid>{hi, lo, hi}));
  }
  {
    ipld::CborReader r(arr);
    EXPECT_EQ(read_cid_set(r).value(), (CidSet{lo, hi}));
  }
  ipld::Bytes set_bytes;
  write_cid_array(set_bytes, CidSet{hi, lo});
  ipld::Bytes seq_bytes;
  write_cid_array(seq_bytes, std::vector<ipld::Cid>{lo, hi});
  // Byte equality shows that the set overload writes in ascending Cid order, whatever order the
  // set was built in.
  EXPECT_EQ(set_bytes, seq_bytes);

  // Every element is checked; the first bad one ends the read.
  ipld::Bytes mixed;
  // The raw link stands between two good ones, so checking just the first or last element would
  // miss it.
  write_cid_array(mixed, std::vector<ipld::Cid>{lo, raw, hi});
  for (bool as_set : {false, true}) {
    ipld::CborReader r(mixed);
    auto error = as_set ? read_cid_set(r).error() : read_cid_seq(r).error();
    EXPECT_EQ(error.display(),
              kDecode + "Msg(\"CID is not the content-addressable profile: expected dag-cbor codec 0x71, got 0x55\")");
  }
  // 9f opens an indefinite-length array and ff ends it; 80 is the definite-length empty array.
  const ipld::Bytes indefinite = unhex("9fff");
  ipld::CborReader r(indefinite);
  EXPECT_EQ(read_cid_seq(r).error().display(), kDecode + "IndefiniteSize");
  const ipld::Bytes empty = unhex("80");
  ipld::CborReader e(empty);
  EXPECT_TRUE(read_cid_set(e).value().empty());
}

}  // namespace
}  // namespace sorv::frame
