#include "tools/patch.hpp"

#include "base/expected.hpp"
#include "base/utf8.hpp"
#include "tools/workspace.hpp"

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <random>

namespace sorv::tools {

namespace {

// ---------------------------------------------------------------------------
// White space: the Unicode White_Space characters (base::is_white_space).

// The code point starting at `text[i]` and its length, or length 0 when the
// bytes there are not a sequence this needs to recognise (white space is at
// most three bytes long; anything else only has to be skipped correctly).
struct Decoded {
  std::uint32_t cp = 0;
  std::size_t len = 0;
};

Decoded decode_at(std::string_view text, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = b(i);
  if (lead < 0x80) return {lead, 1};
  std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > text.size()) return {};
  std::uint32_t cp = lead & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  return {cp, len};
}

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const Decoded d = decode_at(text, i);
    if (d.len == 0 || !base::is_white_space(d.cp)) break;
    i += d.len;
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const Decoded d = decode_at(text, start);
    if (d.len != end - start || !base::is_white_space(d.cp)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_both(std::string_view text) { return trim_start(trim_end(text)); }

// Splits at runs of white space, dropping empty pieces.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    const Decoded d = decode_at(text, i);
    const std::size_t len = d.len == 0 ? 1 : d.len;
    if (d.len != 0 && base::is_white_space(d.cp)) {
      if (start != std::string_view::npos) pieces.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

// ---------------------------------------------------------------------------
// Parsing

std::expected<std::uint64_t, ToolsError> parse_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::unexpected(ToolsError{"cannot parse integer from empty string"});
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(ToolsError{"invalid digit found in string"});
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
    value = value * 10 + digit;
  }
  if (overflow) return std::unexpected(ToolsError{"number too large to fit in target type"});
  return value;
}

bool starts(std::string_view line, std::string_view prefix) { return line.starts_with(prefix); }

// Where a hunk's body stops: the next hunk, the next file's header pair, or
// the header of the next file in a multi-file diff (git's extended header
// lines follow it, and none of them may become context).
bool ends_hunk(std::span<const std::string_view> lines, std::size_t j) {
  const std::string_view line = lines[j];
  if (starts(line, "@@ ")) return true;
  if (starts(line, "--- ")) return j + 1 < lines.size() && starts(lines[j + 1], "+++ ");
  return starts(line, "diff --git ") || starts(line, "diff -");
}

constexpr std::string_view kNoNewline = "\\ No newline at end of file";

std::expected<Hunk, ToolsError> parse_hunk_header(std::string_view header) {
  std::string_view rest = header.substr(3);
  if (const std::size_t close = rest.find(" @@"); close != std::string_view::npos) rest = rest.substr(0, close);
  const auto pieces = split_white_space(rest);
  if (pieces.size() != 2) return std::unexpected(ToolsError{"malformed hunk header: " + std::string(header)});
  std::string_view old_range = pieces[0], new_range = pieces[1];
  if (old_range.starts_with('-')) old_range.remove_prefix(1);
  if (new_range.starts_with('+')) new_range.remove_prefix(1);
  const HunkRange old = SORV_TRY(parse_hunk_range(old_range));
  SORV_TRY(parse_hunk_range(new_range));
  return Hunk{old.start, {}};
}

HunkLine body_line(std::string_view line) {
  if (line.empty()) return {LineKind::Context, {}};
  switch (line.front()) {
    case '-': return {LineKind::Remove, std::string(line.substr(1))};
    case '+': return {LineKind::Add, std::string(line.substr(1))};
    case ' ': return {LineKind::Context, std::string(line.substr(1))};
    default: return {LineKind::Context, std::string(line)};
  }
}

// ---------------------------------------------------------------------------
// The file's lines

// The lines of a text as split_lines cuts them, found once: where each one
// starts, and the end of the text after the last. Nothing of the text is
// copied, and a file of a million lines costs one offset each.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {
    // Lines of source are seldom shorter than this; capacity never touched
    // costs no memory, and a text of shorter lines only grows the index.
    starts_.reserve(text.size() / 16 + 2);
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const char* line = begin;
    bool crlf = false;
    while (line != end) {
      starts_.push_back(static_cast<std::size_t>(line - begin));
      const auto* newline = static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
      if (newline == nullptr) break;
      crlf |= newline != line && newline[-1] == '\r';
      line = newline + 1;
    }
    starts_.push_back(text.size());
    crlf_ = crlf;
  }

  std::string_view text() const { return text_; }
  std::size_t size() const { return starts_.size() - 1; }
  // Where line `i` starts; size() gives the end of the text.
  std::size_t start(std::size_t i) const { return starts_[i]; }
  // Whether some line ends in "\r\n".
  bool crlf() const { return crlf_; }

  // Line `i` without its "\n" and a "\r" before it.
  std::string_view operator[](std::size_t i) const {
    const std::size_t begin = starts_[i];
    std::size_t end = starts_[i + 1];
    if (end > begin && text_[end - 1] == '\n') {
      --end;
      if (end > begin && text_[end - 1] == '\r') --end;
    }
    return text_.substr(begin, end - begin);
  }

 private:
  std::string_view text_;
  std::vector<std::size_t> starts_;
  bool crlf_ = false;
};

// The new text as pieces, in order, of the old text and of the diff's added
// lines, each line ending in "\n". A run of old lines that already ends so is
// one piece however long it is.
class NewText {
 public:
  explicit NewText(const Lines& lines) : lines_(lines) {}

  // Old lines [from, to).
  void keep(std::size_t from, std::size_t to) {
    if (from >= to) return;
    count_ += to - from;
    const std::string_view text = lines_.text();
    if (!lines_.crlf()) {
      old_piece(lines_.start(from), lines_.start(to));
      if (to == lines_.size() && !text.ends_with('\n')) newline();
      return;
    }
    for (std::size_t i = from; i < to; ++i) {
      const std::string_view line = lines_[i];
      const std::size_t end = static_cast<std::size_t>(line.data() - text.data()) + line.size();
      if (end < text.size() && text[end] == '\n') {
        old_piece(lines_.start(i), end + 1);
      } else {
        old_piece(lines_.start(i), end);
        newline();
      }
    }
  }

  void add(std::string_view line) {
    ++count_;
    if (!line.empty()) pieces_.push_back(line);
    newline();
  }

  // The final "\n" goes when the old text lacked one; a text of no lines
  // still gets one when the old one had it (or was empty).
  std::vector<std::string_view> finish(bool final_newline) && {
    if (count_ == 0) return final_newline ? std::vector<std::string_view>{kNewline} : std::vector<std::string_view>{};
    if (!final_newline) {
      pieces_.back().remove_suffix(1);
      if (pieces_.back().empty()) pieces_.pop_back();
    }
    return std::move(pieces_);
  }

 private:
  static constexpr std::string_view kNewline = "\n";

  void old_piece(std::size_t begin, std::size_t end) {
    if (begin == end) return;
    if (old_end_ == begin && !pieces_.empty()) {
      pieces_.back() = std::string_view(pieces_.back().data(), pieces_.back().size() + (end - begin));
    } else {
      pieces_.push_back(lines_.text().substr(begin, end - begin));
    }
    old_end_ = end;
  }

  void newline() {
    pieces_.push_back(kNewline);
    old_end_ = kNone;
  }

  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  const Lines& lines_;
  std::vector<std::string_view> pieces_;
  std::size_t count_ = 0;        // lines so far
  std::size_t old_end_ = kNone;  // where the last piece ends in the old text, when it is a piece of it
};

std::string joined(std::span<const std::string_view> pieces) {
  std::size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  std::string text;
  text.reserve(size);
  for (std::string_view piece : pieces) text += piece;
  return text;
}

// ---------------------------------------------------------------------------
// Placing hunks

// Polynomial hashes of windows of lines modulo 2^61 - 1, from prefix sums, so
// that every window of the file is compared in constant time. Candidates are
// then checked line by line, so a collision costs time, never correctness.
constexpr std::uint64_t kMod = (std::uint64_t{1} << 61) - 1;

std::uint64_t mul_mod(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  std::uint64_t r = static_cast<std::uint64_t>(p & kMod) + static_cast<std::uint64_t>(p >> 61);
  if (r >= kMod) r -= kMod;
  return r;
}

std::uint64_t hash_base() {
  static const std::uint64_t base = [] {
    std::random_device device;
    return (((std::uint64_t{device()} << 32) | device()) % (kMod - 256)) + 128;
  }();
  return base;
}

std::uint64_t line_hash(std::string_view line) { return std::hash<std::string_view>{}(line) % kMod; }

using Trim = std::string_view (*)(std::string_view);

class TolerantIndex {
 public:
  TolerantIndex(const Lines& lines, Trim trim) : trim_(trim) {
    trimmed_.reserve(lines.size());
    prefix_.reserve(lines.size() + 1);
    powers_.reserve(lines.size() + 1);
    prefix_.push_back(0);
    powers_.push_back(1);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      trimmed_.push_back(trim(lines[i]));
      prefix_.push_back((mul_mod(prefix_.back(), hash_base()) + line_hash(trimmed_.back())) % kMod);
      powers_.push_back(mul_mod(powers_.back(), hash_base()));
    }
  }

  // The one start in the file where `expected` matches, if exactly one does
  // and it lies within the window around `hint`.
  std::optional<std::size_t> unique_near(std::span<const std::string_view> expected, std::size_t hint) const {
    const std::size_t n = trimmed_.size(), k = expected.size();
    if (k > n) return std::nullopt;
    std::vector<std::string_view> want;
    want.reserve(k);
    std::uint64_t target = 0;
    for (std::string_view line : expected) {
      want.push_back(trim_(line));
      target = (mul_mod(target, hash_base()) + line_hash(want.back())) % kMod;
    }
    std::size_t matches = 0, found = 0;
    for (std::size_t c = 0; c + k <= n; ++c) {
      if (window(c, k) != target) continue;
      bool same = true;
      for (std::size_t i = 0; i < k && same; ++i) same = trimmed_[c + i] == want[i];
      if (!same) continue;
      if (++matches > 1) return std::nullopt;
      found = c;
    }
    if (matches != 1) return std::nullopt;
    const std::size_t distance = found > hint ? found - hint : hint - found;
    if (distance > kLocateWindow) return std::nullopt;
    return found;
  }

 private:
  std::uint64_t window(std::size_t c, std::size_t k) const {
    return (prefix_[c + k] + kMod - mul_mod(prefix_[c], powers_[k])) % kMod;
  }

  Trim trim_;
  std::vector<std::string_view> trimmed_;
  std::vector<std::uint64_t> prefix_;
  std::vector<std::uint64_t> powers_;
};

// The file's lines with the tolerant indexes built on first need.
class Placer {
 public:
  explicit Placer(const Lines& lines) : lines_(lines) {}

  std::expected<std::size_t, ToolsError> place(const Hunk& hunk, std::span<const std::string_view> expected) {
    const std::size_t n = lines_.size(), k = expected.size();
    const std::size_t hint =
        hunk.old_start == 0 ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(hunk.old_start - 1, n));
    auto exact_at = [&](std::size_t c) {
      if (c + k > n) return false;
      for (std::size_t i = 0; i < k; ++i)
        if (lines_[c + i] != expected[i]) return false;
      return true;
    };
    if (exact_at(hint)) return hint;
    for (std::size_t d = 1; d <= kLocateWindow; ++d) {
      if (exact_at(hint + d)) return hint + d;
      if (d <= hint && exact_at(hint - d)) return hint - d;
    }
    if (!trailing_) trailing_.emplace(lines_, &trim_end);
    if (auto found = trailing_->unique_near(expected, hint)) return *found;
    if (!both_) both_.emplace(lines_, &trim_both);
    if (auto found = both_->unique_near(expected, hint)) return *found;
    return std::unexpected(ToolsError{"context mismatch: hunk near line " + std::to_string(hunk.old_start) +
                                      " does not match the file (no location found within " +
                                      std::to_string(kLocateWindow) +
                                      " lines even with whitespace tolerance); first expected context/remove line "
                                      "was '" +
                                      std::string(expected.empty() ? std::string_view() : expected[0]) + "'"});
  }

 private:
  const Lines& lines_;
  std::optional<TolerantIndex> trailing_;
  std::optional<TolerantIndex> both_;
};

}  // namespace

std::expected<HunkRange, ToolsError> parse_hunk_range(std::string_view text) {
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return HunkRange{SORV_TRY(parse_u64(text)), 1};
  const std::uint64_t start = SORV_TRY(parse_u64(text.substr(0, comma)));
  return HunkRange{start, SORV_TRY(parse_u64(text.substr(comma + 1)))};
}

std::expected<std::vector<FilePatch>, ToolsError> parse_unified_diff(std::string_view diff) {
  const std::vector<std::string_view> lines = split_lines(diff);
  const std::size_t n = lines.size();
  std::vector<FilePatch> patches;
  std::size_t i = 0;
  while (i < n) {
    if (!starts(lines[i], "--- ")) {
      ++i;
      continue;
    }
    if (i + 1 >= n || !starts(lines[i + 1], "+++ "))
      return std::unexpected(ToolsError{"expected +++ header after --- at line " + std::to_string(i + 1)});
    std::string_view target = lines[i + 1].substr(4);
    if (target.starts_with("b/")) target.remove_prefix(2);
    // diff and git put a tab and a time stamp after the name.
    if (const std::size_t tab = target.find('\t'); tab != std::string_view::npos) target = target.substr(0, tab);
    if (target.empty() || target == "/dev/null")
      return std::unexpected(ToolsError{"cannot determine target path from: " + std::string(lines[i + 1])});
    i += 2;
    if (i >= n || !starts(lines[i], "@@ "))
      return std::unexpected(ToolsError{"file patch for '" + std::string(target) + "' has no hunks"});
    FilePatch patch{std::string(target), {}};
    while (i < n && starts(lines[i], "@@ ")) {
      Hunk hunk = SORV_TRY(parse_hunk_header(lines[i]));
      std::size_t j = i + 1;
      for (; j < n && !ends_hunk(lines, j); ++j)
        if (lines[j] != kNoNewline) hunk.lines.push_back(body_line(lines[j]));
      patch.hunks.push_back(std::move(hunk));
      i = j;
    }
    patches.push_back(std::move(patch));
  }
  if (patches.empty()) return std::unexpected(ToolsError{"no file patches found in diff"});
  return patches;
}

namespace {

// patch_text as pieces of `text` and of the hunks' added lines.
std::expected<std::vector<std::string_view>, ToolsError> new_text(std::string_view text, std::span<const Hunk> hunks) {
  const Lines orig(text);
  const std::size_t n = orig.size();
  const bool final_newline = text.empty() || text.ends_with('\n');
  Placer placer(orig);
  NewText out(orig);
  std::vector<std::string_view> expected;
  std::size_t cursor = 0;
  for (const Hunk& hunk : hunks) {
    expected.clear();
    for (const HunkLine& line : hunk.lines)
      if (line.kind != LineKind::Add) expected.push_back(line.text);
    std::size_t pos;
    if (expected.empty()) {
      pos = static_cast<std::size_t>(std::min<std::uint64_t>(hunk.old_start, n));
    } else {
      pos = SORV_TRY(placer.place(hunk, expected));
    }
    if (pos < cursor)
      return std::unexpected(ToolsError{"context mismatch: hunk near line " + std::to_string(hunk.old_start) +
                                        " resolves to line " + std::to_string(pos + 1) +
                                        " which overlaps an already-applied hunk"});
    out.keep(cursor, pos);
    std::size_t idx = pos;
    for (const HunkLine& line : hunk.lines) {
      switch (line.kind) {
        case LineKind::Context:
          out.keep(idx, idx + 1);
          ++idx;
          break;
        case LineKind::Remove: ++idx; break;
        case LineKind::Add: out.add(line.text); break;
      }
    }
    cursor = idx;
  }
  out.keep(cursor, n);
  return std::move(out).finish(final_newline);
}

}  // namespace

std::expected<std::string, ToolsError> patch_text(std::optional<std::string_view> original,
                                                  std::span<const Hunk> hunks) {
  return joined(SORV_TRY(new_text(original.value_or(std::string_view()), hunks)));
}

std::expected<void, ToolsError> apply_unified_diff(const std::string& root, std::string_view diff, platform::Env& env) {
  const std::vector<FilePatch> patches = SORV_TRY(parse_unified_diff(diff));

  // The root is opened once, and every file is read and written below that
  // one directory, whatever its name comes to stand for meanwhile. A root
  // that does not exist yet holds no files; writing creates it.
  auto present = Workspace::open(root, false, env);
  if (!present && present.error() != ToolsError::os(ENOENT)) return std::unexpected(present.error());
  const Workspace* reading = present ? &*present : nullptr;

  // The texts read, and those of files patched twice, which the writes
  // point into; a deque never moves what it holds.
  std::deque<std::string> texts;
  std::vector<FileWrite> writes;
  std::map<std::string, std::size_t> write_of;  // by the file's resolved path
  for (const FilePatch& patch : patches) {
    SORV_TRY(check_writable_relative(patch.path));
    const std::string key = reading ? SORV_TRY(reading->resolve(patch.path)) : normal_relative(patch.path);
    if (auto seen = write_of.find(key); seen != write_of.end()) {
      FileWrite& earlier = writes[seen->second];
      earlier.contents = SORV_TRY(new_text(texts.emplace_back(joined(earlier.contents)), patch.hunks));
      continue;
    }
    std::optional<ExistingFile> existing;
    if (reading) existing = SORV_TRY(reading->read_existing(patch.path));
    std::optional<std::string_view> previous;
    if (existing) previous = texts.emplace_back(std::move(existing->bytes));
    auto contents = SORV_TRY(new_text(previous.value_or(std::string_view()), patch.hunks));
    write_of.emplace(key, writes.size());
    writes.push_back(FileWrite{patch.path, std::move(contents), previous});
  }

  if (reading) return reading->write_together(writes);
  return SORV_TRY(Workspace::open(root, true, env)).write_together(writes);
}

}  // namespace sorv::tools
