/*
 * Feeds one-line TOML documents that bind the key v to the readers of the backend settings and
 * compares the values, error messages, key paths and source positions they give. A Readers pair
 * holds the two functions that read one type: on_table and on_text parse the document and hand the
 * value under v to one of them. expect_value and expect_error run one path or both through these
 * helpers and compare the outcome. A document that appears once for Paths::Table and once for
 * Paths::Text records a point where the two paths differ.
 */
#include "config/backend.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/test_support.hpp"
#include "toml/toml.hpp"

namespace sorv::config {
namespace {

using testing::pointed;

// The value of key "v" in `doc`, read by a pair of readers, one per path.
template <class T>
struct Readers {
  // Takes the converted value tree; expect_error compares no source position for this path.
  Result<T> (*table)(const toml::Value&);
  // Takes the parsed document, whose errors carry a span, so expect_error also compares the place
  // they point at.
  Result<T> (*text)(const toml::DocValue&);
};

// A document that does not parse or has no v comes back as the error "bad test document", so a
// mistake in a test shows as a failed check and not as a null dereference.
template <class T>
Result<T> on_table(Readers<T> readers, std::string_view doc) {
  auto tree = toml::parse_value_tree(doc);
  EXPECT_TRUE(tree.has_value()) << doc;
  if (!tree || !tree->find("v")) return std::unexpected(make_config_error("bad test document"));
  // The tree dies when this function returns; the result may outlive it because the types read in
  // these tests own their strings.
  return readers.table(*tree->find("v"));
}

template <class T>
Result<T> on_text(Readers<T> readers, std::string_view doc) {
  auto parsed = toml::parse(doc);
  EXPECT_TRUE(parsed.has_value()) << doc;
  if (!parsed || !parsed->root.find("v")) return std::unexpected(make_config_error("bad test document"));
  // find on the parsed root gives the whole entry, key included, so the value has to be taken out
  // of it; find on the value tree gives the value itself.
  return readers.text(parsed->root.find("v")->value);
}

const Readers<BackendRef> kRef{read_from_table<Struct<BackendRef>>, deserialize<Struct<BackendRef>>};
const Readers<BackendProvenance> kProvenance{read_from_table<Struct<BackendProvenance>>,
                                             deserialize<Struct<BackendProvenance>>};
const Readers<BackendKind> kKind{read_from_table<Enum<BackendKind>>, deserialize<Enum<BackendKind>>};
const Readers<EngineKind> kEngine{read_from_table<Enum<EngineKind>>, deserialize<Enum<EngineKind>>};
const Readers<ManagedMode> kManaged{read_from_table<Enum<ManagedMode>>, deserialize<Enum<ManagedMode>>};
const Readers<ServingMode> kServing{read_from_table<Enum<ServingMode>>, deserialize<Enum<ServingMode>>};
const Readers<OverflowRetry> kOverflow{read_from_table<Enum<OverflowRetry>>, deserialize<Enum<OverflowRetry>>};
const Readers<std::filesystem::path> kPath{read_from_table<PathValue>, deserialize<PathValue>};

// The helpers test by exclusion: anything but Text runs the table path and anything but Table runs
// the text path, so Both needs no branch of its own.
enum class Paths { Both, Table, Text };

// Key paths start below v, since the reader is handed v's value: a fault in v = {kind = 'Ollama'}
// has the path {"kind"}, and a fault in the value itself has an empty one. A failed ASSERT leaves
// this function only, so it skips the rest of this case but not the caller's later ones.
template <class T>
void expect_error(Readers<T> readers, std::string_view doc, Paths paths, const std::string& message,
                  const std::vector<std::string>& key_path = {}, const std::string& at = "") {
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
    // The text in `at` is spelled as in the document, quotes included: 'Ollama' here, while the
    // message has the bare word.
    EXPECT_EQ(pointed(r.error(), doc), at);
  }
}

// T is deduced from the pair and from `want`, so both must name the same type; a plain string as
// `want` for kPath would not compile.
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

// The keys stand in the order of the schema's fields, so reordering Schema<BackendRef> changes
// this text.
const std::string kRefKeys = "one of `endpoint`, `model`, `kind`, `api_key_env`, `api_key_file`";

// A variant is written as a string or as a table whose single key is the spelling and whose value
// is an empty table or array. Several spellings may give one enumerator: 'vllm' and
// 'openai-compatible' both read as BackendKind::OpenAi.
TEST(BackendKinds, Spellings) {
  expect_value(kKind, "v = 'vllm'", BackendKind::OpenAi);
  expect_value(kKind, "v = 'openai-compatible'", BackendKind::OpenAi);
  expect_value(kKind, "v = 'claude'", BackendKind::Anthropic);
  expect_value(kKind, "v = {anthropic = {}}", BackendKind::Anthropic);
  expect_value(kKind, "v = {embedded = []}", BackendKind::Embedded);
  // Spellings match by case, and the message lists the aliases along with the main names.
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
  // A table names a variant only with exactly one key. With none or two, the error points at the
  // whole table, not at a key.
  expect_error(kManaged, "v = {}", Paths::Both, "wanted exactly 1 element, found 0 elements", {}, "{}");
  expect_error(kManaged, "v = {shared = {}, dedicated = {}}", Paths::Both,
               "wanted exactly 1 element, more than 1 element", {}, "{shared = {}, dedicated = {}}");
  // With just two spellings the message joins them by "or" in place of "one of".
  expect_error(kManaged, "v = 'Shared'", Paths::Both, "unknown variant `Shared`, expected `shared` or `dedicated`",
               {}, "'Shared'");
  expect_value(kServing, "v = {instance = {}}", ServingMode::Instance);
  // A value that is neither string nor table is worded differently on each path, hence two cases
  // for one document.
  expect_error(kServing, "v = 1", Paths::Table, "invalid type: unit variant, expected string only");
  expect_error(kServing, "v = 1", Paths::Text, "wanted string or table", {}, "1");
  // The spelling is accepted but its value is not empty: the error points at that value, and the
  // variant's name does not enter the key path.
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

  // The initializer follows the member order endpoint, model, kind, api_key_env, api_key_file; the
  // document gives the keys in another order to show that theirs does not matter.
  BackendRef full{"http://h:1", "m", BackendKind::Ollama, "KEY", "/k"};
  expect_value(kRef,
               "[v]\napi_key_file = '/k'\nmodel = 'm'\nendpoint = 'http://h:1'\nkind = 'ollama'\napi_key_env = 'KEY'\n",
               full);
  // Array form: by position; surplus refused on the table path only.
  BackendRef two;
  two.endpoint = "e";
  two.model = "m";
  expect_value(kRef, "v = ['e', 'm']", two);
  // The 6 in the message is the length of the whole array, not the number of surplus elements; the
  // struct has five fields.
  expect_error(kRef, "v = ['e', 'm', 'ollama', 'K', 'F', 'x']", Paths::Table,
               "invalid length 6, expected fewer elements in array");
  expect_value(kRef, "v = ['e', 'm', 'ollama', 'K', 'F', 'x']",
               BackendRef{"e", "m", BackendKind::Ollama, "K", "F"}, Paths::Text);

  // An unknown key is itself the fault, so the error points at the key and not at its value, and
  // the key path stays empty.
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
  // The table path has turned the date-time into its text, so the message speaks of a string.
  expect_error(kRef, "v = 2025-03-01T12:00:00Z", Paths::Table,
               "invalid type: string \"2025-03-01T12:00:00Z\", expected struct BackendRef");
  // The text path presents a date-time as a table with one internal key. BackendRef refuses
  // unknown keys, so the error names that key although the document never spells it, and points at
  // the date-time.
  expect_error(kRef, "v = 2025-03-01T12:00:00Z", Paths::Text,
               "unknown field `$__toml_private_datetime`, expected " + kRefKeys, {}, "2025-03-01T12:00:00Z");
  expect_error(kRef, "v = {endpoint = 2025-03-01}", Paths::Text, "invalid type: map, expected a string",
               {"endpoint"}, "2025-03-01");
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
  expect_error(kProvenance, "v = {probed = 2025-03-01T12:00:00Z}", Paths::Text,
               "invalid type: map, expected a string", {"probed"}, "2025-03-01T12:00:00Z");
  // A date-time for the whole provenance: the text path sees a table whose one
  // key it skips.
  expect_value(kProvenance, "v = 2025-03-01T12:00:00Z", BackendProvenance{}, Paths::Text);
  expect_error(kProvenance, "v = 2025-03-01T12:00:00Z", Paths::Table,
               "invalid type: string \"2025-03-01T12:00:00Z\", expected struct BackendProvenance");
  expect_error(kProvenance, "v = {derived_serving = 'yes'}", Paths::Both,
               "invalid type: string \"yes\", expected a boolean", {"derived_serving"}, "'yes'");
  // In array form the first element is `source`, a text. An element found by position adds nothing
  // to the key path.
  expect_error(kProvenance, "v = [1]", Paths::Both, "invalid type: integer `1`, expected a string", {}, "1");
  // Reading past an unknown key still decodes its number: 2 to the power of 128 fails under
  // `host`, and the key path names `host` although it is no field.
  expect_error(kProvenance, "v = {host = 340282366920938463463374607431768211456}", Paths::Text,
               "integer number overflowed", {"host"}, "340282366920938463463374607431768211456");
}

TEST(OverflowRetries, Reading) {
  expect_value(kOverflow, "v = 'thinking-off'", OverflowRetry::ThinkingOff);
  expect_value(kOverflow, "v = {off = []}", OverflowRetry::Off);
  for (const char* doc : {"v = 'thinking_off'", "v = 'Off'"}) {
    // Dropping the four characters "v = " leaves the quoted spelling the error points at; cutting
    // one character from each end gives the name in the message. From "v = 'Off'" come 'Off' and
    // then Off.
    const std::string text = std::string(doc).substr(4);
    expect_error(kOverflow, doc, Paths::Both,
                 "unknown variant `" + text.substr(1, text.size() - 2) + "`, expected `thinking-off` or `off`", {},
                 text);
  }
  expect_error(kOverflow, "v = {Off = {}}", Paths::Both, "unknown variant `Off`, expected `thinking-off` or `off`", {},
               "Off");
}

TEST(PathValues, Reading) {
  // The path is kept as written: neither is the tilde expanded nor is ".." folded below. Paths
  // compare element by element, so rel/../dir would not equal dir.
  expect_value(kPath, "v = '~/frames'", std::filesystem::path("~/frames"));
  expect_value(kPath, "v = 'rel/../dir'", std::filesystem::path("rel/../dir"));
  expect_value(kPath, "v = 2025-03-01", std::filesystem::path("2025-03-01"), Paths::Table);
  expect_error(kPath, "v = 2025-03-01", Paths::Text, "invalid type: map, expected path string", {}, "2025-03-01");
  expect_error(kPath, "v = 1", Paths::Both, "invalid type: integer `1`, expected path string", {}, "1");
  expect_error(kPath, "v = true", Paths::Both, "invalid type: boolean `true`, expected path string", {}, "true");
  expect_error(kPath, "v = {}", Paths::Both, "invalid type: map, expected path string", {}, "{}");
  // The number is too large to decode, and that is reported ahead of the wrong type; the same goes
  // for -1e999 below. -inf is a valid TOML float and gets the ordinary type error.
  expect_error(kPath, "v = 340282366920938463463374607431768211456", Paths::Text, "integer number overflowed", {},
               "340282366920938463463374607431768211456");
  expect_error(kPath, "v = -1e999", Paths::Text, "floating-point number overflowed", {}, "-1e999");
  expect_error(kPath, "v = -inf", Paths::Both, "invalid type: floating point `-inf`, expected path string", {},
               "-inf");
}

TEST(U32Values, Range) {
  // The parameter is 64 bits wide so that values on both sides of the u32 range, such as
  // 4294967296 and -1, reach the reader unchanged.
  auto read = [](std::int64_t n) { return read_from_table<U32>(toml::Value::make_integer(n)); };
  // A result equals a plain number only when it holds a value, so these comparisons also check
  // that the read succeeded.
  EXPECT_EQ(read(0), 0u);
  EXPECT_EQ(read(4294967295), 4294967295u);
  ASSERT_FALSE(read(4294967296).has_value());
  EXPECT_EQ(read(4294967296).error().message, "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(read(-1).error().message, "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(read_from_table<U32>(toml::Value::make_string("1")).error().message,
            "invalid type: string \"1\", expected u32");
}

}  // namespace
}  // namespace sorv::config
