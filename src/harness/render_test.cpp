#include "harness/render.hpp"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.hpp"
#include "harness/transcript.hpp"
#include "platform/fault_env.hpp"
#include "platform/temp_dir.hpp"

#include <sys/stat.h>

namespace sorv::harness {
namespace {

using ipld::Cid;
using ipld::Codec;
using journal::Entry;
using journal::Projection;
using json::Value;
using platform::Op;

using base::bytes_of;

// A store holding a template and message materials, and projections over
// them.
class Fixture {
 public:
  Fixture() : store_(RunStore::in_memory(1 << 20).value()) {}

  RunStore& store() { return store_; }

  Cid put(std::string_view bytes) { return store_.put_source(bytes_of(bytes)).value(); }

  // An entry spanning the whole compact text of `message`.
  Entry entry(const Value& message) {
    const std::string text = json::write(message);
    return entry_at(text, 0, text.size(), std::string(message_role(message)));
  }
  Entry entry_at(std::string_view material, std::uint64_t start, std::uint64_t end, std::string role) {
    const Cid event = ipld::cid_of_bytes(Codec::DagCbor, "event " + std::to_string(events_++));
    return Entry{event, put(material), std::move(role), frame::Span{start, end}};
  }

  Projection projection(std::string_view renderer, std::string_view field, std::string_view template_bytes,
                        std::vector<Entry> entries, std::uint32_t schema = 1) {
    return Projection{schema, std::string(renderer), std::string(field), put(template_bytes), std::move(entries)};
  }

 private:
  RunStore store_;
  int events_ = 0;
};

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

const std::string* member(const Value& v, std::string_view key) {
  const Value* m = v.find(key);
  return m && m->is_string() ? &m->as_string() : nullptr;
}

// The golden table: each case a renderer, a template text and the messages
// recorded as the transcript records them (compact text, whole span), with
// the exact request bytes or the refusal.
TEST(RenderGolden, EveryCase) {
  auto golden = json::parse(read_text(SORV_TESTDATA "/render_golden.json"));
  ASSERT_TRUE(golden) << golden.error().display();
  const Value* cases = golden->find("cases");
  ASSERT_TRUE(cases && cases->is_array());
  ASSERT_FALSE(cases->as_array().empty());

  for (const Value& c : cases->as_array()) {
    const std::string name = *member(c, "name");
    SCOPED_TRACE(name);
    Fixture fx;
    std::vector<Entry> entries;
    for (const Value& message : c.find("messages")->as_array()) entries.push_back(fx.entry(message));
    const Value* schema = c.find("schema");
    const Projection projection =
        fx.projection(*member(c, "renderer"), *member(c, "field"), *member(c, "template"), std::move(entries),
                      schema ? static_cast<std::uint32_t>(schema->as_u64()) : 1);

    auto rendered = render_projection(projection, fx.store());
    if (const std::string* expected = member(c, "expected")) {
      ASSERT_TRUE(rendered) << rendered.error().debug();
      EXPECT_EQ(*rendered, *expected);
      // A pure function of what is stored: the same bytes again.
      EXPECT_EQ(render_projection(projection, fx.store()), rendered);
    } else {
      const Value* error = c.find("error");
      ASSERT_NE(error, nullptr);
      ASSERT_FALSE(rendered) << *rendered;
      EXPECT_EQ(kind_name(rendered.error().kind), *member(*error, "kind"));
      EXPECT_EQ(rendered.error().message, *member(*error, "message"));
    }
  }
}

// Each renderer is reached through its own name; a table that lost one would
// still pass case by case.
TEST(RenderGolden, CoversEveryRendererWithOutputAndRefusal) {
  auto golden = json::parse(read_text(SORV_TESTDATA "/render_golden.json")).value();
  for (std::string_view renderer :
       {kJsonMessagesRenderer, kOpenAiMessagesRenderer, kAnthropicMessagesRenderer, kResponsesMessagesRenderer}) {
    int outputs = 0, refusals = 0;
    for (const Value& c : golden.find("cases")->as_array()) {
      if (*member(c, "renderer") != renderer) continue;
      (c.find("expected") ? outputs : refusals)++;
    }
    EXPECT_GT(outputs, 0) << renderer;
    EXPECT_GT(refusals, 0) << renderer;
  }
}

HarnessError refusal(std::expected<std::string, HarnessError> rendered) {
  EXPECT_FALSE(rendered) << (rendered ? *rendered : "");
  return rendered ? HarnessError{} : rendered.error();
}

// Entries select a byte range of their material and carry the role the
// transcript recorded; both are checked against the material.
TEST(RenderEntries, SpansAndRoles) {
  const std::string message = R"({"content":"hi","role":"user"})";
  const std::string material = "xx" + message + "yy";
  const std::uint64_t start = 2, end = 2 + message.size();

  struct Case {
    const char* name;
    std::uint64_t start, end;
    const char* role;
    const char* error;  // nullptr: renders
  };
  const Case cases[] = {
      {"span inside a larger material", start, end, "user", nullptr},
      {"end before start", 5, 3, "user", "selected span is absent"},
      {"end one past the material", start, material.size() + 1, "user", "selected span is absent"},
      {"start and end past the material", material.size() + 1, material.size() + 1, "user", "selected span is absent"},
      {"recorded role differs", start, end, "assistant", "recorded role differs from selected material"},
      {"span cuts the message", start, end - 1, "user", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    const Projection p = fx.projection(kJsonMessagesRenderer, "messages", R"({"messages":[]})",
                                       {fx.entry_at(material, c.start, c.end, c.role)});
    auto rendered = render_projection(p, fx.store());
    if (c.error) {
      const HarnessError e = refusal(rendered);
      EXPECT_EQ(e.kind, HarnessErrorKind::Integrity);
      EXPECT_EQ(e.message, c.error);
    } else if (c.end == end) {
      ASSERT_TRUE(rendered) << rendered.error().debug();
      EXPECT_EQ(*rendered, R"({"messages":[)" + message + "]}");
    } else {
      // A cut message is no JSON value: the reader's own text.
      const HarnessError e = refusal(rendered);
      EXPECT_EQ(e.kind, HarnessErrorKind::Integrity);
      EXPECT_EQ(e.message, json::parse(std::string_view(material).substr(start, end - 1 - start)).error().display());
    }
  }

  // The whole material as the span parses the whole message.
  Fixture fx;
  const Projection whole = fx.projection(kJsonMessagesRenderer, "messages", R"({"messages":[]})",
                                         {fx.entry_at(message, 0, message.size(), "user")});
  EXPECT_EQ(render_projection(whole, fx.store()).value(), R"({"messages":[)" + message + "]}");
}

// What the store lacks or holds as text that is no JSON stops rendering with
// the store's or the reader's error.
TEST(RenderStored, MissingAndMalformedMaterial) {
  Fixture fx;
  const Value user = Value::Object{{"role", "user"}, {"content", "q"}};

  // A template that was never stored.
  Projection absent_template = fx.projection(kJsonMessagesRenderer, "messages", "{}", {fx.entry(user)});
  absent_template.template_ = ipld::cid_of_bytes(Codec::Raw, "never stored");
  HarnessError e = refusal(render_projection(absent_template, fx.store()));
  EXPECT_EQ(e.kind, HarnessErrorKind::Storage);
  EXPECT_EQ(e.message, "source absent: " + absent_template.template_.to_string());

  // A message whose material was never stored.
  Entry lost = fx.entry(user);
  lost.source = ipld::cid_of_bytes(Codec::Raw, "lost");
  e = refusal(
      render_projection(fx.projection(kJsonMessagesRenderer, "messages", R"({"messages":[]})", {lost}), fx.store()));
  EXPECT_EQ(e.kind, HarnessErrorKind::Storage);
  EXPECT_EQ(e.message, "source absent: " + lost.source.to_string());

  // Texts that are no single JSON value, and nesting past the reader's bound,
  // as template and as message: Integrity with the reader's text.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (std::string_view bad : {std::string_view("{\"messages\":[]"), std::string_view("{} {}"), std::string_view(""),
                               std::string_view(deep)}) {
    const std::string expected = json::parse(bad).error().display();
    e = refusal(render_projection(fx.projection(kJsonMessagesRenderer, "messages", bad, {}), fx.store()));
    EXPECT_EQ(e.kind, HarnessErrorKind::Integrity);
    EXPECT_EQ(e.message, expected);
    EXPECT_NE(e.message.find(" at line "), std::string::npos) << e.message;

    e = refusal(render_projection(fx.projection(kJsonMessagesRenderer, "messages", R"({"messages":[]})",
                                                {fx.entry_at(bad, 0, bad.size(), "user")}),
                                  fx.store()));
    EXPECT_EQ(e.kind, HarnessErrorKind::Integrity);
    EXPECT_EQ(e.message, expected);
  }
}

// On disk, a rendering reads each source it names once, however many
// entries name it, and verifies it before use: every rendering anew, so an
// edit between two renderings is refused by the second.
TEST(RenderStored, EachSourceIsReadAndVerifiedOncePerRendering) {
  platform::TempDir dir;
  platform::FaultEnv env{platform::default_env()};
  RunStore store = run_store::open_run_store(dir / "store", 1 << 20, env).value();
  auto put = [&store](std::string_view text) { return store.put_source(bytes_of(text)).value(); };
  const std::string hi = R"({"content":"hi","role":"user"})";
  const std::string ok = R"({"content":"ok","role":"assistant"})";
  const Cid user = put(hi);
  const Cid assistant = put(ok);
  // The user's message named by every other entry, whole and in part.
  const std::string padded = "  " + hi;
  const Cid padded_user = put(padded);
  std::vector<Entry> entries;
  std::string expected = R"({"messages":[)";
  for (int i = 0; i < 40; ++i) {
    const Cid event = ipld::cid_of_bytes(Codec::DagCbor, "event " + std::to_string(i));
    if (i % 2 == 1) {
      entries.push_back(Entry{event, assistant, "assistant", frame::Span{0, ok.size()}});
    } else if (i % 4 == 0) {
      entries.push_back(Entry{event, user, "user", frame::Span{0, hi.size()}});
    } else {
      entries.push_back(Entry{event, padded_user, "user", frame::Span{2, padded.size()}});
    }
    expected += (i > 0 ? "," : "") + (i % 2 ? ok : hi);
  }
  expected += "]}";
  const Projection projection{1, std::string(kJsonMessagesRenderer), "messages", put(R"({"messages":[]})"), entries};

  for (int round = 0; round < 2; ++round) {
    const int opens = env.count(Op::Open);
    const int reads = env.count(Op::Read);
    EXPECT_EQ(render_projection(projection, store).value(), expected);
    // The store directory, the template and three materials.
    EXPECT_EQ(env.count(Op::Open) - opens, 5);
    EXPECT_EQ(env.count(Op::Read) - reads, 4);
  }

  // A material edited on disk, named by half the entries.
  const std::string file = dir / ("store/" + assistant.to_string());
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  platform::write_file(file, R"({"content":"no","role":"assistant"})");
  const HarnessError e = refusal(render_projection(projection, store));
  EXPECT_EQ(e.kind, HarnessErrorKind::Integrity);
  EXPECT_EQ(e.message, "source substituted: " + assistant.to_string());
}

// Tool-call arguments are JSON text read with the same bounded reader: too
// deep is no JSON, so the call gets an empty input.
TEST(RenderAnthropic, ArgumentsNestedPastTheBoundGiveEmptyInput) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const Value call = Value::Object{{"id", "t"}, {"function", Value::Object{{"name", "f"}, {"arguments", deep}}}};
  EXPECT_EQ(json::write(anthropic_tool_use(call)), R"({"id":"t","input":{},"name":"f","type":"tool_use"})");

  // One level under the bound still parses.
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  const Value shallow = Value::Object{{"id", "t"}, {"name", "f"}, {"arguments", ok}};
  EXPECT_EQ(json::write(anthropic_tool_use(shallow)),
            R"({"id":"t","input":)" + ok + R"(,"name":"f","type":"tool_use"})");
}

// The renderers take the message list and hand back what the template gets.
TEST(RenderDirect, TextsBesideTheMessages) {
  const Value sys = Value::Object{{"role", "system"}, {"content", "S"}};
  const Value dev = Value::Object{{"role", "developer"}, {"content", "D"}};
  const Value user = Value::Object{{"role", "user"}, {"content", "q"}};

  auto anthropic = render_anthropic({sys, user});
  ASSERT_TRUE(anthropic);
  EXPECT_EQ(anthropic->text, "S");
  EXPECT_EQ(json::write(Value(anthropic->items)), R"([{"content":[{"text":"q","type":"text"}],"role":"user"}])");
  EXPECT_EQ(render_anthropic({user})->text, std::nullopt);

  RenderedMessages responses = render_responses({user, sys, dev});
  EXPECT_EQ(responses.text, "S\n\nD");
  EXPECT_EQ(json::write(Value(responses.items)), R"([{"content":"q","role":"user"}])");
  EXPECT_EQ(render_responses({user}).text, std::nullopt);

  auto chat = render_openai_chat({sys, sys, user});
  ASSERT_TRUE(chat);
  EXPECT_EQ(json::write(Value(*chat)), R"([{"content":"S\n\nS","role":"system"},{"content":"q","role":"user"}])");
  EXPECT_EQ(render_openai_chat({}).value(), Value::Array{});
}

}  // namespace
}  // namespace sorv::harness
