// Recursive descent over bytes, one statement at a time; each statement goes to
// the document builder as soon as it is read, so the first fault in text order is
// the one reported, whether of grammar or of redefinition.
#include <optional>

#include "base/expected.hpp"
#include "base/utf8.hpp"
#include "toml/builder.hpp"
#include "toml/toml.hpp"

namespace sorv::toml {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool is_ws(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_bare_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-' || c == '_';
}
// Characters of an unquoted value: numbers, booleans, date-times, inf, nan.
bool is_token_char(char c) { return is_bare_key_char(c) || c == '+' || c == '.' || c == ':'; }
// Control characters no comment or string may hold raw (tab is allowed).
bool is_control(char c) {
  // Without the cast, bytes of multi-byte characters could be negative where char is signed and
  // would pass for control characters.
  const auto b = static_cast<unsigned char>(c);
  return (b < 0x20 && c != '\t') || b == 0x7F;
}

// Reads one text once, from front to back. Each bool method returns true with `pos_` just after
// what it took, or false with the reason in `error_`, and callers pass a false straight up to
// run(). The nodes they fill hold the decoded content next to the raw text and the whitespace
// around it, so that the source can be written out again from the tree. The text is held as a view
// and must outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view src) : src_(src) {}

  std::expected<Document, Error> run();

 private:
  bool at_end() const { return pos_ >= src_.size(); }
  // Gives '\0' beyond the end, so lookahead needs no bounds check. The text may hold a real NUL
  // byte too, so at_end() is what tells the two apart.
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < src_.size() ? src_[pos_ + ahead] : '\0'; }
  bool starts_with(std::string_view s) const { return src_.substr(pos_).starts_with(s); }
  std::string_view slice(std::size_t from) const { return src_.substr(from, pos_ - from); }
  // Length of the line break at `at`: 1 for LF, 2 for CRLF, 0 for none.
  std::size_t newline_at(std::size_t at) const {
    if (at < src_.size() && src_[at] == '\n') return 1;
    // A lone carriage return gives 0 and is left for the callers to refuse.
    return at + 1 < src_.size() && src_[at] == '\r' && src_[at + 1] == '\n' ? 2 : 0;
  }

  // The span of the character at `at` (empty at the end of the text).
  Span char_span(std::size_t at) const {
    if (at >= src_.size()) return {src_.size(), src_.size()};
    // Following bytes of the form 10xxxxxx belong to the same character, so an error at '€' spans
    // its three bytes.
    std::size_t end = at + 1;
    while (end < src_.size() && (static_cast<unsigned char>(src_[end]) & 0xC0) == 0x80) ++end;
    return {at, end};
  }

  bool fail(ErrorKind kind, std::string message, Span span) {
    // The first fault is kept and a later one cannot replace it. The false result lets a caller
    // report and leave in one return statement.
    if (!error_) error_ = Error{kind, std::move(message), span};
    return false;
  }
  bool syntax(std::string message, Span span) { return fail(ErrorKind::Syntax, std::move(message), span); }
  bool syntax_here(std::string message) { return syntax(std::move(message), char_span(pos_)); }

  std::string take_ws();
  bool take_comment(std::string& out);
  // Whitespace, comments and newlines, as allowed inside arrays.
  bool take_array_trivia(std::string& out);
  bool take_newline(std::string& out);

  bool parse_line(SyntaxLine& line);
  bool parse_header(SyntaxLine& line);
  bool parse_key(SyntaxKey& key, std::string before, std::size_t depth);
  bool parse_value(SyntaxValue& value, std::size_t depth);
  bool parse_array(SyntaxValue& value, std::size_t depth);
  bool parse_inline_table(SyntaxValue& value, std::size_t depth);
  bool parse_scalar(SyntaxValue& value);
  bool parse_string(SyntaxValue& value, bool multiline);
  bool parse_escape(std::string& out);

  std::string_view src_;
  // Next byte to read; it only moves forward.
  std::size_t pos_ = 0;
  // Empty until a method fails; run() then moves it out to its caller.
  std::optional<Error> error_;
};

std::string Parser::take_ws() {
  const std::size_t from = pos_;
  while (!at_end() && is_ws(src_[pos_])) ++pos_;
  return std::string(slice(from));
}

// At "#": the comment up to (not including) its line break.
bool Parser::take_comment(std::string& out) {
  const std::size_t from = pos_;
  ++pos_;
  // Testing for a whole line break keeps the '\r' of a CRLF out of the comment. A lone '\r' is no
  // line break and is refused as a control character.
  while (!at_end() && newline_at(pos_) == 0) {
    if (is_control(src_[pos_])) return syntax_here("invalid comment\ncontrol characters are not allowed in comments");
    ++pos_;
  }
  out += slice(from);
  return true;
}

// Takes nothing and returns false when no line break stands here.
bool Parser::take_newline(std::string& out) {
  const std::size_t n = newline_at(pos_);
  out += src_.substr(pos_, n);
  pos_ += n;
  return n != 0;
}

bool Parser::take_array_trivia(std::string& out) {
  // Each round takes a comment or a line break, or returns, so the loop ends. The end of the text
  // also counts as success; the caller then finds neither an item nor a bracket.
  for (;;) {
    out += take_ws();
    if (peek() == '#') {
      if (!take_comment(out)) return false;
    } else if (!take_newline(out)) {
      return true;
    }
  }
}

std::expected<Document, Error> Parser::run() {
  Document doc;
  // Comes before any parsing, since the character spans and the byte-wise copying of strings rely
  // on valid UTF-8. The error covers one byte, the first that does not fit.
  if (auto utf8 = base::check_utf8(src_); !utf8) {
    const std::size_t bad = utf8.error().valid_up_to;
    return std::unexpected(Error{ErrorKind::InvalidUtf8, "stream did not contain valid UTF-8", {bad, bad + 1}});
  }
  // The mark is accepted only at the very start and is kept in the tree, so rendering can write it
  // back.
  if (src_.starts_with(kBom)) {
    doc.syntax.bom = std::string(kBom);
    pos_ = kBom.size();
  }
  detail::DocumentBuilder builder;
  // A successful parse_line has taken a line break or reached the end, so the loop always moves
  // on.
  while (!at_end()) {
    SyntaxLine line;
    // Dereferencing is sound because each path that returns false has first gone through fail().
    if (!parse_line(line)) return std::unexpected(std::move(*error_));
    // The builder must see the line before the move below takes its content away.
    SORV_TRY(builder.add(line));
    doc.syntax.lines.push_back(std::move(line));
  }
  doc.root = builder.finish({0, src_.size()});
  return doc;
}

bool Parser::parse_line(SyntaxLine& line) {
  line.indent = take_ws();
  const std::size_t start = pos_;
  // A blank or comment line skips both branches. '\r' skips them as well, so that CRLF counts as a
  // blank line and a lone '\r' gets its own message below. A real NUL byte goes to parse_key and
  // fails as an invalid key.
  const char c = peek();
  if (c == '[') {
    if (!parse_header(line)) return false;
  } else if (!at_end() && c != '#' && c != '\n' && c != '\r') {
    line.kind = LineKind::KeyValue;
    if (!parse_key(line.key, "", 0)) return false;
    if (peek() != '=') return syntax_here("expected `.`, `=`");
    ++pos_;
    line.after_equals = take_ws();
    if (!parse_value(line.value, 0)) return false;
  }
  // Taken before the trailing blanks and comment, so the span covers the statement alone: two
  // spaces, then `a = 1 # x`, give {2, 7}.
  line.span = {start, pos_};
  line.trailing = take_ws();
  if (peek() == '#' && !take_comment(line.trailing)) return false;
  // The last line may end without a line break; its `newline` then stays empty.
  if (!at_end() && !take_newline(line.newline)) {
    if (peek() == '\r') return syntax_here("invalid newline\ncarriage return must be followed by line feed");
    return syntax_here("expected newline, `#`");
  }
  return true;
}

bool Parser::parse_header(SyntaxLine& line) {
  const std::size_t start = pos_;
  // The two brackets must touch, on both sides. `[ [a]]` is read as a plain table header and fails
  // at the second '[' as an invalid key.
  const bool array = peek(1) == '[';
  line.kind = array ? LineKind::ArrayOfTables : LineKind::Table;
  pos_ += array ? 2 : 1;
  if (!parse_key(line.key, "", 0)) return false;
  if (array ? !starts_with("]]") : peek() != ']') {
    return syntax_here(array ? "invalid table header\nexpected `.`, `]]`" : "invalid table header\nexpected `.`, `]`");
  }
  pos_ += array ? 2 : 1;
  line.span = {start, pos_};
  return true;
}

// A simple or dotted key; `before` is whitespace already taken before it.
// `depth` is the nesting the key's value starts at: parts add to it.
bool Parser::parse_key(SyntaxKey& key, std::string before, std::size_t depth) {
  for (;;) {
    SyntaxKeyPart part;
    part.before = std::move(before);
    part.before += take_ws();
    // A moved-from string has an unspecified value, so it is emptied before the next part reads
    // it.
    before.clear();
    const std::size_t start = pos_;
    const char c = peek();
    if (!at_end() && is_bare_key_char(c)) {
      while (!at_end() && is_bare_key_char(src_[pos_])) ++pos_;
      part.text = std::string(slice(start));
    } else if (c == '"' || c == '\'') {
      // Keys are never multiline, so `"""a"""` is read as an empty quoted key, and the caller then
      // fails on the third quote, where it expects '='.
      SyntaxValue quoted;
      if (!parse_string(quoted, false)) return false;
      part.text = std::move(quoted.text);
    } else {
      return syntax_here("invalid key");
    }
    // `raw` keeps quotes and escapes as written, while `text` is the decoded name.
    part.raw = std::string(slice(start));
    part.span = {start, pos_};
    part.after = take_ws();
    key.parts.push_back(std::move(part));
    // Dotted parts count like nested tables: `a.b.c` at depth 0 counts as 3. The error points at
    // the part that crossed the limit.
    if (depth + key.parts.size() > kMaxDepth) {
      return fail(ErrorKind::DepthLimit, "recursion limit exceeded", key.parts.back().span);
    }
    // Blanks after the part are already stored, so the caller can test at once for '=' or ']'.
    if (peek() != '.') return true;
    ++pos_;
  }
}

// `depth` is the level around the value. Arrays and inline tables add one; scalars and strings add
// nothing.
bool Parser::parse_value(SyntaxValue& value, std::size_t depth) {
  const char c = peek();
  // Two quotes followed by anything else are an empty one-line string; three open a multiline one.
  if (c == '"' || c == '\'') return parse_string(value, peek(1) == c && peek(2) == c);
  if (c == '[') return parse_array(value, depth + 1);
  if (c == '{') return parse_inline_table(value, depth + 1);
  return parse_scalar(value);
}

bool Parser::parse_array(SyntaxValue& value, std::size_t depth) {
  const std::size_t start = pos_;
  // `depth` is this array's own level: in `a = [[1]]` the outer array is 1 and the inner 2.
  // Checking before going deeper bounds the recursion, and so the call stack, on hostile or
  // careless nesting.
  if (depth > kMaxDepth) return fail(ErrorKind::DepthLimit, "recursion limit exceeded", char_span(pos_));
  value.kind = ValueKind::Array;
  ++pos_;
  for (;;) {
    std::string trivia;
    if (!take_array_trivia(trivia)) return false;
    // Reached for an empty array and after a trailing comma. In `[1, ]` the item holds the comma
    // and the blank goes to `closing`, since no item follows to own it.
    if (peek() == ']') {
      value.closing = std::move(trivia);
      break;
    }
    SyntaxArrayItem item;
    item.before = std::move(trivia);
    if (!parse_value(item.value, depth)) return false;
    if (!take_array_trivia(item.after)) return false;
    const char c = peek();
    if (c == ',') {
      ++pos_;
      item.comma = true;
      value.items.push_back(std::move(item));
      continue;
    }
    // An item without a comma has to be the last. An unfinished array also fails here, because
    // peek() gives '\0' at the end of the text.
    value.items.push_back(std::move(item));
    if (c != ']') return syntax_here("invalid array\nexpected `,`, `]`");
    break;
  }
  // Both ways out of the loop leave `pos_` on the closing bracket.
  ++pos_;
  value.span = {start, pos_};
  return true;
}

bool Parser::parse_inline_table(SyntaxValue& value, std::size_t depth) {
  const std::size_t start = pos_;
  if (depth > kMaxDepth) return fail(ErrorKind::DepthLimit, "recursion limit exceeded", char_span(pos_));
  value.kind = ValueKind::Table;
  ++pos_;
  // Blanks and tabs only: unlike an array, an inline table has no line breaks or comments between
  // its entries, though a value inside may span lines.
  std::string ws = take_ws();
  if (peek() == '}') {
    value.closing = std::move(ws);
  } else {
    for (;;) {
      SyntaxInlineEntry entry;
      // The first key part stands at the table's own level, hence `depth - 1`. In a table at depth
      // 1, `a.b` counts 0 + 2 = 2, and its value starts from that same level 2.
      if (!parse_key(entry.key, std::move(ws), depth - 1)) return false;
      if (peek() != '=') return syntax_here("expected `.`, `=`");
      ++pos_;
      entry.after_equals = take_ws();
      if (!parse_value(entry.value, depth - 1 + entry.key.parts.size())) return false;
      entry.after = take_ws();
      value.entries.push_back(std::move(entry));
      if (peek() == '}') break;
      if (peek() != ',') return syntax_here("invalid inline table\nexpected `,`, `}`");
      ++pos_;
      ws = take_ws();
      // The comma is already taken, so a brace here means nothing followed it.
      if (peek() == '}') return syntax_here("invalid inline table\ntrailing comma is not allowed");
    }
  }
  // `pos_` is on the closing brace, whether the table was empty or not.
  ++pos_;
  value.span = {start, pos_};
  return true;
}

// Booleans, numbers, date-times, inf and nan: one run of token characters (a
// date-time may hold one space between date and time), checked whole.
bool Parser::parse_scalar(SyntaxValue& value) {
  const std::size_t start = pos_;
  while (!at_end() && is_token_char(src_[pos_])) ++pos_;
  // Nothing was taken, so `token` below holds at least one character and token[0] may be read.
  if (pos_ == start)
    return syntax_here("invalid value\nexpected a string, number, boolean, date-time, array or inline table");
  std::string_view token = slice(start);
  const bool date_like = token.size() >= 5 && is_digit(token[0]) && is_digit(token[1]) && is_digit(token[2]) &&
                         is_digit(token[3]) && token[4] == '-';
  const bool time_like = token.size() >= 3 && is_digit(token[0]) && is_digit(token[1]) && token[2] == ':';
  // The space joins only when a full ten-character date comes before it and two digits and a colon
  // after it. `1979-05-27 07:32:00` is one token, while in `1979-05-27 # note` the date stands
  // alone.
  if (date_like && token.size() == 10 && peek() == ' ' && is_digit(peek(1)) && is_digit(peek(2)) && peek(3) == ':') {
    ++pos_;
    while (!at_end() && is_token_char(src_[pos_])) ++pos_;
    token = slice(start);
  }
  const Span span{start, pos_};
  // Numbers keep just this text. Their range is not checked here, so a literal too large for any
  // integer type still parses as an Integer.
  value.raw = std::string(token);
  value.span = span;
  if (token == "true" || token == "false") {
    value.kind = ValueKind::Boolean;
    value.boolean = token == "true";
    return true;
  }
  // No number has '-' after four digits or ':' after two, so a token of this shape is never
  // retried as a number and its fault is named as a date-time one.
  if (date_like || time_like) {
    auto parsed = parse_datetime(token);
    if (!parsed) return syntax("invalid date-time", span);
    value.kind = ValueKind::Datetime;
    value.datetime = *parsed;
    return true;
  }
  if (is_integer_literal(token)) {
    value.kind = ValueKind::Integer;
    return true;
  }
  if (is_float_literal(token)) {
    value.kind = ValueKind::Float;
    return true;
  }
  // The token has failed each check by now; what remains is choosing the message.
  const char first = token[0];
  if (!is_digit(first) && first != '+' && first != '-' && token != "inf" && token != "nan") {
    return syntax("invalid value", span);
  }
  // In hexadecimal 'e' is a digit, so only '.' hints at a float there: `0x1e_` is an invalid
  // integer, but `1e` an invalid float.
  const bool hex = token.size() > 1 && token[0] == '0' && token[1] == 'x';
  const bool floaty = token.find_first_of(hex ? "." : ".eE") != std::string_view::npos ||
                      token.find("inf") != std::string_view::npos || token.find("nan") != std::string_view::npos;
  return syntax(floaty ? "invalid floating-point number" : "invalid integer", span);
}

// At "\\" inside a basic string: one escape, decoded into `out`.
bool Parser::parse_escape(std::string& out) {
  // `pos_` stays on the backslash until the escape is accepted, so the offsets below count from
  // it: 1 is the letter, 2 the first hex digit.
  const std::size_t start = pos_;
  const char c = peek(1);
  switch (c) {
    case 'b': out += '\b'; break;
    case 't': out += '\t'; break;
    case 'n': out += '\n'; break;
    case 'f': out += '\f'; break;
    case 'r': out += '\r'; break;
    case '"': out += '"'; break;
    case '\\': out += '\\'; break;
    case 'u':
    case 'U': {
      const std::size_t n = c == 'u' ? 4 : 8;
      std::uint32_t cp = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const int digit = base::hex_value(peek(2 + i));
        if (pos_ + 2 + i >= src_.size() || digit < 0) {
          return syntax("invalid escape sequence\nexpected " + std::to_string(n) + " hexadecimal digits",
                        {start, std::min(src_.size(), pos_ + 2 + i)});
        }
        // Eight hex digits fill exactly 32 bits, so this cannot overflow.
        cp = cp * 16 + static_cast<std::uint32_t>(digit);
      }
      if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return syntax("invalid escape sequence\nnot a Unicode scalar value", {start, pos_ + 2 + n});
      }
      base::append_utf8(out, cp);
      pos_ += 2 + n;
      // Returns here because the shared step below moves past just two bytes, the backslash and
      // its letter.
      return true;
    }
    default:
      // Ending at the whole character after the backslash keeps a multi-byte one from being cut in
      // the span.
      return syntax("invalid escape sequence\nexpected `b`, `t`, `n`, `f`, `r`, `\"`, `\\`, `u` or `U` after `\\`",
                    {start, char_span(pos_ + 1).end});
  }
  pos_ += 2;
  return true;
}

// At the opening quote of a basic ("..." or """...""") or a literal ('...' or
// '''...''') string. Only basic strings take escapes.
bool Parser::parse_string(SyntaxValue& value, bool multiline) {
  const std::size_t start = pos_;
  const char quote = src_[pos_];
  const bool basic = quote == '"';
  value.kind = ValueKind::String;
  if (basic) value.style = multiline ? StringStyle::MultilineBasic : StringStyle::Basic;
  else value.style = multiline ? StringStyle::MultilineLiteral : StringStyle::Literal;
  std::string& text = value.text;
  pos_ += multiline ? 3 : 1;
  // A line break right after the opening quotes is not part of the text.
  if (multiline) pos_ += newline_at(pos_);
  for (;;) {
    // An unclosed one-line string stops at its line break, so the error does not run on into the
    // next lines.
    if (at_end() || (!multiline && newline_at(pos_) != 0)) {
      if (basic) {
        return syntax(multiline ? "invalid multiline basic string\nmissing closing `\"\"\"`"
                                : "invalid basic string\nmissing closing `\"`",
                      {start, pos_});
      }
      return syntax(multiline ? "invalid multiline literal string\nmissing closing `'''`"
                              : "invalid literal string\nmissing closing `'`",
                    {start, pos_});
    }
    const char c = src_[pos_];
    if (c == quote) {
      if (!multiline) {
        ++pos_;
        break;
      }
      // The whole run of quotes is counted, since up to two may belong to the text right before
      // the closing three. Five quotes give two of text and the end; seven do the same and leave
      // two behind for the caller to refuse.
      std::size_t run = 0;
      while (peek(run) == quote) ++run;
      if (run >= 3) {
        const std::size_t kept = std::min<std::size_t>(run - 3, 2);
        text.append(kept, quote);
        pos_ += kept + 3;
        break;
      }
      // One or two quotes inside a multiline string are plain text.
      text.append(run, quote);
      pos_ += run;
    } else if (basic && c == '\\') {
      if (multiline) {
        // A backslash ending a line takes the line break and the blank space after it.
        std::size_t j = pos_ + 1;
        while (j < src_.size() && is_ws(src_[j])) ++j;
        // Blanks may stand between the backslash and the line break. If other text follows them,
        // `j` is dropped and parse_escape judges the character right after the backslash.
        if (newline_at(j) != 0) {
          for (;;) {
            if (j < src_.size() && is_ws(src_[j])) ++j;
            else if (const std::size_t n = newline_at(j)) j += n;
            else break;
          }
          pos_ = j;
          continue;
        }
      }
      if (!parse_escape(text)) return false;
    } else if (const std::size_t n = multiline ? newline_at(pos_) : 0) {
      // CRLF becomes a single '\n' in the decoded text; `raw` keeps it as written.
      text += '\n';
      pos_ += n;
    } else if (is_control(c)) {
      // A lone '\r' in a multiline string also ends here, as it is no line break.
      return syntax_here(basic ? "invalid string\ncontrol characters must be escaped"
                               : "invalid string\ncontrol characters are not allowed in literal strings");
    } else {
      // Copies byte by byte; multi-byte characters pass through whole because their bytes are
      // neither quotes, backslashes nor controls.
      text += c;
      ++pos_;
    }
  }
  // Includes the quotes, so that the string can be written out again unchanged.
  value.raw = std::string(slice(start));
  value.span = {start, pos_};
  return true;
}

}  // namespace

std::expected<Document, Error> parse(std::string_view text) { return Parser(text).run(); }

}  // namespace sorv::toml
