// The session as a whole: creating and restoring one, the run it writes and
// whether this process still owns it.
#pragma once

#include "python/boundary/args.hpp"
#include "python/boundary/results.hpp"

#include "harness/session.hpp"
#include "ipld/cid.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace sorv::py {

inline constexpr Param kNewParams[] = {{"config_json", "\"{}\""}, {"directory", "None"}};
inline constexpr Signature kNew{"Session", "", kNewParams};

inline constexpr Param kRestoreParams[] = {{"directory"}, {"head"}, {"authority"}};
inline constexpr Signature kRestore{"restore", "Session", kRestoreParams};

inline constexpr Param kRestoreWithConfigParams[] = {{"directory"}, {"head"}, {"config_json"}};
inline constexpr Signature kRestoreWithConfig{"restore_with_config", "Session", kRestoreWithConfigParams};

namespace ops {

// A new run in `directory`, or in memory without one.
Result<harness::Session> create(Optional<std::string_view> config_json, Nullable<Path> directory);
Result<harness::Session> restore(Path directory, std::string_view head, std::string_view authority);
// The same with the configuration the caller expects the run to have recorded.
Result<harness::Session> restore_with_config(Path directory, std::string_view head, std::string_view config_json);

ipld::Cid run_id(const harness::Session& s);
std::optional<LenientText> checkpoint_path(const harness::Session& s);
std::string config(const harness::Session& s);
ipld::Cid head(const harness::Session& s);
Result<void> ensure_writer(harness::Session& s);

}  // namespace ops
}  // namespace sorv::py
