/*
 * Pins the exact text of configuration read errors, and the key and variant tables whose names
 * those errors quote. The ConfigError tests build errors by hand and follow one as it gains a key
 * path, a span and the source text before display(). The ConfigKeys and ConfigVariants tests look
 * names up through match_key and match_variant, whose refusals use the same wording. Messages are
 * compared as whole strings, so renaming, adding or reordering a key or spelling can mean updating
 * the rows here. The tests share no state and can run in any order.
 */
#include "config/engine/error.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/messages.hpp"
#include "config/engine/keys.hpp"
#include "config/engine/variants.hpp"
#include "config/sections/backend.hpp"
#include "config/sections/config.hpp"
#include "config/sections/context.hpp"
#include "config/sections/crew.hpp"
#include "config/sections/dgx.hpp"
#include "config/sections/initiative.hpp"
#include "config/sections/loadout.hpp"
#include "config/sections/mcp.hpp"
#include "config/sections/probe.hpp"
#include "config/sections/tui.hpp"
#include "config/sections/tuning.hpp"

namespace sorv::config {
namespace {

TEST(ConfigError, Constructors) {
  const std::string_view two[] = {"dir", "build_dir"};
  struct Case {
    ReadError error;
    ReadErrorKind kind;
    std::string message;
  };
  // The Custom kind passes its text through unchanged; the other kinds build the message around
  // their arguments or, for the two overflows, use a fixed text.
  const Case cases[] = {
      {make_invalid_type_error("map", "a string"), ReadErrorKind::InvalidType, "invalid type: map, expected a string"},
      {make_invalid_value_error("integer `-1`", "u32"), ReadErrorKind::InvalidValue,
       "invalid value: integer `-1`, expected u32"},
      {make_invalid_length_error(35, kExpectFewerElements), ReadErrorKind::InvalidLength,
       "invalid length 35, expected fewer elements in array"},
      {make_unknown_variant_error("x", two), ReadErrorKind::UnknownVariant,
       "unknown variant `x`, expected `dir` or `build_dir`"},
      {make_unknown_field_error("tmp", two), ReadErrorKind::UnknownField,
       "unknown field `tmp`, expected `dir` or `build_dir`"},
      {make_missing_field_error("name"), ReadErrorKind::MissingField, "missing field `name`"},
      {make_duplicate_field_error("request_timeout_secs"), ReadErrorKind::DuplicateField,
       "duplicate field `request_timeout_secs`"},
      {make_integer_overflow_error(), ReadErrorKind::IntegerOverflow, "integer number overflowed"},
      {make_float_overflow_error(), ReadErrorKind::FloatOverflow, "floating-point number overflowed"},
      {make_config_error("reasoning_effort must be nonempty"), ReadErrorKind::Custom,
       "reasoning_effort must be nonempty"},
  };
  // A new error knows nothing of its place: the key path and the span are added afterwards,
  // through add_key and set_span_if_none.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind, c.kind);
    EXPECT_EQ(c.error.message, c.message);
    EXPECT_TRUE(c.error.key_path.empty());
    EXPECT_FALSE(c.error.span.has_value());
  }
  // The count decides the plural: 5 gives `elements`, 1 gives `element`.
  EXPECT_EQ(struct_expectation("TuiConfig"), "struct TuiConfig");
  EXPECT_EQ(struct_array_expectation("ProviderConfig", 5), "struct ProviderConfig with 5 elements");
  EXPECT_EQ(struct_array_expectation("MockResponse", 1), "struct MockResponse with 1 element");
}

TEST(ConfigError, ExpectedLists) {
  const std::string_view one[] = {"a"};
  const std::string_view two[] = {"all", "none"};
  const std::string_view three[] = {"auto", "always", "never"};
  EXPECT_EQ(base::expectation_list(one), "`a`");
  EXPECT_EQ(base::expectation_list(two), "`all` or `none`");
  EXPECT_EQ(base::expectation_list(three), "one of `auto`, `always`, `never`");
  // An empty list keeps this reader's own text, not the record readers' "there are no fields".
  EXPECT_EQ(make_unknown_field_error("x", {}).message, "unknown field `x`, expected one of ");
  // With no names to list, the message ends in `one of ` and keeps the trailing space.
  EXPECT_EQ(make_unknown_variant_error("x", {}).message, "unknown variant `x`, expected one of ");
}

TEST(ConfigError, Display) {
  ReadError e = make_unknown_variant_error("purple", key_names(keys_of<ScratchConfig>()));
  EXPECT_EQ(e.display(), "unknown variant `purple`, expected `dir` or `build_dir`\n");
  // Keys are added from the innermost outwards, as they are when an error travels up through
  // nested readers. Each call puts its key in front, so `color` and then `tui` give `tui.color`.
  e.add_key("color");
  e.add_key("tui");
  EXPECT_EQ(e.key_path, (std::vector<std::string>{"tui", "color"}));
  EXPECT_EQ(e.display(), "unknown variant `purple`, expected `dir` or `build_dir`\nin `tui.color`\n");

  // A span alone is not enough to point: the source text is needed too.
  e.set_span_if_none(toml::Span{4, 5});
  // The first span wins: this call changes nothing, so an outer reader cannot widen the place an
  // inner one has already marked.
  e.set_span_if_none(toml::Span{0, 1});
  EXPECT_EQ(e.span, (toml::Span{4, 5}));
  EXPECT_EQ(e.display(), "unknown variant `purple`, expected `dir` or `build_dir`\nin `tui.color`\n");
  e.source = "a = 1\n";
  // Once span and source are both present, the excerpt takes the place of the `in` line, although
  // key_path is still set. Offset 4 in `a = 1` is the digit; columns count from 1, hence column 5,
  // and the span 4 to 5 gives a single caret.
  EXPECT_EQ(e.display(),
            "TOML parse error at line 1, column 5\n"
            "  |\n"
            "1 | a = 1\n"
            "  |     ^\n"
            "unknown variant `purple`, expected `dir` or `build_dir`\n");
}

TEST(ConfigError, UnexpectedParts) {
  EXPECT_EQ(unexpected_bool(true), "boolean `true`");
  EXPECT_EQ(unexpected_signed(-1), "integer `-1`");
  EXPECT_EQ(unexpected_unsigned(18446744073709551615u), "integer `18446744073709551615`");
  // 2^64 is one more than the largest unsigned 64-bit value checked above, so it needs the wide
  // form: unexpected_integer adds `as i128` to the number, while unexpected_wide_integer gives the
  // width alone.
  toml::Integer wide{toml::IntegerWidth::I128, false, static_cast<unsigned __int128>(1) << 64};
  EXPECT_EQ(unexpected_integer(wide), "integer `18446744073709551616` as i128");
  EXPECT_EQ(unexpected_wide_integer(wide), "i128");
  EXPECT_EQ(unexpected_float(2.0), "floating point `2.0`");
  EXPECT_EQ(unexpected_string("a\"b\\\t\x01\x7f\xc3\xa9\xe2\x80\x8b"),
            "string \"a\\\"b\\\\\\t\\u{1}\\u{7f}\xc3\xa9\\u{200b}\"");
}

TEST(ConfigError, FloatLayout) {
  struct Case {
    double value;
    std::string text;
  };
  // The layout has no exponent at any size, and a finite whole number gets `.0` so that it still
  // reads as a float. The sign of -0.0 is kept. Digits beyond those needed to identify the double
  // are zeros: 1.2345678901234568e20 is its 17 digits followed by 0000.
  const Case cases[] = {
      {2.0, "2.0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {1e-7, "0.0000001"},
      {123456.789, "123456.789"},
      {1e21, "1000000000000000000000.0"},
      {1.2345678901234568e20, "123456789012345680000.0"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_float(c.value), c.text) << c.text;
  // The binary value nearest to 1e300 is not a round number, so printing it exactly would give
  // other digits than a 1 and 300 zeros.
  const std::string huge = format_float(1e300);
  EXPECT_EQ(huge, "1" + std::string(300, '0') + ".0");
}

TEST(ConfigKeys, TablesHoldTheDeclaredCounts) {
  struct Case {
    const TypeKeys& keys;
    std::size_t count;
    UnknownKeys unknown;
  };
  // Each row holds the number of keys in a type's table and what happens to a key outside it. Skip
  // is what a schema gets when it sets no `unknown`, as LogConfig does; ScratchConfig sets Refuse.
  // Adding a field to a schema means raising its count here.
  const Case cases[] = {
      {keys_of<Config>(), 34, UnknownKeys::Skip},
      {keys_of<InitiativeConfig>(), 4, UnknownKeys::Skip},
      {keys_of<Capability>(), 6, UnknownKeys::Refuse},
      {keys_of<ChatCompletionsCapability>(), 4, UnknownKeys::Refuse},
      {keys_of<ResponsesCapability>(), 1, UnknownKeys::Refuse},
      {keys_of<DgxConfig>(), 5, UnknownKeys::Skip},
      {keys_of<PlanConfig>(), 1, UnknownKeys::Skip},
      {keys_of<ScratchConfig>(), 2, UnknownKeys::Refuse},
      {keys_of<ConversationsConfig>(), 2, UnknownKeys::Skip},
      {keys_of<LogConfig>(), 4, UnknownKeys::Skip},
      {keys_of<PricingConfig>(), 1, UnknownKeys::Skip},
      {keys_of<PhaseCommands>(), 6, UnknownKeys::Refuse},
      {keys_of<SmartHarnessConfig>(), 16, UnknownKeys::Refuse},
      {keys_of<ToolExposureConfig>(), 4, UnknownKeys::Skip},
      {keys_of<CrewBudgets>(), 4, UnknownKeys::Skip},
      {keys_of<CrewPolicyConfig>(), 1, UnknownKeys::Skip},
      {keys_of<ShellConfig>(), 3, UnknownKeys::Skip},
      {keys_of<IntakeConfig>(), 8, UnknownKeys::Skip},
      {keys_of<ToolsConfig>(), 3, UnknownKeys::Skip},
      {keys_of<MemoryConfig>(), 7, UnknownKeys::Skip},
      {keys_of<SkillsConfig>(), 2, UnknownKeys::Skip},
      {keys_of<BackendRef>(), 5, UnknownKeys::Refuse},
      {keys_of<BackendProvenance>(), 3, UnknownKeys::Skip},
      {keys_of<ModelTuning>(), 12, UnknownKeys::Skip},
      {keys_of<Caveats>(), 6, UnknownKeys::Skip},
      {keys_of<NamedPermissionPreset>(), 5, UnknownKeys::Skip},
      {keys_of<DgxNode>(), 7, UnknownKeys::Skip},
      {keys_of<McpServerEntry>(), 10, UnknownKeys::Skip},
      {keys_of<TuiConfig>(), 33, UnknownKeys::Skip},
      {keys_of<ProviderConfig>(), 5, UnknownKeys::Skip},
      {keys_of<LanguagePack>(), 5, UnknownKeys::Skip},
      {keys_of<ApiSurfaceConfig>(), 6, UnknownKeys::Skip},
      {keys_of<ToolPermissions>(), 6, UnknownKeys::Skip},
      {keys_of<Crew>(), 7, UnknownKeys::Skip},
      {keys_of<ProbeRecord>(), 9, UnknownKeys::Refuse},
      {keys_of<ContextFeatures>(), 6, UnknownKeys::Skip},
      {keys_of<ContextConfig>(), 9, UnknownKeys::Skip},
      {keys_of<Loadout>(), 6, UnknownKeys::Skip},
      {keys_of<SemanticConfig>(), 6, UnknownKeys::Skip},
      {keys_of<BackendConfig>(), 19, UnknownKeys::Skip},
      {keys_of<AdjudicationSettings>(), 13, UnknownKeys::Refuse},
      {keys_of<InitiativeRounds>(), 4, UnknownKeys::Skip},
      {keys_of<NoProgressRounds>(), 2, UnknownKeys::Skip},
      {keys_of<DgxFormation>(), 3, UnknownKeys::Skip},
      {keys_of<TokenEstimation>(), 1, UnknownKeys::Skip},
      {keys_of<SymbolRule>(), 2, UnknownKeys::Skip},
      {keys_of<SecretRef>(), 3, UnknownKeys::Refuse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.keys.keys.size(), c.count) << c.keys.type;
    EXPECT_EQ(c.keys.unknown, c.unknown) << c.keys.type;
    // Every key (and alias) recognised at its own index, none twice.
    for (std::size_t i = 0; i < c.keys.keys.size(); ++i) {
      // One lookup gives one index, so a name entered twice in a table would fail at one of its
      // two places.
      EXPECT_EQ(match_key(c.keys, c.keys.keys[i].name), i) << c.keys.type << "." << c.keys.keys[i].name;
    }
  }
}

TEST(ConfigKeys, Recognition) {
  // Exact matches only; skipped keys give the ignore index.
  EXPECT_EQ(match_key(keys_of<Config>(), "crews"), 31u);
  // The ignore index is the number of keys, one past the last valid index: Config has 34 keys at 0
  // to 33, so `Backends`, with its capital, gives 34. Code that uses the result as an index must
  // check for this value first.
  EXPECT_EQ(match_key(keys_of<Config>(), "Backends"), 34u);
  EXPECT_EQ(match_key(keys_of<TuiConfig>(), "allow_shell_mutations"), 32u);
  EXPECT_EQ(match_key(keys_of<TuiConfig>(), "colour"), 33u);
  EXPECT_EQ(match_key(keys_of<ToolPermissions>(), "mcp_net_prompt_default"), 5u);
  // The same word can be unknown to one type and a key of another: BackendConfig has 19 keys and
  // skips `record`, while ProbeRecord has it at index 7.
  EXPECT_EQ(match_key(keys_of<BackendConfig>(), "record"), 19u);
  EXPECT_EQ(match_key(keys_of<ProbeRecord>(), "record"), 7u);
  // Both spellings lead to one entry, so giving both in a table names the same field twice. The
  // alias adds nothing to the count of 10 above.
  EXPECT_EQ(match_key(keys_of<McpServerEntry>(), "requestTimeoutSecs"), 9u);
  EXPECT_EQ(match_key(keys_of<McpServerEntry>(), "request_timeout_secs"), 9u);

  struct Refusal {
    Result<std::size_t> result;
    std::string message;
  };
  // These types refuse unknown keys, and the message lists the keys in schema order. Near misses
  // are refused too: `max_slices_bytes` differs from the real key by one letter. The rows also
  // cover the three list forms, for one name, two names and more.
  const Refusal refusals[] = {
      {match_key(keys_of<BackendRef>(), "host"),
       "unknown field `host`, expected one of `endpoint`, `model`, `kind`, `api_key_env`, `api_key_file`"},
      {match_key(keys_of<ProbeRecord>(), "x"),
       "unknown field `x`, expected one of `name`, `endpoint`, `kind`, `api`, `serving`, `model`, `tiers`, "
       "`record`, `provenance`"},
      {match_key(keys_of<SmartHarnessConfig>(), "max_slices_bytes"),
       "unknown field `max_slices_bytes`, expected one of `enabled`, `frame_dir`, `backend`, `device`, `model`, "
       "`model_path`, `adjudication`, `max_catalog_entries`, `max_fetched_bytes`, `max_dereferences`, "
       "`max_navigation_calls`, `max_retries`, `max_elapsed_ms`, `max_history_nodes`, `max_record_bytes`, "
       "`max_slice_bytes`"},
      {match_key(keys_of<ScratchConfig>(), "tmp"), "unknown field `tmp`, expected `dir` or `build_dir`"},
      {match_key(keys_of<NetworkConfig>(), "x"), "unknown field `x`, expected `owned_suffixes`"},
      {match_key(keys_of<PhaseCommands>(), "build"),
       "unknown field `build`, expected one of `setup`, `format`, `lint`, `test`, `check`, `clean`"},
  };
  for (const auto& r : refusals) {
    // An assertion that ends the test, since error() is meaningful only on a failed result.
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(r.result.error().kind, ReadErrorKind::UnknownField);
    EXPECT_EQ(r.result.error().message, r.message);
  }
}

TEST(ConfigVariants, Spellings) {
  // Several spellings can stand for one variant, so reading a value and writing it back may change
  // the text: `llama.cpp` is read as LlamaCpp, which is written `llamacpp`.
  EXPECT_EQ(match_variant<EngineKind>("llama.cpp"), EngineKind::LlamaCpp);
  EXPECT_EQ(match_variant<EngineKind>("llama-cpp"), EngineKind::LlamaCpp);
  EXPECT_EQ(match_variant<EngineKind>("llamacpp"), EngineKind::LlamaCpp);
  EXPECT_EQ(match_variant<OpenAiApi>("completions"), OpenAiApi::Chat);
  EXPECT_EQ(match_variant<OpenAiApi>("chat_completions"), OpenAiApi::Chat);
  EXPECT_EQ(match_variant<OpenAiApi>("responses"), OpenAiApi::Responses);
  EXPECT_EQ(match_variant<BackendKind>("claude"), BackendKind::Anthropic);
  EXPECT_EQ(match_variant<BackendKind>("vllm"), BackendKind::OpenAi);
  EXPECT_EQ(match_variant<BackendKind>("openai-compatible"), BackendKind::OpenAi);
  EXPECT_EQ(match_variant<Tier>("REVIEW"), Tier::Review);
  EXPECT_EQ(match_variant<OverflowRetry>("thinking-off"), OverflowRetry::ThinkingOff);
  EXPECT_EQ(match_variant<ShellEngine>("safe-subset"), ShellEngine::SafeSubset);

  // Written spellings: the first of each variant.
  EXPECT_EQ(spelling(BackendKind::OpenAi), "openai");
  EXPECT_EQ(spelling(BackendKind::Anthropic), "anthropic");
  EXPECT_EQ(spelling(EngineKind::LlamaCpp), "llamacpp");
  EXPECT_EQ(spelling(ContextManagerKind::AppendOnly), "append-only");
  EXPECT_EQ(spelling(InitiativeLevel::Eager), "eager");
  const std::string_view decisions[] = {
      "allow_once", "allow_session", "allow_permanent", "deny", "deny_always", "deny_permanent", "back", "exit"};
  // The cast relies on the enumerators having the values 0 to 7 in the order of `decisions`;
  // reordering either one alone breaks the match.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(spelling(static_cast<PermissionDecision>(i)), decisions[i]);
  // This form is for display and cannot be read back: the configuration spells the tier `FAST`,
  // and `Fast` is refused below.
  EXPECT_EQ(fmt_tier(Tier::Fast), "Fast");
  EXPECT_EQ(fmt_tier(Tier::Review), "Review");

  struct Refusal {
    const VariantTable& table;
    std::string_view text;
    std::string message;
  };
  // Matching is exact in case and in separators, and the separators differ between enumerations:
  // OverflowRetry takes `thinking-off` but not `thinking_off`, ReasoningReplayScope takes
  // `current_user_turn` but not `current-user-turn`. The message lists aliases too, and not with
  // the written spelling first: `llama-cpp` comes before `llamacpp`.
  const Refusal refusals[] = {
      {variants_of(Tier{}), "fast", "unknown variant `fast`, expected one of `FAST`, `STANDARD`, `COMPLEX`, `REVIEW`"},
      {variants_of(Tier{}), "Fast", "unknown variant `Fast`, expected one of `FAST`, `STANDARD`, `COMPLEX`, `REVIEW`"},
      {variants_of(EngineKind{}), "llama_cpp",
       "unknown variant `llama_cpp`, expected one of `ollama`, `llama-cpp`, `llama.cpp`, `llamacpp`, `vllm`"},
      {variants_of(BackendKind{}), "Ollama",
       "unknown variant `Ollama`, expected one of `ollama`, `openai`, `openai-compatible`, `vllm`, `embedded`, "
       "`anthropic`, `claude`"},
      {variants_of(OpenAiApi{}), "chat-completions",
       "unknown variant `chat-completions`, expected one of `chat`, `chat_completions`, `completions`, "
       "`responses`"},
      {variants_of(ScopeKeyword{}), "All", "unknown variant `All`, expected `all` or `none`"},
      {variants_of(ColorScheme{}), "purple",
       "unknown variant `purple`, expected one of `auto`, `always`, `never`, `minimal`, `inverted`, `dark`, "
       "`light`, `mono`"},
      {variants_of(ReasoningReplayScope{}), "current-user-turn",
       "unknown variant `current-user-turn`, expected one of `never`, `current_user_turn`, `full_history`"},
      {variants_of(OverflowRetry{}), "thinking_off",
       "unknown variant `thinking_off`, expected `thinking-off` or `off`"},
      {variants_of(ShellEngine{}), "safe_subset",
       "unknown variant `safe_subset`, expected one of `safe-subset`, `host`, `brush`"},
      {variants_of(ExposureProfile{}), "clamp", "unknown variant `clamp`, expected one of `full`, `auto`, `minimal`"},
  };
  for (const auto& r : refusals) {
    // This overload takes the table as an argument, so one loop can cover different enumerations.
    auto got = match_variant(r.table, r.text);
    ASSERT_FALSE(got.has_value()) << r.text;
    EXPECT_EQ(got.error().kind, ReadErrorKind::UnknownVariant);
    EXPECT_EQ(got.error().message, r.message);
  }
}

}  // namespace
}  // namespace sorv::config
