// The record kinds whose admission is an event admission plus a few record
// rules (observation, intervention, tool_output, model_message), and the
// transcript record, which fixes the conversation at a point of the run.
// admit_journal_record dispatches to these; each changes the state only after
// every check has passed.
#pragma once

#include "harness/errors.hpp"
#include "harness/session.hpp"
#include "journal/journal_record.hpp"
#include "json/json.hpp"

#include <cstdint>
#include <expected>
#include <span>

namespace sorv::harness {

// An operator prompt (operator origin, observation kind) moves the active
// root, and only once every open tool slot is closed. Kind observation or
// elision, else "journal record relabels the event operation".
std::expected<void, HarnessError> admit_observation(Session& session, const journal::records::Observation& record);
// Kind intervention, else "journal record relabels the event operation".
std::expected<void, HarnessError> admit_intervention(Session& session, const journal::records::Intervention& record);
// A named tool observation whose parents include the latest reply.
std::expected<void, HarnessError> admit_tool_output(Session& session, const journal::records::ToolOutput& record);
// One assistant text per recorded reply, from the model, parented by it.
std::expected<void, HarnessError> admit_model_message(Session& session, const journal::records::ModelMessage& record);
// Every entry an admitted event holding a message with a role or a known item
// type; both transcripts become the entries.
std::expected<void, HarnessError> admit_transcript(Session& session, const journal::records::Transcript& record);

// Material as one JSON value; a reader error is Integrity with its text.
std::expected<json::Value, HarnessError> parse_material(std::span<const std::uint8_t> bytes);

}  // namespace sorv::harness
