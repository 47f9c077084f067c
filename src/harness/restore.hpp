// Continuing a recorded run, and replaying a recorded request.
//
// restore walks the journal back from a head, verifying every node (its
// block hashes to its Cid, is canonical and decodes to itself), checks the
// genesis `run` record and the run root that commits to the recorded
// configuration, takes the writer lock with that head as the expected one,
// admits every later node again in chain order, appends a `resume` record and
// closes a tool batch the previous writer left open. Until the lock it writes
// nothing but a missing store directory.
//
// Limits: the walk runs under the given configuration's limits, or without
// one under the defaults, and the restored session then works under the
// recorded ones (its store re-opened with the recorded record limit). A run
// whose recorded limits exceed the defaults therefore restores without its
// configuration too: when a walk passes the default history bound, the
// journal is counted to its genesis without holding the nodes and walked
// again under the recorded bound.
#pragma once

#include "harness/errors.hpp"
#include "harness/session.hpp"
#include "ipld/cid.hpp"
#include "journal/session_config.hpp"
#include "platform/env.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorv::harness {

// The reason a restore closes an open tool batch with.
inline constexpr std::string_view kResumeInterruptReason = "resumed after the previous writer stopped";

// `config`, when given, must equal the recorded configuration; the caller has
// validated it and passes its authority as `authority`.
std::expected<Session, HarnessError> restore(const std::string& directory, const Cid& head, std::string_view authority,
                                             const std::optional<SessionConfig>& config = std::nullopt,
                                             platform::Env& env = platform::default_env());

// The verified bytes of a request this session recorded (Access "request is
// outside this session" otherwise). Reads only; works on an aborted session.
std::expected<std::vector<std::uint8_t>, HarnessError> replay(Session& session, const Cid& request);

}  // namespace sorv::harness
