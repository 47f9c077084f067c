// Tool batches and the life of their calls: normalization per wire format,
// every move of a slot and every refusal, the order of deliveries, the
// harness notices, and a batch interrupted by a restore, in this process and
// after the writer was killed.
#include "harness/tool_calls.hpp"

#include "harness/host_messages.hpp"
#include "harness/replies.hpp"
#include "harness/request.hpp"
#include "harness/restore.hpp"
#include "harness/session_test_support.hpp"
#include "harness/tool_batch.hpp"
#include "harness/tool_checks.hpp"
#include "harness/transcript.hpp"
#include "platform/file_util.hpp"
#include "platform/temp_dir.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace sorv::harness {
namespace {

using base::bytes_of;
using journal::ToolCallState;
using journal::ToolReturnKind;

constexpr std::string_view kAuthority = "local-session";

// The text must be valid JSON: value() is taken without a check. parse_list asks the same, and
// that the text is an array.
json::Value parse(std::string_view text) { return json::parse(text).value(); }
std::vector<json::Value> parse_list(std::string_view text) { return json::parse_array(text).value(); }

// The normalized call for a tool `name` with arguments text `arguments`.
std::string call_text(std::string_view id, std::string_view name = "read",
                      std::string_view arguments = R"({\"path\":\"a\"})") {
  // The arguments are placed inside a JSON string, so the caller must pass them already escaped.
  // The members stand in key order, so with id c1 and the defaults the text is exactly what
  // json::write gives for the normalized call.
  return R"({"function":{"arguments":")" + std::string(arguments) + R"(","name":")" + std::string(name) +
         R"("},"id":")" + std::string(id) + R"("})";
}

std::string error_text(const HarnessError& error) { return error.message; }

// Turns success into ok and a failure into its message, so one comparison covers both and a
// mismatch prints the actual refusal. The value of a success is dropped.
template <typename T>
std::string outcome(const std::expected<T, HarnessError>& result) {
  return result ? std::string("ok") : error_text(result.error());
}

// ---------------------------------------------------------------------------
// Normalization.

TEST(NormalizeCall, ProviderShapesBecomeOneShape) {
  struct Case {
    const char* name;
    const char* call;
    const char* expected;  // the normalized text, or the refusal
  };
  // Each row changes one thing about the call. With arguments {"b":1,"a":{"d":2,"c":3}} the keys
  // are sorted at both depths and the object becomes the text {"a":{"c":3,"d":2},"b":1}. In the
  // last row the arguments text {"a": is five characters long, so the parser meets the end of
  // input at column 5.
  const Case cases[] = {
      {"function object with arguments text",
       R"({"id":"c1","type":"function","function":{"name":"read","arguments":"{\"path\": \"a\"}"}})",
       R"({"function":{"arguments":"{\"path\":\"a\"}","name":"read"},"id":"c1"})"},
      {"arguments as an object, keys sorted",
       R"({"id":"c1","function":{"name":"read","arguments":{"b":1,"a":{"d":2,"c":3}}}})",
       R"({"function":{"arguments":"{\"a\":{\"c\":3,\"d\":2},\"b\":1}","name":"read"},"id":"c1"})"},
      {"anthropic input beside the name", R"({"id":"t1","name":"read","input":{"path":"a"}})",
       R"({"function":{"arguments":"{\"path\":\"a\"}","name":"read"},"id":"t1"})"},
      {"input wins over arguments", R"({"name":"read","input":{"x":1},"arguments":{"y":2}})",
       R"({"function":{"arguments":"{\"x\":1}","name":"read"},"id":""})"},
      {"responses item: call_id wins over id",
       R"({"type":"function_call","call_id":"c1","id":"x","name":"read","arguments":"{}"})",
       R"({"function":{"arguments":"{}","name":"read"},"id":"c1"})"},
      {"null function reads the call itself", R"({"function":null,"name":"read","arguments":{}})",
       R"({"function":{"arguments":"{}","name":"read"},"id":""})"},
      {"a non-string id is empty", R"({"id":7,"name":"read","arguments":{}})",
       R"({"function":{"arguments":"{}","name":"read"},"id":""})"},
      {"the name is kept untrimmed", R"({"name":" read ","arguments":{}})",
       R"({"function":{"arguments":"{}","name":" read "},"id":""})"},
      {"not an object", R"(["read"])", "tool function name is absent"},
      {"function of another type", R"({"function":"read","name":"read"})", "tool function name is absent"},
      {"no name", R"({"function":{"arguments":{}}})", "tool function name is absent"},
      {"name not a string", R"({"name":5,"arguments":{}})", "tool function name is absent"},
      {"blank name, Unicode space included", "{\"name\":\" \\u3000\\t\",\"arguments\":{}}",
       "tool function name is absent"},
      {"no arguments", R"({"name":"read"})", "tool arguments must be a normalized object"},
      {"arguments an array", R"({"name":"read","arguments":[1]})", "tool arguments must be a normalized object"},
      {"arguments text of an array", R"({"name":"read","arguments":"[1]"})",
       "tool arguments must be a normalized object"},
      {"arguments text not JSON", R"({"name":"read","arguments":"{\"a\":"})",
       "EOF while parsing a value at line 1 column 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto normalized = normalize_call(parse(c.call));
    // Accepted calls are compared as written text, so member order and spacing count as well as
    // the values.
    EXPECT_EQ(normalized ? json::write(*normalized) : error_text(normalized.error()), c.expected);
  }
}

TEST(NormalizeCall, DeeplyNestedArgumentsAreRefusedNotFollowed) {
  // The nesting sits inside a string value, so building the call is cheap and normalize_call is
  // the first to parse it. A parser that followed 100000 levels by recursion could run out of
  // stack; the test expects an ordinary refusal.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  json::Value::Object call;
  call.emplace("name", "read");
  call.emplace("arguments", deep);
  auto normalized = normalize_call(json::Value(std::move(call)));
  ASSERT_FALSE(normalized);
  EXPECT_EQ(normalized.error().kind, HarnessErrorKind::Integrity);
  // Only the telling part is looked for, so text around it, such as a position, may vary.
  EXPECT_NE(error_text(normalized.error()).find("recursion limit exceeded"), std::string::npos)
      << error_text(normalized.error());
}

TEST(NormalizeToolBatch, EachWireFormat) {
  // The two calls differ in id and in name, so a swapped or missing call shows up as a difference
  // from the envelope.
  const std::string c1 = call_text("c1");
  const std::string c2 = call_text("c2", "write");
  // Deliberately mixed: c1 gives its arguments as text, c2 as an object, and both carry a type
  // member that normalization drops. Both still have to equal the normalized c1 and c2 above.
  const std::string openai_envelope =
      R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function","function":{"name":"read","arguments":"{\"path\":\"a\"}"}},{"id":"c2","type":"function","function":{"name":"write","arguments":{"path":"a"}}}]})";
  // A list without its brackets, so that a case can put other items before it. The reasoning item
  // between the two calls must be passed over without breaking the match.
  const std::string responses_items =
      R"({"type":"function_call","call_id":"c1","name":"read","arguments":"{\"path\":\"a\"}"},{"type":"reasoning"},{"type":"function_call","call_id":"c2","name":"write","arguments":"{\"path\":\"a\"}"})";
  struct Case {
    const char* name;
    std::optional<std::string> format;
    std::string calls;
    std::string messages;
    const char* expected;
  };
  // The refusals also fix the order of the checks: a malformed call is reported first, then a call
  // not in normalized form, then bad ids, then an unknown format, and after that the envelope. So
  // vllm with an empty id gives the id error, and with a good id the format error. For responses,
  // just the calls after the last user item or tool output count, which is why a call with id old
  // does no harm.
  const Case cases[] = {
      {"openai", "openai", "[" + c1 + "," + c2 + "]", R"([{"role":"user","content":"hi"},)" + openai_envelope + "]",
       "ok"},
      {"anthropic", "anthropic", "[" + c1 + "," + c2 + "]", "[" + openai_envelope + "]", "ok"},
      {"ollama without ids", "ollama", "[" + call_text("") + "," + call_text("") + "]",
       R"([{"role":"assistant","tool_calls":[{"function":{"name":"read","arguments":{"path":"a"}}},{"function":{"name":"read","arguments":{"path":"a"}}}]}])",
       "ok"},
      {"responses after the last user item", "responses", "[" + c1 + "," + c2 + "]",
       R"([{"type":"function_call","call_id":"old","name":"x","arguments":"{}"},{"role":"user","content":"hi"},)" +
           responses_items + "]",
       "ok"},
      {"responses after the last tool output", "responses", "[" + c2 + "]",
       R"([{"type":"function_call","call_id":"c1","name":"read","arguments":"{}"},{"type":"function_call_output","call_id":"c1","output":"x"},{"type":"function_call","call_id":"c2","name":"write","arguments":"{\"path\":\"a\"}"}])",
       "ok"},
      {"no recorded format", std::nullopt, "[" + c1 + "]", "[" + openai_envelope + "]",
       "tool batch has no recorded provider format"},
      {"no calls", "openai", "[]", "[" + openai_envelope + "]", "tool calls are not in the normalized admission shape"},
      {"a call in provider form", "openai",
       R"([{"id":"c1","type":"function","function":{"name":"read","arguments":"{\"path\":\"a\"}"}}])",
       "[" + openai_envelope + "]", "tool calls are not in the normalized admission shape"},
      {"arguments text not compact", "openai", "[" + call_text("c1", "read", R"({\"path\": \"a\"})") + "]",
       "[" + openai_envelope + "]", "tool calls are not in the normalized admission shape"},
      {"a malformed call comes first", "openai", R"([{"function":{"name":"read","arguments":"{"}}])", "[]",
       "EOF while parsing an object at line 1 column 1"},
      {"repeated ids", "openai", "[" + c1 + "," + c1 + "]", "[" + openai_envelope + "]",
       "tool correlation IDs must be nonempty and unique"},
      {"empty id", "anthropic", "[" + call_text("") + "]", "[" + openai_envelope + "]",
       "tool correlation IDs must be nonempty and unique"},
      {"unknown format, after the id check", "vllm", "[" + c1 + "]", "[" + openai_envelope + "]",
       "unsupported tool wire format"},
      {"unknown format with empty ids", "vllm", "[" + call_text("") + "]", "[]",
       "tool correlation IDs must be nonempty and unique"},
      {"openai: no messages", "openai", "[" + c1 + "]", "[]", "batch assistant envelope is absent"},
      {"openai: ends with a tool message", "openai", "[" + c1 + "]",
       "[" + openai_envelope + R"(,{"role":"tool","tool_call_id":"c1","content":"x"}])",
       "batch must end at its assistant tool calls"},
      {"ollama: assistant without calls", "ollama", "[" + call_text("") + "]",
       R"([{"role":"assistant","content":"x"}])", "batch assistant calls are absent"},
      {"ollama: malformed call in the envelope", "ollama", "[" + call_text("") + "]",
       R"([{"role":"assistant","tool_calls":[{"function":{"arguments":{}}}]}])", "tool function name is absent"},
      {"anthropic: calls in another order", "anthropic", "[" + c2 + "," + c1 + "]", "[" + openai_envelope + "]",
       "batch calls differ from the retained assistant envelope"},
      {"openai: fewer calls than the envelope", "openai", "[" + c1 + "]", "[" + openai_envelope + "]",
       "batch calls differ from the retained assistant envelope"},
      {"responses: malformed item", "responses", "[" + c1 + "]",
       R"([{"role":"user","content":"hi"},{"type":"function_call","call_id":"c1","name":"read","arguments":"nope"}])",
       "expected ident at line 1 column 2"},
      {"responses: calls before the last user item only", "responses", "[" + c1 + "]",
       R"([{"type":"function_call","call_id":"c1","name":"read","arguments":"{\"path\":\"a\"}"},{"role":"user","content":"hi"}])",
       "batch calls differ from the retained assistant envelope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto calls = parse_list(c.calls);
    const auto messages = parse_list(c.messages);
    // The calls and messages are passed as parsed values, so the refusals come from the batch
    // check and not from reading the literals.
    EXPECT_EQ(outcome(normalize_tool_batch(c.format, calls, messages)), c.expected);
  }
}

TEST(Occurrence, OrdinalFirstAndReadBack) {
  const json::Value call = parse(call_text("c1"));
  const std::string text = write_occurrence_json(0, call);
  // The ordinal comes before the call, which is not key order; writing the pair as an ordinary
  // JSON object would turn the two round.
  EXPECT_EQ(text, R"({"ordinal":0,"call":)" + json::write(call) + "}");
  EXPECT_EQ(parse_occurrence_json(text).value(), (journal::Occurrence{0, call}));
  // The reader also takes the two members as an array, in the order ordinal, call. It does not ask
  // for a normalized call: an empty object passes.
  EXPECT_EQ(parse_occurrence_json(R"([2,{}])").value(), (journal::Occurrence{2, parse("{}")}));
  // Reading is strict: a member too many, one missing, one repeated, and an array that is too
  // short are each refused with their own message.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"ordinal":0,"call":{},"x":1})", "unknown field `x`, expected `ordinal` or `call`"},
      {R"({"call":{}})", "missing field `ordinal`"},
      {R"({"ordinal":0,"ordinal":1,"call":{}})", "duplicate field `ordinal`"},
      {R"([0])", "invalid length 1, expected struct Occurrence with 2 elements"},
  };
  for (const auto& [text, message] : refused) {
    auto read = parse_occurrence_json(text);
    ASSERT_FALSE(read) << text;
    // Only the start is compared, since the displayed error may go on after the message.
    EXPECT_TRUE(read.error().display().starts_with(message)) << read.error().display();
  }
}

// ---------------------------------------------------------------------------
// A session with a reply that asks for tools.

std::string user_message() { return R"({"content":"hi","role":"user"})"; }

// The fixture for the tests below. The constructor records a request and a reply and leaves the
// batch unopened, so that a test can try begin() or call begin_tool_batch with its own calls. The
// slot() and envelope() helpers name a call by its position in the batch.
struct Batch {
  explicit Batch(Session s, std::string format_ = "openai") : session(std::move(s)), format(std::move(format_)) {
    // A responses request keeps its items under another member than the other formats, so the
    // request must be built to suit the format it is recorded with.
    const std::string member = format == "responses" ? "input" : "messages";
    auto recorded = record_request(session, parse("{\"" + member + "\":[" + user_message() + "]}"), format);
    EXPECT_TRUE(recorded) << recorded.error();
    // The reply is plain text and holds no calls; begin_tool_batch is given the calls and the
    // messages separately.
    reply = record_reply(session, recorded->request, bytes_of("calls please")).value();
  }
  Batch() : Batch(create_in_memory_session({}).value()) {}

  // The calls c0, c1, ... and their openai envelope after the user message.
  std::expected<std::vector<Cid>, HarnessError> begin(std::size_t n) {
    // The same text serves as the call list and as the envelope's calls, so the two agree by
    // construction. For n = 2 it holds c0 and c1, both named read with the same arguments, told
    // apart by their ids alone. The envelope has the openai shape.
    std::string calls = "[";
    for (std::size_t i = 0; i < n; ++i) calls += (i ? "," : "") + call_text("c" + std::to_string(i));
    calls += "]";
    const std::string messages =
        "[" + user_message() + R"(,{"content":"","role":"assistant","tool_calls":)" + calls + "}]";
    auto begun = begin_tool_batch(session, reply, parse_list(calls), parse_list(messages));
    // On a refusal the ids of an earlier batch stay in place, so a test may try a second begin and
    // still use the first one's slots.
    if (begun) invocations = *begun;
    return begun;
  }

  // Exactly the three members an openai tool message needs here, with the id that begin() gave
  // call i. Tests for a wrong slot start from this and alter one member.
  json::Value envelope(std::size_t i, std::string_view content) const {
    json::Value::Object object;
    object.emplace("content", std::string(content));
    object.emplace("role", "tool");
    object.emplace("tool_call_id", "c" + std::to_string(i));
    return json::Value(std::move(object));
  }

  // Needs a successful begin(): at() throws for a position outside the batch, and the pointer from
  // find() is followed without a check.
  const journal::ToolCallView& slot(std::size_t i) const { return *session.tool_calls().find(invocations.at(i)); }

  // Reads the stored bytes back through the event, so a test compares what was kept and not what
  // it passed in.
  std::string payload(const Cid& event) {
    auto bytes = session.store().load_source(session.events().at(event).payload.payload).value();
    return std::string(bytes.begin(), bytes.end());
  }

  Session session;
  std::string format;
  Cid reply;
  // In call order, as begin_tool_batch returned them; position i belongs to the id c followed by
  // i.
  std::vector<Cid> invocations;
};

TEST(BeginToolBatch, QueuesOneSlotPerCallAndSettlesTheReply) {
  Batch b;
  const auto invocations = b.begin(2).value();
  ASSERT_EQ(invocations.size(), 2u);
  // Each invocation event names the reply twice, as its parent and as its source, and its payload
  // holds the ordinal and the call.
  for (std::size_t i = 0; i < 2; ++i) {
    const frame::EventNode& node = b.session.events().at(invocations[i]);
    EXPECT_EQ(node.payload.origin, frame::Origin::Harness);
    EXPECT_EQ(node.parents, frame::CidSet{b.reply});
    EXPECT_EQ(node.payload.sources, frame::CidSet{b.reply});
    EXPECT_EQ(b.payload(invocations[i]),
              R"({"ordinal":)" + std::to_string(i) + R"(,"call":)" + call_text("c" + std::to_string(i)) + "}");
    EXPECT_EQ(b.slot(i).state, ToolCallState::Queued);
    EXPECT_EQ(b.slot(i).ordinal, i);
  }
  EXPECT_EQ(b.session.tool_calls().invocations(), invocations);
  // Opening the batch settles the reply: it leaves the pending replies and gets the outcome
  // ToolDispatch, so it can neither open a second batch nor wait for a verdict.
  EXPECT_FALSE(b.session.replies().contains(b.reply));
  EXPECT_EQ(b.session.indexes().outcomes().at(b.reply), journal::TurnDisposition::ToolDispatch);
  // Both transcripts are the batch's messages: the user's and the envelope.
  EXPECT_EQ(b.session.transcript().size(), 2u);
  EXPECT_EQ(b.session.transcript(), b.session.recorded_transcript());

  // The open batch holds the conversation back, and the reply is taken.
  EXPECT_EQ(outcome(b.begin(1)),
            "tool batch is incomplete; record delivery or interrupt_tool_batch before continuation");
  EXPECT_EQ(outcome(record_messages(b.session, parse_list("[" + user_message() + "]"))),
            "tool batch is incomplete; record delivery or interrupt_tool_batch before continuation");
  // Closing the batch removes the first obstacle, so the next begin() gets as far as the check on
  // the reply, which is no longer unadjudicated.
  ASSERT_TRUE(interrupt_tool_batch(b.session, "stop"));
  EXPECT_EQ(outcome(b.begin(1)), "tool batch requires the current unadjudicated reply");
}

TEST(BeginToolBatch, RefusalsWriteNothing) {
  Batch verdicted;
  // A verdict settles the reply just as a batch would, so there is nothing left to dispatch from.
  ASSERT_TRUE(record_verdict(verdicted.session, verdicted.reply, frame::ReplyVerdict::Answer));
  // The journal length before and after shows that the refusal came ahead of the first write.
  const std::uint64_t length = verdicted.session.journal_length();
  EXPECT_EQ(outcome(verdicted.begin(1)), "tool batch requires the current unadjudicated reply");
  EXPECT_EQ(verdicted.session.journal_length(), length);

  Batch mismatched;
  const std::uint64_t before = mismatched.session.journal_length();
  // The calls are well formed, but the messages stop at the user's, so the batch has no assistant
  // envelope at its end.
  auto begun = begin_tool_batch(mismatched.session, mismatched.reply, parse_list("[" + call_text("c1") + "]"),
                                parse_list("[" + user_message() + "]"));
  EXPECT_EQ(outcome(begun), "batch must end at its assistant tool calls");
  EXPECT_EQ(mismatched.session.journal_length(), before);
  // A refusal made before any write leaves the session usable, unlike a failed append.
  EXPECT_FALSE(mismatched.session.aborted());
}

// ---------------------------------------------------------------------------
// Every move of a slot, and every refusal.

enum class From { Queued, Started, Returned, Failed, Delivered, HostResolved, NotStarted, Uncertain };

// One call brought to `from` through the operations themselves.
void reach(Batch& b, From from) {
  // Call only with a fresh batch, as it opens one itself. A failed assertion here ends this
  // function and not the test that called it.
  ASSERT_TRUE(b.begin(1));
  const Cid& call = b.invocations[0];
  auto ok = [](const auto& result) { ASSERT_TRUE(result) << result.error(); };
  // These starting points are reached without a start; the others fall through to the steps below,
  // which build on one another.
  switch (from) {
    case From::Queued: return;
    case From::HostResolved: return ok(resolve_tool_call(b.session, call, b.envelope(0, "substitute")));
    case From::NotStarted: return ok(interrupt_tool_batch(b.session, "stop"));
    default: break;
  }
  ok(start_tool_call(b.session, call));
  if (from == From::Started) return;
  // Interrupting after the start but before a return is what gives Uncertain; the same interrupt
  // on a queued call gives NotStarted.
  if (from == From::Uncertain) return ok(interrupt_tool_batch(b.session, "stop"));
  // Delivered goes through an observed return, so its slot is in the state Returned and not in one
  // of its own; the table below expects that.
  const ToolReturnKind kind = from == From::Failed ? ToolReturnKind::Failed : ToolReturnKind::Observed;
  ok(record_tool_return(b.session, call, bytes_of("out"), {kind, {}}));
  if (from == From::Delivered) ok(record_tool_delivery(b.session, call, b.envelope(0, "out")));
}

TEST(ToolCallLifecycle, EveryMoveAndEveryRefusal) {
  using Step = std::function<std::expected<void, HarnessError>(Batch&)>;
  // Drops the value of a result and keeps its error, so that operations with different return
  // types fit the one Step type.
  auto drop = [](auto result) -> std::expected<void, HarnessError> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  const Step start = [](Batch& b) { return start_tool_call(b.session, b.invocations[0]); };
  // The bytes read like an error, yet the table expects Returned: the state follows the declared
  // kind, and the text is not interpreted.
  const Step observed = [&](Batch& b) {
    return drop(record_tool_return(b.session, b.invocations[0], bytes_of("error: it failed"), {}));
  };
  // The reverse of the step above: harmless bytes, but declared Failed, so the slot ends as
  // Failed.
  const Step failed = [&](Batch& b) {
    return drop(record_tool_return(b.session, b.invocations[0], bytes_of("out"), {ToolReturnKind::Failed, {}}));
  };
  // With an empty list the step shows just whether the slot accepts sources. Where it does,
  // nothing is appended, so the rows for Returned and Failed expect success with 0 records.
  const Step sources = [](Batch& b) { return record_tool_sources(b.session, b.invocations[0], {}); };
  // The content equals what reach() recorded as the return, so this is a verbatim delivery.
  const Step deliver = [](Batch& b) { return record_tool_delivery(b.session, b.invocations[0], b.envelope(0, "out")); };
  const Step resolve = [](Batch& b) { return resolve_tool_call(b.session, b.invocations[0], b.envelope(0, "sub")); };
  const Step interrupt = [&](Batch& b) { return drop(interrupt_tool_batch(b.session, "stop")); };

  constexpr const char* kNotQueued = "only a queued tool call can start";
  constexpr const char* kNotStarted = "tool return requires a started invocation";
  constexpr const char* kNoExternal = "source attachment requires an undelivered external return";
  constexpr const char* kNoReturn = "delivery requires an observed return";
  constexpr const char* kDelivered = "tool invocation already has a delivery";
  constexpr const char* kResolveQueued = "host resolution requires a queued invocation";
  struct Case {
    From from;
    const char* step_name;
    // Points at one of the steps above, which live as long as the table does.
    const Step* step;
    const char* error;  // nullptr: the step passes
    ToolCallState to;   // the state after it (unchanged on a refusal)
    bool closed;        // the slot has a delivery afterwards
    int appended;       // records the step appends
  };
  using S = ToolCallState;
  // A row reads: from this state, this step gives this error or none, leaves this state, leaves
  // the slot closed or not, and appends this many records. Started with interrupt, for example,
  // passes, leaves Uncertain and closed, and appends 1. Once a slot is closed, an interrupt still
  // succeeds but finds nothing to do and appends 0, while deliver and resolve report the existing
  // delivery.
  const Case cases[] = {
      {From::Queued, "start", &start, nullptr, S::Started, false, 1},
      {From::Queued, "return", &observed, kNotStarted, S::Queued, false, 0},
      {From::Queued, "sources", &sources, kNoExternal, S::Queued, false, 0},
      {From::Queued, "deliver", &deliver, kNoReturn, S::Queued, false, 0},
      {From::Queued, "resolve", &resolve, nullptr, S::HostResolved, true, 1},
      {From::Queued, "interrupt", &interrupt, nullptr, S::NotStarted, true, 1},
      {From::Started, "start", &start, kNotQueued, S::Started, false, 0},
      {From::Started, "return observed", &observed, nullptr, S::Returned, false, 1},
      {From::Started, "return failed", &failed, nullptr, S::Failed, false, 1},
      {From::Started, "sources", &sources, kNoExternal, S::Started, false, 0},
      {From::Started, "deliver", &deliver, kNoReturn, S::Started, false, 0},
      {From::Started, "resolve", &resolve, kResolveQueued, S::Started, false, 0},
      {From::Started, "interrupt", &interrupt, nullptr, S::Uncertain, true, 1},
      {From::Returned, "start", &start, kNotQueued, S::Returned, false, 0},
      {From::Returned, "return", &observed, kNotStarted, S::Returned, false, 0},
      {From::Returned, "empty sources", &sources, nullptr, S::Returned, false, 0},
      {From::Returned, "deliver", &deliver, nullptr, S::Returned, true, 1},
      {From::Returned, "resolve", &resolve, kResolveQueued, S::Returned, false, 0},
      {From::Returned, "interrupt", &interrupt, nullptr, S::Returned, true, 1},
      {From::Failed, "start", &start, kNotQueued, S::Failed, false, 0},
      {From::Failed, "return", &failed, kNotStarted, S::Failed, false, 0},
      {From::Failed, "empty sources", &sources, nullptr, S::Failed, false, 0},
      {From::Failed, "deliver", &deliver, nullptr, S::Failed, true, 1},
      {From::Failed, "resolve", &resolve, kResolveQueued, S::Failed, false, 0},
      {From::Failed, "interrupt", &interrupt, nullptr, S::Failed, true, 1},
      {From::Delivered, "start", &start, kNotQueued, S::Returned, true, 0},
      {From::Delivered, "return", &observed, kNotStarted, S::Returned, true, 0},
      {From::Delivered, "sources", &sources, kNoExternal, S::Returned, true, 0},
      {From::Delivered, "deliver", &deliver, kDelivered, S::Returned, true, 0},
      {From::Delivered, "resolve", &resolve, kDelivered, S::Returned, true, 0},
      {From::Delivered, "interrupt: nothing open", &interrupt, nullptr, S::Returned, true, 0},
      {From::HostResolved, "start", &start, kNotQueued, S::HostResolved, true, 0},
      {From::HostResolved, "return", &observed, kNotStarted, S::HostResolved, true, 0},
      {From::HostResolved, "sources", &sources, kNoExternal, S::HostResolved, true, 0},
      {From::HostResolved, "deliver", &deliver, kDelivered, S::HostResolved, true, 0},
      {From::HostResolved, "resolve", &resolve, kDelivered, S::HostResolved, true, 0},
      {From::HostResolved, "interrupt", &interrupt, nullptr, S::HostResolved, true, 0},
      {From::NotStarted, "start", &start, kNotQueued, S::NotStarted, true, 0},
      {From::NotStarted, "resolve", &resolve, kDelivered, S::NotStarted, true, 0},
      {From::NotStarted, "deliver", &deliver, kDelivered, S::NotStarted, true, 0},
      {From::Uncertain, "return", &observed, kNotStarted, S::Uncertain, true, 0},
      {From::Uncertain, "deliver", &deliver, kDelivered, S::Uncertain, true, 0},
      {From::Uncertain, "sources", &sources, kNoExternal, S::Uncertain, true, 0},
  };
  for (const Case& c : cases) {
    // The starting state is shown by its number in the enum, so from 1 means Started.
    SCOPED_TRACE(std::string("from ") + std::to_string(static_cast<int>(c.from)) + ", " + c.step_name);
    // A new session for each row, so no row depends on the ones before it.
    Batch b;
    reach(b, c.from);
    // Taken after reach(), so that the records of the way there do not count.
    const std::uint64_t before = b.session.journal_length();
    auto result = (*c.step)(b);
    EXPECT_EQ(outcome(result), c.error ? c.error : "ok");
    // Checked for refusals as well, where it must be the state reach() left.
    EXPECT_EQ(b.slot(0).state, c.to);
    EXPECT_EQ(b.slot(0).delivery.has_value(), c.closed);
    EXPECT_EQ(b.session.journal_length(), before + c.appended);
    // The refusals in this table are made by the operations before they write. The same mistake in
    // a hand-made record does abort the session, as the admission test at the end shows.
    EXPECT_FALSE(b.session.aborted());
  }
}

TEST(ToolCallLifecycle, ReturnsAndDeliveriesKeepTheirProvenance) {
  Batch b;
  ASSERT_TRUE(b.begin(1));
  const Cid call = b.invocations[0];
  // Two outputs are retained before the start: the first goes with the return, the second is
  // attached afterwards.
  const Cid kept = retain_tool_output(b.session, "log", bytes_of("kept")).value();
  const Cid later = retain_tool_output(b.session, "log", bytes_of("later")).value();
  ASSERT_TRUE(start_tool_call(b.session, call));

  // Sources are checked before anything is written.
  EXPECT_EQ(outcome(record_tool_return(b.session, call, bytes_of("x"), {ToolReturnKind::Observed, {kept, kept}})),
            "duplicate retained tool source");
  // The reply is a known event of this session but not a tool output, so knowing the id is not
  // enough.
  EXPECT_EQ(outcome(record_tool_return(b.session, call, bytes_of("x"), {ToolReturnKind::Observed, {b.reply}})),
            "retained source is not an external output from this batch");
  // The source itself is acceptable, as the later return shows; it is the kind Host that may not
  // carry one.
  EXPECT_EQ(outcome(record_tool_return(b.session, call, bytes_of("x"), {ToolReturnKind::Host, {kept}})),
            "host and retrieval returns cannot claim external tool sources");
  // The call is named read, so it cannot claim to be a retrieval.
  EXPECT_EQ(outcome(record_tool_return(b.session, call, bytes_of("x"), {ToolReturnKind::Retrieval, {}})),
            "retrieval return requires the re_read invocation");

  // Succeeds because the refusals above left the slot Started; had one of them recorded a return,
  // this would be refused.
  const Cid ret = record_tool_return(b.session, call, bytes_of("raw out"), {ToolReturnKind::Observed, {kept}}).value();
  const frame::EventNode& node = b.session.events().at(ret);
  EXPECT_EQ(node.payload.origin, frame::Origin::Tool);
  EXPECT_EQ(node.payload.depth, 0u);
  // The retained output becomes a parent of the return beside the invocation, and not one of its
  // sources.
  EXPECT_EQ(node.parents, (frame::CidSet{call, kept}));
  // Duplicates are sought among the sources the slot already has, not just inside the new list.
  EXPECT_EQ(outcome(record_tool_sources(b.session, call, {kept})), "duplicate retained tool source");
  ASSERT_TRUE(record_tool_sources(b.session, call, {later}));
  // In the order of attachment: those of the return first, then the later ones.
  EXPECT_EQ(b.slot(0).retained_sources, (std::vector<Cid>{kept, later}));

  // Another tool_call_id, or a member more, is not this call's slot.
  json::Value other = b.envelope(0, "raw out");
  // One member changed, the rest correct, so the refusal must come from the id.
  other.as_object()["tool_call_id"] = "c9";
  EXPECT_EQ(outcome(record_tool_delivery(b.session, call, other)),
            "tool delivery does not match its original provider slot");
  json::Value named = b.envelope(0, "raw out");
  // The id is right here, but the envelope has a member more than the slot's form allows.
  named.as_object().emplace("name", "read");
  EXPECT_EQ(outcome(record_tool_delivery(b.session, call, named)),
            "tool delivery does not match its original provider slot");

  // A reformatted return is the harness's presentation, derived from it.
  ASSERT_TRUE(record_tool_delivery(b.session, call, b.envelope(0, "formatted out")));
  const Cid delivery = *b.slot(0).delivery;
  const frame::EventNode& shown = b.session.events().at(delivery);
  EXPECT_EQ(shown.payload.origin, frame::Origin::Harness);
  // The content differs from the raw return, so the delivery counts as derived from it and names
  // it as its source. A verbatim delivery, tested below, has no sources.
  EXPECT_EQ(shown.payload.sources, frame::CidSet{ret});
  // Just the invocation and its return: the retained outputs are linked through the return or the
  // slot and are not repeated here.
  EXPECT_EQ(shown.parents, (frame::CidSet{call, ret}));
  EXPECT_EQ(b.payload(delivery), R"({"content":"formatted out","role":"tool","tool_call_id":"c0"})");
  // The delivery is at the end of both transcripts at once, so the recorded conversation and the
  // one shown to the model agree.
  EXPECT_EQ(b.session.recorded_transcript().back(), delivery);
  EXPECT_EQ(b.session.transcript().back(), delivery);
  // The execution member is null because record_tool_return gives no outcome. The state still
  // reads returned after the delivery, and the closing shows in the delivery member alone.
  EXPECT_EQ(tool_call_json(b.session, call).value(),
            R"({"id":")" + call.to_string() + R"(","reply":")" + b.reply.to_string() + R"(","ordinal":0,"call":)" +
                call_text("c0") + R"(,"state":"returned","execution":null,"returned":")" + ret.to_string() +
                R"(","retained_sources":[")" + kept.to_string() + R"(",")" + later.to_string() + R"("],"delivery":")" +
                delivery.to_string() + R"("})");
}

TEST(ToolCallLifecycle, VerbatimAndHostDeliveries) {
  Batch b;
  ASSERT_TRUE(b.begin(2));
  for (const Cid& call : b.invocations) ASSERT_TRUE(start_tool_call(b.session, call));
  // Verbatim tool bytes: the delivery is the tool's observation itself.
  ASSERT_TRUE(record_tool_return(b.session, b.invocations[0], bytes_of("same"), {}));
  // The content is the same text as the return, which makes the tool the origin, at depth 0 and
  // with nothing derived.
  ASSERT_TRUE(record_tool_delivery(b.session, b.invocations[0], b.envelope(0, "same")));
  const frame::EventNode& verbatim = b.session.events().at(*b.slot(0).delivery);
  EXPECT_EQ(verbatim.payload.origin, frame::Origin::Tool);
  EXPECT_EQ(verbatim.payload.depth, 0u);
  EXPECT_TRUE(verbatim.payload.sources.empty());

  // A host return may only be handed over as it is.
  ASSERT_TRUE(record_tool_return(b.session, b.invocations[1], bytes_of("host text"), {ToolReturnKind::Host, {}}));
  // Even an empty list is refused, because the check on the slot comes before the shortcut for
  // empty lists.
  EXPECT_EQ(outcome(record_tool_sources(b.session, b.invocations[1], {})),
            "source attachment requires an undelivered external return");
  // One added character is enough to make it a new presentation. For a tool's own return that
  // would be allowed; for text the harness side already produced it is not.
  EXPECT_EQ(outcome(record_tool_delivery(b.session, b.invocations[1], b.envelope(1, "host text!"))),
            "cannot generate another presentation from already generated material");
  ASSERT_TRUE(record_tool_delivery(b.session, b.invocations[1], b.envelope(1, "host text")));
  const frame::EventNode& host = b.session.events().at(*b.slot(1).delivery);
  // The origin and the depth 1 are those of the host return it hands over, and since nothing was
  // changed there is no source.
  EXPECT_EQ(host.payload.origin, frame::Origin::Harness);
  EXPECT_EQ(host.payload.depth, 1u);
  EXPECT_TRUE(host.payload.sources.empty());
}

TEST(ToolCallLifecycle, SlotsCloseInCallOrder) {
  Batch b;
  ASSERT_TRUE(b.begin(3));
  for (const Cid& call : b.invocations) ASSERT_TRUE(start_tool_call(b.session, call));
  // Each call has returned before the first delivery is tried, so the order is the one thing left
  // to refuse.
  for (const Cid& call : b.invocations) ASSERT_TRUE(record_tool_return(b.session, call, bytes_of("out"), {}));
  constexpr const char* kReorder = "tool delivery would reorder unresolved invocation slots";
  EXPECT_EQ(outcome(record_tool_delivery(b.session, b.invocations[1], b.envelope(1, "out"))), kReorder);
  // The third slot must wait for both earlier ones, not just for its neighbour.
  EXPECT_EQ(outcome(record_tool_delivery(b.session, b.invocations[2], b.envelope(2, "out"))), kReorder);
  std::vector<Cid> delivered;
  for (std::size_t i = 0; i < 3; ++i) {
    // The same deliveries that were refused above pass now, so the refusals left the slots usable.
    ASSERT_TRUE(record_tool_delivery(b.session, b.invocations[i], b.envelope(i, "out")));
    delivered.push_back(*b.slot(i).delivery);
  }
  // The conversation goes on from the deliveries, in call order.
  const std::vector<Cid>& recorded = b.session.recorded_transcript();
  // Guards the line below, which steps back three places from the end.
  ASSERT_GE(recorded.size(), 3u);
  EXPECT_EQ(std::vector<Cid>(recorded.end() - 3, recorded.end()), delivered);

  // A substitute must wait its turn as well.
  Batch r;
  ASSERT_TRUE(r.begin(2));
  // Both calls are queued, so the state allows a resolution and the refusal is due to the order
  // alone.
  EXPECT_EQ(outcome(resolve_tool_call(r.session, r.invocations[1], r.envelope(1, "sub"))), kReorder);
  ASSERT_TRUE(resolve_tool_call(r.session, r.invocations[0], r.envelope(0, "sub")));
  ASSERT_TRUE(resolve_tool_call(r.session, r.invocations[1], r.envelope(1, "sub")));
  // A host resolution closes a slot as fully as a delivery does, so the batch counts as complete.
  EXPECT_TRUE(r.session.tool_calls().complete());
}

// The notice texts, spelled out here.
std::string notice(const Cid& invocation, const std::string& text, std::string_view reason) {
  // For a queued call and the reason stop, the text ends: The harness did not start this call.
  // Reason: stop.
  return "Harness notice for invocation " + invocation.to_string() + ": " + text + " Reason: " + std::string(reason);
}

TEST(InterruptToolBatch, ClosesEveryOpenSlotWithItsNotice) {
  Batch b;
  // Four calls, one for each way a slot can be open: the first stays queued, the second is
  // started, the third has an observed return, the fourth a failed return with a retained source.
  ASSERT_TRUE(b.begin(4));
  const Cid kept = retain_tool_output(b.session, "log", bytes_of("kept")).value();
  // A start needs no order between calls: the first is left queued while later ones run.
  ASSERT_TRUE(start_tool_call(b.session, b.invocations[1]));
  ASSERT_TRUE(start_tool_call(b.session, b.invocations[2]));
  ASSERT_TRUE(start_tool_call(b.session, b.invocations[3]));
  const Cid ret2 = record_tool_return(b.session, b.invocations[2], bytes_of("out"), {}).value();
  const Cid ret3 =
      record_tool_return(b.session, b.invocations[3], bytes_of("bad"), {ToolReturnKind::Failed, {kept}}).value();

  const std::uint64_t before = b.session.journal_length();
  const auto messages = interrupt_tool_batch(b.session, "host stopped").value();
  // One record for each of the four slots, with nothing extra for the interrupt as a whole.
  EXPECT_EQ(b.session.journal_length(), before + 4);
  // Only the first two states change; a return that was recorded is not taken back by the notice.
  const ToolCallState states[] = {ToolCallState::NotStarted, ToolCallState::Uncertain, ToolCallState::Returned,
                                  ToolCallState::Failed};
  // Written out in full so that a change in the wording shows up here. With no retained sources
  // the list is left empty, so the third text reads: Additional retained sources: . The fourth
  // names the one it kept.
  const std::string texts[] = {
      "The harness did not start this call.",
      "The harness did not observe this call return. It may have had side effects; verify state before deciding "
      "whether to issue a new call.",
      "The harness observed a return but did not finish its presentation. Retained return: " + ret2.to_string() +
          ". Additional retained sources: . Use re_read for bounded access.",
      "The harness observed a typed tool failure but did not finish its presentation. Retained return: " +
          ret3.to_string() + ". Additional retained sources: " + kept.to_string() + ". Use re_read for bounded access.",
  };
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(b.slot(i).state, states[i]);
    const Cid closing = *b.slot(i).delivery;
    json::Value::Object expected;
    expected.emplace("content", notice(b.invocations[i], texts[i], "host stopped"));
    expected.emplace("role", "tool");
    expected.emplace("tool_call_id", "c" + std::to_string(i));
    // The stored payload is compared as text, so the members have to be in key order: content,
    // role, tool_call_id.
    EXPECT_EQ(b.payload(closing), json::write(json::Value(std::move(expected))));
    // The restored messages end with the notices, in call order.
    EXPECT_EQ(json::write(messages.at(messages.size() - 4 + i)), b.payload(closing));
  }
  // The notice of a tool's own return draws on it; that of a failure keeps
  // the retained source among its causes.
  const frame::EventNode& third = b.session.events().at(*b.slot(2).delivery);
  // The third call's return came from the tool, and the notice that quotes its id counts it as a
  // source.
  EXPECT_EQ(third.payload.sources, frame::CidSet{ret2});
  // The call, its return and the kept output are all three causes of the fourth notice, whereas a
  // delivery names just the call and the return.
  EXPECT_EQ(b.session.events().at(*b.slot(3).delivery).parents, (frame::CidSet{b.invocations[3], ret3, kept}));
  // A call that never started has no return to point to, so the invocation is the single parent.
  EXPECT_EQ(b.session.events().at(*b.slot(0).delivery).parents, frame::CidSet{b.invocations[0]});

  // Closed slots have no notice to give.
  EXPECT_EQ(outcome(build_harness_notice(b.session, b.slot(0), "again")),
            "tool invocation has no unresolved protocol slot");
}

TEST(InterruptToolBatch, NoticeEnvelopePerFormat) {
  struct Case {
    const char* format;
    const char* calls;
    const char* messages;
    // Joined by commas in key order, which makes the expected member set a single string to
    // compare.
    std::string keys;  // the envelope's members, in order
  };
  // The notice takes the form its provider expects of a tool result. For ollama the call has an
  // empty id and the envelope carries none; anthropic gives the id as tool_call_id; responses has
  // an item with call_id and output in place of a role and content.
  const Case cases[] = {
      {"ollama", R"([{"function":{"arguments":"{}","name":"read"},"id":""}])",
       R"([{"role":"assistant","tool_calls":[{"function":{"name":"read","arguments":{}}}]}])", "content,role"},
      {"anthropic", R"([{"function":{"arguments":"{}","name":"read"},"id":"t1"}])",
       R"([{"role":"assistant","tool_calls":[{"id":"t1","name":"read","input":{}}]}])", "content,role,tool_call_id"},
      {"responses", R"([{"function":{"arguments":"{}","name":"read"},"id":"c1"}])",
       R"([{"role":"user","content":"hi"},{"type":"function_call","call_id":"c1","name":"read","arguments":"{}"}])",
       "call_id,output,type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    // Each format gets its own session. Batch::begin() is not used, because it writes the openai
    // envelope; the calls and messages of the case go in directly.
    Batch b(create_in_memory_session({}).value(), c.format);
    const auto invocations = begin_tool_batch(b.session, b.reply, parse_list(c.calls), parse_list(c.messages)).value();
    ASSERT_TRUE(interrupt_tool_batch(b.session, "r"));
    const journal::ToolCallView& slot = *b.session.tool_calls().find(invocations[0]);
    const json::Value envelope = parse(b.payload(*slot.delivery));
    std::string keys;
    for (const auto& [key, value] : envelope.as_object()) keys += (keys.empty() ? "" : ",") + key;
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(slot.state, ToolCallState::NotStarted);
  }
}

// ---------------------------------------------------------------------------
// Restore.

std::string slot_views(const Session& s) {
  // One line for each slot in call order, so two sessions can be compared by their whole slot
  // tables in a single string.
  std::string out;
  for (const Cid& invocation : s.tool_calls().invocations()) out += tool_call_json(s, invocation).value() + "\n";
  return out;
}

TEST(ToolCallRestore, ClosedBatchesReadBackAndAnOpenOneIsInterrupted) {
  // Declared before the sessions, so the directory is still there for the restores and goes away
  // last.
  platform::TempDir dir;
  // These outlive the block below, whose end destroys the writing session before the directory is
  // restored.
  std::string views;
  Cid head;
  std::vector<Cid> invocations;
  {
    Batch b(create_session(run_store::open_run_store(dir.path(), 1 << 20).value(), {}).value());
    ASSERT_TRUE(b.begin(3));
    invocations = b.invocations;
    // The first call is taken through a failed return to its delivery, the second is only started
    // and the third stays queued. So the batch is written with one closed and two open slots.
    ASSERT_TRUE(start_tool_call(b.session, invocations[0]));
    ASSERT_TRUE(record_tool_return(b.session, invocations[0], bytes_of("out"), {ToolReturnKind::Failed, {}}));
    ASSERT_TRUE(record_tool_delivery(b.session, invocations[0], b.envelope(0, "out")));
    ASSERT_TRUE(start_tool_call(b.session, invocations[1]));
    // Taken while two slots are open, to be compared at the end with the views after the restore.
    views = slot_views(b.session);
    // The head after the last record; restoring from it has to bring back the whole batch.
    head = b.session.head();
  }
  auto restored = restore(dir.path(), head, kAuthority);
  ASSERT_TRUE(restored) << restored.error();
  Session& s = *restored;
  EXPECT_FALSE(s.aborted());
  // Restoring has closed the two open slots itself; the test makes no call to
  // interrupt_tool_batch.
  EXPECT_TRUE(s.tool_calls().complete());
  const journal::ToolCallView& first = *s.tool_calls().find(invocations[0]);
  // The failed state is read back from the journal, and the slot keeps it because it was closed
  // before the restore.
  EXPECT_EQ(first.state, ToolCallState::Failed);
  const ToolCallState rest[] = {ToolCallState::Uncertain, ToolCallState::NotStarted};
  // Starts at 1, since the first call was already delivered; slot 1 is compared with rest[0] and
  // slot 2 with rest[1].
  for (std::size_t i = 1; i < 3; ++i) {
    const journal::ToolCallView& slot = *s.tool_calls().find(invocations[i]);
    EXPECT_EQ(slot.state, rest[i - 1]);
    auto bytes = s.store().load_source(s.events().at(*slot.delivery).payload.payload).value();
    const json::Value envelope = parse(std::string(bytes.begin(), bytes.end()));
    const std::string& content = envelope.find("content")->as_string();
    // The reason comes from the restore, not from this test, so only the end of the content is
    // compared here.
    EXPECT_TRUE(content.ends_with(" Reason: resumed after the previous writer stopped")) << content;
  }
  // A second restore admits the notices again and finds nothing open.
  const Cid after = s.head();
  // Includes the delivery ids of the notices, so the comparison below would notice a notice
  // written a second time.
  const std::string closed_views = slot_views(s);
  // The first restored session is given up before the same directory is opened again.
  drop_session(std::move(*restored));
  auto again = restore(dir.path(), after, kAuthority);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(slot_views(*again), closed_views);
  // Shows that the first restore did change the table, so that the equality above is not trivially
  // true.
  EXPECT_NE(closed_views, views);
}

// The writer is killed while the second of two calls runs; the restored run
// says that call may have had side effects, and never that it was done.
TEST(ToolCallRestore, WriterKilledInTheMiddleOfATwoCallBatch) {
  struct Case {
    const char* name;
    bool first_delivered;  // the first call ran to its delivery before the second started
    ToolCallState first;
    ToolCallState second;
  };
  // In the first row the first call is finished, so its state Returned survives and the second is
  // the uncertain one. In the second row the first call was running when the writer died, and the
  // second had not begun, so it must be reported as not started and not as uncertain.
  const Case cases[] = {
      {"first delivered, second started", true, ToolCallState::Returned, ToolCallState::Uncertain},
      {"first started, second queued", false, ToolCallState::Uncertain, ToolCallState::NotStarted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::TempDir dir;
    // Carries one line from the child to the parent: the head and the two invocation ids, which
    // the parent has no other way to learn.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    // The child is the writer that gets killed; the parent waits for its line, kills it and then
    // restores the run.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(report[0]);
      // The child leaves by _exit and not by return or an assertion: that skips destructors, so it
      // does not remove the directory the parent still needs, and it does not go on running the
      // other tests.
      auto created = create_session(run_store::open_run_store(dir.path(), 1 << 20).value(), {});
      // Each step of the child has its own exit code, from 1 to 5, so that a failure names the
      // step when the parent prints it.
      if (!created) ::_exit(1);
      Batch b(std::move(*created));
      if (!b.begin(2)) ::_exit(2);
      // Common to both rows: the first call starts, and in the second row nothing more happens.
      bool ok = static_cast<bool>(start_tool_call(b.session, b.invocations[0]));
      if (c.first_delivered) {
        // Chained with &&, so a step runs only if those before it passed, and one flag tells the
        // outcome of the whole chain.
        ok = ok && record_tool_return(b.session, b.invocations[0], bytes_of("out"), {}) &&
             record_tool_delivery(b.session, b.invocations[0], b.envelope(0, "out")) &&
             start_tool_call(b.session, b.invocations[1]);
      }
      if (!ok) ::_exit(3);
      // The host now runs the tool; the writer dies before it returns.
      std::string line =
          b.session.head().to_string() + " " + b.invocations[0].to_string() + " " + b.invocations[1].to_string() + "\n";
      // Written once the records are in the journal, so the parent cannot kill the child before
      // the state under test exists. After this the child just waits for the signal.
      if (::write(report[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(4);
      ::pause();
      ::_exit(5);
    }
    ::close(report[1]);
    // The parent has closed its own writing end by now. Were it still open, a child that exits
    // early would leave the read below waiting forever; this way it sees the end of the pipe and
    // stops with a short line.
    std::string line;
    char ch = 0;
    while (::read(report[0], &ch, 1) == 1 && ch != '\n') line += ch;
    ::close(report[0]);
    ::kill(child, SIGKILL);
    // Waiting collects the child and also makes sure it is gone before its directory is restored.
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that left by itself was not ended by a signal, so this fails and shows the exit code
    // of the step that went wrong.
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exit " << WEXITSTATUS(status);

    // Three ids of 59 characters with two spaces between them make 179; the newline is not kept.
    ASSERT_EQ(line.size(), 3 * 59 + 2) << line;
    // With 59 characters and a space each, the ids begin at 0, 60 and 120.
    const Cid head = ipld::parse_dag_cbor_cid(line.substr(0, 59)).value();
    const Cid first = ipld::parse_dag_cbor_cid(line.substr(60, 59)).value();
    const Cid second = ipld::parse_dag_cbor_cid(line.substr(120, 59)).value();

    auto restored = restore(dir.path(), head, kAuthority);
    ASSERT_TRUE(restored) << restored.error();
    Session& s = *restored;
    // No slot may stay open after the restore, although the writer had no chance to close any.
    EXPECT_TRUE(s.tool_calls().complete());
    EXPECT_EQ(s.tool_calls().find(first)->state, c.first);
    EXPECT_EQ(s.tool_calls().find(second)->state, c.second);
    // The call that was running at the kill: the second if the first had been delivered, otherwise
    // the first.
    const Cid uncertain = c.first_delivered ? second : first;
    const journal::ToolCallView& slot = *s.tool_calls().find(uncertain);
    ASSERT_TRUE(slot.delivery);
    // The slot is closed but has no return, so nothing suggests that the tool's result was seen.
    EXPECT_FALSE(slot.returned);
    auto bytes = s.store().load_source(s.events().at(*slot.delivery).payload.payload).value();
    const std::string expected =
        notice(uncertain,
               "The harness did not observe this call return. It may have had side effects; verify state before "
               "deciding whether to issue a new call.",
               "resumed after the previous writer stopped");
    // The whole text is compared, so the warning about side effects and the reason for the closing
    // must both be there.
    EXPECT_EQ(parse(std::string(bytes.begin(), bytes.end())).find("content")->as_string(), expected);
    // The notice is what the conversation goes on from.
    const auto messages = restored_messages(s).value();
    ASSERT_FALSE(messages.empty());
    // The last message belongs to the second call in both rows, because the slots close in call
    // order. Its text differs: in the first row that call was running, in the second it had not
    // started.
    EXPECT_EQ(messages.back().find("content")->as_string(),
              notice(second,
                     c.first_delivered ? "The harness did not observe this call return. It may have had side "
                                         "effects; verify state before deciding whether to issue a new call."
                                       : "The harness did not start this call.",
                     "resumed after the previous writer stopped"));
  }
}

// Records that claim what admission does not re-derive are refused, on
// append as on restore; the session operations never write them.
TEST(ToolCallAdmission, RecordsThatDoNotMatchTheirSlot) {
  namespace changes = journal::changes;
  using frame::Origin;
  // An event as a writer of its own might have stored it.
  auto event = [](Batch& b, Origin origin, std::string_view text, frame::CidSet parents) {
    // Kind and depth follow from the origin, so the event is consistent in itself and is admitted.
    // What is wrong with it shows only against the slot, when the record is appended.
    const auto kind = origin == Origin::Tool ? frame::EventKind::observation() : frame::EventKind::intervention();
    return admit_event(b.session, origin, kind, bytes_of(text), parents, {}, origin == Origin::Tool ? 0 : 1).value();
  };
  // Goes through the real operation, so the slot is in a true state before the hand-made record
  // arrives.
  auto started = [](Batch& b) { ASSERT_TRUE(start_tool_call(b.session, b.invocations[0])); };
  auto returned = [&](Batch& b) {
    started(b);
    ASSERT_TRUE(record_tool_return(b.session, b.invocations[0], bytes_of("out"), {}));
  };
  struct Case {
    const char* name;
    // Brings the batch to the state the case needs and then gives the record to append; the two
    // together make up the case.
    std::function<journal::ToolCallChange(Batch&)> change;
    const char* error;
  };
  const Case cases[] = {
      {"start twice",
       [&](Batch& b) -> journal::ToolCallChange {
         // start_tool_call would refuse the second start itself, so the record is built by hand to
         // reach the check in admission.
         started(b);
         return changes::Started{};
       },
       "only queued calls can start"},
      {"return before start",
       [&](Batch& b) -> journal::ToolCallChange {
         // The event is what a real return would have, so the missing start is the one thing
         // wrong.
         return changes::Returned{event(b, Origin::Tool, "x", {b.invocations[0]}), {}, ToolReturnKind::Observed, {}};
       },
       "only started calls can return"},
      {"timed out yet observed, refused before the event is read",
       [&](Batch& b) -> journal::ToolCallChange {
         // The reply stands in for a return event and would not pass as one. As the expected error
         // is about the classification, this also shows that the check comes first.
         started(b);
         return changes::Returned{b.reply, {}, ToolReturnKind::Observed, journal::ExecutionOutcome::TimedOut};
       },
       "native execution classification differs from return kind"},
      {"an observed return the harness wrote",
       [&](Batch& b) -> journal::ToolCallChange {
         // Denied does agree with Observed, so the record passes the classification and fails on
         // the origin: an observed return has to come from the tool.
         started(b);
         return changes::Returned{event(b, Origin::Harness, "x", {b.invocations[0]}),
                                  {},
                                  ToolReturnKind::Observed,
                                  journal::ExecutionOutcome::Denied};
       },
       "tool return provenance differs from its admitted producer"},
      {"an empty attachment",
       [&](Batch& b) -> journal::ToolCallChange {
         // After an observed return the slot accepts sources, so the check on the attachment
         // passes and the empty list itself is refused.
         returned(b);
         return changes::Sources{{}};
       },
       "empty tool source attachment is not a journal fact"},
      {"a verbatim delivery claimed by the harness",
       [&](Batch& b) -> journal::ToolCallChange {
         // The content equals the return, so the delivery should have the tool as its origin. The
         // parents are correct, which leaves the harness origin as the difference.
         returned(b);
         const std::string envelope = json::write(b.envelope(0, "out"));
         const frame::CidSet parents{b.invocations[0], *b.slot(0).returned};
         return changes::Delivered{event(b, Origin::Harness, envelope, parents)};
       },
       "tool delivery origin, sources, or causal links differ"},
      {"a notice that is not the rebuilt one",
       [&](Batch& b) -> journal::ToolCallChange {
         // The call is still queued, so the rebuilt notice says that it did not start, with the
         // reason r; the stored content says something else.
         const std::string envelope = json::write(b.envelope(0, "made up"));
         return changes::Closed{event(b, Origin::Harness, envelope, {b.invocations[0]}), "r"};
       },
       "recovery notice differs from recorded tool state"},
      {"a resolution after the start",
       [&](Batch& b) -> journal::ToolCallChange {
         // The envelope and its parent fit the call; what rules the resolution out is that the
         // call has started.
         started(b);
         const std::string envelope = json::write(b.envelope(0, "sub"));
         return changes::Resolved{event(b, Origin::Harness, envelope, {b.invocations[0]})};
       },
       "host resolution requires a queued call"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Batch b;
    ASSERT_TRUE(b.begin(1));
    journal::ToolCallChange change = c.change(b);
    // Taken after the case has set up its state, so any later difference comes from the refused
    // record.
    const std::string before = tool_call_json(b.session, b.invocations[0]).value();
    // Goes straight to the append, past the operations and their own checks, which is how a record
    // reaches admission on its own.
    auto appended = append_journal_record(b.session, journal::records::ToolCall{b.invocations[0], std::move(change)});
    ASSERT_FALSE(appended);
    EXPECT_EQ(error_text(appended.error()), c.error);
    // The refused record leaves the slot as it was, and the writer aborted.
    EXPECT_EQ(journal::write_tool_call_view(*b.session.tool_calls().find(b.invocations[0])), before);
    // A refusal at this point is a failed append, so the session does not go on, although the slot
    // was not changed.
    EXPECT_TRUE(b.session.aborted());
  }

  Batch b;
  ASSERT_TRUE(b.begin(1));
  // The reply is an admitted event but not an invocation, so the lookup fails before the kind of
  // change matters.
  auto unknown = append_journal_record(b.session, journal::records::ToolCall{b.reply, changes::Started{}});
  EXPECT_EQ(outcome(unknown), "tool invocation is not admitted");
  // The invocation asked for here is a valid one. It is refused because the failed append above
  // aborted the session, and that holds for reading a slot too.
  EXPECT_EQ(outcome(tool_call_json(b.session, b.invocations[0])),
            "session aborted after a failed journal append; restore a verified checkpoint");
}

}  // namespace
}  // namespace sorv::harness
