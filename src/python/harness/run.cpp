/*
 * Creates or restores a session from text arguments and exposes its run id, head, configuration
 * and checkpoint path. Configuration and CID text are parsed before a store is opened or a run
 * restored, so bad arguments fail without touching the directory.
 */
#include "run.hpp"

#include "session_object.hpp"

#include "base/expected.hpp"
#include "harness/restore.hpp"
#include "journal/session_config.hpp"
#include "run_store/run_store.hpp"

#include <utility>

namespace sorv::py::ops {

Result<harness::Session> create(Optional<std::string_view> config_json, Nullable<Path> directory) {
  // An omitted configuration is read as the text `{}`, so it goes through the same parser as a
  // given one.
  auto config = SORV_TRY(journal::parse_session_config(config_json.value.value_or("{}")));
  if (!directory.value) return SORV_TRY(harness::create_in_memory_session(config));
  // The store takes its record limit from the configuration, which is why that has to be parsed
  // first.
  auto store = SORV_TRY(run_store::open_run_store(directory.value->str(), config.max_record_bytes));
  return SORV_TRY(harness::create_session(std::move(store), config));
}

Result<harness::Session> restore(Path directory, std::string_view head, std::string_view authority) {
  auto head_cid = SORV_TRY(ipld::parse_dag_cbor_cid(head));
  return SORV_TRY(harness::restore(directory.str(), head_cid, authority));
}

Result<harness::Session> restore_with_config(Path directory, std::string_view head, std::string_view config_json) {
  auto head_cid = SORV_TRY(ipld::parse_dag_cbor_cid(head));
  std::optional<journal::SessionConfig> config = SORV_TRY(journal::parse_session_config(config_json));
  // Checked before the restore, so an invalid configuration is reported without the run being
  // opened.
  SORV_TRY(harness::validate_config(*config));
  // The authority is passed both by itself, as in `restore`, and inside the configuration, so the
  // two cannot disagree.
  std::string authority = config->authority;
  return SORV_TRY(harness::restore(directory.str(), head_cid, authority, config));
}

ipld::Cid run_id(const harness::Session& s) { return s.run_id(); }

std::optional<LenientText> checkpoint_path(const harness::Session& s) {
  auto path = harness::checkpoint_path(s);
  if (!path) return std::nullopt;
  return LenientText{std::move(*path)};
}

std::string config(const harness::Session& s) { return journal::session_config_to_json(s.config()); }

ipld::Cid head(const harness::Session& s) { return s.head(); }

// Aborting a session whose writer lost the run is the harness's rule; here its
// failure only becomes an exception.
Result<void> ensure_writer(harness::Session& s) {
  SORV_TRY(harness::ensure_session_writer(s));
  return {};
}

}  // namespace sorv::py::ops
