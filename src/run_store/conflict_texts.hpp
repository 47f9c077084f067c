// For the tests of the run store and of the sessions over it: the writer's
// conflict messages and the form of a failed file step, spelled out here
// rather than taken from the code under test; an absent head reads
// "<absent>".
#pragma once

#include "ipld/cid.hpp"

#include <optional>
#include <string>

namespace sorv::run_store::testing {

inline std::string writer_conflict(const ipld::Cid& run) {
  return "run " + run.to_string() + " already has a writer; release its session before resuming";
}
inline std::string head_conflict(const ipld::Cid& run, const std::optional<ipld::Cid>& expected,
                                 const std::optional<ipld::Cid>& current) {
  auto text = [](const std::optional<ipld::Cid>& c) { return c ? c->to_string() : std::string("<absent>"); };
  return "run " + run.to_string() + " expected head " + text(expected) + ", current head " + text(current) +
         "; resume the current locator or create a new run explicitly";
}

// A file step of the store in `directory` that failed with `cause`.
inline std::string failed_step(const std::string& directory, const std::string& step, const std::string& cause) {
  return "run directory " + directory + ": " + step + ": " + cause;
}

}  // namespace sorv::run_store::testing
