/*
 * Turns Python source into import records, one line at a time, by matching two patterns by hand.
 * Each line is tried as a FROM statement first and, if that fails, as an IMPORT; both walk it with
 * a cursor that moves by code points and then cut the rest at commas. The helpers pass views into
 * the source, while the records hold copies and do not depend on it.
 */
#include "core/imports.hpp"

#include "base/utf8.hpp"

#include <utf8proc.h>

namespace sorv::core {
namespace {

// \w with Unicode classes: letters, marks, decimal and letter numbers,
// connector punctuation, and the two joiners.
bool is_word(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  // The joiners are format characters, a category the switch below leaves out.
  if (c == 0x200C || c == 0x200D) return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_PC: return true;
    default: return false;
  }
}

// Scans one line by code points.
class Line {
 public:
  explicit Line(std::string_view text) : text_(text) {}

  // Skips white space; returns how many characters it skipped.
  std::size_t skip_space() {
    std::size_t count = 0;
    while (pos_ < text_.size()) {
      // Decodes on a copy of the position, so a character that is not a blank stays for the next
      // step.
      std::size_t next = pos_;
      if (!base::is_white_space(base::next_code_point(text_, next))) break;
      pos_ = next;
      ++count;
    }
    return count;
  }

  // A plain prefix test with no word boundary: "importlib" passes here, and the blank that callers
  // demand next turns it away.
  bool take(std::string_view word) {
    if (!text_.substr(pos_).starts_with(word)) return false;
    pos_ += word.size();
    return true;
  }

  // [\w.-]+
  std::string_view take_module() {
    // Taking as much as possible needs no backtracking, as the blank that must follow is not in
    // the set.
    const std::size_t start = pos_;
    while (pos_ < text_.size()) {
      std::size_t next = pos_;
      const char32_t c = base::next_code_point(text_, next);
      if (c != '.' && c != '-' && !is_word(c)) break;
      pos_ = next;
    }
    return text_.substr(start, pos_ - start);
  }

  // "\s+(.+?)\s*$" from here: the rest without its trailing white space; an
  // all-blank rest of at least two characters leaves one blank for the group,
  // which trims to the empty text. None when the pattern cannot match.
  std::optional<std::string_view> rest_after_space() {
    const std::size_t blanks = skip_space();
    if (blanks == 0) return std::nullopt;
    if (pos_ == text_.size()) {
      if (blanks < 2) return std::nullopt;
      return std::string_view();
    }
    // The text here starts with a non-blank, so the trim works only at the end and the result is
    // not empty.
    return base::trim_white_space(text_.substr(pos_));
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// The first white-space-separated word of `piece`, if any.
std::optional<std::string_view> first_word(std::string_view piece) {
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < piece.size()) {
    std::size_t next = pos;
    const bool space = base::is_white_space(base::next_code_point(piece, next));
    if (space && start != std::string_view::npos) break;
    if (!space && start == std::string_view::npos) start = pos;
    pos = next;
  }
  if (start == std::string_view::npos) return std::nullopt;
  return piece.substr(start, pos - start);
}

// Calls `each` on empty pieces too: "a,, b" gives "a", "" and " b", and an empty text gives one
// empty piece.
template <typename Each>
void for_each_piece(std::string_view text, Each&& each) {
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    each(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return;
    start = comma + 1;
  }
}

std::string_view strip_parentheses(std::string_view word) {
  while (!word.empty() && (word.front() == '(' || word.front() == ')')) word.remove_prefix(1);
  while (!word.empty() && (word.back() == '(' || word.back() == ')')) word.remove_suffix(1);
  return word;
}

// True when the line is a FROM statement (which then is all it can be).
bool scan_from(std::string_view text, std::uint64_t number, std::vector<ImportRecord>& out) {
  Line line(text);
  line.skip_space();
  // A false return leaves `out` untouched, so the caller can try the same line as an IMPORT.
  if (!line.take("from") || line.skip_space() == 0) return false;
  const std::string_view module = line.take_module();
  if (module.empty() || line.skip_space() == 0 || !line.take("import")) return false;
  const auto names = line.rest_after_space();
  if (!names) return false;
  if (module.front() == '.') return true;  // relative imports are not looked up
  const std::size_t before = out.size();
  if (*names != "(") {
    for_each_piece(*names, [&](std::string_view piece) {
      const auto word = first_word(piece);
      if (!word) return;
      // Only the first word of a piece counts, so "exists as ex" gives "exists"; "(a" and "b)"
      // lose their parentheses here.
      const std::string_view name = strip_parentheses(*word);
      if (name.empty() || name == "*") return;
      out.push_back({std::string(module), std::string(name), number});
    });
  }
  // A statement with no usable name, such as "import *" or an opening "(", still records its
  // module once.
  if (out.size() == before) out.push_back({std::string(module), std::nullopt, number});
  return true;
}

void scan_import(std::string_view text, std::uint64_t number, std::vector<ImportRecord>& out) {
  Line line(text);
  line.skip_space();
  if (!line.take("import")) return;
  const auto modules = line.rest_after_space();
  if (!modules) return;
  for_each_piece(*modules, [&](std::string_view piece) {
    if (const auto word = first_word(piece)) out.push_back({std::string(*word), std::nullopt, number});
  });
}

}  // namespace

std::vector<ImportRecord> extract_imports(std::string_view source) {
  std::vector<ImportRecord> out;
  std::uint64_t number = 0;
  std::size_t start = 0;
  // A final line feed leaves `start` at the end of the source, so no empty last line is scanned.
  while (start < source.size()) {
    const std::size_t lf = source.find('\n', start);
    std::string_view line = source.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    // A CR is dropped here only as part of CRLF; on a last line without a line feed it stays and
    // counts as white space.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    ++number;
    // A relative import returns true without a record, which keeps the line from a second scan.
    if (!scan_from(line, number, out)) scan_import(line, number, out);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return out;
}

}  // namespace sorv::core
