/*
 * Checks how TOML documents turn into the context section's structures and which errors bad ones
 * give. Each case puts its value under the key v and hands it to a support helper, either with the
 * structure it must equal or with rows of expected errors. Values can be written as tables or as
 * positional arrays, and both forms are covered. Documents are read by a table path and a text
 * path, which differ in places; a Paths argument ties a case to one of them. Expected structures
 * start from the defaults, so a case also fails when an unrelated field changes.
 */
#include "config/sections/context.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "config/engine/config_test_support.hpp"

namespace sorv::config {
namespace {

using testing::ErrorRow;
using testing::expect_errors;
using testing::expect_reads;
using testing::Paths;
using Context = Struct<ContextConfig>;

// A value of the wrong kind for an enumeration, such as true or 3, gets different wording on the
// two reading paths, so those cases come in pairs: this message for the table path, the next one
// for the text path.
const std::string kEnumKindTable = "invalid type: unit variant, expected string only";
const std::string kEnumKindText = "wanted string or table";

TEST(ContextConfig, AbsentKeysTakeTheirDefaults) {
  // The defaults are spelled out as literals and then compared with a fresh ContextConfig, so
  // changing an initialiser in the header fails here instead of passing unnoticed.
  ContextConfig want;
  want.manager = ContextManagerKind::Standard;
  want.compaction_trigger_policy = CompactionTrigger::HeadroomAware;
  want.semantic.embedding_model = "nomic-embed-text";
  want.semantic.top_k = 5;
  want.semantic.on_embed_failure = OnEmbedFailure::Disable;
  want.estimation.chars_per_token = 4;
  want.summary_input_cap_floor_chars = 8192;
  want.api_surface.floor_chars = 2000;
  want.api_surface.pct_of_budget = 5;
  want.api_surface.ceiling_chars = 24000;
  want.api_surface.max_symbols_per_file = 12;
  want.input_ceiling_pct = 80;
  want.low_budget_pct = 15;
  EXPECT_TRUE(want == ContextConfig{});
  // Four ways to write nothing of use: an empty table, an empty array, empty nested sections in
  // both forms, and an unknown key holding mixed nested values. Unknown keys are skipped whatever
  // they contain.
  for (const char* doc : {"v = {}", "v = []", "v = {features = {}, semantic = [], estimation = {}, api_surface = {}}",
                          "[v]\nfoo = {a = [1, 'b', {c = -1.5}], d = 1979-05-27}\n"}) {
    expect_reads<Context>(doc, want);
  }
}

TEST(ContextConfig, Values) {
  // A short array fills fields from the front: two elements set manager and the compaction
  // trigger, and the remaining seven keep their defaults.
  ContextConfig positional;
  positional.manager = ContextManagerKind::Progressive;
  positional.compaction_trigger_policy = CompactionTrigger::MessageCount;
  expect_reads<Context>("v = ['progressive', 'message_count']", positional);

  ContextConfig set;
  set.manager = ContextManagerKind::Progressive;
  // Values that look unreasonable are still read as written: 250 percent has no upper bound to
  // break, and zero is allowed for the two character counts below.
  set.low_budget_pct = 250;
  set.summary_input_cap_floor_chars = 0;
  set.estimation.chars_per_token = 0;
  set.input_ceiling_pct = 99;
  // The manager is given in its table form here, {progressive = {}}: one key naming the variant,
  // with an empty value. It must read the same as the plain string.
  expect_reads<Context>(
      "v = {manager = {progressive = {}}, low_budget_pct = 250, summary_input_cap_floor_chars = 0, "
      "estimation = {chars_per_token = 0}, input_ceiling_pct = 99}",
      set);

  // The ceiling keeps 1 to 99 and puts 80 for any other u32, in either form.
  struct Ceiling {
    const char* doc;
    std::uint32_t want;
  };
  // Both edges of the kept range, 1 and 99, and their outer neighbours, 0 and 100. 4294967295 is
  // the largest u32, so it still passes the integer check and becomes 80. The two array documents
  // stop at the eighth element, which is the ceiling: 0 gives 80 and 42 stays 42.
  const Ceiling ceilings[] = {
      {"v = {input_ceiling_pct = 1}", 1},
      {"v = {input_ceiling_pct = 99}", 99},
      {"v = {input_ceiling_pct = 0}", 80},
      {"v = {input_ceiling_pct = 100}", 80},
      {"v = {input_ceiling_pct = 4294967295}", 80},
      {"v = ['standard', 'headroom_aware', {}, {}, {}, 8192, {}, 0]", 80},
      {"v = ['standard', 'headroom_aware', {}, {}, {}, 8192, {}, 42]", 42},
  };
  for (const Ceiling& c : ceilings) {
    // A fresh structure for each document, so a replaced ceiling must leave the other fields at
    // their defaults.
    ContextConfig want;
    want.input_ceiling_pct = c.want;
    expect_reads<Context>(c.doc, want);
  }
}

TEST(ContextConfig, Errors) {
  // A row holds the document, the message, the keys leading to the bad value below v, and the
  // piece of the document concerned; a row may end with the one path it applies to. The integer
  // rows show that the ceiling's fallback to 80 does not hide errors: 4294967296 is one past the
  // u32 range and is refused, as are -1 and 50.0. Enumeration spellings are exact in case and
  // punctuation, so append_only does not match append-only. The table form of an enumeration needs
  // exactly one key, neither none nor two.
  const ErrorRow rows[] = {
      {"v = 'standard'", "invalid type: string \"standard\", expected struct ContextConfig", {}, "'standard'"},
      {"v = {estimation = 4}", "invalid type: integer `4`, expected struct TokenEstimation", {"estimation"}, "4"},
      {"v = {input_ceiling_pct = 4294967296}",
       "invalid value: integer `4294967296`, expected u32",
       {"input_ceiling_pct"},
       "4294967296"},
      {"v = {input_ceiling_pct = -1}", "invalid value: integer `-1`, expected u32", {"input_ceiling_pct"}, "-1"},
      {"v = {input_ceiling_pct = 50.0}",
       "invalid type: floating point `50.0`, expected u32",
       {"input_ceiling_pct"},
       "50.0"},
      {"v = {low_budget_pct = -1}", "invalid value: integer `-1`, expected usize", {"low_budget_pct"}, "-1"},
      {"v = {summary_input_cap_floor_chars = '1'}",
       "invalid type: string \"1\", expected usize",
       {"summary_input_cap_floor_chars"},
       "'1'"},
      {"v = {estimation = {chars_per_token = -4}}",
       "invalid value: integer `-4`, expected usize",
       {"estimation", "chars_per_token"},
       "-4"},
      {"v = {manager = 'append_only'}",
       "unknown variant `append_only`, expected one of `standard`, `append-only`, `progressive`, `distributed`",
       {"manager"},
       "'append_only'"},
      {"v = {compaction_trigger_policy = 'Message_count'}",
       "unknown variant `Message_count`, expected `headroom_aware` or `message_count`",
       {"compaction_trigger_policy"},
       "'Message_count'"},
      {"v = {manager = {}}", "wanted exactly 1 element, found 0 elements", {"manager"}, "{}"},
      {"v = {compaction_trigger_policy = {headroom_aware = [], message_count = []}}",
       "wanted exactly 1 element, more than 1 element",
       {"compaction_trigger_policy"},
       "{headroom_aware = [], message_count = []}"},
      {"v = {manager = true}", kEnumKindTable, {"manager"}, "", Paths::Table},
      {"v = {manager = true}", kEnumKindText, {"manager"}, "true", Paths::Text},
      {"v = {semantic = {top_k = -1}}", "invalid value: integer `-1`, expected usize", {"semantic", "top_k"}, "-1"},
      {"v = {api_surface = {floor_chars = 2000.0}}",
       "invalid type: floating point `2000.0`, expected usize",
       {"api_surface", "floor_chars"},
       "2000.0"},
      {"v = ['standard', 'headroom_aware', {}, {}, {}, 8192, {}, 80, 15, 'x']",
       "invalid length 10, expected fewer elements in array",
       {},
       "",
       Paths::Table},
      {"v = {estimation = [4, 5]}",
       "invalid length 2, expected fewer elements in array",
       {"estimation"},
       "",
       Paths::Table},
  };
  expect_errors<Context>(rows);
  // Past the nine keys the text path reads on; an empty estimation array is the default.
  ContextConfig want;
  // The same ten-element array is refused with "invalid length 10" on the table path, so this case
  // is limited to the text path.
  expect_reads<Context>("v = ['standard', 'headroom_aware', {}, {}, [], 8192, {}, 80, 15, 'x']", want, Paths::Text);
}

TEST(ContextFeatures, FlagsHaveThreeStates) {
  // Only scratchpad is written, as false. The result must differ from a default structure, because
  // an optional holding false is not equal to an empty one.
  ContextFeatures scratchpad_off;
  scratchpad_off.scratchpad = false;
  expect_reads<Struct<ContextFeatures>>("v = {scratchpad = false}", scratchpad_off);
  // By position, true goes to tool_offload and false to scratchpad; the four flags after them stay
  // unset.
  ContextFeatures two;
  two.tool_offload = true;
  two.scratchpad = false;
  expect_reads<Struct<ContextFeatures>>("v = [true, false]", two);
  expect_reads<Struct<ContextFeatures>>("v = {}", ContextFeatures{});
  // Nothing is converted to a boolean: the text 'true' and the integer 1 are both refused. Seven
  // elements are one more than the six flags, which the table path rejects.
  const ErrorRow rows[] = {
      {"v = {semantic = 'true'}", "invalid type: string \"true\", expected a boolean", {"semantic"}, "'true'"},
      {"v = {scheduled = 1}", "invalid type: integer `1`, expected a boolean", {"scheduled"}, "1"},
      {"v = true", "invalid type: boolean `true`, expected struct ContextFeatures", {}, "true"},
      {"v = [true, true, true, true, true, true, true]",
       "invalid length 7, expected fewer elements in array",
       {},
       "",
       Paths::Table},
  };
  expect_errors<Struct<ContextFeatures>>(rows);
}

TEST(SemanticConfig, Values) {
  // Literals again, so that a changed initialiser in SemanticConfig is caught.
  SemanticConfig defaults;
  defaults.embedding_model = "nomic-embed-text";
  defaults.top_k = 5;
  defaults.on_embed_failure = OnEmbedFailure::Disable;
  EXPECT_TRUE(defaults == SemanticConfig{});
  // An unknown key near a real one leaves the real one at its default.
  expect_reads<Struct<SemanticConfig>>("v = {model = 'x'}", defaults);

  SemanticConfig set;
  // Every field gets a value other than its default, including an empty model name and a zero
  // top_k, which must not be mistaken for absent keys.
  set.embedding_model = "";
  set.embedding_model_path = "/m/e.gguf";
  set.top_k = 0;
  set.embeddings_endpoint = "not a url";
  // Written as 'vllm' in both documents below: that spelling is an alias and reads as OpenAi.
  set.embeddings_api = BackendKind::OpenAi;
  set.on_embed_failure = OnEmbedFailure::Warn;
  // The failure policy uses the table form with an empty array, {warn = []}; an empty array serves
  // as well as an empty table there.
  expect_reads<Struct<SemanticConfig>>(
      "v = {embedding_model = '', embedding_model_path = '/m/e.gguf', top_k = 0, embeddings_endpoint = 'not a "
      "url', embeddings_api = 'vllm', on_embed_failure = {warn = []}}",
      set);
  // The same six values by position, in the order of the schema's fields, must give the same
  // structure.
  expect_reads<Struct<SemanticConfig>>("v = ['', '/m/e.gguf', 0, 'not a url', 'vllm', 'warn']", set);

  // An unquoted TOML date is a date, not a string. The table path accepts it for a text field and
  // keeps its written form; the text path refuses it as a map, which one of the rows below
  // expects.
  SemanticConfig dated;
  dated.embedding_model_path = "1979-05-27";
  expect_reads<Struct<SemanticConfig>>("v = {embedding_model_path = 1979-05-27}", dated, Paths::Table);

  // The message for an unknown variant lists the accepted spellings, aliases included, so adding
  // one for BackendKind means updating the text here. The value inside a variant's table form must
  // be empty: {warn = true} fails although warn itself is known.
  const ErrorRow rows[] = {
      {"v = {embeddings_api = 'Ollama'}",
       "unknown variant `Ollama`, expected one of `ollama`, `openai`, `openai-compatible`, `vllm`, `embedded`, "
       "`anthropic`, `claude`",
       {"embeddings_api"},
       "'Ollama'"},
      {"v = {on_embed_failure = 'ignore'}",
       "unknown variant `ignore`, expected `disable` or `warn`",
       {"on_embed_failure"},
       "'ignore'"},
      {"v = {on_embed_failure = {warn = true}}", "expected table, found boolean", {"on_embed_failure"}, "true"},
      {"v = {on_embed_failure = 0}", kEnumKindTable, {"on_embed_failure"}, "", Paths::Table},
      {"v = {on_embed_failure = 0}", kEnumKindText, {"on_embed_failure"}, "0", Paths::Text},
      {"v = {top_k = -1}", "invalid value: integer `-1`, expected usize", {"top_k"}, "-1"},
      {"v = {top_k = 'five'}", "invalid type: string \"five\", expected usize", {"top_k"}, "'five'"},
      {"v = {embedding_model = ['a']}", "invalid type: sequence, expected a string", {"embedding_model"}, "['a']"},
      {"v = {embedding_model_path = 1979-05-27}",
       "invalid type: map, expected a string",
       {"embedding_model_path"},
       "1979-05-27",
       Paths::Text},
      {"v = 'semantic'", "invalid type: string \"semantic\", expected struct SemanticConfig", {}, "'semantic'"},
  };
  expect_errors<Struct<SemanticConfig>>(rows);
}

// The enumerations that the memory, tool-exposure, shell and capability
// sections hold: their spellings and both written forms.
TEST(SectionEnumerations, SpellingsAndForms) {
  // Each enumeration is read directly, without a section around it, so the error rows that follow
  // have an empty key path. The plain string and the table forms with [] and {} all appear.
  expect_reads<Enum<ExposureProfile>>("v = 'minimal'", ExposureProfile::Minimal);
  expect_reads<Enum<MemoryWindow>>("v = {summarizing = []}", MemoryWindow::Summarizing);
  expect_reads<Enum<Disclosure>>("v = {index = {}}", Disclosure::Index);
  // Spellings do not share one style: this one takes a hyphen, while current_user_turn on the next
  // line takes underscores. The error cases below swap the two characters and must fail.
  expect_reads<Enum<ShellEngine>>("v = 'safe-subset'", ShellEngine::SafeSubset);
  expect_reads<Enum<ReasoningReplayScope>>("v = 'current_user_turn'", ReasoningReplayScope::CurrentUserTurn);
  expect_errors<Enum<ExposureProfile>>(std::array{
      ErrorRow{"v = 'clamp'", "unknown variant `clamp`, expected one of `full`, `auto`, `minimal`", {}, "'clamp'"}});
  // Three or more spellings are introduced by "expected one of"; with two, as for Disclosure, the
  // message reads "expected `frozen` or `index`". Growing an enumeration from two to three
  // variants therefore changes its wording.
  expect_errors<Enum<MemoryWindow>>(std::array{
      ErrorRow{"v = 'Token_budget'",
               "unknown variant `Token_budget`, expected one of `rolling_window`, `token_budget`, `summarizing`",
               {},
               "'Token_budget'"},
      ErrorRow{"v = 3", kEnumKindTable, {}, "", Paths::Table},
      ErrorRow{"v = 3", kEnumKindText, {}, "3", Paths::Text},
  });
  expect_errors<Enum<Disclosure>>(std::array{
      ErrorRow{"v = 'Index'", "unknown variant `Index`, expected `frozen` or `index`", {}, "'Index'"},
      ErrorRow{"v = {}", "wanted exactly 1 element, found 0 elements", {}, "{}"},
  });
  expect_errors<Enum<ShellEngine>>(
      std::array{ErrorRow{"v = 'safe_subset'",
                          "unknown variant `safe_subset`, expected one of `safe-subset`, `host`, `brush`",
                          {},
                          "'safe_subset'"}});
  expect_errors<Enum<ReasoningReplayScope>>(std::array{
      ErrorRow{"v = 'full-history'",
               "unknown variant `full-history`, expected one of `never`, `current_user_turn`, `full_history`",
               {},
               "'full-history'"}});
}

TEST(ApiSurfaceConfig, Values) {
  // Only the four numbers with initialisers are named; the pack list starts empty and
  // max_block_chars starts unset.
  ApiSurfaceConfig defaults;
  defaults.floor_chars = 2000;
  defaults.pct_of_budget = 5;
  defaults.ceiling_chars = 24000;
  defaults.max_symbols_per_file = 12;
  EXPECT_TRUE(defaults == ApiSurfaceConfig{});
  expect_reads<Struct<ApiSurfaceConfig>>("v = {extra = {x = 1}}", defaults);

  // Zero for max_block_chars must arrive as a set value, not as unset. The other three show that
  // the reader neither caps the percentage nor compares the floor with the ceiling.
  ApiSurfaceConfig zero;
  zero.max_block_chars = 0;
  zero.pct_of_budget = 250;
  zero.floor_chars = 30000;
  zero.ceiling_chars = 100;
  expect_reads<Struct<ApiSurfaceConfig>>(
      "v = {max_block_chars = 0, pct_of_budget = 250, floor_chars = 30000, ceiling_chars = 100}", zero);

  // An empty first element means no packs, and 800 lands in max_block_chars, the second field.
  ApiSurfaceConfig two;
  two.max_block_chars = 800;
  expect_reads<Struct<ApiSurfaceConfig>>("v = [[], 800]", two);

  // Packs keep their order and repeats; positional packs and rules read like tables.
  LanguagePack rust{"rust", {}, {".rs"}, {}, {}};
  // The pattern "(" is an unclosed group and would not compile as a regular expression. It still
  // reads, because patterns are only stored as text here.
  LanguagePack go{"go", {"golang"}, {".go"}, {"main.go"}, {{"(", "fn"}, {"^type ", "type"}}};
  ApiSurfaceConfig packs;
  // The same pack stands at both ends, so dropping repeats or sorting by name would break the
  // comparison.
  packs.language_packs = {rust, go, rust};
  // Unknown keys are skipped inside a pack (x) and inside a rule (extra). The key 0 in the last
  // pack is an ordinary unknown key and is not taken as the first position. The two rules of the
  // second pack mix the table and the positional form in one list.
  expect_reads<Struct<ApiSurfaceConfig>>(
      "[[v.language_packs]]\nname = 'rust'\nextensions = ['.rs']\nsymbols = []\nx = 1\n"
      "[[v.language_packs]]\nname = 'go'\naliases = ['golang']\nextensions = ['.go']\nentry_points = ['main.go']\n"
      "symbols = [{pattern = '(', kind = 'fn', extra = true}, ['^type ', 'type']]\n"
      "[[v.language_packs]]\n0 = 'ignored'\nname = 'rust'\nextensions = ['.rs']\nsymbols = []\n",
      packs);
  ApiSurfaceConfig positional;
  // All five elements are written out, empty lists included, because symbols is required and comes
  // last.
  positional.language_packs = {rust};
  expect_reads<Struct<ApiSurfaceConfig>>("v = {language_packs = [['rust', [], ['.rs'], [], []]]}", positional);
}

TEST(ApiSurfaceConfig, Errors) {
  // For short arrays the reported length is the place of the first required element that is
  // missing, not the number written. ['rust'] has one element, aliases may be absent, extensions
  // at index 2 may not, so the message says 2; ['rust', [], []] fails at symbols, index 4. Missing
  // fields are named in schema order, so {symbols = []} reports name before extensions. A wrong
  // type wins over a missing field: {name = 1} also lacks two fields but reports the integer.
  // Single brackets around v.language_packs make one table, not a list of them.
  const ErrorRow rows[] = {
      {"v = 1", "invalid type: integer `1`, expected struct ApiSurfaceConfig", {}, "1"},
      {"v = {floor_chars = -1}", "invalid value: integer `-1`, expected usize", {"floor_chars"}, "-1"},
      {"v = {max_block_chars = true}", "invalid type: boolean `true`, expected usize", {"max_block_chars"}, "true"},
      {"[v.language_packs]\nname = 'rust'\n",
       "invalid type: map, expected a sequence",
       {"language_packs"},
       "",
       Paths::Table},
      {"v = {language_packs = ['rust']}",
       "invalid type: string \"rust\", expected struct LanguagePack",
       {"language_packs"},
       "'rust'"},
      {"v = {language_packs = [{name = 'r', extensions = ['.rs']}]}",
       "missing field `symbols`",
       {"language_packs"},
       "{name = 'r', extensions = ['.rs']}"},
      {"v = {language_packs = [{symbols = []}]}", "missing field `name`", {"language_packs"}, "{symbols = []}"},
      {"v = {language_packs = [{name = 'r', symbols = []}]}",
       "missing field `extensions`",
       {"language_packs"},
       "{name = 'r', symbols = []}"},
      {"v = {language_packs = [{name = 1}]}",
       "invalid type: integer `1`, expected a string",
       {"language_packs", "name"},
       "1"},
      {"v = {language_packs = [{name = 'r', extensions = [1]}]}",
       "invalid type: integer `1`, expected a string",
       {"language_packs", "extensions"},
       "1"},
      {"v = {language_packs = [{name = 'r', aliases = 'x'}]}",
       "invalid type: string \"x\", expected a sequence",
       {"language_packs", "aliases"},
       "'x'"},
      {"v = {language_packs = [[]]}",
       "invalid length 0, expected struct LanguagePack with 5 elements",
       {"language_packs"},
       "[]"},
      {"v = {language_packs = [['rust']]}",
       "invalid length 2, expected struct LanguagePack with 5 elements",
       {"language_packs"},
       "['rust']"},
      {"v = {language_packs = [['rust', [], []]]}",
       "invalid length 4, expected struct LanguagePack with 5 elements",
       {"language_packs"},
       "['rust', [], []]"},
      {"v = {language_packs = [['rust', [], [], [], [], 'x']]}",
       "invalid length 6, expected fewer elements in array",
       {"language_packs"},
       "",
       Paths::Table},
      {"v = {language_packs = [{name = 'r', extensions = [], symbols = [{pattern = 'p'}]}]}",
       "missing field `kind`",
       {"language_packs", "symbols"},
       "{pattern = 'p'}"},
      {"v = {language_packs = [{name = 'r', extensions = [], symbols = [{}]}]}",
       "missing field `pattern`",
       {"language_packs", "symbols"},
       "{}"},
      {"v = {language_packs = [{name = 'r', extensions = [], symbols = [[]]}]}",
       "invalid length 0, expected struct SymbolRule with 2 elements",
       {"language_packs", "symbols"},
       "[]"},
      {"v = {language_packs = [{name = 'r', extensions = [], symbols = [['p']]}]}",
       "invalid length 1, expected struct SymbolRule with 2 elements",
       {"language_packs", "symbols"},
       "['p']"},
      {"v = {language_packs = [{name = 'r', extensions = [], symbols = ['p']}]}",
       "invalid type: string \"p\", expected struct SymbolRule",
       {"language_packs", "symbols"},
       "'p'"},
  };
  expect_errors<Struct<ApiSurfaceConfig>>(rows);
  // Text path: a rule's third element is read past.
  ApiSurfaceConfig want;
  // Just the first two elements of the rule, pattern and kind, may show up in the result.
  want.language_packs = {LanguagePack{"r", {}, {}, {}, {{"p", "k"}}}};
  expect_reads<Struct<ApiSurfaceConfig>>(
      "v = {language_packs = [{name = 'r', extensions = [], symbols = [['p', 'k', 'x']]}]}", want, Paths::Text);
}

TEST(ApiSurfaceConfig, KeyPathHoldsNoListPosition) {
  // The first pack is complete and the second has a rule without kind, so the failure lies at
  // index 1 of the packs and index 0 of its rules.
  auto r = testing::table_read_v<Context>(
      "[[v.api_surface.language_packs]]\nname = 'a'\nextensions = []\nsymbols = []\n"
      "[[v.api_surface.language_packs]]\nname = 'b'\nextensions = []\nsymbols = [{pattern = 'p'}]\n");
  // Must be an ASSERT: it leaves the test when the read succeeds, as there would be no error for
  // the next line to ask for.
  ASSERT_FALSE(r.has_value());
  // The path names keys only, with no 0 or 1 for the list places, and starts below v. The message
  // comes first, then the path on its own line, each ending in a newline.
  EXPECT_EQ(r.error().display(), "missing field `kind`\nin `api_surface.language_packs.symbols`\n");
}

}  // namespace
}  // namespace sorv::config
