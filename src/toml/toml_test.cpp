/*
 * Exercises the TOML reader from source text to rendered text, document view, value tree and error
 * messages, largely through tables of inputs with exact expected results. Text enters through
 * parse, often by way of parse_ok or parse_error; the resulting document is then rendered,
 * searched with lookup or converted to a value tree, and `at` turns spans back into source text
 * for comparison. Numbers, date-times and the error layout are also tested by calling their
 * functions directly. Tests that edit a syntax tree render it and parse the result again, because
 * the document view still describes the old text. The tests share no state, but the build must
 * define SORV_TESTDATA as a directory of TOML files.
 */
#include "toml/toml.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace sorv::toml {
namespace {

// Binary mode matters here: translated line endings would hide a CRLF that rendering lost. A file
// that cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Uses EXPECT because ASSERT can only return from a void function. After a failure the caller goes
// on with an empty Document, so it must still check sizes and pointers before using them.
Document parse_ok(std::string_view text) {
  auto doc = parse(text);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().display(text));
  return doc ? std::move(*doc) : Document{};
}

// If the text parses after all, the failure is recorded and a default Error is returned, so the
// caller's comparisons can still run.
Error parse_error(std::string_view text) {
  auto doc = parse(text);
  EXPECT_FALSE(doc.has_value()) << text;
  return doc ? Error{} : doc.error();
}

// The entry at a dotted path of plain keys ("a.b.c"), or null.
const DocEntry* lookup(const DocValue& root, std::string_view path) {
  // `table` is the value searched next and `entry` the last match. For "a.b.c" the loop finds a,
  // then b inside it, then c, whose entry is returned; an empty path never enters the loop and
  // gives null.
  const DocValue* table = &root;
  const DocEntry* entry = nullptr;
  while (!path.empty()) {
    const std::size_t dot = path.find('.');
    // Without a dot, `dot` is npos and substr takes the whole rest as the last key.
    entry = table->find(path.substr(0, dot));
    if (!entry) return nullptr;
    table = &entry->value;
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  }
  return entry;
}

// Spans are half open: {7, 8} is the single byte at offset 7, and equal ends give an empty view.
std::string_view at(std::string_view text, Span span) { return text.substr(span.start, span.end - span.start); }

// --- lossless rendering ---------------------------------------------------------

TEST(TomlRender, CorpusRendersBackUnchanged) {
  // Counted so that an empty directory cannot let the test pass without having compared anything.
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(SORV_TESTDATA)) {
    const std::string text = read_file(entry.path());
    auto doc = parse(text);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a document that parsed.
    ASSERT_TRUE(doc.has_value()) << entry.path() << "\n" << doc.error().display(text);
    EXPECT_EQ(render(doc->syntax), text) << entry.path();
    ++files;
  }
  EXPECT_GE(files, 8u);
}

TEST(TomlRender, OddLayoutsRenderBackUnchanged) {
  // Covers what a renderer easily loses: a missing final newline, CRLF, tabs, spaces around dots,
  // and comments between an array value and its comma. The BOM is in octal because a hex escape
  // would take the following `a` as another digit. In the ''' case the text ends in five quotes:
  // the last three close the string and the two before them are content.
  const char* cases[] = {
      "",
      "\n\n\n",
      "   ",
      "# only a comment",
      "a=1",
      "a = 1\r\nb = 2\r\n",
      "\357\273\277a = 1\n",
      "\t a \t = \t 1 \t # c \t\n",
      "a . b . \"c d\" . 'e' = 1\n",
      "[ a . b ]  # t\n[[ c ]]\n  [[c]]\t\n",
      "x = [ # open\n  1 , # one\n  2 # two\n  , # comma\n] # close\n",
      "x = [\n]\ny = [ ]\nz=[]\n",
      "t = {a=1,b = 2 ,  c.d = { } }\n",
      "s = \"\"\"\r\nline\r\n  \\  \r\n   more\"\"\"\n",
      "s = '''\n'' x'''''\n",
      "d = 1979-05-27 07:32:00.123z # note\n",
      "n = [+1_000, -0.0, 0xdead_BEEF, inf, -nan, 6.02e+23]",
  };
  for (const char* text : cases) {
    auto doc = parse(text);
    ASSERT_TRUE(doc.has_value()) << text << "\n" << doc.error().display(text);
    EXPECT_EQ(render(doc->syntax), text);
  }
}

// Three edits in one tree: rename a header, replace a value, delete a line. The comments beside
// the first two must survive, since they live in `trailing` and not in the key or value.
TEST(TomlRender, EditsRenderOnlyWhatChanged) {
  const std::string text =
      "# settings\n"
      "[tenacity]   # old name\n"
      "default = 'relaxed'  # keep me\n"
      "other = 1\n";
  Document doc = parse_ok(text);
  ASSERT_EQ(doc.syntax.lines.size(), 4u);

  SyntaxLine& header = doc.syntax.lines[1];
  ASSERT_EQ(header.kind, LineKind::Table);
  // `raw` is what render writes and `text` is the key it names, so a rename sets both to keep them
  // in step.
  header.key.parts[0].raw = header.key.parts[0].text = "initiative";

  SyntaxLine& label = doc.syntax.lines[2];
  ASSERT_EQ(label.kind, LineKind::KeyValue);
  EXPECT_EQ(label.value.style, StringStyle::Literal);
  // Replaces the whole value, style included: 'relaxed' was a literal string and the new one comes
  // out double-quoted.
  label.value = make_basic_string("patient");

  // Erasing from a vector invalidates references only from the erased element on, so `header` and
  // `label`, elements 1 and 2, stay valid.
  doc.syntax.lines.erase(doc.syntax.lines.begin() + 3);
  const std::string edited = render(doc.syntax);
  EXPECT_EQ(edited,
            "# settings\n"
            "[initiative]   # old name\n"
            "default = \"patient\"  # keep me\n");

  // The root of `doc` still holds the old keys and spans; only a new parse shows what the edited
  // text means.
  Document again = parse_ok(edited);
  const DocEntry* entry = lookup(again.root, "initiative.default");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->value.text, "patient");
}

TEST(TomlRender, BuiltLinesRenderAsTOML) {
  Document doc = parse_ok("[initiative]\nrounds = 2\n");
  SyntaxLine line;
  line.kind = LineKind::KeyValue;
  // `families` can stand bare, while the space in `long name` forces quotes, so both forms of
  // make_key_part appear in one dotted key.
  line.key.parts = {make_key_part("families"), make_key_part("long name")};
  // A new line has no spacing of its own. The space before "=" belongs to the last key part and
  // the one after it to the line; leaving both out would give `="eager"` directly after the key.
  line.key.parts.back().after = " ";
  line.after_equals = " ";
  line.value = make_basic_string("eager");
  line.newline = "\n";
  // A key belongs to the header above it, so appending at the end places this one in [initiative].
  doc.syntax.lines.push_back(std::move(line));
  const std::string edited = render(doc.syntax);
  EXPECT_EQ(edited, "[initiative]\nrounds = 2\nfamilies.\"long name\" = \"eager\"\n");
  Document again = parse_ok(edited);
  ASSERT_NE(lookup(again.root, "initiative.families"), nullptr);
  // The dotted key has made `families` a table, and the string sits one level further down.
  EXPECT_EQ(lookup(again.root, "initiative.families")->value.find("long name")->value.text, "eager");
}

TEST(TomlRender, BasicStringsAreEscaped) {
  // The literal is split after \x01 because a hex escape takes every hex digit that follows:
  // "\x01f" would be the single byte 0x1F.
  const std::string raw = make_basic_string(
                              "a\"b\\c\nd\te\x01"
                              "f\x7f"
                              "é")
                              .raw;
  EXPECT_EQ(raw, "\"a\\\"b\\\\c\\nd\\te\\u0001f\\u007Fé\"");
  Document doc = parse_ok("k = " + raw);
  EXPECT_EQ(doc.root.find("k")->value.text,
            "a\"b\\c\nd\te\x01"
            "f\x7f"
            "é");
}

// --- the document view ----------------------------------------------------------

TEST(TomlDocument, EntriesAreInByteOrderOfKeys) {
  // Order is by byte value and not by place in the text: the empty key first, then A (0x41) before
  // a (0x61), and é last because its first byte is 0xC3. Tables and plain values are sorted
  // together, and nested tables follow the same rule, hence x before y in [m].
  Document doc = parse_ok("b = 1\nB = 2\n\"é\" = 3\na = 4\n\"\" = 5\n[z]\n[A]\n[m]\ny = 1\nx = 2\n");
  std::vector<std::string> keys;
  for (const DocEntry& entry : doc.root.entries) keys.push_back(entry.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"", "A", "B", "a", "b", "m", "z", "\xC3\xA9"}));
  const DocValue& m = doc.root.find("m")->value;
  ASSERT_EQ(m.entries.size(), 2u);
  EXPECT_EQ(m.entries[0].key, "x");
  EXPECT_EQ(m.entries[1].key, "y");
}

TEST(TomlDocument, EveryKeyAndValueKeepsItsSpan) {
  const std::string text =
      "name = \"x\"  # c\n"
      "port.number = 0x1F\n"
      "[tui]\n"
      "tags = [ 1, 'two' ]\n"
      "inline = { deep.er = 2.5e3 }\n"
      "[[backends]]\n"
      "when = 1979-05-27 07:32:00Z\n"
      "[[backends]]\n"
      "\"quoted key\" = true\n"
      "[a.b.c]\n";
  Document doc = parse_ok(text);
  // What a value's span covers depends on how it came about. A written value spans its literal,
  // and a table with a header spans the whole header, as in `[tui]`. A table that exists only
  // through a dotted key or a longer header spans just its key part: `port`, or `a` in `[a.b.c]`.
  struct Case {
    const char* path;
    const char* key;
    const char* value;
  } cases[] = {
      {"name", "name", "\"x\""},
      {"port", "port", "port"},
      {"port.number", "number", "0x1F"},
      {"tui", "tui", "[tui]"},
      {"tui.tags", "tags", "[ 1, 'two' ]"},
      {"tui.inline", "inline", "{ deep.er = 2.5e3 }"},
      {"tui.inline.deep", "deep", "deep"},
      {"tui.inline.deep.er", "er", "2.5e3"},
      {"backends", "backends", "[[backends]]"},
      {"a", "a", "a"},
      {"a.b.c", "c", "[a.b.c]"},
  };
  for (const Case& c : cases) {
    const DocEntry* entry = lookup(doc.root, c.path);
    ASSERT_NE(entry, nullptr) << c.path;
    EXPECT_EQ(at(text, entry->key_span), c.key) << c.path;
    EXPECT_EQ(at(text, entry->value.span), c.value) << c.path;
  }
  const DocValue& backends = doc.root.find("backends")->value;
  ASSERT_EQ(backends.kind, ValueKind::Array);
  ASSERT_EQ(backends.items.size(), 2u);
  // Each [[backends]] header adds an element, so `when` is found only in the first and the quoted
  // key only in the second.
  EXPECT_EQ(at(text, backends.items[0].find("when")->value.span), "1979-05-27 07:32:00Z");
  // The span of a quoted key includes its quotes, although the key itself is stored and looked up
  // without them.
  EXPECT_EQ(at(text, backends.items[1].find("quoted key")->key_span), "\"quoted key\"");
  const DocValue& tags = doc.root.find("tui")->value.find("tags")->value;
  EXPECT_EQ(at(text, tags.items[1].span), "'two'");
  EXPECT_EQ(doc.root.span, (Span{0, text.size()}));
}

TEST(TomlDocument, ImplicitTableTakesTheSpanOfItsLaterHeader) {
  // The first header creates x only as the parent of y. The second starts at offset 6 and defines
  // it properly, so the value span moves to `[x]` and the key span to the x at offset 7.
  const std::string text = "[x.y]\n[x]\n";
  Document doc = parse_ok(text);
  EXPECT_EQ(at(text, doc.root.find("x")->value.span), "[x]");
  EXPECT_EQ(doc.root.find("x")->key_span, (Span{7, 8}));
}

TEST(TomlDocument, ScalarsKeepLiteralsAndDecodedText) {
  Document doc =
      parse_ok("i = +1_000\nf = -0.5e-3\nb = false\ns = 'a\\b'\nm = \"\"\"\r\nx\r\ny\"\"\"\nd = 07:32:00.25\n");
  const DocValue& i = doc.root.find("i")->value;
  EXPECT_EQ(i.kind, ValueKind::Integer);
  EXPECT_EQ(i.raw, "+1_000");
  // integer() decodes the literal, dropping the sign and underscore, while `raw` keeps +1_000 as
  // written.
  EXPECT_EQ(i.integer()->as_i64(), 1000);
  const DocValue& f = doc.root.find("f")->value;
  EXPECT_EQ(f.kind, ValueKind::Float);
  EXPECT_EQ(f.raw, "-0.5e-3");
  EXPECT_DOUBLE_EQ(*f.floating(), -0.0005);
  EXPECT_EQ(doc.root.find("b")->value.kind, ValueKind::Boolean);
  EXPECT_FALSE(doc.root.find("b")->value.boolean);
  // The C++ escape stands for one backslash, and a literal string decodes nothing, so that
  // backslash stays in `text`.
  EXPECT_EQ(doc.root.find("s")->value.text, "a\\b");
  EXPECT_EQ(doc.root.find("s")->value.raw, "'a\\b'");
  // The line break right after the opening quotes is not part of the string, and the CRLF between
  // x and y reads as LF.
  EXPECT_EQ(doc.root.find("m")->value.text, "x\ny");
  const DocValue& d = doc.root.find("d")->value;
  EXPECT_EQ(d.kind, ValueKind::Datetime);
  EXPECT_EQ(d.raw, "07:32:00.25");
  EXPECT_EQ(datetime_kind(d.datetime), DatetimeKind::LocalTime);
  // The fraction is scaled to nanoseconds: .25 becomes 250000000.
  EXPECT_EQ(d.datetime.time->nanosecond, 250000000u);
}

// --- refusals -------------------------------------------------------------------

TEST(TomlErrors, RedefinitionsAreRefusedWhereTheyHappen) {
  // The kind and the span go together. A repeated header is TableRedefined and marks the whole
  // header, brackets included. A dotted key that reaches into a table with its own header, or into
  // an array of tables, has the same kind but marks only the key part. Going through a plain
  // value, static array or inline table is NotATable. In the [a.b] then [a] case the second header
  // is allowed, since a existed only implicitly, and the fault is b.c.
  struct Case {
    const char* text;
    ErrorKind kind;
    const char* span;  // the text the error points at
    const char* message;
  } cases[] = {
      {"a = 1\na = 2\n", ErrorKind::DuplicateKey, "a", "duplicate key `a` in document root"},
      {"[t]\nx.y = 1\nx.y = 2\n", ErrorKind::DuplicateKey, "y", "duplicate key `y` in table `t.x`"},
      {"[a]\n[a]\n", ErrorKind::TableRedefined, "[a]", "invalid table header\nduplicate key `a` in document root"},
      {"[a.b]\n[a . b]\n", ErrorKind::TableRedefined, "[a . b]",
       "invalid table header\nduplicate key `b` in table `a`"},
      {"a.b = 1\n[a]\n", ErrorKind::TableRedefined, "[a]", "invalid table header\nduplicate key `a` in document root"},
      {"[a.b]\n[a]\nb.c = 1\n", ErrorKind::TableRedefined, "b",
       "cannot extend table `a.b` with a dotted key: it has a header of its own"},
      {"[[a]]\n[a]\n", ErrorKind::TableRedefined, "[a]", "invalid table header\nduplicate key `a` in document root"},
      {"a = [1]\n[[a]]\n", ErrorKind::TableRedefined, "[[a]]",
       "invalid table header\nduplicate key `a` in document root"},
      {"[[t.a]]\n[t]\na.c = 1\n", ErrorKind::TableRedefined, "a",
       "cannot extend array of tables `t.a` with a dotted key"},
      {"a = {b = 1}\n[a.c]\n", ErrorKind::NotATable, "a",
       "invalid table header\ndotted key `a` attempted to extend non-table type (inline table)"},
      {"a = 1\na.b = 2\n", ErrorKind::NotATable, "a", "dotted key `a` attempted to extend non-table type (integer)"},
      {"x = {a = [1], a.b = 2}\n", ErrorKind::NotATable, "a",
       "dotted key `x.a` attempted to extend non-table type (array)"},
      {"x = [{a = 1, a = 2}]\n", ErrorKind::DuplicateKey, "a", "duplicate key `a` in table `x`"},
  };
  for (const Case& c : cases) {
    const Error error = parse_error(c.text);
    EXPECT_EQ(error.kind, c.kind) << c.text;
    EXPECT_EQ(error.message, c.message) << c.text;
    // The later of the two definitions is the one pointed at.
    const std::string_view text = c.text;
    // The expected offset is the last occurrence of the span text. In the x.y case the second y is
    // at offset 14, giving {14, 15}. A new case must therefore have no further copy of that text
    // after the faulty one.
    EXPECT_EQ(error.span, (Span{text.rfind(c.span), text.rfind(c.span) + std::strlen(c.span)})) << c.text;
  }
}

TEST(TomlErrors, SyntaxErrorsPointAtTheFault) {
  // A malformed literal is marked as a whole, such as `12x` or the impossible date. Where a
  // separator or bracket is missing, the span is the character found in its place, which may be
  // the line break itself. An unclosed string is marked from its opening quote up to the end of
  // the line.
  struct Case {
    const char* text;
    const char* span;
    const char* message;
  } cases[] = {
      {"key = 12x\n", "12x", "invalid integer"},
      {"key = 1.5.2\n", "1.5.2", "invalid floating-point number"},
      {"key = yes\n", "yes", "invalid value"},
      {"key = 1979-02-30\n", "1979-02-30", "invalid date-time"},
      {"key = \"a\\qb\"\n", "\\q",
       "invalid escape sequence\nexpected `b`, `t`, `n`, `f`, `r`, `\"`, `\\`, `u` or `U` after `\\`"},
      {"key = \"\\uD800\"\n", "\\uD800", "invalid escape sequence\nnot a Unicode scalar value"},
      {"key = \"open\n", "\"open", "invalid basic string\nmissing closing `\"`"},
      {"key = 1 2\n", "2", "expected newline, `#`"},
      {"key 1\n", "1", "expected `.`, `=`"},
      {"[a\n", "\n", "invalid table header\nexpected `.`, `]`"},
      {"x = [1 2]\n", "2", "invalid array\nexpected `,`, `]`"},
      {"x = {a = 1,}\n", "}", "invalid inline table\ntrailing comma is not allowed"},
      {"x = {a = 1\n}\n", "\n", "invalid inline table\nexpected `,`, `}`"},
      {"# bell \x07\n", "\x07", "invalid comment\ncontrol characters are not allowed in comments"},
      {"a = 1\rb = 2\n", "\r", "invalid newline\ncarriage return must be followed by line feed"},
  };
  for (const Case& c : cases) {
    const Error error = parse_error(c.text);
    EXPECT_EQ(error.kind, ErrorKind::Syntax) << c.text;
    EXPECT_EQ(error.message, c.message) << c.text;
    EXPECT_EQ(at(c.text, error.span), c.span) << c.text;
  }
  // At the end of the input there is no text to mark, so the span is empty and only its offset, 5,
  // can be compared.
  const Error eof = parse_error("key =");
  EXPECT_EQ(eof.span, (Span{5, 5}));
}

TEST(TomlErrors, InvalidUtf8IsRefusedAtItsFirstBadByte) {
  // 0xC3 opens a two-byte sequence, but 0x28 is no continuation byte. The nine bytes of the first
  // line and the five of `b = "` put the bad byte at offset 14.
  const std::string text = "a = \"ok\"\nb = \"\xC3\x28\"\n";
  const Error error = parse_error(text);
  EXPECT_EQ(error.kind, ErrorKind::InvalidUtf8);
  EXPECT_EQ(error.message, "stream did not contain valid UTF-8");
  EXPECT_EQ(error.span, (Span{14, 15}));
  // In order: an encoded surrogate, an overlong form of U+0000, a code point above U+10FFFF, and a
  // three-byte sequence cut short by the closing quote.
  for (const char* bad : {"\xED\xA0\x80", "\xC0\x80", "\xF4\x90\x80\x80", "\xE2\x82"}) {
    EXPECT_EQ(parse_error(std::string("s = '") + bad + "'").kind, ErrorKind::InvalidUtf8);
  }
}

TEST(TomlErrors, NestingIsBounded) {
  // Opens and closes n arrays, so the limit is tested from both sides: 128 levels parse and 129
  // are refused.
  auto nested = [](std::size_t n) { return "a = " + std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(parse(nested(kMaxDepth)).has_value());
  EXPECT_EQ(parse_error(nested(kMaxDepth + 1)).kind, ErrorKind::DepthLimit);

  std::string key = "k";
  // Starts from one part and adds 127, which makes exactly kMaxDepth parts; the checks below
  // append one more, in a key and in a header.
  for (std::size_t i = 1; i < kMaxDepth; ++i) key += ".k";
  EXPECT_TRUE(parse(key + " = 1").has_value());
  EXPECT_TRUE(parse("[" + key + "]").has_value());
  EXPECT_EQ(parse_error(key + ".k = 1").kind, ErrorKind::DepthLimit);
  EXPECT_EQ(parse_error("[" + key + ".k]").kind, ErrorKind::DepthLimit);

  // Key parts inside an inline table count towards the depth of its value.
  std::string inline_deep =
      "a = " + std::string(kMaxDepth - 1, '[') + "{" + "x.y = 1}" + std::string(kMaxDepth - 1, ']');
  // The 127 arrays and the inline table already make 128 levels, so it is the key x.y that goes
  // past the limit.
  EXPECT_EQ(parse_error(inline_deep).kind, ErrorKind::DepthLimit);

  // The brackets never close, and parsing must stop at the limit instead of recursing a million
  // levels. The first bracket is at offset 4, so the 129th, the first one too many, is at 4 + 128.
  const Error error = parse_error("a = " + std::string(1000000, '['));
  EXPECT_EQ(error.message, "recursion limit exceeded");
  EXPECT_EQ(error.span.start, 4 + kMaxDepth);
}

TEST(TomlErrors, LargeInputsParse) {
  std::string flat;
  std::string tables;
  // At this size, work that grows with the square of the number of keys or tables would show as a
  // very slow test. Each [[t]] starts a new element, so repeating v.w is no duplicate.
  for (int i = 0; i < 100000; ++i) {
    flat += "key" + std::to_string(i) + " = " + std::to_string(i) + "\n";
    tables += "[[t]]\nv.w = " + std::to_string(i) + "\n";
  }
  Document a = parse_ok(flat);
  EXPECT_EQ(a.root.entries.size(), 100000u);
  Document b = parse_ok(tables);
  EXPECT_EQ(b.root.find("t")->value.items.size(), 100000u);
  EXPECT_EQ(render(b.syntax), tables);
}

// --- error display --------------------------------------------------------------

TEST(TomlDisplay, Layout) {
  // Spans are handed straight to format_error, so the sources need not be invalid TOML. Offsets
  // count from 0 and columns from 1: span {6, 9} gives column 7 and three carets.
  struct Case {
    const char* source;
    Span span;
    const char* display;
  } cases[] = {
      {"key = 12x\n", {6, 9}, "TOML parse error at line 1, column 7\n  |\n1 | key = 12x\n  |       ^^^\nmsg\n"},
      // Columns count characters; carets count bytes.
      {"\"é\" = 'ü'\n", {7, 11}, "TOML parse error at line 1, column 7\n  |\n1 | \"é\" = 'ü'\n  |       ^^^^\nmsg\n"},
      // Carets stop at the end of the line, and there is always one.
      {"a = [\n1\n", {4, 8}, "TOML parse error at line 1, column 5\n  |\n1 | a = [\n  |     ^\nmsg\n"},
      {"a = \"x\n", {7, 7}, "TOML parse error at line 1, column 8\n  |\n1 | a = \"x\n  |        ^\nmsg\n"},
      // Past the end of a text ending in a line break, the column runs on.
      {"a =\n", {4, 4}, "TOML parse error at line 1, column 5\n  |\n1 | a =\n  |     ^\nmsg\n"},
      {"", {0, 0}, "TOML parse error at line 1, column 1\n  |\n1 | \n  | ^\nmsg\n"},
      {"x = 1\r\ny = 2\r\n", {7, 8}, "TOML parse error at line 2, column 1\n  |\n2 | y = 2\r\n  | ^\nmsg\n"},
      // A span starting on a multi-byte character after others counts bytes.
      {"\"é\" = é\n", {7, 9}, "TOML parse error at line 1, column 8\n  |\n1 | \"é\" = é\n  |        ^^\nmsg\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_error(c.source, c.span, "msg"), c.display) << c.source;

  std::string text(9, '\n');
  text += "k = \n";
  EXPECT_EQ(parse_error(text).display(text),
            "TOML parse error at line 10, column 5\n   |\n10 | k = \n   |     ^\n"
            "invalid value\nexpected a string, number, boolean, date-time, array or inline table\n");
}

// --- numbers --------------------------------------------------------------------

TEST(TomlNumbers, IntegerLadder) {
  // The width is the first of I64, U64, I128 and U128 that holds the value. 9223372036854775808 is
  // one past I64 and becomes U64, while -9223372036854775809 goes to I128 because U64 has no
  // negatives. Base and underscores do not matter, and the decimal text has neither.
  struct Case {
    const char* literal;
    IntegerWidth width;
    const char* decimal;
  } cases[] = {
      {"0", IntegerWidth::I64, "0"},
      {"-0", IntegerWidth::I64, "0"},
      {"+1_000", IntegerWidth::I64, "1000"},
      {"9223372036854775807", IntegerWidth::I64, "9223372036854775807"},
      {"-9223372036854775808", IntegerWidth::I64, "-9223372036854775808"},
      {"9223372036854775808", IntegerWidth::U64, "9223372036854775808"},
      {"0xFFFF_FFFF_FFFF_FFFF", IntegerWidth::U64, "18446744073709551615"},
      {"18446744073709551616", IntegerWidth::I128, "18446744073709551616"},
      {"-9223372036854775809", IntegerWidth::I128, "-9223372036854775809"},
      {"-170141183460469231731687303715884105728", IntegerWidth::I128, "-170141183460469231731687303715884105728"},
      {"170141183460469231731687303715884105728", IntegerWidth::U128, "170141183460469231731687303715884105728"},
      {"0o3777777777777777777777777777777777777777777", IntegerWidth::U128, "340282366920938463463374607431768211455"},
      {"0b1111", IntegerWidth::I64, "15"},
      {"0xdead_BEEF", IntegerWidth::I64, "3735928559"},
  };
  for (const Case& c : cases) {
    auto value = decode_integer(c.literal);
    ASSERT_TRUE(value.has_value()) << c.literal;
    EXPECT_EQ(value->width, c.width) << c.literal;
    EXPECT_EQ(value->to_string(), c.decimal) << c.literal;
  }
  EXPECT_EQ(decode_integer("-9223372036854775808")->as_i64(), INT64_MIN);
  EXPECT_EQ(decode_integer("18446744073709551615")->as_u64(), UINT64_MAX);

  // An arbitrary span, passed in only to see it come back unchanged in the error.
  const Span span{3, 9};
  // The first and third are 2^128 in decimal and hex, one past U128. The second is one below the
  // lowest I128, with no wider signed type to fall back on.
  for (const char* literal :
       {"340282366920938463463374607431768211456", "-170141183460469231731687303715884105729",
        "0x1_0000_0000_0000_0000_0000_0000_0000_0000", "99999999999999999999999999999999999999999999"}) {
    auto value = decode_integer(literal, span);
    ASSERT_FALSE(value.has_value()) << literal;
    EXPECT_EQ(value.error(), (Error{ErrorKind::IntegerOverflow, "integer number overflowed", span}));
  }
  // The decoder checks the grammar itself, so a literal that never went through parse is still
  // refused.
  EXPECT_EQ(decode_integer("1__0").error().kind, ErrorKind::Syntax);
}

TEST(TomlNumbers, FloatLiterals) {
  // Too small a number is no error: 1e-400 becomes 0, whereas 1e400 below is refused. The
  // comparison is exact, so the decoder must give the same double as the C++ literal.
  struct Case {
    const char* literal;
    double value;
  } cases[] = {
      {"1.5", 1.5},    {"-2E-2", -0.02}, {"224_617.445_991_228", 224617.445991228},          {"1e06", 1e6},
      {"5e+22", 5e22}, {"1e-400", 0.0},  {"1.7976931348623157e308", 1.7976931348623157e308},
  };
  for (const Case& c : cases) {
    auto value = decode_float(c.literal);
    ASSERT_TRUE(value.has_value()) << c.literal;
    EXPECT_EQ(*value, c.value) << c.literal;
  }
  EXPECT_EQ(*decode_float("inf"), HUGE_VAL);
  EXPECT_EQ(*decode_float("-inf"), -HUGE_VAL);
  EXPECT_TRUE(std::isnan(*decode_float("nan")));
  // The sign is read with signbit because == cannot show it: NaN equals nothing, and -0.0 equals
  // 0.0.
  EXPECT_TRUE(std::signbit(*decode_float("-nan")));
  EXPECT_TRUE(std::signbit(*decode_float("-0.0")));
  // Infinity comes only from the literal inf; a number that rounds beyond the largest double is an
  // error.
  for (const char* literal : {"1e400", "-1e400", "1.8e308"}) {
    EXPECT_EQ(decode_float(literal).error().message, "floating-point number overflowed") << literal;
  }
  // A point needs digits on both sides, an underscore needs them on both sides too, and a leading
  // zero is refused in the integer part, though the exponent in 1e06 may have one.
  for (const char* literal : {"1.", ".1", "1e", "01.5", "1_.5", "infinity", "+-1.0"}) {
    EXPECT_EQ(decode_float(literal).error().kind, ErrorKind::Syntax) << literal;
  }
}

// --- the value tree -------------------------------------------------------------

TEST(TomlValueTree, HoldsDecodedValues) {
  auto tree = parse_value_tree(
      "b = 2\na = [1, 'x', 2.5, true, 1979-05-27T07:32:00.500-07:00]\n[t.u]\nv = -9223372036854775808\n");
  ASSERT_TRUE(tree.has_value());
  // The three entries are a, b and t; u counts inside t. The first is a, although b was written
  // first.
  ASSERT_EQ(tree->size(), 3u);
  EXPECT_EQ(tree->begin()->key, "a");
  const Value& a = *tree->find("a");
  ASSERT_EQ(a.array.size(), 5u);
  EXPECT_EQ(a.array[0], Value::make_integer(1));
  EXPECT_EQ(a.array[1], Value::make_string("x"));
  EXPECT_EQ(a.array[2], Value::make_float(2.5));
  EXPECT_EQ(a.array[3], Value::make_boolean(true));
  // The date-time is held decoded and not as text, so .500 prints as .5.
  EXPECT_EQ(to_string(a.array[4].datetime), "1979-05-27T07:32:00.5-07:00");
  EXPECT_EQ(tree->find("t")->table.find("u")->table.find("v")->integer, INT64_MIN);
}

TEST(TomlValueTree, IntegersOutsideI64AreRefusedAtTheLiteral) {
  // Each message matches a step of the integer ladder: U64, I128, U128, then past 128 bits. The
  // I128 and U128 messages quote the value in decimal, so the hex literal of 18 Fs appears as
  // 4722366482869645213695.
  struct Case {
    const char* literal;
    const char* message;
  } cases[] = {
      {"9223372036854775808", "u64 value was too large"},
      {"-9223372036854775809", "invalid type: integer `-9223372036854775809` as i128, expected any valid TOML value"},
      {"0xFFFFFFFFFFFFFFFFFF", "invalid type: integer `4722366482869645213695` as i128, expected any valid TOML value"},
      {"170141183460469231731687303715884105728",
       "invalid type: integer `170141183460469231731687303715884105728` as u128, expected any valid TOML value"},
      {"340282366920938463463374607431768211456", "integer number overflowed"},
  };
  for (const Case& c : cases) {
    // Placed inside an inline table so that the error must carry the span of the nested literal
    // and not that of x.
    const std::string text = std::string("x = { y = ") + c.literal + " }";
    auto doc = parse(text);
    // parse must accept every one of these, since range is left to to_value_tree.
    ASSERT_TRUE(doc.has_value()) << c.literal;
    auto tree = to_value_tree(*doc);
    ASSERT_FALSE(tree.has_value()) << c.literal;
    EXPECT_EQ(tree.error().message, c.message);
    // The span covers the literal as written, even where the message shows it in decimal.
    EXPECT_EQ(at(text, tree.error().span), c.literal);
  }
  auto overflow = parse_value_tree("[a]\nf = 1e999\n");
  EXPECT_EQ(overflow.error().kind, ErrorKind::FloatOverflow);
}

TEST(TomlValueTree, TableKeepsKeyOrderThroughEdits) {
  Table table;
  table.insert_or_assign("m", Value::make_integer(1));
  table.insert_or_assign("a", Value::make_integer(2));
  table.insert_or_assign("z", Value::make_integer(3));
  table.insert_or_assign("\xC3\xA9", Value::make_integer(4));
  // A second assignment to a replaces the value, here with one of another kind, and adds no entry.
  table.insert_or_assign("a", Value::make_string("again"));
  std::vector<std::string> keys;
  for (const TableEntry& entry : table) keys.push_back(entry.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "m", "z", "\xC3\xA9"}));
  EXPECT_EQ(*table.find("a"), Value::make_string("again"));
  // erase tells whether the key was there, so the second call returns false and the size drops
  // only once, from 4 to 3.
  EXPECT_TRUE(table.erase("m"));
  EXPECT_FALSE(table.erase("m"));
  EXPECT_EQ(table.size(), 3u);
  // Equality of values follows that of doubles, where NaN differs from itself; same_value is the
  // comparison that treats two such values alike.
  EXPECT_NE(Value::make_float(std::nan("")), Value::make_float(std::nan("")));
}

TEST(TomlValueTree, SameValueComparesFloatsAsSpelled) {
  // Floats must agree in sign as well as value, so nan matches nan but not -nan, and 0.0 differs
  // from -0.0 although == calls them equal. Kinds must match too: integer 1 is not float 1.0.
  // Tables need the same keys, so an extra w or a renamed key makes them differ.
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"v = nan", "v = nan", true},
      {"[t.u]\nv = [1, { w = nan }]", "[t.u]\nv = [1, { w = nan }]", true},
      {"v = nan", "v = -nan", false},
      {"v = 0.0", "v = -0.0", false},
      {"v = 1.5", "v = 1.5", true},
      {"v = 1", "v = 1.0", false},
      {"[t]\nv = nan", "[t]\nv = nan\nw = 1", false},
      {"[t]\nv = nan", "[t]\nw = nan", false},
  };
  for (const Case& c : cases) {
    auto a = parse_value_tree(c.a);
    auto b = parse_value_tree(c.b);
    ASSERT_TRUE(a && b) << c.a << " | " << c.b;
    EXPECT_EQ(same_value(*a, *b), c.same) << c.a << " | " << c.b;
    // Repeats the comparison with each table wrapped in an array, so the rule must also hold for
    // whole values and through array items.
    EXPECT_EQ(same_value(Value::make_array({Value::make_table(*a)}), Value::make_array({Value::make_table(*b)})),
              c.same)
        << c.a << " | " << c.b;
  }
}

// --- date-times -----------------------------------------------------------------

TEST(TomlDatetime, ParseAndCanonicalText) {
  // Canonical text uses an upper-case T and Z, drops trailing zeros of the fraction and keeps at
  // most nine digits. An offset of -00:00 becomes +00:00, but Z stays Z. Second 60 is allowed for
  // leap seconds. 2000 is a leap year because it divides by 400, while 1900 in the list below is
  // not.
  struct Case {
    const char* text;
    DatetimeKind kind;
    const char* canonical;
  } cases[] = {
      {"1979-05-27T07:32:00Z", DatetimeKind::OffsetDateTime, "1979-05-27T07:32:00Z"},
      {"1979-05-27 07:32:00z", DatetimeKind::OffsetDateTime, "1979-05-27T07:32:00Z"},
      {"1979-05-27t00:32:00.999999-07:00", DatetimeKind::OffsetDateTime, "1979-05-27T00:32:00.999999-07:00"},
      {"1979-05-27T00:32:00-00:00", DatetimeKind::OffsetDateTime, "1979-05-27T00:32:00+00:00"},
      {"1979-05-27T00:32:00.1234567891234+05:45", DatetimeKind::OffsetDateTime, "1979-05-27T00:32:00.123456789+05:45"},
      {"1979-05-27T07:32:00.000", DatetimeKind::LocalDateTime, "1979-05-27T07:32:00"},
      {"2024-02-29", DatetimeKind::LocalDate, "2024-02-29"},
      {"2000-02-29", DatetimeKind::LocalDate, "2000-02-29"},
      {"0001-01-01", DatetimeKind::LocalDate, "0001-01-01"},
      {"23:59:60.5", DatetimeKind::LocalTime, "23:59:60.5"},
  };
  for (const Case& c : cases) {
    auto value = parse_datetime(c.text);
    ASSERT_TRUE(value.has_value()) << c.text;
    EXPECT_EQ(datetime_kind(*value), c.kind) << c.text;
    EXPECT_EQ(to_string(*value), c.canonical) << c.text;
    // The canonical text must parse to the same value, so nothing dropped from the spelling was
    // part of it.
    EXPECT_EQ(parse_datetime(to_string(*value)), value) << c.text;
  }
  // Besides days, hours and offsets out of range, these lack seconds, have a bare point or a
  // one-digit month, use a separator other than T or space, write the offset without a colon, or
  // give an offset to a time without a date.
  for (const char* bad :
       {"1900-02-29", "2023-02-29", "1979-04-31", "1979-00-10", "1979-05-00", "24:00:00", "07:60:00", "07:32:61",
        "07:32", "1979-05-27T07:32Z", "1979-05-27T07:32:00+24:00", "1979-05-27T07:32:00+05:60", "1979-05-27T07:32:00.",
        "1979-5-27", "1979-05-27X07:32:00", "1979-05-27T07:32:00+0530", "07:32:00Z"}) {
    EXPECT_FALSE(parse_datetime(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace sorv::toml
