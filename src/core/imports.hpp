// The import statements of Python source, found line by line: a scan shaped
// like the two patterns
//   FROM    ^\s*from\s+([\w.-]+)\s+import\s+(.+?)\s*$
//   IMPORT  ^\s*import\s+(.+?)\s*$
// with Unicode white space and word characters, not a Python parser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorv::core {

struct ImportRecord {
  std::string module;
  std::optional<std::string> name;  // the imported name of a "from" import
  std::uint64_t line = 0;           // from 1

  friend bool operator==(const ImportRecord&, const ImportRecord&) = default;
};

// In line order, and within a line in name order; relative imports skipped.
// `source` should be valid UTF-8 (anything else is scanned without fault,
// with unspecified records).
std::vector<ImportRecord> extract_imports(std::string_view source);

}  // namespace sorv::core
