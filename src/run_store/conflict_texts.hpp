// For the tests of the run store and of the sessions over it: the writer's
// conflict messages, spelled out here rather than taken from the code under
// test; an absent head reads "<absent>".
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

}  // namespace sorv::run_store::testing
