// Shared by the journal node tests: the sample nodes that
// testdata/journal_records.tsv was made from (keep the two in step), and that
// table by name.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "frame/record_test_support.hpp"
#include "ipld/test_support.hpp"
#include "journal/journal_record.hpp"

namespace sorv::journal::testing {

using frame::testing::D;
using frame::testing::R;
using ipld::Bytes;

// Gives a sample one fixed parent. The Run samples, which have no parents, and the Resume sample,
// which has two, are built without it.
inline JournalNode with_parent(JournalRecord record) { return {std::move(record), {D("parent")}}; }

// Configuration of the run_custom sample. The integer limits sit on both sides of the CBOR head
// sizes: 255 needs one extra byte, 256 two, 65536 four and 4294967296 eight. Changing any value
// here changes the bytes and the Cid, so the fixture row must change with it.
inline SessionConfig sample_custom_config() {
  SessionConfig c;
  c.authority = "operator";
  json::Value::Object inner;
  inner.emplace("z", false);
  // Keys go in as bb, a, c, while canonical output has a, c, bb. The array holds 1.0 next to -1,
  // so a writer that turned whole floats into integers would not match the fixture.
  json::Value::Object context;
  context.emplace("bb", 1);
  context.emplace("a", json::Value::Array{1.0, -1, -25, "x", nullptr, true, -0.5, UINT64_MAX});
  context.emplace("c", std::move(inner));
  c.authority_context = std::move(context);
  c.max_catalog_entries = 1;
  c.max_fetched_bytes = 255;
  c.max_dereferences = 256;
  c.max_navigation_calls = 65535;
  c.max_retries = 0;
  c.max_elapsed_ms = 65536;
  c.max_history_nodes = UINT64_MAX;
  c.max_record_bytes = 4294967295u;
  c.max_slice_bytes = 4294967296u;
  // The empty list and the empty object must stay apart in the output: 80 for the list, a0 for the
  // object.
  c.auxiliary =
      json::Value::Object{{"note", "hi"}, {"n", 1.5}, {"list", json::Value::Array{}}, {"obj", json::Value::Object{}}};
  c.hermetic = true;
  // The third name is a single letter in two UTF-8 bytes. CBOR text lengths count bytes, so it is
  // as long as "ab".
  c.admitted_inputs = {"b", "a", "\xc3\xa4", "ab"};
  return c;
}

// Keeps the first field the same, so the tool call samples differ only in their change.
inline records::ToolCall tool_call(ToolCallChange change) { return {D("inv1"), std::move(change)}; }

// name -> node, for every kind and every change.
inline std::vector<std::pair<std::string, JournalNode>> sample_nodes() {
  using namespace records;
  Pins pins;
  pins.objective = "fix the bug";
  // Listed with LiveToolExchange before ObservedFacts; the pins writer puts the 13-letter
  // ObservedFacts ahead of the 16-letter LiveToolExchange.
  pins.entries = {{PinKind::Objective, D("pin-objective")},
                  {PinKind::LiveToolExchange, D("pin-live")},
                  {PinKind::ObservedFacts, D("pin-facts")}};
  // Each name must equal the first column of its table row. Transcript t1, t0 is written in the
  // order given, while the parents p2, p1 of the Resume sample are a set and get sorted. The two
  // returned samples cover the optional outcome, once empty and once set.
  return {
      {"composition_queued", with_parent(CompositionQueued{D("queued")})},
      {"composition_page", with_parent(CompositionPage{D("page")})},
      {"composition_catalog", with_parent(CompositionCatalog{D("catalog")})},
      {"composition_proposed", with_parent(CompositionProposed{D("proposed")})},
      {"composition", with_parent(Composition{D("decision")})},
      {"semantic_pins", with_parent(SemanticPins{pins})},
      {"run", {Run{2, default_session_config(), D("root")}, {}}},
      {"run_custom", {Run{4294967295u, sample_custom_config(), D("root")}, {}}},
      {"observation", with_parent(Observation{D("obs")})},
      {"tool_output", with_parent(ToolOutput{D("out"), "stdout"})},
      {"tool_batch", with_parent(ToolBatch{D("reply"), {D("inv2"), D("inv1")}, {D("e1")}})},
      {"tool_call_started", with_parent(tool_call(changes::Started{}))},
      {"tool_call_returned",
       with_parent(tool_call(changes::Returned{D("ret"), {D("s2"), D("s1")}, ToolReturnKind::Retrieval, {}}))},
      {"tool_call_returned_execution",
       with_parent(tool_call(changes::Returned{D("ret"), {}, ToolReturnKind::Failed, ExecutionOutcome::TimedOut}))},
      {"tool_call_sources", with_parent(tool_call(changes::Sources{{D("s3")}}))},
      {"tool_call_delivered", with_parent(tool_call(changes::Delivered{D("del")}))},
      {"tool_call_resolved", with_parent(tool_call(changes::Resolved{D("res")}))},
      {"tool_call_closed", with_parent(tool_call(changes::Closed{D("closed"), "interrupted"}))},
      {"reply", with_parent(Reply{D("reply-event"), D("request-record")})},
      {"model_message", with_parent(ModelMessage{D("msg"), D("reply")})},
      {"verdict", with_parent(Verdict{D("verdict"), D("reply"), frame::ReplyVerdict::Narration})},
      {"failure", with_parent(Failure{D("failure"), D("reply")})},
      {"intervention", with_parent(Intervention{D("intervention")})},
      {"request_intervention", with_parent(RequestIntervention{D("request"), D("intervention")})},
      {"unit", with_parent(Unit{D("unit")})},
      {"packet", with_parent(Packet{D("packet"), {D("ev2"), D("ev1"), D("ev2")}})},
      {"projection", with_parent(Projection{D("projection")})},
      {"request", with_parent(Request{D("request")})},
      {"resume", {Resume{D("head"), "local-session"}, {D("p2"), D("p1")}}},
      {"transcript", with_parent(Transcript{{D("t1"), D("t0")}})},
      {"transcript_empty", with_parent(Transcript{{}})},
      {"outcome", with_parent(Outcome{D("outcome"), D("reply"), TurnDisposition::AwaitOperator})},
      {"retrieval", with_parent(Retrieval{D("receipt")})},
  };
}

// What one table row expects of a node; the tests compare cid with the result of Cid::to_string.
struct Fixture {
  std::string cid;  // text form
  Bytes bytes;
};

// testdata/journal_records.tsv by name.
inline const std::map<std::string, Fixture>& node_fixtures() {
  // Filled on the first call and kept until the program ends, so references into it stay valid.
  // SORV_TESTDATA must be a string literal, as it is joined to the file name at compile time.
  static const std::map<std::string, Fixture> table = [] {
    std::map<std::string, Fixture> out;
    // The columns are name, Cid and hex bytes, and at() throws on a short row. A repeated name
    // replaces the earlier row, which then shows up as a size mismatch in the fixture test.
    for (const auto& row : ipld::testing::read_tsv(SORV_TESTDATA "/journal_records.tsv"))
      out[row.at(0)] = {row.at(1), ipld::testing::unhex(row.at(2))};
    return out;
  }();
  return table;
}

// Throws std::out_of_range for a name that the table does not have.
inline const Bytes& node_fixture(const std::string& name) { return node_fixtures().at(name).bytes; }

}  // namespace sorv::journal::testing
