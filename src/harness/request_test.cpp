/*
 * Tests how a request body or a rendered message list becomes a projection and a request record in
 * the journal, and how those records are admitted, refused, bound to an accepted composition and
 * replayed. The fixture holds one in-memory session. Its helpers either go through the recording
 * calls or file records by Cid directly, so that a test can append what recording would refuse to
 * write. Refusals are judged by the exact error, the aborted flag and a state digest taken just
 * before the call. The last test writes a run to disk, restores it from its head and replays each
 * request to the same bytes.
 */
#include "harness/request.hpp"

#include "harness/composition_view.hpp"
#include "harness/journal_admission.hpp"
#include "harness/render.hpp"
#include "harness/restore.hpp"
#include "harness/session_test_support.hpp"
#include "harness/transcript.hpp"
#include "journal/catalog.hpp"
#include "journal/decision.hpp"
#include "journal/projection.hpp"
#include "journal/request_record.hpp"
#include "platform/temp_dir.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace sorv::harness {
namespace {

namespace rec = journal::records;
using journal::Entry;
using journal::Projection;
using journal::RequestRecord;
using testing::bytes_of;
using testing::record_prompt;
using testing::SessionAccess;
using testing::state_digest;

// Calling value() on a failed parse throws, so a typo in a test's JSON fails that test instead of
// passing for a refusal by the code under test.
json::Value parse(std::string_view text) { return json::parse(text).value(); }
std::vector<json::Value> parse_list(std::string_view text) { return json::parse_array(text).value(); }
std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Members are public because the admission cases are plain lambdas that take a RequestTest& and
// reach the session and the helpers through it.
class RequestTest : public ::testing::Test {
 public:
  // Starts from a session with no provider format and no accepted composition. Tests that walk a
  // table of aborting cases assign a new session over this one for each case.
  RequestTest() : session(create_in_memory_session({}).value()) {}

  // Takes the messages from the body's own member: "input" for the responses format, "messages"
  // for the others used here. A refusal comes back as the error, while a body that does not parse
  // throws before the call.
  std::expected<RecordedRequest, HarnessError> record(std::string_view body, std::string_view format) {
    return record_request(session, parse(body), format);
  }
  // Takes the messages from a separate list. A message member already in the body does not reach
  // the output; the provider renderer supplies its own.
  std::expected<RecordedRequest, HarnessError> render(std::string_view body, std::string_view format,
                                                      std::string_view messages) {
    return record_rendered_request(session, parse(body), format, parse_list(messages));
  }
  // The Cid has to name a source already filed in this session's store, otherwise value() throws.
  std::string source_text(const Cid& cid) { return text_of(session.store().load_source(cid).value()); }

  // An entry showing the whole material of an admitted event.
  Entry complete(const Cid& event) {
    // The event must already be in the session's events, since at() throws for an unknown Cid. The
    // entry then names both the event and the source its payload points to, and admission checks
    // that the two agree.
    const Cid source = session.events().at(event).payload.payload;
    const std::string material = source_text(source);
    // The range runs from 0 to the material's byte length, so nothing is cut off. The role is read
    // from the parsed material and so cannot drift from it.
    return Entry{event, source, std::string(message_role(parse(material))), {0, material.size()}};
  }
  // Files the template and then the projection in the store without appending to the journal. The
  // Cid it returns is therefore not yet a recorded projection; a test must append rec::Projection
  // before a request may name it.
  Cid put_projection(std::vector<Entry> entries, std::string_view templ = R"({"messages":[]})") {
    const Cid template_cid = session.store().put_source(bytes_of(templ)).value();
    const Projection projection{1, "json-messages-v1", "messages", template_cid, std::move(entries)};
    return journal::put_projection(session.store(), projection).value();
  }
  // A request record for `projection`, committed to `bytes`.
  Cid put_request(const Cid& projection, std::string_view bytes, std::string format,
                  std::optional<Cid> composition = std::nullopt) {
    // The bytes are filed as given and not compared with what the projection renders to, which
    // lets a test commit a request to the wrong bytes.
    const Cid commitment = session.store().put_source(bytes_of(bytes)).value();
    return journal::put_request_record(session.store(), RequestRecord{composition, projection, commitment, format})
        .value();
  }
  // A composition decision accepting `view`, with everything it names filed
  // in the store: catalog, policy, actor, the submission's event and, with
  // `queue`, the queued proposal. `change` may alter the records before
  // they are filed; the submission and the decision name the same queued
  // record.
  struct Filed {
    journal::Decision decision;
    journal::Catalog catalog;
    journal::Submission submission;
    std::optional<journal::Queued> queued;
  };
  // Files the records in dependency order, because each is named by the Cid of its content:
  // catalog, queued proposal, submission event, then decision. A field changed after its record is
  // filed would leave the later records naming the old one. Returns the decision's Cid, which the
  // session then holds as its accepted composition.
  Cid accept_composition(const Cid& view, bool queue = false, const std::function<void(Filed&)>& change = {}) {
    RunStore& store = session.store();
    // One empty projection serves both as the catalog's two projections and as the decision's view
    // before the change.
    const Cid empty = put_projection({});
    const Cid policy = journal::put_policy(store, 4096).value();
    const journal::Actor actor{"model", "harness"};
    const Cid actor_cid = journal::put_actor_record(store, actor).value();
    Filed f;
    f.catalog = journal::Catalog{std::nullopt,
                                 session.run_id(),
                                 session.root(),
                                 session.run_id(),
                                 std::nullopt,
                                 empty,
                                 empty,
                                 policy,
                                 session.context_revision(),
                                 std::nullopt,
                                 std::nullopt,
                                 {}};
    f.submission.actor = actor_cid;
    // The catalog Cid stays empty here because the catalog is filed only after the change has run;
    // it is filled in below.
    if (queue) f.queued = journal::Queued{{}, actor, {}};
    journal::Decision& d = f.decision;
    d.version = 1;
    d.run = session.run_id();
    d.root = session.root();
    d.context_revision = session.context_revision();
    d.actor = actor_cid;
    d.policy = policy;
    d.before = empty;
    d.after = view;
    // Runs before anything that depends on these records is filed, so an altered catalog gets its
    // own Cid and the other records name that one.
    if (change) change(f);

    const Cid catalog = journal::put_catalog(store, f.catalog).value();
    // An empty Cid means the change left the field alone. A case that sets another catalog keeps
    // it, which is how the mismatched submission gets through to the proof.
    if (f.submission.catalog == Cid{}) f.submission.catalog = catalog;
    if (d.catalog == Cid{}) d.catalog = catalog;
    if (f.queued) {
      if (f.queued->catalog == Cid{}) f.queued->catalog = catalog;
      // Has to come before the submission is encoded, since the submission carries this Cid inside
      // its bytes.
      d.queued = f.submission.queued = journal::put_queued(store, *f.queued).value();
    }
    const auto submission = journal::encode_submission(f.submission).value();
    // The proposal is the Cid of the admitted submission event, so the decision can be filed only
    // after this step.
    d.proposal =
        admit_event(session, frame::Origin::Model, frame::EventKind::observation(), submission, {}, {}, 0).value();
    const Cid cid = journal::put_decision(store, d).value();
    // Places the decision in the session directly instead of appending a journal record, so that
    // inconsistent decisions can be planted as the accepted one.
    SessionAccess::put_decision(session, cid, d);
    SessionAccess::set_accepted_composition(session, cid);
    return cid;
  }

  // Gives the bytes a request for this projection must commit to. It throws when the projection
  // does not render, so a case about a broken template must not call it.
  std::string rendered(const Cid& projection) {
    return render_projection(journal::read_projection(session.store(), projection).value(), session.store()).value();
  }

  Session session;
};

// With the responses format the string "hi" in "input" turns into a single user message, while
// "messages":[1] is an ordinary member and passes through untouched.
TEST_F(RequestTest, ResponsesBodyTakesItsInputAndTheTemplateKeepsAnEmptyOne) {
  auto recorded = record(R"({"model":"m","input":"hi","messages":[1]})", "responses");
  ASSERT_TRUE(recorded) << recorded.error();
  EXPECT_EQ(recorded->bytes, R"({"input":[{"content":"hi","role":"user"}],"messages":[1],"model":"m"})");

  const Projection projection = journal::read_projection(session.store(), recorded->projection).value();
  EXPECT_EQ(projection.renderer, "json-messages-v1");
  EXPECT_EQ(projection.field, "input");
  // The template is the body with its message field emptied, not removed: "input":"hi" becomes
  // "input":[], and rendering fills that array again.
  EXPECT_EQ(source_text(projection.template_), R"({"input":[],"messages":[1],"model":"m"})");
  ASSERT_EQ(projection.entries.size(), 1u);
  EXPECT_EQ(session.transcript(), std::vector<Cid>{projection.entries[0].event});

  const RequestRecord stored = journal::read_request_record(session.store(), recorded->request).value();
  // No composition was accepted, so the record names none. The commitment is the raw-codec Cid of
  // the very bytes handed back.
  EXPECT_EQ(stored, (RequestRecord{std::nullopt, recorded->projection,
                                   ipld::cid_of_bytes(ipld::Codec::Raw, recorded->bytes), "responses"}));
  EXPECT_EQ(session.indexes().last_request(), recorded->request);
  EXPECT_EQ(session.indexes().provider_format(), "responses");
  // The request is the last record appended, and without an accepted composition it moves the
  // context to its own journal node, which is the head.
  EXPECT_EQ(session.context_revision(), session.head());
}

// Keys are sorted at every depth, so the tool {"b":1, "a":2} comes out as {"a":2,"b":1}, and the
// layout of the caller's text leaves no trace in the bytes.
TEST_F(RequestTest, OtherMembersStayInKeyOrderWithoutWhitespace) {
  auto recorded = record(R"({ "tools" : [ {"b":1, "a":2} ], "temperature": 0.5, "model": "m",
                              "messages": [ {"role": "user", "content": "q"} ] })",
                         "openai");
  ASSERT_TRUE(recorded) << recorded.error();
  EXPECT_EQ(recorded->bytes,
            R"({"messages":[{"content":"q","role":"user"}],"model":"m","temperature":0.5,"tools":[{"a":2,"b":1}]})");
}

TEST_F(RequestTest, ReceiptCarriesTheBytesAsAStringThenIdAndProjection) {
  auto recorded = render(R"({"model":"m"})", "openai", R"([{"role":"user","content":"say \"hi\"\n"}])");
  ASSERT_TRUE(recorded) << recorded.error();
  EXPECT_EQ(recorded->bytes, R"({"messages":[{"content":"say \"hi\"\n","role":"user"}],"model":"m"})");
  const json::Value receipt = parse(recorded->receipt);
  // The nine characters are the opening brace, the quoted key of seven characters and the colon.
  // Comparing parsed values alone would not show that "bytes" comes first.
  EXPECT_EQ(recorded->receipt.substr(0, 9), R"({"bytes":)");
  EXPECT_EQ(receipt, json::Value(json::Value::Object{{"bytes", recorded->bytes},
                                                     {"id", recorded->request.to_string()},
                                                     {"projection", recorded->projection.to_string()}}));
  EXPECT_EQ(recorded->receipt, request_receipt(recorded->bytes, recorded->request, recorded->projection));
}

// The second call finds both messages among the events already admitted, so it appends only its
// projection and its request. Both have the same content as before and hence the same Cids, which
// is why the receipt matches and the session still counts one request.
TEST_F(RequestTest, RecordingTheSameRequestAgainReusesItsOccurrences) {
  const std::string body =
      R"({"model":"m","messages":[{"role":"system","content":"s"},{"role":"user","content":"q"}]})";
  auto first = record(body, "openai");
  ASSERT_TRUE(first) << first.error();
  const std::uint64_t length = session.journal_length();
  const std::size_t events = session.events().size();
  auto second = record(body, "openai");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(session.events().size(), events);
  EXPECT_EQ(session.journal_length(), length + 2);  // a projection and a request, nothing else
  EXPECT_EQ(second->receipt, first->receipt);
  EXPECT_EQ(session.requests().size(), 1u);
}

// Each format in a session of its own: the first request fixes it.
TEST(RenderedRequestTest, EachFormatUsesItsProviderRenderer) {
  // The list covers what the renderers treat differently: two kinds of instruction role, and an
  // assistant text with trailing spaces.
  const std::string messages = R"([{"role":"system","content":"a"},{"role":"developer","content":"b"},
                                   {"role":"user","content":"q"},{"role":"assistant","content":"r  "}])";
  struct Case {
    std::string_view format, body, renderer, field, bytes;
  };
  // Each body's own messages or input are replaced by the list. OpenAI keeps all four roles and
  // the trailing spaces. Anthropic lifts "a" into "system", joins "b" and "q" as two text blocks
  // of one user message and trims "r  " to "r". Responses joins "a" and "b" with a blank line into
  // "instructions" and keeps only the conversation in "input".
  const Case kCases[] = {
      {"openai", R"({"model":"m","messages":[9]})", "openai-messages-v1", "messages",
       R"({"messages":[{"content":"a","role":"system"},{"content":"b","role":"developer"},)"
       R"({"content":"q","role":"user"},{"content":"r  ","role":"assistant"}],"model":"m"})"},
      {"anthropic", R"({"model":"m","messages":[9]})", "anthropic-messages-v1", "messages",
       R"({"messages":[{"content":[{"text":"b","type":"text"},{"text":"q","type":"text"}],"role":"user"},)"
       R"({"content":[{"text":"r","type":"text"}],"role":"assistant"}],"model":"m","system":"a"})"},
      {"responses", R"({"model":"m","input":"ignored"})", "responses-messages-v1", "input",
       R"({"input":[{"content":"q","role":"user"},{"content":"r  ","role":"assistant"}],)"
       R"("instructions":"a\n\nb","model":"m"})"},
  };
  for (const Case& c : kCases) {
    Session session = create_in_memory_session({}).value();
    auto recorded = record_rendered_request(session, parse(c.body), c.format, parse_list(messages));
    ASSERT_TRUE(recorded) << c.format << ": " << recorded.error();
    EXPECT_EQ(recorded->bytes, c.bytes) << c.format;
    const Projection projection = journal::read_projection(session.store(), recorded->projection).value();
    EXPECT_EQ(projection.renderer, c.renderer);
    EXPECT_EQ(projection.field, c.field);
    EXPECT_EQ(session.indexes().provider_format(), c.format);
  }
}

// Refusals of the call itself: none of them moves the journal or aborts.
TEST_F(RequestTest, RefusalsBeforeAnythingIsAppended) {
  // Fixes the provider format to openai, which the cases about another format depend on, and gives
  // the digest and the head a state worth comparing.
  ASSERT_TRUE(record(R"({"messages":"first"})", "openai"));
  const std::string digest = state_digest(session);
  const Cid head = session.head();

  // 0xC3 opens a two-byte sequence, but "(" is not a continuation byte, so the error names one
  // invalid byte at index 0. The value is built directly instead of from JSON text, so the bad
  // bytes reach the recording call itself.
  json::Value::Object bad_text;
  bad_text.emplace("content", std::string("\xC3("));
  bad_text.emplace("role", "user");
  const std::vector<json::Value> not_utf8{json::Value(bad_text)};

  struct Case {
    std::string_view name;
    std::function<std::expected<RecordedRequest, HarnessError>()> call;
    HarnessError error;
  };
  // Cases with two faults pin the order of the checks. Recording a plain body reports its shape
  // before a changed format. Rendering reports an unknown provider first, then a changed format,
  // then the body's shape.
  const Case kCases[] = {
      {"body is an array", [&] { return record("[]", "openai"); },
       HarnessError::integrity("request must be an object")},
      {"no messages member", [&] { return record(R"({"input":[]})", "openai"); },
       HarnessError::integrity("request has no message input")},
      {"messages is a number", [&] { return record(R"({"messages":3})", "openai"); },
       HarnessError::integrity("request has no message input")},
      {"responses takes input, not messages", [&] { return record(R"({"messages":[]})", "responses"); },
       HarnessError::integrity("request has no message input")},
      {"unknown provider", [&] { return render("{}", "claude", "[]"); },
       HarnessError::integrity("unsupported provider renderer")},
      {"unknown provider before the body", [&] { return render("7", "json", "[]"); },
       HarnessError::integrity("unsupported provider renderer")},
      {"rendered body not an object", [&] { return render("[]", "openai", "[]"); },
       HarnessError::integrity("request must be an object")},
      {"another format", [&] { return record(R"({"messages":[]})", "anthropic"); },
       HarnessError::access("provider format changed within the session")},
      {"the body before the format", [&] { return record("[]", "anthropic"); },
       HarnessError::integrity("request must be an object")},
      {"the format before the rendered body", [&] { return render("[]", "anthropic", "[]"); },
       HarnessError::access("provider format changed within the session")},
      {"text that is not UTF-8", [&] { return record_rendered_request(session, parse("{}"), "openai", not_utf8); },
       HarnessError::integrity("invalid utf-8 sequence of 1 bytes from index 0")},
      {"system message after the conversation began",
       [&] { return render("{}", "openai", R"([{"role":"user","content":"q"},{"role":"system","content":"late"}])"); },
       HarnessError::proposal("invalid OpenAI chat message order: system messages must precede conversation history")},
  };
  for (const Case& c : kCases) {
    auto refused = c.call();
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), c.error) << c.name;
    EXPECT_EQ(session.head(), head) << c.name;
    EXPECT_FALSE(session.aborted()) << c.name;
    // The cases share one session, so a refusal that changed any digested state would also spoil
    // the cases after it.
    EXPECT_EQ(state_digest(session), digest) << c.name;
  }
}

// The first half records the composition format in a session already fixed to a provider, the
// second half in a fresh one, where a later anthropic request must still be free to fix the
// format.
TEST_F(RequestTest, CompositionContextNeitherFollowsNorFixesTheProviderFormat) {
  ASSERT_TRUE(record(R"({"messages":"a"})", "openai-messages-v1"));
  auto context = record(R"({"messages":"b"})", std::string(kCompositionContextFormat));
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(session.indexes().provider_format(), "openai-messages-v1");
  // The context request in between did not loosen the format: the session still holds to the one
  // its first request set.
  EXPECT_EQ(record(R"({"messages":"c"})", "anthropic-messages-v1").error(),
            HarnessError::access("provider format changed within the session"));

  Session fresh = create_in_memory_session({}).value();
  ASSERT_TRUE(record_request(fresh, parse(R"({"messages":"a"})"), kCompositionContextFormat));
  EXPECT_EQ(fresh.indexes().provider_format(), std::nullopt);
  EXPECT_TRUE(record_request(fresh, parse(R"({"messages":"a"})"), "anthropic"));
}

// The abort shows only when an append is tried, so a malformed body is still reported as such.
TEST_F(RequestTest, AbortedSessionRefusesAtItsFirstAppend) {
  SessionAccess::set_aborted(session, true);
  EXPECT_EQ(record(R"({"messages":[]})", "openai").error(), session_aborted());
  EXPECT_EQ(record("[]", "openai").error(), HarnessError::integrity("request must be an object"));
}

TEST_F(RequestTest, AcceptedCompositionBindsTheRequest) {
  // The prompt has to be an event of this session, because the view names it and the recorded
  // request must arrive at the same occurrence to give the same projection Cid.
  const Cid prompt = record_prompt(session, "fix it").value();
  // The view a composition accepted: this very prompt, in the template that
  // a body {"model":"m","messages":[...]} leaves.
  const Cid view = put_projection({complete(prompt)}, R"({"messages":[],"model":"m"})");
  const Cid accepted = accept_composition(view, /*queue=*/true);

  const std::uint64_t length = session.journal_length();
  const std::string digest = state_digest(session);
  struct Refusal {
    std::string_view name, body;
  };
  // Each body leads to a projection other than the accepted view, through its messages or through
  // its template: "model":"n" changes only the template and is refused just the same.
  const Refusal kDiffers[] = {
      {"one message more", R"({"model":"m","messages":[{"role":"user","content":"fix it"},"x"]})"},
      {"one message less", R"({"model":"m","messages":[]})"},
      {"another message", R"({"model":"m","messages":[{"role":"user","content":"fix that"}]})"},
      {"another number form", R"({"model":"m","messages":[{"role":"user","content":"fix it","n":1.0}]})"},
      {"another template", R"({"model":"n","messages":[{"role":"user","content":"fix it"}]})"},
  };
  for (const Refusal& r : kDiffers) {
    EXPECT_EQ(record(r.body, "openai").error(), HarnessError::proposal("request differs from accepted composition"))
        << r.name;
    EXPECT_EQ(session.journal_length(), length) << r.name;
    EXPECT_EQ(state_digest(session), digest) << r.name;
  }

  // Member order aside, the same request is the view; it appends no
  // transcript event and moves no context.
  const std::optional<Cid> context = session.context_revision();
  auto recorded = record(R"({"messages":[{"content":"fix it","role":"user"}],"model":"m"})", "openai");
  ASSERT_TRUE(recorded) << recorded.error();
  // Projections are named by their content, so equal Cids mean the same template, the same entries
  // and the same order.
  EXPECT_EQ(recorded->projection, view);
  EXPECT_EQ(recorded->composition, accepted);
  EXPECT_EQ(journal::read_request_record(session.store(), recorded->request).value().composition, accepted);
  // The two records are the projection and the request. The prompt was already an event and is
  // reused.
  EXPECT_EQ(session.journal_length(), length + 2);
  EXPECT_EQ(session.context_revision(), context);
  EXPECT_EQ(session.composition().accepted_composition(), accepted);
}

// What a request's admission proves of its composition, a recording proves
// before it appends anything; a forged request record meets the same proof
// at its admission, which aborts the session.
TEST_F(RequestTest, CompositionProofRefusals) {
  using Change = std::function<void(Filed&)>;
  struct Case {
    std::string_view name;
    bool queue;
    Change change;
    HarnessError error;
  };
  // A filed Cid that differs from the actor every case starts with, for a submission that claims
  // someone else.
  const Cid other_actor = journal::put_actor_record(session.store(), {"another", "harness"}).value();
  // A well-formed Cid of bytes that were not put in the store, so the lookup itself fails.
  const Cid missing = ipld::cid_of_bytes(ipld::Codec::DagCbor, std::string_view("never filed"));
  const HarnessError attribution = HarnessError::integrity("request composition attribution differs");
  const HarnessError queued = HarnessError::integrity("queued proposal differs from dispatched decision");
  // Each change breaks one link and leaves the others agreeing. The missing policy is set in both
  // the decision and the catalog for that reason: with only one changed, the attribution check
  // would refuse first. Cases that use the session capture this and run later, so they see the
  // session made for their own round.
  const Case kCases[] = {
      {"refused", false,
       [](Filed& f) { f.decision.outcome = journal::DecisionOutcome::refused(journal::RefusalKind::Stale); },
       HarnessError::integrity("request names a refused or different composition")},
      {"version 2", false, [](Filed& f) { f.decision.version = 2; },
       HarnessError::integrity("request names a refused or different composition")},
      {"submission of another catalog", false, [this](Filed& f) { f.submission.catalog = session.run_id(); },
       attribution},
      {"submission by another actor", false, [&](Filed& f) { f.submission.actor = other_actor; }, attribution},
      {"catalog under another policy", false,
       [this](Filed& f) { f.catalog.policy = journal::put_policy(session.store(), 1).value(); }, attribution},
      {"queued proposal with other changes", true,
       [this](Filed& f) { f.queued->proposal.changes.push_back({session.run_id(), journal::ChangeAction::Park, "r"}); },
       queued},
      {"queued by another actor", true, [](Filed& f) { f.queued->actor.model = "another"; }, queued},
      {"a policy that is not filed", false, [&](Filed& f) { f.decision.policy = f.catalog.policy = missing; },
       HarnessError::storage("node not found: " + missing.to_string())},
  };
  for (const Case& c : kCases) {
    // Each case runs twice in a fresh session: once through the recording call, which must refuse
    // and leave the session usable, and once by appending a forged request, which must abort it.
    for (const bool forged : {false, true}) {
      session = create_in_memory_session({}).value();
      const Cid prompt = record_prompt(session, "fix it").value();
      const Cid view = put_projection({complete(prompt)}, R"({"messages":[],"model":"m"})");
      const Cid accepted = accept_composition(view, c.queue, c.change);
      // This body matches the accepted view exactly, so the refusal can come only from the proof
      // and not from a differing request.
      const std::string body = R"({"messages":[{"content":"fix it","role":"user"}],"model":"m"})";
      const std::string digest = state_digest(session);
      if (!forged) {
        EXPECT_EQ(record(body, "openai").error(), c.error) << c.name;
        EXPECT_FALSE(session.aborted()) << c.name;
        EXPECT_EQ(state_digest(session), digest) << c.name;
        continue;
      }
      // The projection is recorded first and the request commits to its true bytes. Otherwise
      // admission would stop at an unrecorded projection or a replay mismatch and not reach the
      // composition.
      ASSERT_TRUE(append_journal_record(session, rec::Projection{view})) << c.name;
      const Cid request = put_request(view, rendered(view), "openai", accepted);
      EXPECT_EQ(append_journal_record(session, rec::Request{request}).error(), c.error) << c.name;
      EXPECT_TRUE(session.aborted()) << c.name;
    }
  }
}

// The decision's "after" is left unset. The run's Cid fills the fields that merely need some
// value, and the decision is not filed in the store, as only its Cid is computed.
TEST_F(RequestTest, AcceptedDecisionWithoutAViewIsRefused) {
  journal::Decision decision;
  decision.run = decision.catalog = decision.proposal = decision.actor = decision.policy = decision.before =
      session.run_id();
  decision.root = session.root();
  decision.context_revision = session.context_revision();
  const Cid cid = journal::decision_cid(decision).value();
  SessionAccess::put_decision(session, cid, decision);
  SessionAccess::set_accepted_composition(session, cid);
  EXPECT_EQ(record(R"({"messages":[]})", "openai").error(), HarnessError::integrity("accepted view absent"));
  // One entry is what a new session already has, so the refused call appended nothing.
  EXPECT_EQ(session.journal_length(), 1u);
}

// A new event is never pinned: whether a context keeps the pins is decided
// from the occurrences it reuses, before any new message is appended.
TEST_F(RequestTest, PinnedOccurrencesMustBeShown) {
  // The prompt must be shown in the transcript and then pinned; the pin names this occurrence by
  // its event Cid.
  const Cid objective = record_prompt(session, "the objective").value();
  ASSERT_TRUE(testing::record_transcript(session, {objective}));
  ASSERT_TRUE(append_journal_record(session, rec::SemanticPins{{"o", {{journal::PinKind::Objective, objective}}}}));
  const std::uint64_t length = session.journal_length();
  // The new text matches no earlier occurrence, so nothing in the request can stand for the pinned
  // one, and the call is refused with the journal at its old length.
  EXPECT_EQ(record(R"({"messages":[{"role":"user","content":"something else"}]})", "openai").error(),
            HarnessError::proposal("context omits a current semantic pin (possibly a stale revision)"));
  EXPECT_EQ(session.journal_length(), length);
  EXPECT_FALSE(session.aborted());

  auto recorded = record(R"({"messages":[{"role":"user","content":"the objective"},"next"]})", "openai");
  ASSERT_TRUE(recorded) << recorded.error();
  const Projection projection = journal::read_projection(session.store(), recorded->projection).value();
  // The same text is resolved to the pinned event instead of a new one, and that satisfies the
  // pin; "next" follows as a new message.
  EXPECT_EQ(projection.entries.at(0).event, objective);
}

// The admission arms, through records that no recording call would write;
// every refusal aborts the session.
TEST_F(RequestTest, ProjectionAndRequestAdmissionRefusals) {
  struct Case {
    std::string_view name;
    // Sets up and gives the record under test.
    std::function<journal::JournalRecord(RequestTest&)> record;
    HarnessError error;
  };
  // Each lambda prepares everything but the fault in question, because admission stops at the
  // first check that fails and the test expects that exact error.
  const Case kCases[] = {
      {"projection of an event never admitted",
       [](RequestTest& t) {
         const Cid prompt = admit_event(t.session, frame::Origin::Operator, frame::EventKind::observation(),
                                        bytes_of(testing::message("user", "q")), {}, {}, 0)
                                .value();
         Entry entry{prompt, ipld::cid_of_bytes(ipld::Codec::Raw, testing::message("user", "q")), "user", {0, 32}};
         return rec::Projection{t.put_projection({entry})};
       },
       HarnessError::integrity("projection names unadmitted event")},
      {"projection substituting material",
       [](RequestTest& t) {
         // The entry is right except for its source, which is filed and readable, so only the
         // pairing of event and material can be refused.
         Entry entry = t.complete(record_prompt(t.session, "q").value());
         entry.source = t.session.store().put_source(bytes_of(testing::message("user", "other"))).value();
         return rec::Projection{t.put_projection({entry})};
       },
       HarnessError::integrity("projection substituted an event's material")},
      {"projection that does not render",
       [](RequestTest& t) { return rec::Projection{t.put_projection({}, R"({"messages":{}})")}; },
       HarnessError::integrity("request template must contain an empty message array")},
      {"request for a projection never recorded",
       [](RequestTest& t) {
         // The projection is in the store but has no journal record, and being stored is not
         // enough.
         const Cid projection = t.put_projection({});
         return rec::Request{t.put_request(projection, t.rendered(projection), "openai")};
       },
       HarnessError::integrity("request names an unrecorded projection")},
      {"request committed to other bytes",
       [](RequestTest& t) {
         // The empty projection renders to {"messages":[]}, while the commitment is to bytes with
         // an extra "x":1, so the replay cannot match.
         const Cid projection = t.put_projection({});
         EXPECT_TRUE(append_journal_record(t.session, rec::Projection{projection}));
         return rec::Request{t.put_request(projection, R"({"messages":[],"x":1})", "openai")};
       },
       HarnessError::integrity("request replay differs from dispatch commitment")},
      {"request committed under a dag-cbor Cid",
       [](RequestTest& t) {
         const Cid projection = t.put_projection({});
         EXPECT_TRUE(append_journal_record(t.session, rec::Projection{projection}));
         const std::string bytes = t.rendered(projection);
         // The bytes themselves are filed, which leaves the codec in the Cid as the fault: 0x71 is
         // dag-cbor where a commitment must be raw, 0x55. Putting the record succeeds, and the
         // refusal comes at admission.
         t.session.store().put_source(bytes_of(bytes)).value();
         Cid commitment = ipld::cid_of_bytes(ipld::Codec::DagCbor, bytes);
         return rec::Request{
             journal::put_request_record(t.session.store(), RequestRecord{std::nullopt, projection, commitment, "x"})
                 .value()};
       },
       HarnessError::storage("failed to decode value from canonical dag-cbor: Msg(\"CID is not the "
                             "content-addressable profile: expected raw codec 0x55, got 0x71\")")},
      {"request in another provider format",
       [](RequestTest& t) {
         // This first request fixes the format. The later projection and its bytes are sound, so
         // the format is all that differs.
         EXPECT_TRUE(t.record(R"({"messages":[]})", "openai-messages-v1"));
         const Cid projection = t.put_projection({});
         EXPECT_TRUE(append_journal_record(t.session, rec::Projection{projection}));
         return rec::Request{t.put_request(projection, t.rendered(projection), "anthropic-messages-v1")};
       },
       HarnessError::access("provider format changed within the session")},
      {"request binding a composition that is not the session's",
       [](RequestTest& t) {
         // No composition is accepted in this session, so a request that names any Cid as its
         // composition does not match.
         const Cid projection = t.put_projection({});
         EXPECT_TRUE(append_journal_record(t.session, rec::Projection{projection}));
         return rec::Request{t.put_request(projection, t.rendered(projection), "openai", t.session.run_id())};
       },
       HarnessError::integrity("request composition binding mismatch")},
  };
  for (const Case& c : kCases) {
    RequestTest& t = *this;
    t.session = create_in_memory_session({}).value();
    const journal::JournalRecord record = c.record(t);
    // Taken after the record is built, since some setups append records of their own. The digest
    // stays equal although the session aborts, so it does not cover the aborted flag, which is
    // checked separately.
    const std::string digest = state_digest(t.session);
    auto refused = append_journal_record(t.session, record);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), c.error) << c.name;
    EXPECT_TRUE(t.session.aborted()) << c.name;
    EXPECT_EQ(state_digest(t.session), digest) << c.name;
  }
}

TEST_F(RequestTest, ProjectionsAndRequestsMoveTheContextUnlessTheyRestateTheView) {
  const Cid prompt = record_prompt(session, "q").value();
  const Cid projection = put_projection({complete(prompt)});
  const Cid projection_node = append_journal_record(session, rec::Projection{projection}).value();
  EXPECT_EQ(session.context_revision(), projection_node);
  // transcript() follows what the latest projection shows, while recorded_transcript() stays empty
  // because no transcript record was appended.
  EXPECT_EQ(session.transcript(), std::vector<Cid>{prompt});
  EXPECT_EQ(session.recorded_transcript(), std::vector<Cid>{});

  // An empty projection renders and shows nothing.
  ASSERT_TRUE(append_journal_record(session, rec::Projection{put_projection({})}));
  EXPECT_EQ(session.transcript(), std::vector<Cid>{});

  // An accepted decision whose "after" is the first projection, planted directly; the run's Cid
  // fills the fields this test does not examine.
  journal::Decision decision;
  decision.version = 1;
  decision.run = decision.catalog = decision.proposal = decision.actor = decision.policy = decision.before =
      session.run_id();
  decision.root = session.root();
  decision.context_revision = session.context_revision();
  decision.after = projection;
  const Cid accepted = journal::decision_cid(decision).value();
  SessionAccess::put_decision(session, accepted, decision);
  SessionAccess::set_accepted_composition(session, accepted);
  const std::optional<Cid> before = session.context_revision();
  // The view was last shown before the empty projection, yet recording it again counts as
  // restating the accepted composition: neither the context revision nor the acceptance changes.
  ASSERT_TRUE(append_journal_record(session, rec::Projection{projection}));
  EXPECT_EQ(session.context_revision(), before);
  EXPECT_EQ(session.composition().accepted_composition(), accepted);

  // Once the context moved on, a request without a composition ends the
  // accepted one and moves the context again.
  const Cid other = put_projection({});
  ASSERT_TRUE(append_journal_record(session, rec::Projection{other}));
  const std::string bytes = rendered(other);
  const Cid request = put_request(other, bytes, "openai");
  const Cid request_node = append_journal_record(session, rec::Request{request}).value();
  EXPECT_EQ(session.context_revision(), request_node);
  EXPECT_EQ(session.composition().accepted_composition(), std::nullopt);
  EXPECT_EQ(session.indexes().last_request(), request);
  // The check returns the replayed bytes on success, so the proof and the content are tested
  // together.
  const auto proven = check_request_commitment(session, journal::read_request_record(session.store(), request).value());
  EXPECT_EQ(text_of(proven.value()), bytes);
}

// The inner block ends the first session before the store is opened again, so what the restored
// session knows must come from the directory and the head Cid.
TEST(RequestRestoreTest, ARunWithRequestsRestoresToTheSameStateAndBytes) {
  platform::TempDir dir;
  const std::string store_dir = dir / "store";
  std::string digest;
  std::vector<std::pair<Cid, std::string>> recorded;
  Cid head;
  {
    Session s = create_session(run_store::open_run_store(store_dir, 1 << 20).value(), {}).value();
    // The array is left open so that each turn can append to it; the closing bracket is added only
    // for the call. The requests carry 2, 4, 6 and 8 messages, each list extending the one before
    // it.
    std::string conversation = R"([{"role":"system","content":"be brief"})";
    for (int turn = 0; turn < 4; ++turn) {
      conversation += R"(,{"role":"user","content":"q)" + std::to_string(turn) + R"("})";
      auto r = record_rendered_request(s, parse(R"({"model":"m"})"), "anthropic", parse_list(conversation + "]"));
      ASSERT_TRUE(r) << r.error();
      recorded.emplace_back(r->request, r->bytes);
      conversation += R"(,{"role":"assistant","content":"a)" + std::to_string(turn) + R"("})";
    }
    // Taken after the last request, so the digest and the head describe the same point in the
    // journal.
    digest = state_digest(s);
    head = s.head();
  }
  Session restored = restore(store_dir, head, "local-session").value();
  EXPECT_EQ(state_digest(restored), digest);
  // Earlier requests must replay too, not just the last one, though the conversation has grown
  // since they were recorded.
  for (const auto& [request, bytes] : recorded) {
    EXPECT_EQ(text_of(replay(restored, request).value()), bytes);
  }
  // The restored run keeps its provider format.
  EXPECT_EQ(record_rendered_request(restored, parse("{}"), "openai", {}).error(),
            HarnessError::access("provider format changed within the session"));
}

}  // namespace
}  // namespace sorv::harness
