/*
 * Reads small TOML snippets, whose key "v" holds the value, through the table path and the text
 * path, and checks the value or the exact error. The first tests hand a Readers pair to
 * expect_value or expect_error, which go through on_table and on_text to parse the snippet and
 * pass on "v". The later ones give run_cases a reader type and a list of rows. An error on the
 * text path must also point at the right piece of the snippet. Where the two paths disagree, a row
 * names the one path it holds for.
 */
#include "config/sections/backend.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/engine/config_test_support.hpp"
#include "toml/toml.hpp"

namespace sorv::config {
namespace {

using testing::pointed;

// The value of key "v" in `doc`, read by a pair of readers, one per path.
template <class T>
struct Readers {
  // The two paths start from different parsed forms, a plain value and a document value, so one
  // function type cannot serve both.
  Result<T> (*table)(const toml::Value&);
  Result<T> (*text)(const toml::DocValue&);
};

// EXPECT_TRUE does not leave the function, so the check after it is what prevents use of a failed
// parse. A snippet without "v" comes back as an error with its own message, which then fails the
// caller's comparison.
template <class T>
Result<T> on_table(Readers<T> readers, std::string_view doc) {
  auto tree = toml::parse_value_tree(doc);
  EXPECT_TRUE(tree.has_value()) << doc;
  if (!tree || !tree->find("v")) return std::unexpected(make_config_error("bad test document"));
  return readers.table(*tree->find("v"));
}

// The parsed document dies when this returns, so what the reader gives back must own its text.
template <class T>
Result<T> on_text(Readers<T> readers, std::string_view doc) {
  auto parsed = toml::parse(doc);
  EXPECT_TRUE(parsed.has_value()) << doc;
  if (!parsed || !parsed->root.find("v")) return std::unexpected(make_config_error("bad test document"));
  return readers.text(parsed->root.find("v")->value);
}

// Both members of a pair must name the same reader. The compiler checks only the value type, so
// two different readers that yield the same type would still build.
const Readers<BackendRef> kRef{read_from_table<Struct<BackendRef>>, deserialize<Struct<BackendRef>>};
const Readers<BackendProvenance> kProvenance{read_from_table<Struct<BackendProvenance>>,
                                             deserialize<Struct<BackendProvenance>>};
const Readers<BackendKind> kKind{read_from_table<Enum<BackendKind>>, deserialize<Enum<BackendKind>>};
const Readers<EngineKind> kEngine{read_from_table<Enum<EngineKind>>, deserialize<Enum<EngineKind>>};
const Readers<ManagedMode> kManaged{read_from_table<Enum<ManagedMode>>, deserialize<Enum<ManagedMode>>};
const Readers<ServingMode> kServing{read_from_table<Enum<ServingMode>>, deserialize<Enum<ServingMode>>};
const Readers<OverflowRetry> kOverflow{read_from_table<Enum<OverflowRetry>>, deserialize<Enum<OverflowRetry>>};
const Readers<std::filesystem::path> kPath{read_from_table<PathValue>, deserialize<PathValue>};

// A helper runs a path unless the row names the other one, so Both passes the two tests.
enum class Paths { Both, Table, Text };

// The message and key path are compared on both paths, but `at` only on the text path. Left at its
// default, `at` demands that the error point at no text. A failed ASSERT leaves this helper alone:
// the rest of the row is skipped and the calling test goes on.
template <class T>
void expect_error(Readers<T> readers, std::string_view doc, Paths paths, const std::string& message,
                  const std::vector<std::string>& key_path = {}, const std::string& at = "") {
  // Failures are reported at lines inside this helper; the trace adds the snippet, which tells the
  // rows apart.
  SCOPED_TRACE(doc);
  if (paths != Paths::Text) {
    auto r = on_table(readers, doc);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, message);
    EXPECT_EQ(r.error().key_path, key_path);
  }
  if (paths != Paths::Table) {
    auto r = on_text(readers, doc);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, message);
    EXPECT_EQ(r.error().key_path, key_path);
    EXPECT_EQ(pointed(r.error(), doc), at);
  }
}

// T is deduced from the readers and from `want`, and the two must agree exactly. That is why the
// path tests wrap their literals in std::filesystem::path.
template <class T>
void expect_value(Readers<T> readers, std::string_view doc, const T& want, Paths paths = Paths::Both) {
  SCOPED_TRACE(doc);
  if (paths != Paths::Text) {
    auto r = on_table(readers, doc);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(*r, want);
  }
  if (paths != Paths::Table) {
    auto r = on_text(readers, doc);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(*r, want);
  }
}

// The names follow the order of the fields in Schema<BackendRef>, so moving or adding a field
// there changes this text.
const std::string kRefKeys = "one of `endpoint`, `model`, `kind`, `api_key_env`, `api_key_file`";

TEST(BackendKinds, Spellings) {
  // Several spellings lead to one enumerator, so the spelling used cannot be recovered from the
  // value read.
  expect_value(kKind, "v = 'vllm'", BackendKind::OpenAi);
  expect_value(kKind, "v = 'openai-compatible'", BackendKind::OpenAi);
  expect_value(kKind, "v = 'claude'", BackendKind::Anthropic);
  // A variant may also be written as a table with one key, its name, and an empty table or array
  // as the payload.
  expect_value(kKind, "v = {anthropic = {}}", BackendKind::Anthropic);
  expect_value(kKind, "v = {embedded = []}", BackendKind::Embedded);
  // Spellings are case-sensitive, and the message lists the aliases beside the main names.
  expect_error(kKind, "v = 'Ollama'", Paths::Both,
               "unknown variant `Ollama`, expected one of `ollama`, `openai`, `openai-compatible`, `vllm`, "
               "`embedded`, `anthropic`, `claude`",
               {}, "'Ollama'");
  expect_value(kEngine, "v = 'llama.cpp'", EngineKind::LlamaCpp);
  expect_value(kEngine, "v = {llama-cpp = {}}", EngineKind::LlamaCpp);
  expect_error(kEngine, "v = 'llama_cpp'", Paths::Both,
               "unknown variant `llama_cpp`, expected one of `ollama`, `llama-cpp`, `llama.cpp`, `llamacpp`, `vllm`",
               {}, "'llama_cpp'");
  expect_value(kManaged, "v = 'dedicated'", ManagedMode::Dedicated);
  // The table form needs exactly one key. None and two have different messages, and both point at
  // the whole table since no single key is at fault.
  expect_error(kManaged, "v = {}", Paths::Both, "wanted exactly 1 element, found 0 elements", {}, "{}");
  expect_error(kManaged, "v = {shared = {}, dedicated = {}}", Paths::Both,
               "wanted exactly 1 element, more than 1 element", {}, "{shared = {}, dedicated = {}}");
  expect_error(kManaged, "v = 'Shared'", Paths::Both, "unknown variant `Shared`, expected `shared` or `dedicated`", {},
               "'Shared'");
  expect_value(kServing, "v = {instance = {}}", ServingMode::Instance);
  // A value that is neither string nor table is worded differently on each path, hence two rows
  // for one snippet.
  expect_error(kServing, "v = 1", Paths::Table, "invalid type: unit variant, expected string only");
  expect_error(kServing, "v = 1", Paths::Text, "wanted string or table", {}, "1");
  // The name is valid here, so the error points at the payload `true` and not at the key.
  expect_error(kServing, "v = {multiplexer = true}", Paths::Both, "expected table, found boolean", {}, "true");
}

TEST(BackendRefs, Reading) {
  expect_value(kRef, "v = {}", BackendRef{});
  BackendRef vllm;
  vllm.kind = BackendKind::OpenAi;
  expect_value(kRef, "v = {kind = 'vllm'}", vllm);
  BackendRef claude;
  claude.kind = BackendKind::Anthropic;
  expect_value(kRef, "v = {kind = {anthropic = {}}}", claude);
  expect_value(kRef, "v = {kind = 'claude'}", claude);

  // The initializer follows the member order: endpoint, model, kind, api_key_env, api_key_file.
  // The snippet writes its keys in another order to show that the order in a table does not
  // matter.
  BackendRef full{"http://h:1", "m", BackendKind::Ollama, "KEY", "/k"};
  expect_value(kRef,
               "[v]\napi_key_file = '/k'\nmodel = 'm'\nendpoint = 'http://h:1'\nkind = 'ollama'\napi_key_env = 'KEY'\n",
               full);
  // Array form: by position; surplus refused on the table path only.
  BackendRef two;
  two.endpoint = "e";
  two.model = "m";
  expect_value(kRef, "v = ['e', 'm']", two);
  // BackendRef has five fields, so 'x' is the one element too many; the message counts the whole
  // array, 6.
  expect_error(kRef, "v = ['e', 'm', 'ollama', 'K', 'F', 'x']", Paths::Table,
               "invalid length 6, expected fewer elements in array");
  expect_value(kRef, "v = ['e', 'm', 'ollama', 'K', 'F', 'x']", BackendRef{"e", "m", BackendKind::Ollama, "K", "F"},
               Paths::Text);

  // An unknown key is not added to the key path, and the error points at the key itself. In the
  // next row the key is known and its value wrong, so the path holds "kind" and the error points
  // at the value.
  expect_error(kRef, "v = {host = 'h'}", Paths::Both, "unknown field `host`, expected " + kRefKeys, {}, "host");
  expect_error(kRef, "v = {kind = 'Ollama'}", Paths::Both,
               "unknown variant `Ollama`, expected one of `ollama`, `openai`, `openai-compatible`, `vllm`, "
               "`embedded`, `anthropic`, `claude`",
               {"kind"}, "'Ollama'");
  expect_error(kRef, "v = {model = 1}", Paths::Both, "invalid type: integer `1`, expected a string", {"model"}, "1");
  expect_error(kRef, "v = 'x'", Paths::Both, "invalid type: string \"x\", expected struct BackendRef", {}, "'x'");
  expect_error(kRef, "v = 2", Paths::Both, "invalid type: integer `2`, expected struct BackendRef", {}, "2");
  expect_error(kRef, "v = false", Paths::Both, "invalid type: boolean `false`, expected struct BackendRef", {},
               "false");
  expect_error(kRef, "v = 0.5", Paths::Both, "invalid type: floating point `0.5`, expected struct BackendRef", {},
               "0.5");
  // The table path has already turned the date-time into a string. The text path sees a table with
  // one private key, which a struct that refuses unknown keys reports by name.
  expect_error(kRef, "v = 2025-03-01T12:00:00Z", Paths::Table,
               "invalid type: string \"2025-03-01T12:00:00Z\", expected struct BackendRef");
  expect_error(kRef, "v = 2025-03-01T12:00:00Z", Paths::Text,
               "unknown field `$__toml_private_datetime`, expected " + kRefKeys, {}, "2025-03-01T12:00:00Z");
  // Inside a text field the same date is a map to the text path and is refused, while the table
  // path below stores its characters.
  expect_error(kRef, "v = {endpoint = 2025-03-01}", Paths::Text, "invalid type: map, expected a string", {"endpoint"},
               "2025-03-01");
  BackendRef dated;
  dated.endpoint = "2025-03-01";
  expect_value(kRef, "v = {endpoint = 2025-03-01}", dated, Paths::Table);
}

TEST(BackendProvenances, Reading) {
  expect_value(kProvenance, "v = {}", BackendProvenance{});
  // Unknown keys are read past, whatever they hold.
  expect_value(kProvenance, "v = {host = 'h', junk = [{a = [1, 'x']}], derived_serving = true}",
               BackendProvenance{std::nullopt, std::nullopt, true});
  expect_value(kProvenance, "v = {source = 'probe', probed = '2025-03-01T12:00:00Z'}",
               BackendProvenance{"probe", "2025-03-01T12:00:00Z", std::nullopt});
  // An unquoted date-time: its text on the table path, refused on the text path.
  expect_value(kProvenance, "v = {probed = 2025-03-01T12:00:00Z}",
               BackendProvenance{std::nullopt, "2025-03-01T12:00:00Z", std::nullopt}, Paths::Table);
  expect_error(kProvenance, "v = {probed = 2025-03-01T12:00:00Z}", Paths::Text, "invalid type: map, expected a string",
               {"probed"}, "2025-03-01T12:00:00Z");
  // A date-time for the whole provenance: the text path sees a table whose one
  // key it skips.
  expect_value(kProvenance, "v = 2025-03-01T12:00:00Z", BackendProvenance{}, Paths::Text);
  // The table path holds a string here, so there is no key to skip and the type itself is wrong.
  expect_error(kProvenance, "v = 2025-03-01T12:00:00Z", Paths::Table,
               "invalid type: string \"2025-03-01T12:00:00Z\", expected struct BackendProvenance");
  expect_error(kProvenance, "v = {derived_serving = 'yes'}", Paths::Both,
               "invalid type: string \"yes\", expected a boolean", {"derived_serving"}, "'yes'");
  // Array elements fill the fields by position, so 1 lands in `source`, a text. The key path stays
  // empty because a position adds no key name.
  expect_error(kProvenance, "v = [1]", Paths::Both, "invalid type: integer `1`, expected a string", {}, "1");
  // The number is 2 to the power 128. The key is unknown and would be skipped, yet its number is
  // still converted on the text path, so the overflow is reported under that key.
  expect_error(kProvenance, "v = {host = 340282366920938463463374607431768211456}", Paths::Text,
               "integer number overflowed", {"host"}, "340282366920938463463374607431768211456");
}

TEST(OverflowRetries, Reading) {
  expect_value(kOverflow, "v = 'thinking-off'", OverflowRetry::ThinkingOff);
  expect_value(kOverflow, "v = {off = []}", OverflowRetry::Off);
  for (const char* doc : {"v = 'thinking_off'", "v = 'Off'"}) {
    // Dropping the four characters of "v = " leaves the quoted literal that the error must point
    // at. Removing its first and last characters gives the name in the message: 'Off' has length
    // 5, and 3 characters from index 1 are Off.
    const std::string text = std::string(doc).substr(4);
    expect_error(kOverflow, doc, Paths::Both,
                 "unknown variant `" + text.substr(1, text.size() - 2) + "`, expected `thinking-off` or `off`", {},
                 text);
  }
  // In the table form the name is a bare key, so the text pointed at has no quotes.
  expect_error(kOverflow, "v = {Off = {}}", Paths::Both, "unknown variant `Off`, expected `thinking-off` or `off`", {},
               "Off");
}

TEST(PathValues, Reading) {
  // The path is kept as written. The tilde is not expanded, and in the next row ".." is not folded
  // away: "rel/../dir" and "dir" would compare unequal.
  expect_value(kPath, "v = '~/frames'", std::filesystem::path("~/frames"));
  expect_value(kPath, "v = 'rel/../dir'", std::filesystem::path("rel/../dir"));
  expect_value(kPath, "v = 2025-03-01", std::filesystem::path("2025-03-01"), Paths::Table);
  expect_error(kPath, "v = 2025-03-01", Paths::Text, "invalid type: map, expected path string", {}, "2025-03-01");
  expect_error(kPath, "v = 1", Paths::Both, "invalid type: integer `1`, expected path string", {}, "1");
  expect_error(kPath, "v = true", Paths::Both, "invalid type: boolean `true`, expected path string", {}, "true");
  expect_error(kPath, "v = {}", Paths::Both, "invalid type: map, expected path string", {}, "{}");
  // The text path converts the number before it looks at the wanted type, so the overflow is
  // reported and not the wrong type.
  expect_error(kPath, "v = 340282366920938463463374607431768211456", Paths::Text, "integer number overflowed", {},
               "340282366920938463463374607431768211456");
  // This literal is too large for a double and fails as a number. The -inf below is a valid TOML
  // float, so it gets as far as the type check.
  expect_error(kPath, "v = -1e999", Paths::Text, "floating-point number overflowed", {}, "-1e999");
  expect_error(kPath, "v = -inf", Paths::Both, "invalid type: floating point `-inf`, expected path string", {}, "-inf");
}

TEST(U32Values, Range) {
  // Builds the value directly, with no snippet, so the test touches only the range check of the
  // table path.
  auto read = [](std::int64_t n) { return read_from_table<U32>(toml::Value::make_integer(n)); };
  EXPECT_EQ(read(0), 0u);
  // The largest 32-bit unsigned value, 2 to the power 32 minus 1, is accepted. One more, or a
  // negative number, is an invalid value, whereas the string "1" below is an invalid type and is
  // not converted.
  EXPECT_EQ(read(4294967295), 4294967295u);
  ASSERT_FALSE(read(4294967296).has_value());
  EXPECT_EQ(read(4294967296).error().message, "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(read(-1).error().message, "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(read_from_table<U32>(toml::Value::make_string("1")).error().message,
            "invalid type: string \"1\", expected u32");
}

using testing::Case;
using testing::Fails;
using testing::run_cases;
using TP = testing::Paths;  // this file's own Paths predates the shared one

// Must match the message in check_reasoning_efforts word for word.
const std::string kOrder = "reasoning_effort must be nonempty, unique, and in increasing semantic order";
const std::string kEfforts = "one of `minimal`, `low`, `medium`, `high`";
// These follow the field order of Schema<Capability>, as kRefKeys follows that of its own struct.
const std::string kCapabilityKeys =
    "one of `emits_leading_reasoning`, `thinking_default`, `reasoning_content_field`, `reasoning_replay_scope`, "
    "`chat_completions`, `responses`";

TEST(Capabilities, EffortListOrder) {
  using enum ReasoningEffort;
  using Efforts = std::vector<ReasoningEffort>;
  // A row holds a snippet, then the wanted value or a Fails with message, key path and text
  // pointed at. The order check judges the finished list, so its error points at the whole array,
  // while a bad spelling points at the one element.
  run_cases<ReasoningEffortList>({
      {"v = ['low', 'high']", Efforts{Low, High}},
      {"v = ['minimal']", Efforts{Minimal}},
      {"v = ['minimal', {low = {}}, 'medium', 'high']", Efforts{Minimal, Low, Medium, High}},
      {"v = []", Fails{kOrder, {}, "[]"}},
      {"v = ['low', 'low']", Fails{kOrder, {}, "['low', 'low']"}},
      {"v = ['high', 'medium']", Fails{kOrder, {}, "['high', 'medium']"}},
      // An unknown spelling is reported before any order check.
      {"v = ['high', 'extreme']", Fails{"unknown variant `extreme`, expected " + kEfforts, {}, "'extreme'"}},
      {"v = 'low'", Fails{"invalid type: string \"low\", expected a sequence", {}, "'low'"}},
  });
}

TEST(Capabilities, Sections) {
  Capability flag;
  flag.emits_leading_reasoning = true;
  Capability full;
  // An explicit false is a set value and compares unequal to an absent key.
  full.thinking_default = false;
  full.reasoning_content_field = "reasoning";
  full.reasoning_replay_scope = ReasoningReplayScope::CurrentUserTurn;
  // By position: cognition unset, chat_template_kwargs true, parallel_tool_calls unset,
  // bounded_reasoning_continuation false.
  full.chat_completions = ChatCompletionsCapability{std::nullopt, true, std::nullopt, false};
  full.responses = ResponsesCapability{std::vector<ReasoningEffort>{ReasoningEffort::Low, ReasoningEffort::High}};
  // A present but empty `responses` differs from an absent one. It reads without error because the
  // order check runs only when an effort list is given; `[[]]` does give one, an empty list, and
  // fails.
  Capability empty_responses;
  empty_responses.responses = ResponsesCapability{};
  // The key path grows by one name for each keyed level, so a bad list under `reasoning_effort`
  // carries two names. Written as `[[]]`, the inner level is a position and only "responses"
  // remains.
  run_cases<Struct<Capability>>({
      {"v = {}", Capability{}},
      {"v = [true]", flag},
      {"v = {thinking_default = false, reasoning_content_field = 'reasoning', "
       "reasoning_replay_scope = 'current_user_turn', chat_completions = {chat_template_kwargs = true, "
       "bounded_reasoning_continuation = false}, responses = {reasoning_effort = ['low', 'high']}}",
       full},
      {"v = {responses = {}}", empty_responses},
      {"v = {responses = [[]]}", Fails{kOrder, {"responses"}, "[]"}},
      {"v = {responses = {reasoning_effort = ['high', 'low']}}",
       Fails{kOrder, {"responses", "reasoning_effort"}, "['high', 'low']"}},
      {"v = {thinking = true}", Fails{"unknown field `thinking`, expected " + kCapabilityKeys, {}, "thinking"}},
      {"v = {chat_completions = {tools = true}}",
       Fails{"unknown field `tools`, expected one of `cognition`, `chat_template_kwargs`, `parallel_tool_calls`, "
             "`bounded_reasoning_continuation`",
             {"chat_completions"},
             "tools"}},
      {"v = {responses = {effort = []}}",
       Fails{"unknown field `effort`, expected `reasoning_effort`", {"responses"}, "effort"}},
      {"v = {chat_completions = {chat_template_kwargs = {enable_thinking = true}}}",
       Fails{"invalid type: map, expected a boolean",
             {"chat_completions", "chat_template_kwargs"},
             "{enable_thinking = true}"}},
      {"v = {reasoning_replay_scope = 'full-history'}",
       Fails{"unknown variant `full-history`, expected one of `never`, `current_user_turn`, `full_history`",
             {"reasoning_replay_scope"},
             "'full-history'"}},
      {"v = [true, true, 'r', 'never', {}, {}, 1]", Fails{"invalid length 7, expected fewer elements in array"},
       TP::Table},
      {"v = 'x'", Fails{"invalid type: string \"x\", expected struct Capability", {}, "'x'"}},
      {"v = 2025-03-01T12:00:00Z",
       Fails{"unknown field `$__toml_private_datetime`, expected " + kCapabilityKeys, {}, "2025-03-01T12:00:00Z"},
       TP::Text},
  });
  // Capability has six fields, so the seventh element is surplus: refused on the table path above,
  // dropped on the text path here. The two `{}` elements set their fields to empty structs, which
  // must be set here too for the values to be equal.
  Capability seven = flag;
  seven.thinking_default = true;
  seven.reasoning_content_field = "r";
  seven.reasoning_replay_scope = ReasoningReplayScope::Never;
  seven.chat_completions = ChatCompletionsCapability{};
  seven.responses = ResponsesCapability{};
  run_cases<Struct<Capability>>({{"v = [true, true, 'r', 'never', {}, {}, 1]", seven, TP::Text}});
}

TEST(BackendEntries, Reading) {
  // Expected from several snippets: writing the default `slots = 1` changes nothing, and the
  // misspelt key `slot` is skipped, so slots stays 1 and not 4.
  BackendConfig named;
  named.name = "gpu";
  // Two rows with different spellings meet in this value; for example, 'completions' and
  // 'chat_completions' both give OpenAiApi::Chat.
  BackendConfig aliases;
  aliases.kind = BackendKind::OpenAi;
  aliases.engine = EngineKind::LlamaCpp;
  aliases.api = OpenAiApi::Chat;
  aliases.serving = ServingMode::Instance;
  // Reading accepts an endpoint together with a model path and keeps both.
  BackendConfig both_destinations;
  both_destinations.endpoint = "http://h:8000";
  both_destinations.model_path = "/m.gguf";
  BackendConfig full;
  full.name = "big";
  full.endpoint = "http://big:8000";
  full.slots = 4;
  full.model = "qwen";
  // The written order and the repeated Fast are kept; the list is neither sorted nor reduced to a
  // set.
  full.tiers = {Tier::Review, Tier::Fast, Tier::Fast};
  full.kind = BackendKind::Anthropic;
  full.api = OpenAiApi::Responses;
  full.api_key_file = "/k";
  full.api_key_env = "KEY";
  full.managed = ManagedMode::Dedicated;
  full.host = "big";
  full.coexist = false;
  // The snippet writes the integer 64, which the float field takes as 64.0. The string '64' is
  // refused in a later row.
  full.ram_gib = 64.0;
  full.card = "h100";
  full.capability = Capability{};
  full.provenance = BackendProvenance{"probe", std::nullopt, std::nullopt};
  // The entry skips unknown keys, but its nested `capability` refuses them, so strictness belongs
  // to each struct and is not inherited. A `slots` of 0 or -2 is an integer out of range and fails
  // as an invalid value, while '2' fails as an invalid type.
  run_cases<Struct<BackendConfig>>({
      {"v = {}", BackendConfig{}},
      {"v = {name = 'gpu'}", named},
      {"v = {name = 'gpu', slots = 1}", named},
      {"v = {name = 'gpu', slot = 4}", named},
      {"v = ['gpu']", named},
      {"v = {kind = 'vllm', engine = 'llama.cpp', api = 'completions', serving = {instance = {}}}", aliases},
      {"v = {kind = 'openai-compatible', engine = 'llamacpp', api = 'chat_completions', serving = 'instance'}",
       aliases},
      {"v = {endpoint = 'http://h:8000', model_path = '/m.gguf'}", both_destinations},
      {"v = {name = 'big', endpoint = 'http://big:8000', slots = 4, model = 'qwen', tiers = ['REVIEW', 'FAST', "
       "'FAST'], kind = 'claude', api = 'responses', api_key_file = '/k', api_key_env = 'KEY', managed = "
       "'dedicated', host = 'big', coexist = false, ram_gib = 64, card = 'h100', capability = {}, provenance = "
       "{source = 'probe'}}",
       full},
      {"v = {slots = 0}", Fails{"invalid value: integer `0`, expected a nonzero usize", {"slots"}, "0"}},
      {"v = {slots = -2}", Fails{"invalid value: integer `-2`, expected a nonzero usize", {"slots"}, "-2"}},
      {"v = {slots = '2'}", Fails{"invalid type: string \"2\", expected a nonzero usize", {"slots"}, "'2'"}},
      {"v = {ram_gib = '64'}", Fails{"invalid type: string \"64\", expected f64", {"ram_gib"}, "'64'"}},
      {"v = {serving = {instance = 1}}", Fails{"expected table, found integer", {"serving"}, "1"}},
      {"v = {serving = 'Instance'}",
       Fails{"unknown variant `Instance`, expected `multiplexer` or `instance`", {"serving"}, "'Instance'"}},
      {"v = {kind = 'vLLM'}",
       Fails{"unknown variant `vLLM`, expected one of `ollama`, `openai`, `openai-compatible`, `vllm`, `embedded`, "
             "`anthropic`, `claude`",
             {"kind"},
             "'vLLM'"}},
      {"v = {capability = {emits_reasoning = true}}",
       Fails{"unknown field `emits_reasoning`, expected " + kCapabilityKeys, {"capability"}, "emits_reasoning"}},
      {"v = {tiers = 'FAST'}", Fails{"invalid type: string \"FAST\", expected a sequence", {"tiers"}, "'FAST'"}},
      {"v = 'gpu'", Fails{"invalid type: string \"gpu\", expected struct BackendConfig", {}, "'gpu'"}},
  });
}

TEST(BackendEntries, RecordKinds) {
  // The whole spelling must match, so 'operator' without its suffix is refused.
  run_cases<Enum<BackendRecordKind>>({
      {"v = 'operator_v1'", BackendRecordKind::OperatorV1},
      {"v = 'probe_v1'", BackendRecordKind::ProbeV1},
      {"v = 'operator'", Fails{"unknown variant `operator`, expected `operator_v1` or `probe_v1`", {}, "'operator'"}},
  });
}

TEST(ProviderEntries, RequiredKeysInOrder) {
  // The unknown key `args` in the snippet leaves no trace in this value, and the keys not written
  // leave model unset and env_pass empty.
  ProviderConfig minimal{"claude", "claude-cli", std::nullopt, {}, {Tier::Complex}};
  ProviderConfig full{"p", "c", "m", {"HOME", "HOME"}, {Tier::Review, Tier::Fast, Tier::Fast}};
  // The array form fills fields by position, and `tiers`, the fifth, is required, so shorter
  // arrays fail with their own length. BackendRef, with no required field, accepts two elements.
  const std::string kWith5 = "struct ProviderConfig with 5 elements";
  // Missing keys are reported one at a time in field order: `{}` names only `name`, and once that
  // is given, `command` is next. The error points at the whole table, as there is no key to show.
  // An empty `tiers` list counts as given. In the array form `{}` cannot stand for an absent
  // model, since a map is not a string.
  run_cases<Struct<ProviderConfig>>({
      {"v = {name = 'claude', command = 'claude-cli', tiers = ['COMPLEX'], args = ['-p']}", minimal},
      {"v = ['claude', 'claude-cli', {}, [], ['COMPLEX']]", Fails{"invalid type: map, expected a string", {}, "{}"}},
      {"v = ['p', 'c', 'm', ['HOME', 'HOME'], ['REVIEW', 'FAST', 'FAST']]", full},
      {"v = {name = 'p', command = 'c', tiers = []}", ProviderConfig{"p", "c", std::nullopt, {}, {}}},
      {"v = {}", Fails{"missing field `name`", {}, "{}"}},
      {"v = {name = 'p'}", Fails{"missing field `command`", {}, "{name = 'p'}"}},
      {"v = {name = 'p', command = 'c'}", Fails{"missing field `tiers`", {}, "{name = 'p', command = 'c'}"}},
      {"v = []", Fails{"invalid length 0, expected " + kWith5, {}, "[]"}},
      {"v = ['p']", Fails{"invalid length 1, expected " + kWith5, {}, "['p']"}},
      {"v = ['p', 'c', 'm', []]", Fails{"invalid length 4, expected " + kWith5, {}, "['p', 'c', 'm', []]"}},
      {"v = {name = 'p', command = 'c', tiers = ['fast']}",
       Fails{"unknown variant `fast`, expected one of `FAST`, `STANDARD`, `COMPLEX`, `REVIEW`", {"tiers"}, "'fast'"}},
      {"v = {name = 'p', command = 'c', tiers = [], env_pass = 'HOME'}",
       Fails{"invalid type: string \"HOME\", expected a sequence", {"env_pass"}, "'HOME'"}},
      {"v = {name = 'p', command = 'c', tiers = [], env_pass = [1]}",
       Fails{"invalid type: integer `1`, expected a string", {"env_pass"}, "1"}},
      {"v = 1", Fails{"invalid type: integer `1`, expected struct ProviderConfig", {}, "1"}},
  });
  // Names and one-key tables may be mixed within one list. An integer element takes the wording of
  // the enum reader, which differs by path, while a bare string fails earlier because it is not a
  // sequence.
  run_cases<TierList>({
      {"v = []", std::vector<Tier>{}},
      {"v = ['REVIEW', {FAST = []}, 'FAST']", std::vector<Tier>{Tier::Review, Tier::Fast, Tier::Fast}},
      {"v = [1]", Fails{"invalid type: unit variant, expected string only"}, TP::Table},
      {"v = [1]", Fails{"wanted string or table", {}, "1"}, TP::Text},
      {"v = 'FAST'", Fails{"invalid type: string \"FAST\", expected a sequence", {}, "'FAST'"}},
  });
}

}  // namespace
}  // namespace sorv::config
