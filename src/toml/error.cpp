#include "toml/error.hpp"

#include <algorithm>
#include <optional>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace sorv::toml {
namespace {

// Number of characters in `s`, or nothing when it is not UTF-8.
std::optional<std::size_t> count_chars(std::string_view s) {
  if (!base::check_utf8(s)) return std::nullopt;
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// 0-based line and column of byte `index`. The column counts the characters of
// the line up to and including the byte at `index`, less one. When that slice is
// not whole UTF-8 (the byte starts a multi-byte character) it counts bytes
// instead: a quirk kept on purpose, so positions read as they always have. Past
// the end of the text the column runs on.
void translate_position(std::string_view input, std::size_t index, std::size_t& line, std::size_t& column) {
  if (input.empty()) {
    line = 0;
    column = index;
    return;
  }
  const std::size_t safe = std::min(index, input.size() - 1);
  const std::size_t past_end = index - safe;
  const base::TextLine text_line = base::line_of(input, safe);
  const std::size_t line_start = text_line.start;
  line = static_cast<std::size_t>(text_line.number);
  if (auto chars = count_chars(input.substr(line_start, safe - line_start + 1))) {
    column = *chars - 1;
  } else {
    column = safe - line_start;
  }
  column += past_end;
}

}  // namespace

std::string format_error(std::string_view source, Span span, std::string_view message) {
  std::size_t line = 0;
  std::size_t column = 0;
  translate_position(source, span.start, line, column);
  const std::string line_num = std::to_string(line + 1);

  std::string_view content = source;
  for (std::size_t i = 0; i < line; ++i) content.remove_prefix(content.find('\n') + 1);
  content = content.substr(0, content.find('\n'));

  const std::size_t span_len = span.end > span.start ? span.end - span.start : 0;
  const std::size_t room = content.size() > column ? content.size() - column : 0;
  const std::size_t carets = std::max<std::size_t>(1, std::min(span_len, room));

  std::string out = "TOML parse error at line " + line_num + ", column " + std::to_string(column + 1) + "\n";
  const std::string gutter(line_num.size() + 1, ' ');
  out += gutter + "|\n";
  out += line_num + " | ";
  out += content;
  out += '\n';
  out += gutter + "|";
  out.append(column + 1, ' ');
  out.append(carets, '^');
  out += '\n';
  out += message;
  out += '\n';
  return out;
}

std::string Error::display(std::string_view source) const { return format_error(source, span, message); }

}  // namespace sorv::toml
