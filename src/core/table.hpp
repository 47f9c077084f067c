// Rows of text as a pipe-delimited table in the Markdown style, padded by
// display width in terminal columns so that wide characters line up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorv::core {

enum class Align : std::uint8_t { Left, Center, Right };

struct ColumnSpec {
  std::string header;
  std::optional<std::size_t> max_width;  // in display columns
  Align align = Align::Left;
};

// Terminal columns of `text` (valid UTF-8): wide and fullwidth characters and
// emoji presentation sequences two, combining and zero-width characters none,
// a carriage return and line feed together one, other controls one each.
std::size_t display_width(std::string_view text);

// The cell as shown: line breaks as spaces, "|" escaped, and cut with "…"
// when it is wider than `max_width`.
std::string fit_cell(std::string_view text, std::optional<std::size_t> max_width);

// Missing cells are empty; cells beyond the columns are not shown. Every line
// ends with a line feed; no columns give the empty text.
std::string render_text_table(const std::vector<ColumnSpec>& columns,
                              const std::vector<std::vector<std::string>>& rows);

}  // namespace sorv::core
