/*
 * Exercises the selection closure on small hand-built sets of messages. Each test fills an index
 * and a record list through one fixture, runs the closure on a starting selection and compares the
 * whole resulting set, so a missing event and an extra one both fail.
 */
#include "frame/selection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "frame/record_test_support.hpp"

namespace sorv::frame {
namespace {

using testing::D;
using testing::R;

// An index of events keyed by stand-in Cids: the closure only reads origin
// and depth, never re-hashes.
struct Messages {
  EventIndex index;
  std::vector<MessageRecord> records;

  // Files the event in the index and its identifiers in the records under one Cid. A test that
  // needs a record without an indexed event pushes to the records directly.
  ipld::Cid add(std::string_view name, Origin origin, std::uint32_t depth, std::set<std::string, std::less<>> ids) {
    const ipld::Cid cid = D(name);
    index[cid] = EventNode{{D("root"), origin, EventKind::observation(), R(name), 0, {}, depth}, {}};
    records.push_back({cid, std::move(ids)});
    return cid;
  }
};

TEST(Selection, EmptySelectionStaysEmpty) {
  Messages m;
  m.add("h", Origin::Harness, 0, {"a"});
  CidSet selected;
  // The first round collects no identifiers and returns, although the harness record would be
  // eligible.
  extend_cid_index(m.records, selected, m.index);
  EXPECT_TRUE(selected.empty());
}

TEST(Selection, ChainsAreFollowedToAFixedPoint) {
  Messages m;
  const ipld::Cid seed = m.add("seed", Origin::Harness, 0, {"a"});
  const ipld::Cid bridge = m.add("bridge", Origin::Harness, 0, {"a", "b"});
  const ipld::Cid derived = m.add("derived", Origin::Model, 1, {"b"});
  m.add("operator", Origin::Operator, 0, {"b"});      // external, depth 0: never added
  m.add("historical", Origin::Historical, 0, {"a"});  // likewise
  m.add("silent", Origin::Harness, 0, {});            // no identifiers: never added
  m.add("unrelated", Origin::Harness, 1, {"z"});

  CidSet selected{seed};
  // Round one collects "a" and takes bridge. Round two collects "a" and "b" and takes derived,
  // eligible by its depth of 1 although its origin is Model. Round three adds nothing and ends the
  // loop.
  extend_cid_index(m.records, selected, m.index);
  EXPECT_EQ(selected, (CidSet{seed, bridge, derived}));

  // The result is a set: the order of the records does not matter.
  for (int turn = 0; turn < 3; ++turn) {
    std::rotate(m.records.begin(), m.records.begin() + 1, m.records.end());
    std::reverse(m.records.begin(), m.records.end());
    CidSet again{seed};
    extend_cid_index(m.records, again, m.index);
    EXPECT_EQ(again, selected);
  }
}

TEST(Selection, ExternalMessagesStayOnlyWhenSelected) {
  Messages m;
  const ipld::Cid op = m.add("operator", Origin::Operator, 0, {"x"});
  const ipld::Cid tool = m.add("tool", Origin::Tool, 0, {"x"});
  const ipld::Cid harness = m.add("harness", Origin::Harness, 0, {"x"});
  CidSet selected{op};
  // The operator message lends "x" although it could not itself be added. The harness message
  // joins through it, while the tool message shares "x" too but is external at depth 0.
  extend_cid_index(m.records, selected, m.index);
  EXPECT_EQ(selected, (CidSet{op, harness}));
  EXPECT_FALSE(selected.contains(tool));
}

TEST(Selection, EventsOutsideTheIndexAreNeverTaken) {
  Messages m;
  const ipld::Cid seed = m.add("seed", Origin::Harness, 0, {"a"});
  const ipld::Cid stranger = D("not admitted");
  m.records.push_back({stranger, {"a"}});
  const std::size_t indexed = m.index.size();

  CidSet selected{seed};
  // The stranger shares "a" with the seed, but the index lookup fails before its origin or depth
  // could be read.
  extend_cid_index(m.records, selected, m.index);
  EXPECT_EQ(selected, CidSet{seed});
  EXPECT_EQ(m.index.size(), indexed);

  // A selected record outside the index still lends its identifiers.
  const ipld::Cid harness = m.add("harness", Origin::Harness, 0, {"b"});
  m.records.push_back({stranger, {"b"}});
  CidSet from_stranger{stranger};
  // Two records carry the stranger's Cid, so selecting it collects both "a" and "b": the first
  // brings in seed, the second harness.
  extend_cid_index(m.records, from_stranger, m.index);
  EXPECT_EQ(from_stranger, (CidSet{stranger, harness, seed}));
}

}  // namespace
}  // namespace sorv::frame
