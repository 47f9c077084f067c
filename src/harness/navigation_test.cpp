// Projection, selection, retrieval and the catalog through a real session:
// what each keeps, what it records, and every budget at its bound.
#include "harness/message_projection.hpp"
#include "harness/message_selection.hpp"
#include "harness/navigation_catalog.hpp"
#include "harness/restore.hpp"
#include "harness/retrieval.hpp"
#include "harness/session_test_support.hpp"
#include "harness/side_records.hpp"
#include "harness/transcript.hpp"
#include "platform/temp_dir.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace sorv::harness {
namespace {

using testing::config_from;

// A fixture that does not parse makes value() throw, so a typo in a literal fails the test at once
// instead of passing an empty list on.
std::vector<json::Value> messages_of(std::string_view json_array) { return json::parse_array(json_array).value(); }

// Writes the list as one array, brackets and commas included. Its size is therefore the same count
// a projection's byte budget is held to, which lets a test set a budget exactly at the bound.
std::string text_of(const std::vector<json::Value>& values) { return json::write(json::Value(values)); }

// Synchronises the messages into the session and gives the Cid of each one's event, in message
// order, so events[i] belongs to messages[i]. This appends to the journal; a test that compares
// journal lengths must take its first length after this call or after a first projection.
std::vector<Cid> occurrences(Session& session, const std::vector<json::Value>& messages) {
  std::vector<Cid> out;
  const std::vector<journal::Entry> entries = sync_transcript(session, messages).value();
  for (const journal::Entry& entry : entries) out.push_back(entry.event);
  return out;
}

// Keeps order and duplicates as given, because the selection tests depend on both: a repeated Cid
// must reach the refusal, and a reordered list counts as another selection.
std::vector<std::string> texts(std::initializer_list<Cid> cids) {
  std::vector<std::string> out;
  for (const Cid& c : cids) out.push_back(c.to_string());
  return out;
}

// The key must be present, since the result of find is dereferenced unchecked. The reference
// points into the object, so callers hold the page or catalog in a local while they use it.
const json::Value& member(const json::Value& object, std::string_view key) { return *object.find(key); }

// Two 7-byte messages dropped by a selection of the third: the frame's
// material is [{"a":1},{"b":2}], 17 bytes.
struct TwoElided {
  // Declared ahead of the other members and moved in first; the constructor body then fills events
  // and frame from it.
  Session session;
  std::vector<json::Value> messages = messages_of(R"([{"a":1},{"b":2},{"content":"now","role":"user"}])");
  std::vector<Cid> events;
  Cid frame;

  explicit TwoElided(Session s) : session(std::move(s)) {
    events = occurrences(session, messages);
    // Naming just the third message makes the other two the elided ones. The budget of 1000 leaves
    // room for the pointer message, so what is dropped here follows from the selection and not
    // from a lack of bytes.
    const auto projected = project_selection(session, messages, texts({events[2]}), 1000).value();
    frame = session.indexes().latest_packet().value();
    EXPECT_EQ(text_of(projected), R"([{"content":"Earlier material is retained in frame )" + frame.to_string() +
                                      R"(. Call re_read with that CID to retrieve bounded slices; a slice reports )"
                                      R"(whether more remains.","role":"user"},{"content":"now","role":"user"}])");
  }
};

TEST(RetrievalTest, PacketReadInPages) {
  TwoElided run(create_in_memory_session({}).value());
  Session& s = run.session;
  // One elision event per dropped message, in the order of the units in the frame. The receipt
  // check below relies on this order to match a part with its source.
  const std::vector<Cid>& elisions = s.indexes().packet_events().at(run.frame);
  ASSERT_EQ(elisions.size(), 2u);

  // Eight bytes are the opening bracket and the seven bytes of the first message. The bracket
  // belongs to no source, so 7 and not 8 is charged as fetched.
  const json::Value first = re_read(s, run.frame.to_string(), 0, 8).value();
  EXPECT_EQ(member(first, "text").as_string(), R"([{"a":1})");
  EXPECT_EQ(member(first, "offset").as_u64(), 0u);
  EXPECT_EQ(member(first, "end").as_u64(), 8u);
  EXPECT_EQ(member(first, "next_offset").as_u64(), 8u);
  EXPECT_EQ(member(first, "total_bytes").as_u64(), 17u);
  EXPECT_FALSE(member(first, "complete").as_bool());
  EXPECT_EQ(member(first, "cid").as_string(), run.frame.to_string());
  EXPECT_EQ(s.budgets().dereferences(), 1u);
  EXPECT_EQ(s.budgets().fetched_bytes(), 7u);
  // A page carries the Cid of its own receipt, which can be read back from the store to see which
  // sources the page drew on.
  const Cid receipt = ipld::parse_dag_cbor_cid(member(first, "retrieval").as_string()).value();
  const frame::RetrievalNode node = frame::read_retrieval_node(s.store(), receipt).value();
  ASSERT_EQ(node.payload.parts.size(), 1u);
  EXPECT_EQ(node.payload.parts[0].source, elisions[0]);
  // The span counts within the source message, not within the frame: bytes 1 to 8 of the material
  // are bytes 0 to 7 of the first message.
  EXPECT_EQ(node.payload.parts[0].span, (frame::Span{0, 7}));
  // The admitted receipt made the page's text known.
  EXPECT_TRUE(s.indexes().retrieved_texts().contains(json::write(first)));

  // Starts at the first page's next_offset and asks for exactly the rest: a comma, seven bytes of
  // message and the closing bracket make 9, and 8 + 9 = 17. Reaching the end exactly must already
  // count as complete, with no next offset.
  const json::Value second = re_read(s, run.frame.to_string(), 8, 9).value();
  EXPECT_EQ(member(second, "text").as_string(), R"(,{"b":2}])");
  EXPECT_TRUE(member(second, "next_offset").is_null());
  EXPECT_TRUE(member(second, "complete").as_bool());
  EXPECT_EQ(s.budgets().dereferences(), 2u);
  EXPECT_EQ(s.budgets().fetched_bytes(), 14u);

  // Punctuation only: no part, still one dereference, nothing fetched.
  const json::Value comma = re_read(s, run.frame.to_string(), 8, 1).value();
  EXPECT_EQ(member(comma, "text").as_string(), ",");
  EXPECT_EQ(s.budgets().dereferences(), 3u);
  EXPECT_EQ(s.budgets().fetched_bytes(), 14u);

  // The end of the material is an empty, complete page; past it, a refusal.
  const json::Value empty = re_read(s, run.frame.to_string(), 17, 4).value();
  EXPECT_EQ(json::write(member(empty, "bytes")), "[]");
  EXPECT_TRUE(member(empty, "complete").as_bool());
  EXPECT_TRUE(member(empty, "next_offset").is_null());
  EXPECT_EQ(re_read(s, run.frame.to_string(), 18, 4).error(),
            HarnessError::proposal("retrieval offset exceeds packet"));
  // A refused offset is the caller's mistake and leaves the session usable, unlike a refused
  // journal record, which aborts it.
  EXPECT_FALSE(s.aborted());
}

TEST(RetrievalTest, EventReadBoundsAndRefusals) {
  // Both limits are small on purpose: four bytes puts the slice bound within reach of the cases,
  // and three dereferences are used up by the three successful reads further down.
  Session session = create_in_memory_session(config_from(R"({"max_slice_bytes": 4, "max_dereferences": 3})")).value();
  const Cid prompt = testing::record_prompt(session, "h\xc3\xa9llo").value();
  const std::uint64_t size = testing::message("user", "h\xc3\xa9llo").size();
  const std::string cid = prompt.to_string();
  const std::string raw = message_source("x").to_string();
  // A well-formed Cid of the right codec for content the session has not recorded. It gets through
  // parsing and is refused by the closure check, whereas the raw Cid above fails at parsing.
  const std::string foreign = ipld::cid_of_bytes(ipld::Codec::DagCbor, base::bytes_of("x")).to_string();

  struct Case {
    std::string cid;
    std::uint64_t offset, max_bytes;
    HarnessError error;
  };
  // The slice size must lie between 1 and max_slice_bytes, so both 0 and 5 are refused. The offset
  // case uses size + 1 because size itself is a valid offset, as the last successful read of this
  // test shows.
  const Case kRefused[] = {
      {cid, 0, 0, HarnessError::budget("retrieval bounds")},
      {cid, 0, 5, HarnessError::budget("retrieval bounds")},
      {cid, size + 1, 4, HarnessError::proposal("retrieval offset exceeds material")},
      {foreign, 0, 4, HarnessError::access("CID absent from authorized session closure")},
      {"not a cid", 0, 4, HarnessError::integrity(ipld::parse_dag_cbor_cid("not a cid").error().display())},
      {raw, 0, 4, HarnessError::integrity(ipld::parse_dag_cbor_cid(raw).error().display())},
  };
  // The cases share one session. If a refusal counted as a dereference, the limit of three would
  // be used up halfway and later cases would report the wrong error.
  for (const Case& c : kRefused) {
    EXPECT_EQ(re_read(session, c.cid, c.offset, c.max_bytes).error(), c.error) << c.cid << " " << c.offset;
    EXPECT_FALSE(session.aborted());
  }
  // Refusals before the slice charge nothing.
  EXPECT_EQ(session.budgets().dereferences(), 0u);
  EXPECT_EQ(session.budgets().fetched_bytes(), 0u);

  // max_bytes equal to max_slice_bytes passes; the page starts inside "é".
  const json::Value page = re_read(session, cid, 14, 4).value();
  EXPECT_TRUE(member(page, "text").is_null());
  EXPECT_EQ(json::write(member(page, "bytes")), "[169,108,108,111]");
  EXPECT_EQ(member(page, "end").as_u64(), 18u);
  // The whole source message is charged, although the page holds four bytes of it.
  EXPECT_EQ(session.budgets().fetched_bytes(), size);
  EXPECT_EQ(session.budgets().dereferences(), 1u);
  // The same range again charges again and appends another receipt.
  const std::uint64_t length = session.journal_length();
  ASSERT_TRUE(re_read(session, cid, 14, 4));
  EXPECT_EQ(session.journal_length(), length + 1);
  EXPECT_EQ(session.budgets().fetched_bytes(), 2 * size);
  // An empty page at the very end still uses up a dereference, the third and last one allowed.
  ASSERT_TRUE(re_read(session, cid, size, 4));
  // Three dereferences used: the fourth read is out of bounds.
  EXPECT_EQ(re_read(session, cid, 0, 4).error(), HarnessError::budget("retrieval bounds"));
}

TEST(RetrievalTest, FetchBudgetAtItsBound) {
  const std::uint64_t size = testing::message("user", "abc").size();
  // The budget is two whole messages. Each one-byte read charges the full message, 31 bytes for
  // this prompt, so two reads bring the total to exactly 62.
  Session session =
      create_in_memory_session(config_from(R"({"max_fetched_bytes": )" + std::to_string(2 * size) + "}")).value();
  const std::string cid = testing::record_prompt(session, "abc").value().to_string();
  ASSERT_TRUE(re_read(session, cid, 0, 1));
  ASSERT_TRUE(re_read(session, cid, 0, 1));
  // Fetched bytes equal to the budget pass the turn's check; the source
  // then does not fit in what is left.
  EXPECT_EQ(session.budgets().fetched_bytes(), 2 * size);
  EXPECT_EQ(re_read(session, cid, 0, 1).error(), HarnessError::budget("retrieval source bytes or dereferences"));
  // One byte above the budget moves the refusal to the earlier check, which compares the turn's
  // total before looking at any source; hence the different error text.
  session.budgets().count_fetched_bytes(1);
  EXPECT_EQ(re_read(session, cid, 0, 1).error(), HarnessError::budget("retrieval bytes"));
  // A new turn starts its counters afresh, so the same read passes again.
  start_turn(session);
  EXPECT_TRUE(re_read(session, cid, 0, 1));
}

// A clock that moves a second each time it is read: every navigation
// operation overruns a one-second budget.
class RushingClock : public platform::EnvWrapper {
 public:
  RushingClock() : EnvWrapper(platform::default_env()) {}
  // Advances first and then returns, so two successive readings are a full second apart, however
  // little work lies between them.
  std::chrono::steady_clock::time_point now() override { return at_ += std::chrono::seconds(1); }

 private:
  std::chrono::steady_clock::time_point at_{};
};

TEST(RetrievalTest, OverrunDiscardsThePageButKeepsChargesAndReceipt) {
  RushingClock clock;
  // With 999 ms allowed, a single step of the clock between start and finish is already an
  // overrun.
  Session session = create_in_memory_session(config_from(R"({"max_elapsed_ms": 999})"), clock).value();
  const std::string cid = testing::record_prompt(session, "abc").value().to_string();
  const std::uint64_t length = session.journal_length();
  // The read itself completes and its receipt is appended before the elapsed time is checked,
  // which is why the journal has grown by one although the caller gets an error and no page.
  EXPECT_EQ(re_read(session, cid, 0, 2).error(), HarnessError::budget("navigation elapsed time"));
  EXPECT_EQ(session.journal_length(), length + 1);
  EXPECT_EQ(session.budgets().dereferences(), 1u);
  // Already over: refused before the clock is read, nothing charged.
  EXPECT_EQ(re_read(session, cid, 0, 2).error(), HarnessError::budget("navigation elapsed time"));
  EXPECT_EQ(session.budgets().dereferences(), 1u);
  EXPECT_EQ(session.journal_length(), length + 1);
}

// Calls check_selection directly with made-up sizes and Cids, so each rule can be tried at its
// exact bound without a session.
TEST(SelectionTest, CheckSelectionRefusals) {
  auto key = [](std::string k) { return std::set<std::string, std::less<>>{std::move(k)}; };
  auto dag = [](std::string_view text) { return ipld::cid_of_bytes(ipld::Codec::DagCbor, text); };
  const Cid A = dag("a"), B = dag("b"), C = dag("c"), D = dag("d");
  // A is protected and must be in every selection. B and C share the exchange key x and must be
  // taken together or left together. D is free. The first number is the message's size in bytes.
  const std::vector<SelectionEntry> entries = {
      {10, {}, A, true}, {5, key("x"), B, false}, {5, key("x"), C, false}, {3, {}, D, false}};
  struct Case {
    std::vector<Cid> selected;
    std::uint64_t budget;
    std::optional<HarnessError> error;
  };
  const HarnessError unauthorized = HarnessError::proposal("duplicate or unauthorized selection");
  const Case kCases[] = {
      // Everything: 2 brackets + 3 commas + 23 bytes = 28.
      {{A, B, C, D}, 28, std::nullopt},
      {{A, B, C, D}, 27, HarnessError::budget("projection bytes")},
      {{A, A}, 100, unauthorized},
      {{A, dag("e")}, 100, unauthorized},
      {{B, C, D}, 100, HarnessError::proposal("selection drops pinned input or unseen result")},
      {{A, B}, 100, HarnessError::proposal("selection splits a tool exchange")},
      {{A, D}, 16, std::nullopt},
      {{A, D}, 15, HarnessError::budget("projection bytes")},
      {{}, 100, HarnessError::proposal("selection drops pinned input or unseen result")},
  };
  for (const Case& c : kCases) {
    // For {A, D} the size is 10 + 3 bytes, one comma and two brackets, 16 in all: a budget of 16
    // passes and 15 is refused. The refusals that are not about size get a budget of 100, so that
    // bytes cannot be the cause.
    auto checked = check_selection(entries, c.selected, c.budget);
    if (c.error) {
      EXPECT_EQ(checked.error(), *c.error) << c.selected.size() << " " << c.budget;
    } else {
      EXPECT_TRUE(checked) << checked.error();
    }
  }
  // The sum of the two sizes would wrap round to 3 and appear to fit. The budget is the largest
  // possible value, so only a check for overflow can refuse this selection.
  const std::vector<SelectionEntry> huge = {{UINT64_MAX - 1, {}, A, false}, {5, {}, B, false}};
  EXPECT_EQ(check_selection(huge, std::vector<Cid>{A, B}, UINT64_MAX).error(),
            HarnessError::budget("selection size overflow"));
}

TEST(ProjectionTest, WholeListFitsUnchanged) {
  Session session = create_in_memory_session({}).value();
  const auto messages = messages_of(R"([{"content":"s","role":"system"},{"content":"q","role":"user"}])");
  const std::size_t whole = text_of(messages).size();
  EXPECT_EQ(text_of(project(session, messages, whole).value()), text_of(messages));
  // Taken after the first projection, which has recorded the messages. Projecting the same list
  // again must then append nothing.
  const std::uint64_t length = session.journal_length();
  EXPECT_EQ(text_of(project(session, messages, whole).value()), text_of(messages));
  EXPECT_EQ(session.journal_length(), length);
  EXPECT_FALSE(session.indexes().latest_packet());
  EXPECT_EQ(session.budgets().navigation_calls(), 2u);
  // One byte short: the protected messages alone do not fit.
  EXPECT_EQ(project(session, messages, whole - 1).error(), HarnessError::budget("projection bytes"));

  const std::vector<json::Value> none;
  // An empty list still costs its two brackets, so 2 is the smallest budget that can pass.
  EXPECT_EQ(text_of(project(session, none, 2).value()), "[]");
  EXPECT_EQ(project(session, none, 1).error(), HarnessError::budget("projection bytes"));
}

TEST(ProjectionTest, DropsOldestAndPlacesThePointer) {
  Session session = create_in_memory_session({}).value();
  // The filler message comes to 828 bytes with its JSON around it, more than the budget of 800, so
  // it cannot be kept whatever else is dropped.
  const std::string filler(800, 'x');
  const auto messages =
      messages_of(R"([{"content":"s","role":"system"},{"content":")" + filler +
                  R"(","role":"user"},{"content":"r","role":"assistant"},{"content":"q","role":"user"}])");
  const std::vector<Cid> events = occurrences(session, messages);
  // Room for the pointer and the small messages, not the filler.
  const auto projected = project(session, messages, 800).value();
  const Cid frame = session.indexes().latest_packet().value();
  ASSERT_EQ(projected.size(), 4u);
  EXPECT_EQ(json::write(projected[0]), json::write(messages[0]));
  EXPECT_EQ(json::write(projected[1]), json::write(reread_pointer_message(frame)));
  // The pointer stands where the dropped message was, after the system message and before the
  // first kept one. One message went and one came, so the list still has four.
  EXPECT_EQ(json::write(projected[2]), json::write(messages[2]));
  EXPECT_EQ(json::write(projected[3]), json::write(messages[3]));
  EXPECT_EQ(session.indexes().packet_units().at(frame).size(), 1u);
  ASSERT_EQ(session.transcript().size(), 4u);
  // Messages that stay keep the event Cids they had before the projection, so a later selection
  // can still name them by those.
  EXPECT_EQ(session.transcript()[0], events[0]);
  EXPECT_EQ(session.transcript()[2], events[2]);
  // The frame's material is the dropped message.
  const json::Value page = re_read(session, frame.to_string(), 0, 1000).value();
  EXPECT_EQ(member(page, "text").as_string(), "[" + json::write(messages[1]) + "]");

  // Projecting the projection again drops the old pointer (derived) without
  // a unit: no new packet when nothing else goes.
  const std::uint64_t length = session.journal_length();
  // The system message is not named in the selection but is still in the result: harness-side
  // protected messages are kept without being chosen.
  const auto same = project_selection(session, projected, texts({events[2], events[3]}), 800);
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(session.indexes().latest_packet(), frame);
  EXPECT_EQ(text_of(*same), text_of({projected[0], projected[2], projected[3]}));
  EXPECT_EQ(session.journal_length(), length);
}

TEST(ProjectionTest, SelectionRetriesAndRefusals) {
  Session session = create_in_memory_session({}).value();
  // The assistant's call and the tool's result are tied by the id t1 and form one exchange, which
  // a selection has to take whole.
  const auto messages =
      messages_of(R"([{"content":"a","role":"user"},{"role":"assistant","tool_calls":[{"id":"t1"}]},)"
                  R"({"content":"ok","role":"tool","tool_call_id":"t1"},{"content":"q","role":"user"}])");
  const std::vector<Cid> e = occurrences(session, messages);
  const HarnessError bound = HarnessError::budget("navigation retry or no-progress bound");
  // The tool result is protected (latest and unseen); taking it without its
  // call splits the exchange.
  EXPECT_EQ(project_selection(session, messages, texts({e[2], e[3]}), 4000).error(),
            HarnessError::proposal("selection splits a tool exchange"));
  // Tried once: the same list again is refused even though it failed.
  EXPECT_EQ(project_selection(session, messages, texts({e[2], e[3]}), 4000).error(), bound);
  // This is the second distinct attempt. It fails for its own reason, which shows that the bound
  // has not been reached yet.
  EXPECT_EQ(project_selection(session, messages, texts({e[3], e[3]}), 4000).error(),
            HarnessError::proposal("duplicate or unauthorized selection"));
  // The same Cids in another order are another selection: the third.
  EXPECT_TRUE(project_selection(session, messages, texts({e[3], e[1], e[2]}), 4000));
  // A fourth is past max_retries (2).
  EXPECT_EQ(project_selection(session, messages, texts({e[1], e[2], e[3]}), 4000).error(), bound);
  EXPECT_FALSE(session.aborted());
  // The attempts belong to the turn. Without a new turn the next call would report the retry bound
  // instead of the error for the malformed Cid.
  start_turn(session);
  const std::string raw = message_source("x").to_string();
  EXPECT_EQ(project_selection(session, messages, std::vector<std::string>{raw}, 4000).error(),
            HarnessError::integrity(ipld::parse_dag_cbor_cid(raw).error().display()));
}

TEST(ProjectionTest, NinthCallOfTheTurnIsRefused) {
  Session session = create_in_memory_session({}).value();
  const auto messages = messages_of(R"([{"content":"q","role":"user"}])");
  // Projections and catalogs share one count, so four rounds of both use up the eight calls of a
  // turn.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(project(session, messages, 100));
    ASSERT_TRUE(catalog(session, messages, 100));
  }
  const std::uint64_t length = session.journal_length();
  // The added message would be journaled if the list were synchronised. That gives the unchanged
  // journal length below its meaning: the call count is checked first.
  const auto more = messages_of(R"([{"content":"q","role":"user"},{"content":"new","role":"user"}])");
  EXPECT_EQ(catalog(session, more, 100).error(), HarnessError::budget("navigation time or calls"));
  EXPECT_EQ(project(session, more, 100).error(), HarnessError::budget("navigation time or calls"));
  // Nothing was synchronised.
  EXPECT_EQ(session.journal_length(), length);
}

TEST(CatalogTest, EmptyRun) {
  Session session = create_in_memory_session({}).value();
  const std::vector<json::Value> none;
  // With no messages there is nothing to elide, so no pointer is reserved and just the two
  // brackets are taken: 100 - 2 = 98.
  EXPECT_EQ(json::write(catalog(session, none, 100).value()), R"({"candidates":[],"host_pinned":[],"max_bytes":98})");
  EXPECT_EQ(json::write(catalog(session, none, 2).value()), R"({"candidates":[],"host_pinned":[],"max_bytes":0})");
  // A budget smaller than the brackets gives 0; an unsigned subtraction would otherwise wrap to a
  // huge allowance.
  EXPECT_EQ(json::write(catalog(session, none, 1).value()), R"({"candidates":[],"host_pinned":[],"max_bytes":0})");
}

TEST(CatalogTest, WindowPinsAndCards) {
  Session session = create_in_memory_session(config_from(R"({"max_catalog_entries": 3})")).value();
  // Longer than the 160 scalar values of an excerpt, so the cut can be seen.
  const std::string long_text(200, 'y');
  const auto messages =
      messages_of(R"([{"content":"sys","role":"system"},{"content":"a","role":"user"},{"content":"b","role":"user"},)"
                  R"({"content":")" +
                  long_text +
                  R"(","role":"user"},{"content":[{"type":"text"}],"role":"user"},)"
                  R"({"content":"e","role":"user"}])");
  const std::vector<Cid> e = occurrences(session, messages);
  const json::Value result = catalog(session, messages, 100000).value();
  const auto& cards = member(result, "candidates").as_array();
  // The window holds the newest three; the system message is pinned.
  ASSERT_EQ(cards.size(), 3u);
  EXPECT_EQ(member(cards[0], "cid").as_string(), e[3].to_string());
  EXPECT_EQ(member(cards[0], "excerpt").as_string(), std::string(160, 'y'));
  // Content that is an array and not a string gives an empty excerpt; the message still gets its
  // card.
  EXPECT_EQ(member(cards[1], "excerpt").as_string(), "");
  // {"content":"e","role":"user"} is 29 bytes, and its comma one more.
  EXPECT_EQ(json::write(cards[2]), R"({"bytes":30,"cid":")" + e[5].to_string() +
                                       R"(","excerpt":"e","pair":[],"required":true,"role":"user"})");
  EXPECT_FALSE(member(cards[0], "required").as_bool());
  EXPECT_EQ(json::write(member(result, "host_pinned")), R"([")" + e[0].to_string() + R"("])");
  // Only the length of the pointer matters, so any Cid written at the same length will do. The 2
  // is for the brackets. The pointer needs no comma of its own: every other message is charged
  // one, and a list has one comma fewer than it has messages.
  const std::uint64_t reserve = json::write(reread_pointer_message(e[5])).size() + 2;
  const std::uint64_t pinned = json::write(messages[0]).size() + 1;
  EXPECT_EQ(member(result, "max_bytes").as_u64(), 100000 - reserve - pinned);

  // A budget below the reserve leaves 0, and the cards stay.
  const json::Value tight = catalog(session, messages, 10).value();
  EXPECT_EQ(member(tight, "max_bytes").as_u64(), 0u);
  EXPECT_EQ(member(tight, "candidates").as_array().size(), 3u);
}

TEST(CatalogTest, ProtectedCardsPastTheLimit) {
  Session session = create_in_memory_session(config_from(R"({"max_catalog_entries": 1})")).value();
  // Two unseen tool results and the latest operator input are all protected.
  const auto messages =
      messages_of(R"([{"content":"x","role":"tool"},{"content":"y","role":"tool"},{"content":"q","role":"user"}])");
  // The window holds one message, but the two protected tool results older than it widen it to
  // three cards. Protected cards cannot be left out to meet the limit, so the catalog is refused
  // as a whole.
  EXPECT_EQ(catalog(session, messages, 1000).error(), HarnessError::budget("protected catalog entries"));
  // A refused catalog still counts as a call.
  EXPECT_EQ(session.budgets().navigation_calls(), 1u);
  EXPECT_FALSE(session.aborted());
}

// A packet appended by hand after a projection's: only the one that names
// that packet as its parent and pairs each unit with its elision passes; any
// other refusal aborts the session.
TEST(PacketAdmissionTest, ClosureRules) {
  const HarnessError incomplete = HarnessError::integrity("packet closure is incomplete");
  const Cid stranger = ipld::cid_of_bytes(ipld::Codec::DagCbor, "stranger");
  enum class Shape { Good, NoParent, TwoParents, Swapped, OneEvent, UnknownUnit, Unstored };
  const std::pair<Shape, std::optional<HarnessError>> kCases[] = {
      {Shape::Good, std::nullopt},     {Shape::NoParent, incomplete}, {Shape::TwoParents, incomplete},
      {Shape::Swapped, incomplete},    {Shape::OneEvent, incomplete}, {Shape::UnknownUnit, incomplete},
      {Shape::Unstored, std::nullopt},
  };
  for (const auto& [shape, error] : kCases) {
    // Each shape needs a fresh session, because a refused record aborts the one it was appended
    // to.
    TwoElided run(create_in_memory_session({}).value());
    Session& s = run.session;
    const Cid previous = run.frame;
    std::vector<Cid> units = s.indexes().packet_units().at(previous);
    std::vector<Cid> events = s.indexes().packet_events().at(previous);
    // Unchanged, this node is the good case: it holds the same units as the packet before it and
    // names that packet as its one parent. Each shape below breaks a single thing.
    frame::PacketNode node{{units}, {previous}};
    if (shape == Shape::NoParent) node.parents.clear();
    if (shape == Shape::TwoParents) node.parents.insert(stranger);
    // Units and events are matched by position, so the right events in the wrong order are refused
    // as well.
    if (shape == Shape::Swapped) std::swap(events[0], events[1]);
    if (shape == Shape::OneEvent) events.pop_back();
    if (shape == Shape::UnknownUnit) node.payload.units[0] = stranger;
    Cid packet;
    if (shape == Shape::Unstored) {
      // Computes the packet's address without storing the block. The record is then well formed,
      // but the block it names cannot be loaded.
      packet = frame::address_encoded(frame::encode_unit_node(node)).value();
    } else {
      packet = frame::put_encoded(s.store(), frame::encode_unit_node(node)).value();
    }
    auto appended = append_journal_record(s, journal::records::Packet{packet, events});
    // Tested before the error column, since this shape has no entry there although it must fail;
    // its refusal comes from the store and not from the closure rules.
    if (shape == Shape::Unstored) {
      ASSERT_FALSE(appended);
      EXPECT_EQ(appended.error().kind, HarnessErrorKind::Storage) << appended.error();
    } else if (error) {
      EXPECT_EQ(appended.error(), *error) << static_cast<int>(shape);
    } else {
      ASSERT_TRUE(appended) << appended.error();
      EXPECT_EQ(s.indexes().latest_packet(), packet);
    }
    EXPECT_EQ(s.aborted(), !appended);
    if (!appended) {
      // The index moves on only when a record is admitted, so after a refusal the latest packet is
      // still the projection's.
      EXPECT_EQ(s.indexes().latest_packet(), previous);
    }
  }
}

// Records that name a block the store does not hold: the store's refusal,
// and the session is aborted.
TEST(PacketAdmissionTest, AbsentBlocks) {
  const Cid absent = ipld::cid_of_bytes(ipld::Codec::DagCbor, "absent");
  // One record of each kind that names a single block. The packet's empty event list plays no
  // part, because loading the block fails first.
  const journal::JournalRecord kRecords[] = {journal::records::Unit{absent}, journal::records::Packet{absent, {}},
                                             journal::records::Retrieval{absent}};
  for (const auto& record : kRecords) {
    Session session = create_in_memory_session({}).value();
    auto refused = append_journal_record(session, record);
    ASSERT_FALSE(refused) << journal::tag_of(record);
    EXPECT_EQ(refused.error(), HarnessError::storage("node not found: " + absent.to_string()));
    EXPECT_TRUE(session.aborted());
    EXPECT_TRUE(session.indexes().units().empty());
    EXPECT_FALSE(session.indexes().latest_packet());
  }
}

TEST(NavigationRestoreTest, UnitsPacketsAndReceiptsRestore) {
  platform::TempDir dir;
  // Declared outside the block below so that they survive the session, which is destroyed at the
  // block's end before restore opens the same directory.
  std::string digest;
  Cid head;
  {
    TwoElided run(create_session(run_store::open_run_store(dir.path(), 1 << 20).value(), {}).value());
    ASSERT_TRUE(re_read(run.session, run.frame.to_string(), 0, 8));
    // Reads a message by its event Cid rather than through the frame: bytes 2 to 5 of {"a":1}.
    // Both kinds of receipt then have to survive the restore.
    ASSERT_TRUE(re_read(run.session, run.events[0].to_string(), 2, 3));
    // The turn's transcript is not recorded: a restore starts a new turn.
    start_turn(run.session);
    digest = testing::state_digest(run.session);
    head = run.session.head();
  }
  auto restored = restore(dir.path(), head, "local-session");
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(testing::state_digest(*restored), digest);
  EXPECT_EQ(restored->indexes().units().size(), 2u);
  // One text for the frame page and one for the event page, so a restore rebuilds the known texts
  // as well as the units.
  EXPECT_EQ(restored->indexes().retrieved_texts().size(), 2u);
}

}  // namespace
}  // namespace sorv::harness
