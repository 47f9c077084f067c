#include "journal/catalog.hpp"

#include <utility>

#include "frame/records.hpp"
#include "journal/record_fields.hpp"

namespace sorv::journal {

using ipld::Bytes;
using ipld::CborReader;
using ipld::Cid;
using ipld::Codec;
using ipld::CodecError;
using frame::field_bit;
using frame::read_into;
using ipld::write_link;
using ipld::write_text;

// ---------------------------------------------------------------------------
// Writers.

void write_catalog(Bytes& out, const Catalog& c) {
  // Keys in canonical order (length, then bytes), precomputed; the
  // independently encoded test fixtures hold the writer to it.
  ipld::write_map_head(out, c.offered ? 12 : 11);
  write_text(out, "run");
  write_link(out, c.run);
  write_text(out, "pins");
  write_optional_cid(out, c.pins);
  write_text(out, "root");
  write_link(out, c.root);
  write_text(out, "before");
  write_link(out, c.before);
  write_text(out, "policy");
  write_link(out, c.policy);
  write_text(out, "entries");
  write_projection_entries(out, c.entries);
  if (c.offered) {
    write_text(out, "offered");
    write_link(out, *c.offered);
  }
  write_text(out, "request");
  write_link(out, c.request);
  write_text(out, "universe");
  write_link(out, c.universe);
  write_text(out, "pin_revision");
  write_optional_cid(out, c.pin_revision);
  write_text(out, "expected_head");
  write_optional_cid(out, c.expected_head);
  write_text(out, "context_revision");
  write_optional_cid(out, c.context_revision);
}

void write_card(Bytes& out, const Card& card) {
  // Canonical order: cid (3), bytes (5), parked (6), preview (7), required (8).
  ipld::write_map_head(out, 5);
  write_text(out, "cid");
  write_text(out, card.cid);
  write_text(out, "bytes");
  ipld::write_uint(out, card.bytes);
  write_text(out, "parked");
  ipld::write_bool(out, card.parked);
  write_text(out, "preview");
  write_text(out, card.preview);
  write_text(out, "required");
  ipld::write_bool(out, card.required);
}

void write_catalog_page(Bytes& out, const Page& page) {
  // Canonical order: cards (5), offset (6), catalog (7), next_offset (11),
  // expected_head (13).
  ipld::write_map_head(out, 5);
  write_text(out, "cards");
  ipld::write_array_head(out, page.cards.size());
  for (const Card& card : page.cards) write_card(out, card);
  write_text(out, "offset");
  ipld::write_uint(out, page.offset);
  write_text(out, "catalog");
  write_link(out, page.catalog);
  write_text(out, "next_offset");
  if (page.next_offset)
    ipld::write_uint(out, *page.next_offset);
  else
    ipld::write_null(out);
  write_text(out, "expected_head");
  write_optional_cid(out, page.expected_head);
}

void write_actor(Bytes& out, const Actor& actor) {
  ipld::write_map_head(out, 2);
  write_text(out, "model");
  write_text(out, actor.model);
  write_text(out, "harness");
  write_text(out, actor.harness);
}

void write_queued(Bytes& out, const Queued& queued) {
  ipld::SortedMapWriter map;
  write_actor(map.entry("actor"), queued.actor);
  write_link(map.entry("catalog"), queued.catalog);
  encode_proposal(queued.proposal, map);
  map.finish(out);
}

void write_submission(Bytes& out, const Submission& submission) {
  ipld::SortedMapWriter map;
  write_link(map.entry("actor"), submission.actor);
  if (submission.queued) write_link(map.entry("queued"), *submission.queued);
  write_link(map.entry("catalog"), submission.catalog);
  encode_proposal(submission.proposal, map);
  map.finish(out);
}

std::expected<Bytes, CodecError> encode_catalog(const Catalog& c) { return frame::encode_with(c, write_catalog); }
std::expected<Bytes, CodecError> encode_catalog_page(const Page& p) {
  return frame::encode_with(p, write_catalog_page);
}
std::expected<Bytes, CodecError> encode_queued(const Queued& q) { return frame::encode_with(q, write_queued); }
std::expected<Bytes, CodecError> encode_actor_record(const Actor& a) { return frame::encode_with(a, write_actor); }
std::expected<Bytes, CodecError> encode_submission(const Submission& s) {
  return frame::encode_with(s, write_submission);
}

std::expected<Cid, CodecError> catalog_cid(const Catalog& c) { return frame::address_encoded(encode_catalog(c)); }
std::expected<Cid, CodecError> catalog_page_cid(const Page& p) {
  return frame::address_encoded(encode_catalog_page(p));
}
std::expected<Cid, CodecError> queued_cid(const Queued& q) { return frame::address_encoded(encode_queued(q)); }
std::expected<Cid, CodecError> actor_record_cid(const Actor& a) {
  return frame::address_encoded(encode_actor_record(a));
}

std::expected<Cid, CodecError> submission_payload_cid(const Submission& s) {
  auto bytes = encode_submission(s);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return ipld::cid_of_bytes(Codec::Raw, std::span<const std::uint8_t>(*bytes));
}

std::expected<Cid, frame::StoreError> put_catalog(frame::ContentStore& store, const Catalog& c) {
  return frame::put_encoded(store, encode_catalog(c));
}
std::expected<Cid, frame::StoreError> put_catalog_page(frame::ContentStore& store, const Page& p) {
  return frame::put_encoded(store, encode_catalog_page(p));
}
std::expected<Cid, frame::StoreError> put_queued(frame::ContentStore& store, const Queued& q) {
  return frame::put_encoded(store, encode_queued(q));
}
std::expected<Cid, frame::StoreError> put_actor_record(frame::ContentStore& store, const Actor& a) {
  return frame::put_encoded(store, encode_actor_record(a));
}

// ---------------------------------------------------------------------------
// Readers.

std::expected<Catalog, CodecError> read_catalog(CborReader& in) {
  constexpr std::uint64_t kOptional = field_bit(0) | field_bit(4) | field_bit(8) | field_bit(9) | field_bit(10);
  auto read_field = [&](Catalog& c, std::size_t field) -> Read {
    switch (field) {
      case 0: return optional_link_into(in, c.offered);
      case 1: return link_into(in, c.run);
      case 2: return link_into(in, c.root);
      case 3: return link_into(in, c.request);
      case 4: return optional_link_into(in, c.expected_head);
      case 5: return link_into(in, c.before);
      case 6: return link_into(in, c.universe);
      case 7: return link_into(in, c.policy);
      case 8: return optional_link_into(in, c.context_revision);
      case 9: return optional_link_into(in, c.pin_revision);
      case 10: return optional_link_into(in, c.pins);
      default: return read_into(read_projection_entries(in), c.entries);
    }
  };
  return frame::read_record<Catalog>(in, kCatalogFields, read_field, {.optional = kOptional});
}

std::expected<Card, CodecError> read_card(CborReader& in) {
  return frame::read_record<Card>(in, kCardFields, [&](Card& card, std::size_t field) -> Read {
    switch (field) {
      case 0: return text_into(in, card.cid);
      case 1: return read_into(in.read_bool(), card.parked);
      case 2: return read_into(in.read_bool(), card.required);
      case 3: return read_into(in.read_u64(), card.bytes);
      default: return text_into(in, card.preview);
    }
  });
}

std::expected<Page, CodecError> read_catalog_page(CborReader& in) {
  auto read_field = [&](Page& page, std::size_t field) -> Read {
    switch (field) {
      case 0: return link_into(in, page.catalog);
      case 1: return optional_link_into(in, page.expected_head);
      case 2: return read_into(in.read_u64(), page.offset);
      case 3: return read_into(read_optional_u64(in), page.next_offset);
      default: return read_into(frame::read_array<Card>(in, read_card), page.cards);
    }
  };
  return frame::read_record<Page>(in, kPageFields, read_field, {.optional = field_bit(1) | field_bit(3)});
}

std::expected<Actor, CodecError> read_actor_record(CborReader& in) {
  return frame::read_record<Actor>(in, kActorFields, [&](Actor& actor, std::size_t field) -> Read {
    return text_into(in, field == 0 ? actor.model : actor.harness);
  });
}

std::expected<Queued, CodecError> read_queued(CborReader& in) {
  return frame::read_record<Queued>(in, kQueuedFields, [&](Queued& queued, std::size_t field) -> Read {
    switch (field) {
      case 0: return link_into(in, queued.catalog);
      case 1: return read_into(read_actor_record(in), queued.actor);
      default: return read_into(read_proposal(in), queued.proposal);
    }
  });
}

std::expected<Submission, CodecError> read_submission(CborReader& in) {
  auto read_field = [&](Submission& s, std::size_t field) -> Read {
    switch (field) {
      case 0: return optional_link_into(in, s.queued);
      case 1: return link_into(in, s.catalog);
      case 2: return link_into(in, s.actor);
      default: return read_into(read_proposal(in), s.proposal);
    }
  };
  return frame::read_record<Submission>(in, kSubmissionFields, read_field, {.optional = field_bit(0)});
}

std::expected<Catalog, CodecError> decode_catalog(std::span<const std::uint8_t> bytes) {
  return decode_whole(bytes, [](CborReader& in) { return read_catalog(in); });
}
std::expected<Page, CodecError> decode_catalog_page(std::span<const std::uint8_t> bytes) {
  return decode_whole(bytes, [](CborReader& in) { return read_catalog_page(in); });
}
std::expected<Actor, CodecError> decode_actor_record(std::span<const std::uint8_t> bytes) {
  return decode_whole(bytes, [](CborReader& in) { return read_actor_record(in); });
}
std::expected<Queued, CodecError> decode_queued(std::span<const std::uint8_t> bytes) {
  return decode_whole(bytes, [](CborReader& in) { return read_queued(in); });
}

std::expected<Catalog, frame::StoreError> read_catalog(frame::ContentStore& store, const Cid& cid) {
  return frame::strict_read(store, cid, decode_catalog, encode_catalog);
}
std::expected<Page, frame::StoreError> read_catalog_page(frame::ContentStore& store, const Cid& cid) {
  return frame::strict_read(store, cid, decode_catalog_page, encode_catalog_page);
}
std::expected<Queued, frame::StoreError> read_queued(frame::ContentStore& store, const Cid& cid) {
  return frame::strict_read(store, cid, decode_queued, encode_queued);
}
std::expected<Actor, frame::StoreError> read_actor_record(frame::ContentStore& store, const Cid& cid) {
  return frame::strict_read(store, cid, decode_actor_record, encode_actor_record);
}

std::expected<Submission, CodecError> read_submission(std::span<const std::uint8_t> bytes) {
  auto decode = [](std::span<const std::uint8_t> b) {
    return decode_whole(b, [](CborReader& in) { return read_submission(in); });
  };
  return strict_decode(bytes, decode, encode_submission);
}

}  // namespace sorv::journal
