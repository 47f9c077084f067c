/*
 * Builds the exact bytes of a model request and records the request in the session's journal.
 * record_request lifts the messages out of the body, while record_rendered_request is given them
 * and picks a renderer from a table; both go through record_request_common, which runs
 * record_request_work as one call. The work renders first, then resolves the messages to
 * transcript or accepted-view entries, stores the template, projection, bytes and request record,
 * and appends last. The storing order follows the ids, since each later object names earlier ones.
 */
#include "harness/request.hpp"

#include "base/bytes.hpp"
#include "base/expected.hpp"
#include "base/utf8.hpp"
#include "harness/composition_view.hpp"
#include "harness/journal_admission.hpp"
#include "harness/render.hpp"
#include "harness/semantic_pins.hpp"
#include "harness/transcript.hpp"
#include "journal/projection.hpp"
#include "journal/request_record.hpp"

#include <utility>

namespace sorv::harness {

namespace {

using base::bytes_of;
namespace rec = journal::records;

struct ProviderRenderer {
  std::string_view format;
  std::string_view key;
  std::string_view renderer;
};

// Searched by exact format name in record_rendered_request, so a format without a row here is
// refused there.
constexpr ProviderRenderer kProviderRenderers[] = {
    {"openai", "messages", kOpenAiMessagesRenderer},
    {"anthropic", "messages", kAnthropicMessagesRenderer},
    {"responses", "input", kResponsesMessagesRenderer},
};

std::expected<void, HarnessError> check_utf8(std::string_view text) {
  // The base:: qualifier is needed: an unqualified call would find this function itself and
  // recurse without end.
  if (auto checked = base::check_utf8(text); !checked) {
    return std::unexpected(HarnessError::integrity(checked.error().display()));
  }
  return {};
}

// Every key and string of `value`. The values come from the bounded reader
// or are built to the same depth, so the recursion is bounded as the
// writer's is.
std::expected<void, HarnessError> check_texts(const json::Value& value) {
  // Numbers, booleans and null hold no text and fall through to success.
  if (value.is_string()) return check_utf8(value.as_string());
  if (value.is_array()) {
    for (const json::Value& element : value.as_array()) SORV_TRY(check_texts(element));
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.as_object()) {
      SORV_TRY(check_utf8(key));
      SORV_TRY(check_texts(member));
    }
  }
  return {};
}

HarnessError differs_from_accepted() { return HarnessError::proposal("request differs from accepted composition"); }

// The occurrences of `messages`: the accepted view's, which they must
// restate, or those a transcript sync gives.
std::expected<std::vector<Entry>, HarnessError> occurrences(Session& session,
                                                            const std::vector<json::Value>& messages) {
  const journal::Decision* accepted = find_accepted_view(session);
  if (!accepted) {
    // A new event is never pinned, so whether the context keeps the pins is
    // known from the occurrences the sync would reuse, before it appends.
    if (session.composition().pins()) {
      std::vector<Entry> reused;
      // An empty optional stands for a message that would become a new event. If two of three
      // messages are reused, only those two entries are checked, with just their event ids filled
      // in.
      for (const std::optional<Cid>& occurrence : reused_occurrences(session, messages)) {
        if (occurrence) reused.push_back(Entry{*occurrence, {}, {}, {}});
      }
      SORV_TRY(check_semantic_pins(session, reused));
    }
    return sync_transcript(session, messages);
  }
  if (!accepted->after) return std::unexpected(HarnessError::integrity("accepted view absent"));
  // Copied out, so nothing after this line reads through the accepted pointer while the session is
  // in use.
  const Cid after = *accepted->after;
  journal::Projection view = SORV_TRY(check_composition_events(session, after));
  const std::vector<json::Value> shown = SORV_TRY(load_entry_messages(session, view.entries));
  // Compares the whole lists, so one message added, dropped or moved is a refusal, not just a
  // changed one.
  if (shown != messages) return std::unexpected(differs_from_accepted());
  // The explicit move is needed because entries is a member of a local and would otherwise be
  // copied.
  return std::move(view.entries);
}

}  // namespace

std::string request_receipt(std::string_view bytes, const Cid& request, const Cid& projection) {
  std::string receipt;
  // Only a size hint, leaving room for escapes, the fixed text and the two ids: 8000 bytes reserve
  // 8000 + 1000 + 160 = 9160. A text with more escapes still works, as the string grows.
  receipt.reserve(bytes.size() + bytes.size() / 8 + 160);
  receipt += "{\"bytes\":";
  // The request's JSON is embedded as a string, not as an object, so a reader must decode that
  // string to get the exact bytes back.
  json::append_string(receipt, bytes);
  receipt += ",\"id\":";
  json::append_string(receipt, request.to_string());
  receipt += ",\"projection\":";
  json::append_string(receipt, projection.to_string());
  receipt += '}';
  return receipt;
}

std::expected<RecordedRequest, HarnessError> record_request(Session& session, json::Value body,
                                                            std::string_view format) {
  // No format is refused here; any name other than "responses" reads "messages".
  const std::string_view key = format == "responses" ? "input" : "messages";
  if (!body.is_object()) return std::unexpected(HarnessError::integrity("request must be an object"));
  json::Value::Object& members = body.as_object();
  auto member = members.find(key);
  std::vector<json::Value> messages;
  // An empty string still gives one user message, whereas an empty array gives none.
  if (member != members.end() && member->second.is_string()) {
    json::Value::Object message;
    message.emplace("content", std::move(member->second.as_string()));
    message.emplace("role", "user");
    messages.emplace_back(std::move(message));
  } else if (member != members.end() && member->second.is_array()) {
    messages = std::move(member->second.as_array());
  } else {
    return std::unexpected(HarnessError::integrity("request has no message input"));
  }
  // The member's contents have been moved out by now. record_request_work puts an empty array
  // under the same key.
  members.erase(member);
  return record_request_common(session, std::move(body), format, key, std::move(messages), kJsonMessagesRenderer);
}

std::expected<RecordedRequest, HarnessError> record_rendered_request(Session& session, json::Value body,
                                                                     std::string_view format,
                                                                     std::vector<json::Value> messages) {
  for (const ProviderRenderer& provider : kProviderRenderers) {
    if (provider.format == format) {
      return record_request_common(session, std::move(body), format, provider.key, std::move(messages),
                                   provider.renderer);
    }
  }
  return std::unexpected(HarnessError::integrity("unsupported provider renderer"));
}

namespace {

std::expected<RecordedRequest, HarnessError> record_request_work(Session& session, json::Value body,
                                                                 std::string_view format, std::string_view key,
                                                                 std::vector<json::Value> messages,
                                                                 std::string_view renderer) {
  const auto& provider_format = session.indexes().provider_format();
  // Until a provider format is fixed, any format passes. Once it is "openai", say, "anthropic" is
  // refused, but the composition context format still passes.
  if (provider_format && format != kCompositionContextFormat && format != *provider_format) {
    return std::unexpected(HarnessError::access("provider format changed within the session"));
  }
  if (!body.is_object()) return std::unexpected(HarnessError::integrity("request must be an object"));
  // Inserts the member if record_request erased it and overwrites it if the caller supplied one.
  // Either way the template text does not depend on the messages.
  body.as_object().insert_or_assign(std::string(key), json::Value::Array{});

  // What the input alone decides is decided before the journal moves: text
  // that could not be handed back as a str, and a message list the provider
  // format refuses, which the projection's admission would otherwise refuse
  // only after the transcript's new events had been appended.
  SORV_TRY(check_texts(body));
  for (const json::Value& message : messages) SORV_TRY(check_texts(message));
  // The messages are copied into the array because occurrences still needs them afterwards.
  std::string bytes = SORV_TRY(render_request(renderer, key, body, json::Value::Array(messages)));
  SORV_TRY(check_utf8(bytes));
  const std::string template_text = json::write(body);

  // The first step that may append to the journal, so a new check that needs only the input
  // belongs above it.
  std::vector<Entry> entries = SORV_TRY(occurrences(session, messages));
  // Runs on the full list of entries, including those the sync has just added; the check inside
  // occurrences saw only the reused ones.
  SORV_TRY(check_semantic_pins(session, entries));

  RunStore& store = session.store();
  const Cid template_cid = SORV_TRY(store.put_source(bytes_of(template_text)));
  const journal::Projection projection{1, std::string(renderer), std::string(key), template_cid, std::move(entries)};
  const Cid projection_cid = SORV_TRY(journal::put_projection(store, projection));
  const std::optional<Cid> composition = SORV_TRY(check_request_composition(session, projection_cid));
  // What the request's admission will prove of its composition is proven
  // now, while a refusal still leaves the journal where it was.
  if (composition) SORV_TRY(check_named_composition(session, *composition, projection_cid));
  const Cid commitment = SORV_TRY(store.put_source(bytes_of(bytes)));
  const journal::RequestRecord record{composition, projection_cid, commitment, std::string(format)};
  const Cid request = SORV_TRY(journal::put_request_record(store, record));

  // Takes over bytes, so the commitment must already be stored, and the receipt below reads
  // recorded.bytes instead of the moved-from local.
  RecordedRequest recorded{std::move(bytes), request, projection_cid, composition, {}};
  recorded.receipt = request_receipt(recorded.bytes, request, projection_cid);

  // The request record refers to this projection by id, so the projection is journaled first.
  SORV_TRY(append_journal_record(session, rec::Projection{projection_cid}));
  SORV_TRY(append_journal_record(session, rec::Request{request}));
  return recorded;
}

}  // namespace

std::expected<RecordedRequest, HarnessError> record_request_common(Session& session, json::Value body,
                                                                   std::string_view format, std::string_view key,
                                                                   std::vector<json::Value> messages,
                                                                   std::string_view renderer) {
  // The lambda moves body and messages out of this function's parameters, so it must run at most
  // once; a second run would find them emptied.
  return as_one_call(session, [&] {
    return record_request_work(session, std::move(body), format, key, std::move(messages), renderer);
  });
}

}  // namespace sorv::harness
