// The declaration engine on a record of its own: key orders, absent and null
// optionals, nested records, and the refusal order of its reader. The frame
// and journal records are held to their wire formats by their own tests.
#include "base/declared.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "frame/record_test_support.hpp"
#include "frame/records.hpp"
#include "frame/strict_read.hpp"

namespace sorv::frame {
namespace {

using testing::D;
using testing::item;
using testing::R;

struct Inner {
  std::uint64_t n = 0;
  friend bool operator==(const Inner&, const Inner&) = default;
  static constexpr auto kFields = std::tuple{base::field<&Inner::n>("n")};
};

// Declared out of canonical order: "b" < "aa" < "ab" by length first, then
// "zeta" < "alpha" for the same reason, "aa" < "ab" bytewise.
struct Probe {
  std::string zeta;
  ipld::Cid b;                      // raw
  std::optional<std::uint64_t> alpha;  // left out when empty
  std::optional<ipld::Cid> aa;         // null when empty
  std::vector<Inner> ab;
  friend bool operator==(const Probe&, const Probe&) = default;
  static constexpr auto kFields =
      std::tuple{base::field<&Probe::zeta>("zeta"), base::field<&Probe::b, base::AsRawLink>("b"),
                 base::field<&Probe::alpha>("alpha"), base::field<&Probe::aa, base::AsNullable>("aa"),
                 base::field<&Probe::ab>("ab")};
};

ipld::Value probe_value(const Probe& p) {
  std::vector<ipld::MapEntry> entries = {{"zeta", ipld::Value::text(p.zeta)},
                                         {"b", ipld::Value::link(p.b)},
                                         {"aa", p.aa ? ipld::Value::link(*p.aa) : ipld::Value::null()}};
  if (p.alpha) entries.push_back({"alpha", ipld::Value::uint(*p.alpha)});
  ipld::List inner;
  for (const Inner& i : p.ab) inner.push_back(ipld::Value::map({{"n", ipld::Value::uint(i.n)}}));
  entries.push_back({"ab", ipld::Value::list(std::move(inner))});
  return ipld::Value::map(std::move(entries));
}

ipld::Bytes write_probe(const Probe& p) {
  ipld::Bytes out;
  write_declared(out, p, WriteFrameValue{});
  return out;
}

std::expected<Probe, ipld::CodecError> read_probe(const ipld::Bytes& bytes) {
  return decode_whole(bytes, [](ipld::CborReader& in) { return read_frame_record<Probe>(in); });
}

TEST(Declared, OrdersAndOptionalsFollowTheDeclaration) {
  EXPECT_EQ(base::field_names<Probe>, (std::array<std::string_view, 5>{"zeta", "b", "alpha", "aa", "ab"}));
  EXPECT_EQ(base::canonical_order<Probe>, (std::array<std::size_t, 5>{1, 3, 4, 0, 2}));
  EXPECT_EQ(base::optional_fields<Probe>, field_bit(2) | field_bit(3));
}

// The writer's bytes are the generic canonical encoder's, whichever optionals
// are present, and the reader gives the record back.
TEST(Declared, WritesCanonicalMapsAndReadsThemBack) {
  const std::vector<Probe> cases = {
      {"z", R("b"), std::nullopt, std::nullopt, {}},
      {"z", R("b"), 7, D("a"), {{1}, {2}}},
      {"", R(""), 0, std::nullopt, {{0}}},
  };
  for (const Probe& p : cases) {
    const ipld::Bytes bytes = write_probe(p);
    EXPECT_EQ(bytes, item(probe_value(p)));
    EXPECT_EQ(read_probe(bytes), p);
  }
}

TEST(Declared, ReaderRefusesInDeclarationOrder) {
  auto refusal = [](const ipld::Bytes& bytes) {
    auto read = read_probe(bytes);
    return read ? std::string("read") : read.error().display();
  };
  auto map = [](std::vector<ipld::MapEntry> entries) { return item(ipld::Value::map(std::move(entries))); };
  const ipld::Value z = ipld::Value::text("z"), b = ipld::Value::link(R("b")), ab = ipld::Value::list({});

  // Both optionals may be absent; a null is absent too, whatever the form.
  EXPECT_EQ(refusal(map({{"zeta", z}, {"b", b}, {"ab", ab}})), "read");
  EXPECT_EQ(read_probe(map({{"zeta", z}, {"b", b}, {"ab", ab}, {"alpha", ipld::Value::null()}}))->alpha, std::nullopt);

  // The first absent required field in declaration order, not in key order.
  EXPECT_NE(refusal(map({{"ab", ab}})).find("missing field `zeta`"), std::string::npos);
  EXPECT_NE(refusal(map({{"zeta", z}})).find("missing field `b`"), std::string::npos);
  // Unknown keys list the keys in declaration order.
  EXPECT_NE(refusal(map({{"zeta", z}, {"q", z}}))
                .find("unknown field `q`, expected one of `zeta`, `b`, `alpha`, "
                      "`aa`, `ab`"),
            std::string::npos);
  // The field's form decides the link profile.
  EXPECT_NE(refusal(map({{"zeta", z}, {"b", ipld::Value::link(D("b"))}, {"ab", ab}})).find("expected raw codec"),
            std::string::npos);
  EXPECT_NE(refusal(map({{"zeta", z}, {"b", b}, {"aa", ipld::Value::link(R("a"))}, {"ab", ab}}))
                .find("expected dag-cbor codec"),
            std::string::npos);
}

}  // namespace
}  // namespace sorv::frame
