// Composition by navigation: catalogs of what may go into a request, pages
// of cards over a catalog's universe, actors, and queued and submitted
// proposals.
//
// Wire format, maps in canonical key order ("?" = key left out when absent,
// "|null" = null when absent):
//   Catalog    ac (ab without offered)  "run" "pins"|null "root" "before"
//              "policy" "entries" [Entry..] "offered"? "request" "universe"
//              "pin_revision"|null "expected_head"|null "context_revision"|null
//   Page       a5 "cards" [Card..] "offset" u64 "catalog" "next_offset" u64|null
//              "expected_head"|null
//   Card       a5 "cid" text "bytes" u64 "parked" bool "preview" text "required" bool
//   Actor      a2 "model" text "harness" text
//   Queued     a3 "actor" {Actor} "catalog" "proposal" {Proposal}
//   Submission a4 (a3 without queued) "actor" "queued"? "catalog" "proposal" {Proposal}
// Every link is a dag-cbor profile Cid (Entry: see projection.hpp). A card's
// `cid` is the text form of its entry's event, not a link. Catalogs, pages,
// actors and queued records are blocks filed under their dag-cbor Cid; a
// Submission is the payload material of an event, addressed by the raw Cid of
// the same bytes.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "frame/content_store.hpp"
#include "frame/errors.hpp"
#include "ipld/cbor.hpp"
#include "ipld/cid.hpp"
#include "journal/decision.hpp"
#include "journal/projection.hpp"

namespace sorv::journal {

struct Catalog {
  std::optional<ipld::Cid> offered;  // key left out when absent
  ipld::Cid run;
  ipld::Cid root;
  ipld::Cid request;
  std::optional<ipld::Cid> expected_head;  // null when absent, as every optional below
  ipld::Cid before;    // Projection of the composition view before the catalog
  ipld::Cid universe;  // Projection whose entries the pages show
  ipld::Cid policy;    // CompositionPolicy in force
  std::optional<ipld::Cid> context_revision;
  std::optional<ipld::Cid> pin_revision;
  std::optional<ipld::Cid> pins;
  std::vector<Entry> entries;
  friend bool operator==(const Catalog&, const Catalog&) = default;

  static constexpr auto kFields =
      std::tuple{base::field<&Catalog::offered>("offered"),
                 base::field<&Catalog::run>("run"),
                 base::field<&Catalog::root>("root"),
                 base::field<&Catalog::request>("request"),
                 base::field<&Catalog::expected_head, base::AsNullable>("expected_head"),
                 base::field<&Catalog::before>("before"),
                 base::field<&Catalog::universe>("universe"),
                 base::field<&Catalog::policy>("policy"),
                 base::field<&Catalog::context_revision, base::AsNullable>("context_revision"),
                 base::field<&Catalog::pin_revision, base::AsNullable>("pin_revision"),
                 base::field<&Catalog::pins, base::AsNullable>("pins"),
                 base::field<&Catalog::entries>("entries")};
};

struct Card {
  std::string cid;  // text form of the entry's event Cid, not parsed
  bool parked = false;
  bool required = false;
  std::uint64_t bytes = 0;
  std::string preview;
  friend bool operator==(const Card&, const Card&) = default;

  static constexpr auto kFields = std::tuple{
      base::field<&Card::cid>("cid"), base::field<&Card::parked>("parked"), base::field<&Card::required>("required"),
      base::field<&Card::bytes>("bytes"), base::field<&Card::preview>("preview")};
};

struct Page {
  ipld::Cid catalog;
  std::optional<ipld::Cid> expected_head;  // null when absent
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> next_offset;  // null when no entry follows
  std::vector<Card> cards;
  friend bool operator==(const Page&, const Page&) = default;

  static constexpr auto kFields = std::tuple{
      base::field<&Page::catalog>("catalog"), base::field<&Page::expected_head, base::AsNullable>("expected_head"),
      base::field<&Page::offset>("offset"), base::field<&Page::next_offset, base::AsNullable>("next_offset"),
      base::field<&Page::cards>("cards")};
};

struct Actor {
  std::string model;
  std::string harness;
  friend bool operator==(const Actor&, const Actor&) = default;

  static constexpr auto kFields =
      std::tuple{base::field<&Actor::model>("model"), base::field<&Actor::harness>("harness")};
};

struct Queued {
  ipld::Cid catalog;
  Actor actor;  // inline
  Proposal proposal;
  friend bool operator==(const Queued&, const Queued&) = default;

  static constexpr auto kFields =
      std::tuple{base::field<&Queued::catalog>("catalog"), base::field<&Queued::actor>("actor"),
                 base::field<&Queued::proposal>("proposal")};
};

struct Submission {
  std::optional<ipld::Cid> queued;  // key left out when absent
  ipld::Cid catalog;
  ipld::Cid actor;  // the Actor record, by Cid
  Proposal proposal;
  friend bool operator==(const Submission&, const Submission&) = default;

  static constexpr auto kFields =
      std::tuple{base::field<&Submission::queued>("queued"), base::field<&Submission::catalog>("catalog"),
                 base::field<&Submission::actor>("actor"), base::field<&Submission::proposal>("proposal")};
};

// ---------------------------------------------------------------------------
// Writers, hashers, stores.

void write_catalog(ipld::Bytes& out, const Catalog& catalog);
void write_card(ipld::Bytes& out, const Card& card);
void write_catalog_page(ipld::Bytes& out, const Page& page);
void write_actor(ipld::Bytes& out, const Actor& actor);
void write_queued(ipld::Bytes& out, const Queued& queued);
void write_submission(ipld::Bytes& out, const Submission& submission);

std::expected<ipld::Bytes, ipld::CodecError> encode_catalog(const Catalog& catalog);
std::expected<ipld::Bytes, ipld::CodecError> encode_catalog_page(const Page& page);
std::expected<ipld::Bytes, ipld::CodecError> encode_queued(const Queued& queued);
std::expected<ipld::Bytes, ipld::CodecError> encode_actor_record(const Actor& actor);
std::expected<ipld::Bytes, ipld::CodecError> encode_submission(const Submission& submission);

// dag-cbor Cids of the canonical bytes; no check, nothing stored.
std::expected<ipld::Cid, ipld::CodecError> catalog_cid(const Catalog& catalog);
std::expected<ipld::Cid, ipld::CodecError> catalog_page_cid(const Page& page);
std::expected<ipld::Cid, ipld::CodecError> queued_cid(const Queued& queued);
std::expected<ipld::Cid, ipld::CodecError> actor_record_cid(const Actor& actor);
// The raw Cid under which a submission's bytes travel as event payload material.
std::expected<ipld::Cid, ipld::CodecError> submission_payload_cid(const Submission& submission);

// Encode, check, address, publish.
std::expected<ipld::Cid, frame::StoreError> put_catalog(frame::ContentStore& store, const Catalog& catalog);
std::expected<ipld::Cid, frame::StoreError> put_catalog_page(frame::ContentStore& store, const Page& page);
std::expected<ipld::Cid, frame::StoreError> put_queued(frame::ContentStore& store, const Queued& queued);
std::expected<ipld::Cid, frame::StoreError> put_actor_record(frame::ContentStore& store, const Actor& actor);

// ---------------------------------------------------------------------------
// Readers: one value at the cursor, strictly; failures are CodecError Decode.
// Absent optionals decode as absent whichever way they were written; the byte
// comparison of the strict reads decides.

std::expected<Catalog, ipld::CodecError> read_catalog(ipld::CborReader& in);
std::expected<Card, ipld::CodecError> read_card(ipld::CborReader& in);
std::expected<Page, ipld::CodecError> read_catalog_page(ipld::CborReader& in);
std::expected<Actor, ipld::CodecError> read_actor_record(ipld::CborReader& in);
std::expected<Queued, ipld::CodecError> read_queued(ipld::CborReader& in);
std::expected<Submission, ipld::CodecError> read_submission(ipld::CborReader& in);

// Exactly one record and nothing after it (no canonical check).
std::expected<Catalog, ipld::CodecError> decode_catalog(std::span<const std::uint8_t> bytes);
std::expected<Page, ipld::CodecError> decode_catalog_page(std::span<const std::uint8_t> bytes);
std::expected<Actor, ipld::CodecError> decode_actor_record(std::span<const std::uint8_t> bytes);
std::expected<Queued, ipld::CodecError> decode_queued(std::span<const std::uint8_t> bytes);

// Strict reads by Cid: fetch, canonical check, decode, re-encoding identical.
std::expected<Catalog, frame::StoreError> read_catalog(frame::ContentStore& store, const ipld::Cid& cid);
std::expected<Page, frame::StoreError> read_catalog_page(frame::ContentStore& store, const ipld::Cid& cid);
std::expected<Queued, frame::StoreError> read_queued(frame::ContentStore& store, const ipld::Cid& cid);
std::expected<Actor, frame::StoreError> read_actor_record(frame::ContentStore& store, const ipld::Cid& cid);

// Strict read of payload material already loaded: canonical check, decode,
// nothing after it, and re-encoding identical (else TypedRoundTrip).
std::expected<Submission, ipld::CodecError> read_submission(std::span<const std::uint8_t> bytes);

}  // namespace sorv::journal
