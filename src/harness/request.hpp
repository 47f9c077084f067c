// Request recording: the exact bytes of a model request, bound to the
// transcript occurrences (or the accepted composition) they were rendered
// from, recorded before the host dispatches them. The host sends exactly the
// bytes handed back.
//
// One recording appends the transcript's new events (if any), then a
// `projection` record, then a `request` record. Every refusal that the
// caller's input alone decides (the body and format, text that is not UTF-8,
// a message list the renderer refuses, a context without the semantic pins,
// a composition the request does not restate) comes before the first append,
// and so does everything the receipt needs: the request bytes are rendered
// from the values in hand, and the template, projection, request bytes and
// RequestRecord are stored, before the journal moves. Admission then renders
// the stored projection again and holds the record to those bytes. What can
// still fail after an append is the store, the writer check and admission
// itself, and any such failure aborts the session.
#pragma once

#include "harness/errors.hpp"
#include "harness/session.hpp"
#include "ipld/cid.hpp"
#include "json/json.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorv::harness {

// What a recording hands back.
struct RecordedRequest {
  std::string bytes;  // the exact request bytes: compact JSON, valid UTF-8
  Cid request;        // the RequestRecord, the id a reply names
  Cid projection;
  std::optional<Cid> composition;  // the accepted composition it was made under
  // {"bytes":<bytes as a string>,"id":<request>,"projection":<projection>}
  std::string receipt;
};

// The receipt text of a recording: compact, its three members in key order.
std::string request_receipt(std::string_view bytes, const Cid& request, const Cid& projection);

// A body that carries its messages in a provider-neutral form, rendered with
// "json-messages-v1". The messages are the member "input" when `format` is
// exactly "responses", else "messages": an array gives its elements, a string
// one user message {"content": it, "role": "user"}. Integrity "request must be
// an object" for a body that is not, "request has no message input" for a
// member absent or of another kind.
std::expected<RecordedRequest, HarnessError> record_request(Session& session, json::Value body,
                                                            std::string_view format);

// A request the session renders in one provider's format from role/content
// messages: "openai" (member "messages", "openai-messages-v1"), "anthropic"
// ("messages", "anthropic-messages-v1"), "responses" ("input",
// "responses-messages-v1"); any other format is Integrity "unsupported
// provider renderer". The body's own message member plays no part.
std::expected<RecordedRequest, HarnessError> record_rendered_request(Session& session, json::Value body,
                                                                     std::string_view format,
                                                                     std::vector<json::Value> messages);

// What both end in, in order:
//   1. a `format` other than the run's provider format, once fixed, is Access
//      "provider format changed within the session" (the composition
//      context format excepted);
//   2. the body must be an object (Integrity "request must be an object");
//      its member `key` becomes the empty array: the template;
//   3. every text of the template and the messages must be UTF-8 (Integrity
//      with the UTF-8 check's text), and the messages must render: the
//      request bytes;
//   4. the occurrences: with an accepted view, the view's entries, whose
//      messages must equal `messages` (Proposal "request differs from
//      accepted composition"; Integrity "accepted view absent" for a
//      decision without one), else sync_transcript, which may append (with
//      pins, the occurrences it would reuse must keep them: a new event is
//      never pinned, so that refusal comes before the sync appends);
//   5. check_semantic_pins; store the template and the Projection;
//      check_request_composition, and under a composition what the
//      request's admission proves of it (check_named_composition); store the
//      request bytes and the RequestRecord {composition, projection,
//      commitment, format};
//   6. append `projection`, then `request`.
// All of it is one call (session.hpp): the head file moves once, after the
// request; a refusal after the sync appended keeps what it appended, and a
// failure of the store or the writer puts the head back where the call found
// it and aborts the session.
std::expected<RecordedRequest, HarnessError> record_request_common(Session& session, json::Value body,
                                                                   std::string_view format, std::string_view key,
                                                                   std::vector<json::Value> messages,
                                                                   std::string_view renderer);

}  // namespace sorv::harness
