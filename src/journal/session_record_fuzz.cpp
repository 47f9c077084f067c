// Fuzzes the decoders of the session records that journal records name. The
// first byte picks the record, the rest is its bytes:
//   0 catalog  1 page  2 actor  3 queued  4 decision  5 policy  6 pins
//   7 projection  8 request record  9 submission (payload material)
// Whatever decodes survives its writer (decode∘encode is the identity, the
// written bytes are a fixed point), and the strict read (by Cid from a store,
// or of payload material in hand) accepts exactly the canonical bytes the
// writer gives back, decoding them to the same record.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "frame/record_test_support.hpp"
#include "frame/strict_read.hpp"
#include "journal/catalog.hpp"
#include "journal/decision.hpp"
#include "journal/pins.hpp"
#include "journal/projection.hpp"
#include "journal/request_record.hpp"

namespace {

using namespace sorv::journal;
using sorv::frame::ContentStore;
using sorv::ipld::Bytes;
using sorv::ipld::Cid;
using Input = std::span<const std::uint8_t>;

void require(bool ok) {
  if (!ok) std::abort();
}

// The strict read gives `Strict` (the policy's reads give its byte budget);
// `view` maps a decoded record to that type.
template <class Decode, class Encode, class StrictRead, class View>
void check(Input input, Decode decode, Encode encode, StrictRead strict_read, View view) {
  auto record = decode(input);
  bool writer_form = false;
  if (record) {
    auto bytes = encode(*record);
    require(bytes.has_value() && sorv::ipld::check_canonical(*bytes).has_value());
    auto again = decode(Input(*bytes));
    require(again && *again == *record);
    auto bytes_again = encode(*again);
    require(bytes_again && *bytes_again == *bytes);
    writer_form = std::ranges::equal(*bytes, input) && sorv::ipld::check_canonical(input).has_value();
  } else {
    require(!record.error().display().empty());
  }
  auto strict = strict_read(input);
  require(strict.has_value() == writer_form);
  if (strict) require(*strict == view(*record));
}

// A strict read by Cid from a store holding `input` under its own Cid.
template <class Read>
auto by_cid(Read read) {
  return [read](Input input) {
    sorv::frame::testing::MemoryStore store;
    const Cid cid = store.file(Bytes(input.begin(), input.end()));
    return read(store, cid);
  };
}

template <class Decode, class Encode, class Read>
void check_block(Input input, Decode decode, Encode encode, Read read) {
  check(input, decode, encode, by_cid(read), [](const auto& record) { return record; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Input input(data + 1, size - 1);
  switch (data[0] % 10) {
    case 0:
      check_block(input, decode_catalog, encode_catalog,
                  [](ContentStore& s, const Cid& c) { return read_catalog(s, c); });
      break;
    case 1:
      check_block(input, decode_catalog_page, encode_catalog_page,
                  [](ContentStore& s, const Cid& c) { return read_catalog_page(s, c); });
      break;
    case 2:
      check_block(input, decode_actor_record, encode_actor_record,
                  [](ContentStore& s, const Cid& c) { return read_actor_record(s, c); });
      break;
    case 3:
      check_block(input, decode_queued, encode_queued, [](ContentStore& s, const Cid& c) { return read_queued(s, c); });
      break;
    case 4:
      check_block(input, decode_decision, encode_decision,
                  [](ContentStore& s, const Cid& c) { return read_decision(s, c); });
      break;
    case 5:
      check(
          input, decode_policy, [](const CompositionPolicy& p) { return encode_policy(p.max_bytes); },
          by_cid([](ContentStore& s, const Cid& c) { return read_policy(s, c); }),
          [](const CompositionPolicy& p) { return p.max_bytes; });
      break;
    case 6:
      check_block(input, decode_pins, encode_pins_record,
                  [](ContentStore& s, const Cid& c) { return read_pins(s, c); });
      break;
    case 7:
      check_block(input, decode_projection, encode_projection,
                  [](ContentStore& s, const Cid& c) { return read_projection(s, c); });
      break;
    case 8:
      check_block(input, decode_request_record, encode_request_record,
                  [](ContentStore& s, const Cid& c) { return read_request_record(s, c); });
      break;
    default:
      check(
          input,
          [](Input b) {
            return sorv::frame::decode_whole(b, [](sorv::ipld::CborReader& in) { return read_submission(in); });
          },
          encode_submission, [](Input b) { return read_submission(b); }, [](const Submission& s) { return s; });
      break;
  }
  return 0;
}
