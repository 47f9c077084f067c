// Any source scans without fault; every record has a module, a line within
// the source, and lines in order; and writing the line ends of a source as
// CRLF changes nothing.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/imports.hpp"

using namespace sorv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view source(reinterpret_cast<const char*>(data), size);
  const auto records = core::extract_imports(source);
  std::uint64_t lines = 1;
  for (char c : source) lines += c == '\n';
  std::uint64_t last = 0;
  for (const auto& record : records) {
    if (record.module.empty() || record.line == 0 || record.line > lines || record.line < last) std::abort();
    last = record.line;
  }
  // Only a source without carriage returns of its own: a CR that already
  // stood before a line feed would become part of the line.
  if (source.find('\r') != std::string_view::npos) return 0;
  std::string crlf;
  for (char c : source) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  if (core::extract_imports(crlf) != records) std::abort();
  return 0;
}
