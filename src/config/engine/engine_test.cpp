/*
 * Runs small TOML documents through two readers, one working on an already parsed table and one on
 * the source text, and checks the values or errors that come back. The schemas declared first give
 * the readers a type to fill, and static assertions test the duplicate-spelling guards at build
 * time. Most error cases go through check_error, which compares message and key path on both
 * readers and the source position on the text reader. Where the two differ, as with date-times,
 * very large numbers and surplus array elements, the expectation is tied to one of them. The last
 * tests cover untagged values and the hiding of secret ones.
 */
#include "config/engine/engine.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "config/engine/config_test_support.hpp"
#include "toml/toml.hpp"

// A test-only configuration type that holds one field of every reader kind,
// declared on the engine the way the real sections are.
namespace sorv::config {
namespace engine_test {

// The smallest structure with a required key, an optional one and a defaulted one. A document that
// leaves out name is an error, while leaving out count yields 7.
struct Inner {
  std::string name;  // required
  std::optional<bool> flag;
  std::uint32_t count = 7;  // also spelled itemCount

  // Lets the tests compare a whole value at once, so a default that was lost shows up as well as a
  // key that was misread.
  friend bool operator==(const Inner&, const Inner&) = default;
};

// Both keys are optional, so a failure to read this type comes from a refused key, a wrong kind of
// value or its own check, not from a missing key.
struct Strict {
  std::optional<std::string> a;
  std::optional<std::uint32_t> b;

  friend bool operator==(const Strict&, const Strict&) = default;
};

// Carries no data. It is the first alternative of Limit, so its variant index 0 has to match the
// position of "unlimited" in kLimitNames.
struct Unlimited {
  // Comparing two Limit values needs equality on each alternative, this empty one included.
  friend bool operator==(const Unlimited&, const Unlimited&) = default;
};
using Limit = std::variant<Unlimited, std::uint32_t>;  // "unlimited" | {calls = n}
// A type of its own: the configuration's ScopeSpec is the plain variant, with
// its own untagged schema.
struct Scope : std::variant<ScopeKeyword, std::vector<std::string>> {
  using variant::variant;
};

// Nearly everything is optional or a container, so a test document can name just the key it is
// about. An optional left empty also tells an absent key apart from one given as 0 or false.
struct Sample {
  std::optional<std::string> text;
  std::optional<bool> flag;
  std::optional<std::uint16_t> small;
  std::optional<std::uint32_t> count;
  std::optional<std::uint64_t> big;
  std::optional<std::size_t> size;
  // Same C++ type as size, but read with NonzeroUsize: `size = 0` is accepted and `slots = 0` is
  // refused.
  std::optional<std::size_t> slots;
  std::optional<std::int64_t> offset;
  std::optional<double> ratio;
  std::optional<std::filesystem::path> dir;
  std::vector<std::string> names;
  std::set<std::string> tags;
  std::optional<Inner> inner;
  std::map<std::string, Inner> entries;
  std::optional<Tier> tier;
  std::optional<Limit> limit;
  std::optional<Scope> scope;
  std::optional<std::vector<ReasoningEffort>> efforts;
  std::optional<Strict> strict;
  // Not optional, so an absent key leaves 30 in place. ScalarValues checks the default and
  // StructureForms the second spelling.
  std::uint64_t timeout = 30;  // also spelled timeoutSecs

  friend bool operator==(const Sample&, const Sample&) = default;
};

// The order is a contract: a name's position here is the index that EnumSchema<Limit> receives and
// also the index of the matching alternative in the variant.
inline constexpr std::string_view kLimitNames[] = {"unlimited", "calls"};
inline constexpr auto kLimitSpellings = one_spelling_each(kLimitNames);
inline constexpr VariantTable kLimitVariants{kLimitSpellings, kLimitNames};

// Accepts strictly rising lists: an equal neighbour fails too, so ['low', 'low'] is refused at i =
// 1. The comparison uses the enumerators' underlying order, so reordering ReasoningEffort would
// change what passes.
inline Result<void> increasing(const std::vector<ReasoningEffort>& efforts) {
  for (std::size_t i = 1; i < efforts.size(); ++i)
    if (efforts[i] <= efforts[i - 1]) return std::unexpected(make_config_error("efforts must increase"));
  // The loop does not run for an empty list, so without this line `efforts = []` would pass. A
  // single element passes both tests.
  if (efforts.empty()) return std::unexpected(make_config_error("efforts must increase"));
  return {};
}

}  // namespace engine_test

// The specialisation has to come before anything that instantiates Struct<Inner>, such as the
// field list of Sample below.
template <>
struct Schema<engine_test::Inner> {
  using T = engine_test::Inner;
  static constexpr std::string_view name = "Inner";
  // The order also defines the array form: ['n', true] fills name and flag by position and leaves
  // count at 7. Moving a line here changes what such arrays mean.
  static constexpr std::array fields = {
      field<&T::name, Text>("name").required(),
      field<&T::flag, Boolean>("flag"),
      field<&T::count, U32>("count").alias("itemCount"),
  };
};

template <>
struct Schema<engine_test::Strict> {
  using T = engine_test::Strict;
  static constexpr std::string_view name = "Strict";
  // Turns an unlisted key into an error, where Inner and Sample read past it. The untagged type
  // Pick relies on this too: {c = 1} would otherwise match as a Strict with nothing set.
  static constexpr UnknownKeys unknown = UnknownKeys::Refuse;
  // The order gives the positions of the array form, so ['x', 1] sets a and then b, and it is the
  // order in which the refusal message lists the accepted keys.
  static constexpr std::array fields = {
      field<&T::a, Text>("a"),
      field<&T::b, U32>("b"),
  };
  // Runs on the finished value, once the keys have been read. An absent b passes, 10 passes and 11
  // fails.
  static Result<void> check(const T& value) {
    if (value.b && *value.b > 10) return std::unexpected(make_config_error("b must be at most 10"));
    return {};
  }
};

// Written out by hand because Limit is a variant with a payload. The index passed around here is
// at once the position in the names table and the alternative of the variant.
template <>
struct EnumSchema<engine_test::Limit> {
  using E = engine_test::Limit;
  static constexpr const VariantTable& variants = engine_test::kLimitVariants;
  // Index 1 is "calls". This is what makes the bare string 'calls' an error, since a variant with
  // data needs the table form {calls = n}.
  static constexpr bool carries_data(std::size_t index) { return index == 1; }
  // The index can be ignored because "unlimited" is the one variant without data.
  static E unit(std::size_t) { return engine_test::Unlimited{}; }
  // The payload goes through the ordinary U32 reader, so {calls = -1} reports the same range
  // message as a plain u32 key would.
  static Result<E> data(std::size_t, const Node& node) { return untagged_form<U32, E>(node); }
  static std::size_t index(const E& value) { return value.index(); }
  // std::get<1> throws if the value holds Unlimited, so this must be called only for values whose
  // index is 1.
  static WriteResult<toml::Value> write_data(const E& value) { return U32::write(std::get<1>(value)); }
};

template <>
struct UntaggedSchema<engine_test::Scope> {
  using T = engine_test::Scope;
  // Appears in the error text when no form fits: "data did not match any variant of untagged enum
  // Scope".
  static constexpr std::string_view name = "Scope";
  using forms = UntaggedForms<Keyword<ScopeKeyword>, List<Text>>;
};

template <>
struct Schema<engine_test::Sample> {
  using T = engine_test::Sample;
  static constexpr std::string_view name = "Sample";
  // The order does not decide which fault is reported first: text is listed before flag, yet
  // FirstFaultInKeyOrder expects the fault in flag.
  static constexpr std::array fields = {
      field<&T::text, Text>("text"),
      field<&T::flag, Boolean>("flag"),
      field<&T::small, U16>("small"),
      field<&T::count, U32>("count"),
      field<&T::big, U64>("big"),
      field<&T::size, Usize>("size"),
      field<&T::slots, NonzeroUsize>("slots"),
      field<&T::offset, I64>("offset"),
      field<&T::ratio, F64>("ratio"),
      field<&T::dir, PathValue>("dir"),
      field<&T::names, List<Text>>("names"),
      field<&T::tags, Set<Text>>("tags"),
      field<&T::inner, Struct<engine_test::Inner>>("inner"),
      field<&T::entries, Map<Struct<engine_test::Inner>>>("entries"),
      field<&T::tier, Enum<Tier>>("tier"),
      field<&T::limit, Enum<engine_test::Limit>>("limit"),
      field<&T::scope, Untagged<engine_test::Scope>>("scope"),
      field<&T::efforts, Checked<List<Enum<ReasoningEffort>>, &engine_test::increasing>>("efforts"),
      field<&T::strict, Struct<engine_test::Strict>>("strict"),
      field<&T::timeout, U64>("timeout").alias("timeoutSecs"),
  };
};

// The compile-time guards of the declarations: a spelling given twice, as a
// key, an alias or an enumeration's alias, is refused before any reading.
namespace engine_test {
// Deliberately clashing: the alias of a is the main key of b, so a document saying `b = true`
// could mean either field.
struct Twice {
  std::optional<bool> a;
  std::optional<bool> b;
};
// The enumeration counterpart of Twice: "y" is the main spelling of Y and also an alias of X.
enum class Doubled : std::uint8_t { X, Y };
}  // namespace engine_test

template <>
struct Schema<engine_test::Twice> {
  using T = engine_test::Twice;
  static constexpr std::string_view name = "Twice";
  static constexpr std::array fields = {field<&T::a, Boolean>("a").alias("b"), field<&T::b, Boolean>("b")};
};

template <>
struct EnumSpellings<engine_test::Doubled> {
  using enum engine_test::Doubled;
  static constexpr std::string_view names[] = {"x", "y"};
  // The name X is visible unqualified through the using enum declaration above.
  static constexpr Alias<engine_test::Doubled> aliases[] = {{"y", X}};
};

// An untagged type with a structure form: a text, or a Strict by key or position.
namespace engine_test {
using Pick = std::variant<std::string, Strict>;
}  // namespace engine_test

// Both forms can be told apart by kind: a string gives the first alternative, a table or array the
// second. A number fits neither.
template <>
struct UntaggedSchema<engine_test::Pick> {
  using T = engine_test::Pick;
  static constexpr std::string_view name = "Pick";
  using forms = UntaggedForms<Text, Struct<engine_test::Strict>>;
};

// A duplicate spelling in Sample stops the build here. The negated assertions prove the other
// half, that the guard does notice a clash, so a guard that always returned true would fail to
// compile too.
static_assert(detail::keys_distinct<engine_test::Sample>());
static_assert(!detail::keys_distinct<engine_test::Twice>());
static_assert(detail::spellings_distinct<EngineKind>());
static_assert(!detail::spellings_distinct<engine_test::Doubled>());

namespace {

using engine_test::Inner;
using engine_test::Sample;
using engine_test::Scope;
using engine_test::Strict;
using engine_test::Unlimited;
using testing::pointed;
using testing::table_read;
using testing::text_read;
using R = Struct<Sample>;

// Selects the readers a case applies to. Both is the normal choice; the other two are for input on
// which the readers are meant to disagree.
enum class Paths { Both, Table, Text };

// One faulty document and the full error it must produce. The documents are string literals or
// strings that outlive the call, because doc is a bare pointer.
struct ErrorCase {
  const char* doc;
  Paths paths;
  std::string message;
  // The keys from the root down to the fault. Array positions and variant names are not part of
  // it, so a bad payload in `limit = {calls = -1}` still gives just limit.
  std::vector<std::string> key_path;
  // Not looked at for Paths::Table, which is why those rows leave it empty.
  std::string pointed;  // text path: the text under the span
};

// Returns void because the ASSERT macros return from the enclosing function. A failed one
// therefore ends this case alone, and the loops in the callers go on to the next row.
void check_error(const ErrorCase& c) {
  SCOPED_TRACE(c.doc);
  if (c.paths != Paths::Text) {
    auto r = table_read<R>(c.doc);
    // Has to be fatal: calling error() on a result that holds a value is undefined behaviour.
    ASSERT_FALSE(r.has_value()) << "table path read it";
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().key_path, c.key_path);
    // A parsed table has no source positions to offer, so an error from it must not claim one.
    EXPECT_FALSE(r.error().span.has_value());
  }
  if (c.paths != Paths::Table) {
    auto r = text_read<R>(c.doc);
    ASSERT_FALSE(r.has_value()) << "text path read it";
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().key_path, c.key_path);
    // Compares the text under the span, not offsets, so a row stays readable and shows exactly
    // which token is blamed.
    EXPECT_EQ(pointed(r.error(), c.doc), c.pointed);
  }
}

// Shared tail of the messages for an unknown tier. The backquoted spellings are case-sensitive, so
// 'fast' is not FAST.
const std::string kTiers = "one of `FAST`, `STANDARD`, `COMPLEX`, `REVIEW`";

// "Invalid type" means the wrong kind of value, "invalid value" the right kind out of range: 65536
// is one more than a u16 holds. Integer readers refuse 2.0 although it is whole. The message shows
// the converted number while the span keeps the spelling, so 1e3 is described as 1000.0.
TEST(ConfigEngine, ScalarErrors) {
  const ErrorCase cases[] = {
      {"text = 5", Paths::Both, "invalid type: integer `5`, expected a string", {"text"}, "5"},
      {"text = [1]", Paths::Both, "invalid type: sequence, expected a string", {"text"}, "[1]"},
      {"text = {}", Paths::Both, "invalid type: map, expected a string", {"text"}, "{}"},
      {"flag = \"yes\"", Paths::Both, "invalid type: string \"yes\", expected a boolean", {"flag"}, "\"yes\""},
      {"flag = 1.0", Paths::Both, "invalid type: floating point `1.0`, expected a boolean", {"flag"}, "1.0"},
      {"flag = 1e3", Paths::Both, "invalid type: floating point `1000.0`, expected a boolean", {"flag"}, "1e3"},
      {"small = 65536", Paths::Both, "invalid value: integer `65536`, expected u16", {"small"}, "65536"},
      {"count = -1", Paths::Both, "invalid value: integer `-1`, expected u32", {"count"}, "-1"},
      {"count = 4294967296", Paths::Both, "invalid value: integer `4294967296`, expected u32", {"count"}, "4294967296"},
      {"count = 1.5", Paths::Both, "invalid type: floating point `1.5`, expected u32", {"count"}, "1.5"},
      {"size = 2.0", Paths::Both, "invalid type: floating point `2.0`, expected usize", {"size"}, "2.0"},
      {"size = true", Paths::Both, "invalid type: boolean `true`, expected usize", {"size"}, "true"},
      {"big = -1", Paths::Both, "invalid value: integer `-1`, expected u64", {"big"}, "-1"},
      {"slots = 0", Paths::Both, "invalid value: integer `0`, expected a nonzero usize", {"slots"}, "0"},
      {"slots = -3", Paths::Both, "invalid value: integer `-3`, expected a nonzero usize", {"slots"}, "-3"},
      {"offset = \"1\"", Paths::Both, "invalid type: string \"1\", expected i64", {"offset"}, "\"1\""},
      {"ratio = \"x\"", Paths::Both, "invalid type: string \"x\", expected f64", {"ratio"}, "\"x\""},
      {"dir = 1", Paths::Both, "invalid type: integer `1`, expected path string", {"dir"}, "1"},
      {"dir = [\"a\"]", Paths::Both, "invalid type: sequence, expected path string", {"dir"}, "[\"a\"]"},
      // Escapes in the described string.
      {"text = 1\nflag = \"a\\\"b\\n\\u0001\"",
       Paths::Both,
       "invalid type: string \"a\\\"b\\n\\u{1}\", expected a boolean",
       {"flag"},
       "\"a\\\"b\\n\\u0001\""},
  };
  for (const auto& c : cases) check_error(c);
}

TEST(ConfigEngine, ScalarValues) {
  // Sits on the limits of the types: the largest u16 and u32, both ends of the signed 64-bit
  // range, 0 for size and 1 for slots. The full u64 maximum is tried on the text path alone, in
  // TextPathNumbers.
  const char* doc =
      "text = 'hi'\nflag = false\nsmall = 65535\ncount = 4294967295\nbig = 9223372036854775807\n"
      "size = 0\nslots = 1\noffset = -9223372036854775808\nratio = 3\ndir = '~/rel/x'\n";
  for (const auto& r : {table_read<R>(doc), text_read<R>(doc)}) {
    // The streamed error() is evaluated only when the assertion fails, which is when the result
    // does hold an error.
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->text, "hi");
    EXPECT_EQ(r->flag, false);
    EXPECT_EQ(r->small, 65535);
    EXPECT_EQ(r->count, 4294967295u);
    EXPECT_EQ(r->big, 9223372036854775807u);
    EXPECT_EQ(r->size, 0u);
    EXPECT_EQ(r->slots, 1u);
    EXPECT_EQ(r->offset, INT64_MIN);
    // An integer is accepted for a floating point field, although the reverse is refused.
    EXPECT_EQ(r->ratio, 3.0);
    // The tilde stays as written; reading a path does not expand it.
    EXPECT_EQ(r->dir, std::filesystem::path("~/rel/x"));
    EXPECT_EQ(r->timeout, 30u);  // defaulted
    EXPECT_FALSE(r->inner.has_value());
  }
}

// A missing required key has no token of its own, so the error points at the table that lacks it.
// In the last row that is the header [entries.y], while the complete [entries.x] is accepted.
TEST(ConfigEngine, ContainerErrors) {
  const ErrorCase cases[] = {
      {"names = {a = 1}", Paths::Both, "invalid type: map, expected a sequence", {"names"}, "{a = 1}"},
      {"names = 'a'", Paths::Both, "invalid type: string \"a\", expected a sequence", {"names"}, "'a'"},
      // Array positions add nothing to the key path.
      {"names = [\"a\", 2]", Paths::Both, "invalid type: integer `2`, expected a string", {"names"}, "2"},
      {"tags = 1", Paths::Both, "invalid type: integer `1`, expected a sequence", {"tags"}, "1"},
      {"entries = [1]", Paths::Both, "invalid type: sequence, expected a map", {"entries"}, "[1]"},
      {"entries.x.name = 5",
       Paths::Both,
       "invalid type: integer `5`, expected a string",
       {"entries", "x", "name"},
       "5"},
      {"[entries.x]\nname = 'n'\n[entries.y]\nflag = true\n",
       Paths::Both,
       "missing field `name`",
       {"entries", "y"},
       "[entries.y]"},
  };
  for (const auto& c : cases) check_error(c);
}

// The same three strings go into a list and a set: the list keeps order and duplicates, the set
// folds them to two.
TEST(ConfigEngine, ContainerValues) {
  const char* doc =
      "names = ['b', 'a', 'b']\ntags = ['b', 'a', 'b']\n"
      "[entries.zeta]\nname = 'z'\n[entries.alpha]\nname = 'a'\nitemCount = 2\n";
  for (const auto& r : {table_read<R>(doc), text_read<R>(doc)}) {
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->names, (std::vector<std::string>{"b", "a", "b"}));
    EXPECT_EQ(r->tags, (std::set<std::string>{"a", "b"}));
    ASSERT_EQ(r->entries.size(), 2u);
    // zeta is written first, but std::map orders by key.
    EXPECT_EQ(r->entries.begin()->first, "alpha");
    EXPECT_EQ(r->entries.at("alpha"), (Inner{"a", std::nullopt, 2}));
    // zeta gives no count under either spelling, so it keeps 7, while alpha gets 2 through
    // itemCount.
    EXPECT_EQ(r->entries.at("zeta"), (Inner{"z", std::nullopt, 7}));
  }
}

// Covers the table form and the array form of a structure. An array may stop early as long as the
// required keys are covered, so [] fails for want of name.
TEST(ConfigEngine, StructureErrors) {
  const ErrorCase cases[] = {
      {"inner = 's'", Paths::Both, "invalid type: string \"s\", expected struct Inner", {"inner"}, "'s'"},
      {"inner = true", Paths::Both, "invalid type: boolean `true`, expected struct Inner", {"inner"}, "true"},
      {"inner = 2.5", Paths::Both, "invalid type: floating point `2.5`, expected struct Inner", {"inner"}, "2.5"},
      {"inner = {}", Paths::Both, "missing field `name`", {"inner"}, "{}"},
      // A key given under both spellings names the main one; the table is pointed at.
      {"inner = {name = 'n', count = 1, itemCount = 2}",
       Paths::Both,
       "duplicate field `count`",
       {"inner"},
       "{name = 'n', count = 1, itemCount = 2}"},
      // Array form: short of a required key, and an element of the wrong kind.
      {"inner = []", Paths::Both, "invalid length 0, expected struct Inner with 3 elements", {"inner"}, "[]"},
      {"inner = [1]", Paths::Both, "invalid type: integer `1`, expected a string", {"inner"}, "1"},
      {"inner = ['n', true, 1, 4]", Paths::Table, "invalid length 4, expected fewer elements in array", {"inner"}, ""},
      // Refused keys point at the key and add nothing to the path.
      {"strict = {c = 1}", Paths::Both, "unknown field `c`, expected `a` or `b`", {"strict"}, "c"},
      {"[strict]\na = 'x'\nzz = 1\n", Paths::Both, "unknown field `zz`, expected `a` or `b`", {"strict"}, "zz"},
      // A type's own check runs after its keys, at the table's position.
      {"strict = {b = 11}", Paths::Both, "b must be at most 10", {"strict"}, "{b = 11}"},
      // Date-times: a string on the table path, a one-key table on the text path.
      {"inner = 1979-05-27", Paths::Table, "invalid type: string \"1979-05-27\", expected struct Inner", {"inner"}, ""},
      {"inner = 1979-05-27", Paths::Text, "missing field `name`", {"inner"}, "1979-05-27"},
      {"strict = 07:32:00", Paths::Table, "invalid type: string \"07:32:00\", expected struct Strict", {"strict"}, ""},
      {"strict = 07:32:00",
       Paths::Text,
       "unknown field `$__toml_private_datetime`, expected `a` or `b`",
       {"strict"},
       "07:32:00"},
  };
  for (const auto& c : cases) check_error(c);
}

TEST(ConfigEngine, StructureForms) {
  // Array form by position; absent trailing keys keep their defaults.
  for (const char* doc : {"inner = ['n', true]", "inner = {flag = true, name = 'n'}"}) {
    // The two documents say the same thing by position and by key, the latter in another order,
    // and must give equal values. count is absent from both and stays 7.
    for (const auto& r : {table_read<R>(doc), text_read<R>(doc)}) {
      ASSERT_TRUE(r.has_value()) << doc << "\n" << r.error().display();
      EXPECT_EQ(r->inner, (Inner{"n", true, 7}));
    }
  }
  // Surplus elements are dropped on the text path.
  auto extra = text_read<R>("inner = ['n', true, 1, 4]");
  ASSERT_TRUE(extra.has_value());
  // The third element still counts and sets count to 1; the 4 is the surplus one.
  EXPECT_EQ(extra->inner, (Inner{"n", true, 1}));
  // The second spelling alone fills the field.
  for (const auto& r : {table_read<R>("timeoutSecs = 5"), text_read<R>("timeoutSecs = 5")}) {
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->timeout, 5u);
  }
}

// `Text = 5` would be a type error if it matched the text key, so a clean read also proves that
// unknown values are not checked against any field.
TEST(ConfigEngine, UnknownKeysAreReadPast) {
  const char* doc = "Text = 5\nzzz = {a = [1, {b = 'x'}], c = 1979-05-27}\nflag = true\n";
  for (const auto& r : {table_read<R>(doc), text_read<R>(doc)}) {
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->flag, true);
    EXPECT_FALSE(r->text.has_value());  // keys are case-sensitive
  }
}

TEST(ConfigEngine, FirstFaultInKeyOrder) {
  // flag sorts before text, whatever the written order; depth first.
  for (const char* doc : {"text = 1\nflag = 2\n", "flag = 2\ntext = 1\n"}) {
    // Both values are wrong in both documents, so the expected kind in the message, boolean and
    // not string, shows which key was reached first.
    check_error({doc, Paths::Both, "invalid type: integer `2`, expected a boolean", {"flag"}, "2"});
  }
  // entries sorts before inner, so the nested fault at entries.a.name is reported although
  // inner.flag is written earlier.
  check_error({"[inner]\nflag = 1\n[entries.a]\nname = 2\n",
               Paths::Both,
               "invalid type: integer `2`, expected a string",
               {"entries", "a", "name"},
               "2"});
}

// A variant is written as a string or as a table with exactly one key, whose value must be an
// empty table or array when the variant has no data. An unknown name in table form points at the
// key, a bad payload at the payload.
TEST(ConfigEngine, EnumerationErrors) {
  const ErrorCase cases[] = {
      {"tier = 'fast'", Paths::Both, "unknown variant `fast`, expected " + kTiers, {"tier"}, "'fast'"},
      {"tier = {}", Paths::Both, "wanted exactly 1 element, found 0 elements", {"tier"}, "{}"},
      {"tier = {FAST = {}, REVIEW = {}}",
       Paths::Both,
       "wanted exactly 1 element, more than 1 element",
       {"tier"},
       "{FAST = {}, REVIEW = {}}"},
      {"tier = {fast = {}}", Paths::Both, "unknown variant `fast`, expected " + kTiers, {"tier"}, "fast"},
      {"tier = {FAST = {a = 1}}", Paths::Both, "expected empty table", {"tier"}, "{a = 1}"},
      {"tier = {FAST = [1]}", Paths::Both, "expected empty array", {"tier"}, "[1]"},
      {"tier = {FAST = 1}", Paths::Both, "expected table, found integer", {"tier"}, "1"},
      {"tier = {FAST = 'x'}", Paths::Both, "expected table, found string", {"tier"}, "'x'"},
      {"tier = {FAST = 1.5}", Paths::Both, "expected table, found float", {"tier"}, "1.5"},
      {"tier = {FAST = false}", Paths::Both, "expected table, found boolean", {"tier"}, "false"},
      {"tier = {FAST = 1979-05-27}", Paths::Both, "expected table, found datetime", {"tier"}, "1979-05-27"},
      // Another kind of value: the two paths word it differently.
      {"tier = 3", Paths::Table, "invalid type: unit variant, expected string only", {"tier"}, ""},
      {"tier = 3", Paths::Text, "wanted string or table", {"tier"}, "3"},
      {"tier = ['FAST']", Paths::Text, "wanted string or table", {"tier"}, "['FAST']"},
      {"tier = 1979-05-27", Paths::Table, "invalid type: unit variant, expected string only", {"tier"}, ""},
      {"tier = 1979-05-27", Paths::Text, "wanted string or table", {"tier"}, "1979-05-27"},
      // A variant that carries data.
      {"limit = 'calls'", Paths::Both, "invalid type: unit variant, expected newtype variant", {"limit"}, "'calls'"},
      {"limit = {calls = -1}", Paths::Both, "invalid value: integer `-1`, expected u32", {"limit"}, "-1"},
      {"limit = 'none'", Paths::Both, "unknown variant `none`, expected `unlimited` or `calls`", {"limit"}, "'none'"},
      // Checks run after the value is read, at its position.
      {"efforts = []", Paths::Both, "efforts must increase", {"efforts"}, "[]"},
      {"efforts = ['low', 'low']", Paths::Both, "efforts must increase", {"efforts"}, "['low', 'low']"},
      {"efforts = ['high', 'bogus']",
       Paths::Both,
       "unknown variant `bogus`, expected one of `minimal`, `low`, `medium`, `high`",
       {"efforts"},
       "'bogus'"},
  };
  // The 'bogus' row also shows the order of work: the element fails to read, so the increasing
  // check has no list to judge.
  for (const auto& c : cases) check_error(c);
}

TEST(ConfigEngine, EnumerationValues) {
  // Uses the table form with both kinds of empty payload, [] for COMPLEX and {} for high, mixed
  // with a plain string in the same list.
  const char* doc =
      "tier = {COMPLEX = []}\nlimit = {calls = 4}\nefforts = ['low', {high = {}}]\n[entries.a]\nname = 'a'\n";
  for (const auto& r : {table_read<R>(doc), text_read<R>(doc)}) {
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->tier, Tier::Complex);
    EXPECT_EQ(r->limit, engine_test::Limit(std::uint32_t{4}));
    EXPECT_EQ(r->efforts, (std::vector<ReasoningEffort>{ReasoningEffort::Low, ReasoningEffort::High}));
  }
  // Splits the two spellings of the variant without data between the readers: the bare string on
  // the table path, the one-key table on the text path.
  for (const auto& r : {table_read<R>("limit = 'unlimited'"), text_read<R>("limit = {unlimited = {}}")}) {
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->limit, engine_test::Limit(Unlimited{}));
  }
}

TEST(ConfigEngine, Untagged) {
  // When no form fits, the errors of the single forms are dropped for this one message, positioned
  // at the whole value even if one element is at fault, as in ['a', 1].
  const std::string no_match = "data did not match any variant of untagged enum Scope";
  for (const char* doc :
       {"scope = 'All'", "scope = 1", "scope = true", "scope = ['a', 1]", "scope = {all = {}}", "scope = {}"}) {
    // "scope = " is 8 characters long, so substr(8) leaves the value's own text, which is what the
    // span must cover. {all = {}} is among the failures because a keyword, unlike an Enum, has no
    // table form.
    check_error({doc, Paths::Both, no_match, {"scope"}, std::string(doc).substr(8)});
  }
  struct Good {
    const char* doc;
    Scope want;
  };
  // An empty array matches the list form and stays distinct from the keyword 'none'.
  const Good good[] = {
      {"scope = 'all'", Scope(ScopeKeyword::All)},
      {"scope = 'none'", Scope(ScopeKeyword::None)},
      {"scope = []", Scope(std::vector<std::string>{})},
      {"scope = ['b', 'a', 'b']", Scope(std::vector<std::string>{"b", "a", "b"})},
  };
  for (const auto& g : good) {
    for (const auto& r : {table_read<R>(g.doc), text_read<R>(g.doc)}) {
      ASSERT_TRUE(r.has_value()) << g.doc;
      EXPECT_EQ(r->scope, g.want) << g.doc;
    }
  }
  // Buffering the value converts its numbers first, on the text path.
  check_error({"scope = 18446744073709551616",
               Paths::Text,
               "invalid type: integer `18446744073709551616` as i128, expected any value",
               {"scope"},
               "18446744073709551616"});
  // The overflow comes up before any form is tried, so it replaces the no-match message and keeps
  // the deeper path scope, a.
  check_error({"scope = [{a = 1e999}]", Paths::Text, "floating-point number overflowed", {"scope", "a"}, "1e999"});
}

// The table path hands a date-time over as a string in its written form, so text and path fields
// accept it. The text path presents it as a map, so the same fields refuse it and the message says
// map.
TEST(ConfigEngine, DatetimesPerPath) {
  const char* doc = "text = 1979-05-27T07:32:00.5-07:00\ndir = 07:32:00\n";
  auto table = table_read<R>(doc);
  ASSERT_TRUE(table.has_value()) << table.error().display();
  EXPECT_EQ(table->text, "1979-05-27T07:32:00.5-07:00");
  EXPECT_EQ(table->dir, std::filesystem::path("07:32:00"));
  check_error({"dir = 07:32:00", Paths::Text, "invalid type: map, expected path string", {"dir"}, "07:32:00"});
  check_error({"text = 1979-05-27T07:32:00Z",
               Paths::Text,
               "invalid type: map, expected a string",
               {"text"},
               "1979-05-27T07:32:00Z"});
  check_error({"names = [1979-05-27]", Paths::Text, "invalid type: map, expected a string", {"names"}, "1979-05-27"});
  check_error(
      {"flag = 1979-05-27", Paths::Table, "invalid type: string \"1979-05-27\", expected a boolean", {"flag"}, ""});
  check_error({"flag = 1979-05-27", Paths::Text, "invalid type: map, expected a boolean", {"flag"}, "1979-05-27"});
}

// Integers are tried in wider and wider types. Up to 2^64 - 1 the message shows the bare number,
// 2^64 is marked as i128, 2^128 - 1 as u128, and 2^128 overflows whatever type was expected. Past
// 64 bits a range error names just the type: `big = 2^64` gives "i128, expected u64", while 2^63
// for offset still fits u64 and is quoted.
TEST(ConfigEngine, TextPathNumbers) {
  const ErrorCase cases[] = {
      // Described integers go through the ladder first.
      {"text = 18446744073709551615",
       Paths::Text,
       "invalid type: integer `18446744073709551615`, expected a string",
       {"text"},
       "18446744073709551615"},
      {"text = 18446744073709551616",
       Paths::Text,
       "invalid type: integer `18446744073709551616` as i128, expected a string",
       {"text"},
       "18446744073709551616"},
      {"text = 340282366920938463463374607431768211455",
       Paths::Text,
       "invalid type: integer `340282366920938463463374607431768211455` as u128, expected a string",
       {"text"},
       "340282366920938463463374607431768211455"},
      {"text = -170141183460469231731687303715884105728",
       Paths::Text,
       "invalid type: integer `-170141183460469231731687303715884105728` as i128, expected a string",
       {"text"},
       "-170141183460469231731687303715884105728"},
      {"text = 340282366920938463463374607431768211456",
       Paths::Text,
       "integer number overflowed",
       {"text"},
       "340282366920938463463374607431768211456"},
      {"inner = 1e400", Paths::Text, "floating-point number overflowed", {"inner"}, "1e400"},
      // Range checks after the ladder.
      {"big = 18446744073709551616", Paths::Text, "invalid value: i128, expected u64", {"big"}, "18446744073709551616"},
      {"count = -9223372036854775809",
       Paths::Text,
       "invalid value: i128, expected u32",
       {"count"},
       "-9223372036854775809"},
      {"offset = 9223372036854775808",
       Paths::Text,
       "invalid value: integer `9223372036854775808`, expected i64",
       {"offset"},
       "9223372036854775808"},
      {"ratio = 1e400", Paths::Text, "floating-point number overflowed", {"ratio"}, "1e400"},
      // Values read past are still converted.
      {"zzz = 340282366920938463463374607431768211456",
       Paths::Text,
       "integer number overflowed",
       {"zzz"},
       "340282366920938463463374607431768211456"},
      {"zzz = {a = [1, 1e400]}", Paths::Text, "floating-point number overflowed", {"zzz", "a"}, "1e400"},
      {"[inner]\nname = 'n'\nzzz.b = 340282366920938463463374607431768211456",
       Paths::Text,
       "integer number overflowed",
       {"inner", "zzz", "b"},
       "340282366920938463463374607431768211456"},
  };
  for (const auto& c : cases) check_error(c);
  // Values read past fail on overflow alone: 2^64 still fits i128, and inf and -nan are valid TOML
  // floats, so the document reads.
  auto big = text_read<R>("big = 18446744073709551615\nzzz = [18446744073709551616, inf, -nan]\n");
  ASSERT_TRUE(big.has_value()) << big.error().display();
  EXPECT_EQ(big->big, UINT64_MAX);
}

// The fault is at the root, so the key path is empty and the display has no "in" line after the
// message.
TEST(ConfigEngine, TableRootOfWrongKind) {
  auto r = read_from_table<R>(toml::Value::make_string("x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "invalid type: string \"x\", expected struct Sample\n");
}

TEST(ConfigEngine, Displays) {
  auto table = table_read<R>("[entries.x]\nname = 5\n");
  ASSERT_FALSE(table.has_value());
  EXPECT_EQ(table.error().display(), "invalid type: integer `5`, expected a string\nin `entries.x.name`\n");

  const std::string doc = std::string(11, '\n') + "tier = 'Fast'\n";
  auto text = text_read<R>(doc);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().display(),
            "TOML parse error at line 12, column 8\n"
            "   |\n"
            "12 | tier = 'Fast'\n"
            "   |        ^^^^^^\n"
            "unknown variant `Fast`, expected " +
                kTiers + "\n");

  // Without its source a text-path error displays like a table-path one.
  auto doc_value = toml::parse("count = -1");
  ASSERT_TRUE(doc_value.has_value());
  // The parsed root is read without handing over the source text, so there is no line to quote and
  // the key path is shown in its place.
  auto bare = deserialize<R>(doc_value->root);
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().display(), "invalid value: integer `-1`, expected u32\nin `count`\n");
}

// Inside an untagged value a surplus element makes the structure form fail on both paths, so ['x',
// 1, 'extra'] is no match and is not cut down to a Strict.
TEST(ConfigEngine, UntaggedStructureFormHoldsNoSurplus) {
  using P = Untagged<engine_test::Pick>;
  const std::string no_match = "data did not match any variant of untagged enum Pick";
  for (const char* doc : {"v = ['x', 1, 'extra']", "v = {c = 1}", "v = 5"}) {
    for (const auto& r : {testing::table_read_v<P>(doc), testing::text_read_v<P>(doc)}) {
      ASSERT_FALSE(r.has_value()) << doc;
      EXPECT_EQ(r.error().message, no_match) << doc;
    }
  }
  // The same array without the third element matches, which shows that it was the surplus that
  // failed above.
  for (const auto& r : {testing::table_read_v<P>("v = ['x', 1]"), testing::text_read_v<P>("v = ['x', 1]")}) {
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(*r, engine_test::Pick(Strict{"x", 1}));
  }
  // Outside an untagged value the text path still reads past surplus elements.
  auto plain = testing::text_read_v<Struct<Strict>>("v = ['x', 1, 'extra']");
  ASSERT_TRUE(plain.has_value()) << plain.error().display();
}

// Within Secret a message names the kind of a value and leaves out its content, down to the "as
// i128" note on wide integers. Key names such as pw still appear in the path; the outer key v does
// not, because paths here start at the value read.
TEST(ConfigEngine, SecretValuesAreNeverQuoted) {
  using Secrets = Secret<Map<Untagged<engine_test::Pick>>>;
  struct Row {
    std::string doc;
    std::string message;
    std::vector<std::string> key_path;
    // Defaults to Both, so a row has to name a path only for the wide numbers that are tried on
    // the text path alone.
    Paths paths = Paths::Both;
  };
  const Row rows[] = {
      {"v = 'hunter2'", "invalid type: string, expected a map", {}},
      {"v = true", "invalid type: boolean, expected a map", {}},
      {"v = 12345", "invalid type: integer, expected a map", {}},
      {"v = 1.5", "invalid type: floating point, expected a map", {}},
      {"v = ['hunter2']", "invalid type: sequence, expected a map", {}},
      {"v = {pw = 18446744073709551616}", "invalid type: integer, expected any value", {"pw"}, Paths::Text},
      {"v = {pw = 1e999}", "floating-point number overflowed", {"pw"}, Paths::Text},
      {"v = {pw = 5}", "data did not match any variant of untagged enum Pick", {"pw"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.doc);
    if (row.paths != Paths::Text) {
      auto r = testing::table_read_v<Secrets>(row.doc);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, row.message);
      EXPECT_EQ(r.error().key_path, row.key_path);
      // The mask marks source text to hide, and a table-path error has none to show.
      EXPECT_FALSE(r.error().mask.has_value());
    }
    // Runs for each row whatever its paths value, so a new row must hold on the text path.
    auto r = testing::text_read_v<Secrets>(row.doc);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, row.message);
    EXPECT_EQ(r.error().key_path, row.key_path);
  }
  // Secret<Text>: the text is named by its kind only; outside Secret it is quoted.
  auto secret_text = testing::table_read_v<Secret<Text>>("v = 42");
  ASSERT_FALSE(secret_text.has_value());
  EXPECT_EQ(secret_text.error().message, "invalid type: integer, expected a string");
  auto plain_text = testing::table_read_v<Text>("v = 42");
  ASSERT_FALSE(plain_text.has_value());
  EXPECT_EQ(plain_text.error().message, "invalid type: integer `42`, expected a string");
}

// The display quotes the source line, so hiding values in the message is not enough. These rows
// compare the complete output to pin the mask's extent along with the line, column and carets.
TEST(ConfigEngine, SecretDisplaysMaskTheValue) {
  using Secrets = Secret<Map<Untagged<engine_test::Pick>>>;
  struct Row {
    std::string doc;
    std::string display;
  };
  // In the first row the value starts at column 5 and is 22 characters long, giving 22 stars, and
  // the faulty 5 lies 20 characters in, at column 25. The second row has one more character, so 23
  // stars and column 26; counting the two-byte letters in bytes would give 28. In the last row the
  // mask covers the key b as well, while the comment after it stays visible.
  const Row rows[] = {
      // The whole value is masked, the neighbouring secret included; carets
      // and column stay where the value is.
      {"v = {a = 'hunter2', b = 5}\n",
       "TOML parse error at line 1, column 25\n"
       "  |\n"
       "1 | v = **********************\n"
       "  |                         ^\n"
       "data did not match any variant of untagged enum Pick\n"},
      // One '*' per character: the column is counted in characters.
      {"v = {a = 'pässwörd', b = 5}\n",
       "TOML parse error at line 1, column 26\n"
       "  |\n"
       "1 | v = ***********************\n"
       "  |                          ^\n"
       "data did not match any variant of untagged enum Pick\n"},
      {"v = 'hunter2' # after\n",
       "TOML parse error at line 1, column 5\n"
       "  |\n"
       "1 | v = ********* # after\n"
       "  |     ^^^^^^^^^\n"
       "invalid type: string, expected a map\n"},
      // A table under a header: masked from the header to the value.
      {"[v]\na = 'hunter2'\nb = 5 # after\n",
       "TOML parse error at line 3, column 5\n"
       "  |\n"
       "3 | ***** # after\n"
       "  |     ^\n"
       "data did not match any variant of untagged enum Pick\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.doc);
    auto r = testing::text_read_v<Secrets>(row.doc);
    ASSERT_FALSE(r.has_value());
    // Compared as a whole string, so a secret leaking anywhere in the output fails the test.
    EXPECT_EQ(r.error().display(), row.display);
  }
}

}  // namespace
}  // namespace sorv::config
