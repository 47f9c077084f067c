// Any input, taken as the text of one drop-in file: read as a probe record,
// an operator record and a DGX node, crew, loadout and bundle file, without a
// crash. Every error displays, carries the text and points inside it; a
// backend that reads survives the merge with one destination kind at most.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/load/dropins.hpp"
#include "config/sections/probe.hpp"

namespace {

using namespace sorv::config;

void require(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void check(const Result<T>& result, std::string_view text) {
  if (result) return;
  const ReadError& error = result.error();
  require(error.source.has_value() && *error.source == text);
  require(!error.span || error.span->end <= text.size());
  require(!error.display().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto probe = parse_probe_record(text);
  check(probe, text);
  auto backend = parse_backend_file(text);
  check(backend, text);
  check(parse_dropin<Struct<DgxNode>>(text), text);
  check(parse_dropin<Struct<Crew>>(text), text);
  check(parse_dropin<Struct<Loadout>>(text), text);
  check(parse_dropin<Struct<BundleConfig>>(text), text);
  if (backend) {
    (void)has_old_probe_mark(*backend);
    const BackendConfig read = *backend;
    auto merged = merge_staged_backends(BackendStaging({read}));
    require(merged.size() == 1);
    const BackendConfig& out = merged[0];
    require(out.endpoint == read.endpoint && out.model_path == read.model_path);
    if (!out.endpoint.empty()) require(out.kind != BackendKind::Embedded);
    else if (out.model_path && !out.model_path->empty()) require(out.kind == BackendKind::Embedded);
  }
  return 0;
}
