// The reader must see the same records, positions and verdicts whatever the
// block size: a record split over blocks reads as one read whole. Every
// integer literal is also a real literal of the same value, and the grammar
// check alone agrees with the full parse.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <string>
#include <vector>

#include "data/csv.hpp"

namespace {

struct Seen {
  std::vector<std::vector<std::string>> records;
  std::vector<sorv::data::RecordPosition> positions;
  std::vector<bool> utf8;
};

Seen read_all(const std::uint8_t* data, std::size_t size, std::size_t block) {
  std::size_t at = 0;
  sorv::data::CsvReader reader(
      [&](char* out, std::size_t n) -> std::expected<std::size_t, int> {
        const std::size_t take = std::min(n, size - at);
        if (take) std::memcpy(out, data + at, take);
        at += take;
        return take;
      },
      block);
  Seen seen;
  for (;;) {
    auto more = reader.next();
    if (!more) std::abort();  // memory never fails to read
    if (!*more) break;
    std::vector<std::string> fields;
    for (std::size_t i = 0; i < reader.field_count(); ++i) fields.emplace_back(reader.field(i));
    seen.records.push_back(std::move(fields));
    seen.positions.push_back(reader.position());
    seen.utf8.push_back(reader.check_utf8().has_value());
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Seen whole = read_all(data, size, 1 << 16);
  const Seen small = read_all(data, size, 3);
  if (whole.records != small.records || whole.utf8 != small.utf8) std::abort();
  for (std::size_t i = 0; i < whole.positions.size(); ++i) {
    const auto& a = whole.positions[i];
    const auto& b = small.positions[i];
    if (a.index != i || a.index != b.index || a.line != b.line || a.byte != b.byte) std::abort();
  }
  for (const auto& record : whole.records) {
    for (const auto& cell : record) {
      const auto integer = sorv::data::parse_integer(cell);
      const auto real = sorv::data::parse_real(cell);
      if (integer && (!real || *real != static_cast<double>(*integer))) std::abort();
      if (sorv::data::is_real_literal(cell) != real.has_value()) std::abort();
    }
  }
  return 0;
}
