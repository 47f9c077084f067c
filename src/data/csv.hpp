// The CSV dialect of the data store, read record by record in bounded memory:
// commas between fields; double quotes around a field make commas and line
// breaks data, and a doubled quote inside them is one quote; a record ends at
// LF, CR or CRLF; no trimming, no comments, no escape character. A UTF-8
// byte-order mark at the very start is dropped, and lines holding nothing at
// all are skipped. A quote inside an unquoted field is data, and so is
// anything between a closing quote and the next comma ("ab"c reads abc); a
// quote left open runs to the end of the input.
//
// Only the current record is held: memory grows with the longest record,
// never with the number of records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorv::data {

// Fills up to `size` bytes and returns how many (0 at the end), or an errno.
using ReadBytes = std::function<std::expected<std::size_t, int>(char* out, std::size_t size)>;

struct RecordPosition {
  std::uint64_t index = 0;  // the header is record 0
  std::uint64_t line = 1;   // from 1: line feeds before the record, quoted ones included
  std::uint64_t byte = 0;   // offset of the record's first byte in the input
};

class CsvReader {
 public:
  explicit CsvReader(ReadBytes read, std::size_t block_size = std::size_t{1} << 16);

  // The next record, true; false at the end of the input; or the reader's
  // error text for an input that could not be read (the os error).
  std::expected<bool, std::string> next();

  std::size_t field_count() const { return ends_.size(); }
  std::string_view field(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(data_).substr(begin, ends_[i] - begin);
  }
  const RecordPosition& position() const { return position_; }

  // The current record's fields are UTF-8, or the reader's text for the
  // first field that is not.
  std::expected<void, std::string> check_utf8() const;

 private:
  bool fill();
  void end_field() { ends_.push_back(data_.size()); }

  ReadBytes read_;
  std::vector<char> block_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  std::uint64_t offset_ = 0;  // input offset of block_[0]
  std::uint64_t line_ = 1;
  std::uint64_t records_ = 0;
  bool started_ = false;
  bool eof_ = false;
  int read_error_ = 0;
  std::string data_;
  std::vector<std::size_t> ends_;
  RecordPosition position_;
};

// "CSV error: record {} (line: {}, byte: {}): found record with {} fields,
// but the previous record has {} fields"
std::string field_count_text(const RecordPosition& at, std::size_t found, std::size_t expected);

// The literals of type inference. An integer: optional sign, ASCII digits, in
// the signed 64-bit range. A real: optional sign, then digits with an optional
// point (a digit on at least one side) and an optional exponent, or inf,
// infinity or nan in any case. Nothing else, no spaces.
std::optional<std::int64_t> parse_integer(std::string_view cell);
std::optional<double> parse_real(std::string_view cell);
// The grammar alone, without computing the value.
bool is_real_literal(std::string_view cell);

}  // namespace sorv::data
