// Helpers for the session tests and the benchmark: records that admission
// takes, appended directly rather than through the recording operations
// (request, tool calls, host messages) built over it, a digest of the
// state admission folds, to compare a session with its restore, and the
// writer's conflict texts.
#pragma once

#include "base/bytes.hpp"
#include "harness/session.hpp"
#include "run_store/conflict_texts.hpp"

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorv::harness {

// Test failures show the error's kind and text.
inline std::ostream& operator<<(std::ostream& out, const HarnessError& error) { return out << error.debug(); }

}  // namespace sorv::harness

namespace sorv::harness::testing {

// What no operation may change, for cases that set a state up by hand.
struct SessionAccess {
  static void set_aborted(Session& session, bool aborted) { session.run_.aborted_ = aborted; }
  // What the admission of a retrieval records: `event` produced `page`.
  static void add_retrieved_text(Session& session, const std::string& page, const Cid& event) {
    session.indexes_.retrieved_texts_[page].push_back(event);
  }
  // What the admission of composition decisions and requests would leave.
  static void put_decision(Session& session, const Cid& cid, journal::Decision decision) {
    session.composition().compositions_.insert_or_assign(cid, std::move(decision));
  }
  static void set_accepted_composition(Session& session, std::optional<Cid> cid) {
    session.composition().accepted_composition_ = std::move(cid);
  }
  static void set_last_request(Session& session, std::optional<Cid> cid) {
    session.indexes().last_request_ = std::move(cid);
  }
  // What request admission leaves for a request whose record is stored.
  static void add_request(Session& session, const Cid& request) { session.indexes_.requests_.insert(request); }
};

using base::bytes_of;

inline std::string message(std::string_view role, std::string_view content) {
  json::Value::Object object;
  object.emplace("content", std::string(content));
  object.emplace("role", std::string(role));
  return json::write(json::Value(std::move(object)));
}

inline SessionConfig config_from(std::string_view json) { return *journal::parse_session_config(json); }

// The writer's conflict messages (run_store/conflict_texts.hpp).
using run_store::testing::head_conflict;
using run_store::testing::writer_conflict;

// An operator prompt {"content":text,"role":"user"}, admitted and appended as
// an observation record; gives the event.
inline std::expected<Cid, HarnessError> record_prompt(Session& session, std::string_view text) {
  auto event = admit_event(session, frame::Origin::Operator, frame::EventKind::observation(),
                           bytes_of(message("user", text)), {}, {}, 0);
  if (!event) return event;
  if (auto appended = append_journal_record(session, journal::records::Observation{*event}); !appended) {
    return std::unexpected(std::move(appended.error()));
  }
  return event;
}

// A harness intervention {"content":text,"role":"system"} caused by `parent`.
inline std::expected<Cid, HarnessError> record_intervention(Session& session, std::string_view text,
                                                            const Cid& parent) {
  auto event = admit_event(session, frame::Origin::Harness, frame::EventKind::intervention(),
                           bytes_of(message("system", text)), {parent}, {}, 1);
  if (!event) return event;
  if (auto appended = append_journal_record(session, journal::records::Intervention{*event}); !appended) {
    return std::unexpected(std::move(appended.error()));
  }
  return event;
}

inline std::expected<Cid, HarnessError> record_transcript(Session& session, std::vector<Cid> entries) {
  return append_journal_record(session, journal::records::Transcript{std::move(entries)});
}

// Everything the records above fold into the state, as text; the head and
// the length are left out, since a restore moves them by its resume record.
inline std::string state_digest(const Session& s) {
  auto cid = [](const std::optional<Cid>& c) { return c ? c->to_string() : std::string("-"); };
  std::string out = "run " + s.run_id().to_string() + "\nroot " + s.root().to_string() + "\ncontext " +
                    cid(s.context_revision()) + "\nevents";
  std::vector<Cid> events;
  for (const auto& [event, node] : s.events()) events.push_back(event);
  std::sort(events.begin(), events.end());
  for (const Cid& event : events) out += " " + event.to_string();
  out += "\ntranscript";
  for (const Cid& c : s.transcript()) out += " " + c.to_string();
  out += "\nrecorded";
  for (const Cid& c : s.recorded_transcript()) out += " " + c.to_string();
  const Composition& composition = s.composition();
  out += "\npins";
  if (const auto& pins = composition.pins()) {
    out += " " + pins->objective;
    for (const auto& [kind, event] : pins->entries)
      out += " " + std::string(journal::name_of(kind)) + "=" + event.to_string();
  }
  const EventIndexes& indexes = s.indexes();
  out += "\nprojections";
  for (const Cid& c : indexes.projections()) out += " " + c.to_string();
  out += "\nrequests";
  for (const Cid& c : indexes.requests()) out += " " + c.to_string();
  out +=
      "\nlast request " + cid(indexes.last_request()) + "\nprovider format " + indexes.provider_format().value_or("-");
  out += "\npin revision " + cid(composition.pin_revision()) + "\naccepted " + cid(composition.accepted_composition());
  auto set = [&out](std::string_view name, const auto& cids) {
    out += "\n";
    out += name;
    for (const Cid& c : cids) out += " " + c.to_string();
  };
  set("pending", indexes.replies());
  set("replies", indexes.recorded_replies());
  set("shown", indexes.shown_events());
  set("model messages", s.conversation().model_messages());
  out += "\ncurrent reply " + cid(indexes.last_event()) + "\nverdicts";
  for (const auto& [reply, verdict] : indexes.verdicts())
    out += " " + reply.to_string() + "=" + std::string(frame::name_of(verdict));
  out += "\noutcomes";
  for (const auto& [reply, control] : indexes.outcomes())
    out += " " + reply.to_string() + "=" + std::string(journal::name_of(control));
  out += "\ntool calls";
  for (const Cid& invocation : s.tool_calls().invocations()) {
    out += "\n  " + journal::write_tool_call_view(*s.tool_calls().find(invocation));
  }
  out += "\nunits";
  for (const auto& [unit, derivation] : indexes.units()) out += " " + unit.to_string();
  out += "\npackets";
  for (const auto& [packet, units] : indexes.packet_units()) {
    out += " " + packet.to_string() + "=" + std::to_string(units.size());
    for (const Cid& c : indexes.packet_events().at(packet)) out += "," + c.to_string();
  }
  out += "\nlatest packet " + cid(indexes.latest_packet()) + "\nretrieved";
  for (const auto& [text, events] : indexes.retrieved_texts()) out += " " + text + "=" + std::to_string(events.size());
  out += "\ncatalogs";
  for (const Cid& c : composition.offered_catalogs()) out += " " + c.to_string();
  out += "\nlatest catalog " + cid(composition.latest_catalog()) + "\npages";
  for (const auto& [catalog, pages] : composition.catalog_pages()) {
    for (const Cid& page : pages) out += " " + catalog.to_string() + "/" + page.to_string();
  }
  out += "\nproposals";
  for (const Cid& c : composition.proposals()) out += " " + c.to_string();
  out += "\nqueued";
  for (const Cid& c : composition.queued_proposals()) out += " " + c.to_string();
  out += "\ncompositions";
  for (const auto& [c, decision] : composition.compositions()) out += " " + c.to_string();
  out += "\ncomposition head " + cid(composition.composition_head());
  out += "\nconfig " + journal::session_config_to_json(s.config()) + "\n";
  return out;
}

}  // namespace sorv::harness::testing
