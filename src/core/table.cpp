/*
 * Turns rows of text into a Markdown table whose columns line up on a terminal. render_text_table
 * passes each header and cell through fit_cell, measures the result with display_width, and writes
 * nothing until all are measured, since a wide cell in the last row changes the padding of the
 * lines before it.
 */
#include "core/table.hpp"

#include "base/utf8.hpp"

#include <utf8proc.h>

#include <algorithm>

namespace sorv::core {
namespace {

constexpr char32_t kVs16 = 0xFE0F;

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

// One character weighed alone: controls weigh nothing here.
std::size_t char_width(char32_t c) {
  if (is_control(c)) return 0;
  const int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
  // The sign test keeps a negative result from wrapping to a huge unsigned width.
  return w > 0 ? static_cast<std::size_t>(w) : 0;
}

// A text-presentation pictograph followed by VS16 is shown as an emoji, two
// columns wide.
bool is_pictographic(char32_t c) {
  return utf8proc_get_property(static_cast<utf8proc_int32_t>(c))->boundclass ==
         UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC;
}

void append_spaces(std::string& out, std::size_t n) { out.append(n, ' '); }

}  // namespace

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = base::next_code_point(text, pos);
    if (c == '\r' && pos < text.size() && text[pos] == '\n') {
      ++pos;
      width += 1;
    } else if (is_control(c)) {
      width += 1;
    } else {
      std::size_t w = char_width(c);
      // The look-ahead moves its own position, `after`, so VS16 is not consumed here. The next
      // round reads it and adds nothing, which leaves two columns for the pair.
      if (w == 1 && pos < text.size() && is_pictographic(c)) {
        std::size_t after = pos;
        if (base::next_code_point(text, after) == kVs16) w = 2;
      }
      width += w;
    }
  }
  return width;
}

std::string fit_cell(std::string_view text, std::optional<std::size_t> max_width) {
  // Escaping comes before measuring, so the added backslash counts towards `max_width`. Line
  // breaks are replaced byte by byte, so "\r\n" gives two spaces.
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      escaped += ' ';
    } else if (c == '|') {
      escaped += "\\|";
    } else {
      escaped += c;
    }
  }
  if (!max_width || display_width(escaped) <= *max_width) return escaped;
  if (*max_width == 0) return {};
  // One column is kept for the "…": with a maximum of 5, "abcdefghij" has a budget of 4 and
  // becomes "abcd…".
  const std::size_t budget = *max_width - 1;
  std::size_t used = 0;
  std::size_t pos = 0;
  while (pos < escaped.size()) {
    std::size_t next = pos;
    const std::size_t w = char_width(base::next_code_point(escaped, next));
    // `pos` advances only past whole characters, so the resize below cannot split the bytes of
    // one.
    if (used + w > budget) break;
    used += w;
    pos = next;
  }
  escaped.resize(pos);
  escaped += "\u2026";
  return escaped;
}

std::string render_text_table(const std::vector<ColumnSpec>& columns,
                              const std::vector<std::vector<std::string>>& rows) {
  if (columns.empty()) return {};
  const std::size_t n = columns.size();
  struct Cell {
    std::string text;
    std::size_t width;
  };
  auto fitted = [&](std::string_view text, std::size_t column) {
    std::string cell = fit_cell(text, columns[column].max_width);
    const std::size_t width = display_width(cell);
    return Cell{std::move(cell), width};
  };
  std::vector<Cell> headers;
  // Three columns are the least that hold ":-:", and they keep `w - 2` in the centred rule from
  // falling below 1.
  std::vector<std::size_t> widths(n, 3);
  for (std::size_t c = 0; c < n; ++c) {
    headers.push_back(fitted(columns[c].header, c));
    widths[c] = std::max(widths[c], headers.back().width);
  }
  std::vector<std::vector<Cell>> body;
  body.reserve(rows.size());
  for (const auto& row : rows) {
    auto& cells = body.emplace_back();
    for (std::size_t c = 0; c < n; ++c) {
      cells.push_back(fitted(c < row.size() ? std::string_view(row[c]) : std::string_view(), c));
      widths[c] = std::max(widths[c], cells.back().width);
    }
  }
  std::string out;
  auto line = [&](const std::vector<Cell>& cells) {
    out += '|';
    for (std::size_t c = 0; c < n; ++c) {
      const std::size_t pad = widths[c] > cells[c].width ? widths[c] - cells[c].width : 0;
      // An odd space goes after centred text: in three columns "c" gets one space on each side,
      // while "cc" gets none before and one after.
      const std::size_t before = columns[c].align == Align::Right    ? pad
                                 : columns[c].align == Align::Center ? pad / 2
                                                                     : 0;
      out += ' ';
      append_spaces(out, before);
      out += cells[c].text;
      append_spaces(out, pad - before);
      out += " |";
    }
    out += '\n';
  };
  line(headers);
  out += '|';
  for (std::size_t c = 0; c < n; ++c) {
    const std::size_t w = widths[c];
    out += ' ';
    switch (columns[c].align) {
      case Align::Left: out.append(w, '-'); break;
      case Align::Center:
        out += ':';
        out.append(w - 2, '-');
        out += ':';
        break;
      case Align::Right:
        out.append(w - 1, '-');
        out += ':';
        break;
    }
    out += " |";
  }
  out += '\n';
  for (const auto& cells : body) line(cells);
  return out;
}

}  // namespace sorv::core
