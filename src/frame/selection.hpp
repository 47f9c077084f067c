// Selection closure: when a caller's selection of messages is projected, a
// message that shares an identifier text with a selected one is selected too,
// provided its event was produced by the harness or is derived (depth > 0).
// The widening runs to a fixed point, so a chain of messages linked by shared
// identifiers is selected whole; an external depth-0 message is never added.
#pragma once

#include <functional>
#include <set>
#include <span>
#include <string>

#include "frame/admission.hpp"
#include "frame/fields.hpp"
#include "ipld/cid.hpp"

namespace sorv::frame {

// One candidate message: its event's Cid and the identifier texts the
// session takes from it (possibly none).
struct MessageRecord {
  ipld::Cid event;
  std::set<std::string, std::less<>> ids;
};

// Widens `selected` in place. Each round collects the identifiers of the
// selected records, then takes, in record order, every record whose event is
// harness-made or derived and which shares one of them; it ends when a round
// adds nothing. A record whose event is not in `index` is never taken: the
// closure does not act on an event it does not hold.
void extend_cid_index(std::span<const MessageRecord> records, CidSet& selected, const EventIndex& index);

}  // namespace sorv::frame
