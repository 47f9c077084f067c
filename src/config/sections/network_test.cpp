/*
 * Checks how endpoint URLs are reduced to a host and which hosts count as private, using tables of
 * inputs and expected answers that print the failing input. Cases given as URLs exercise parsing
 * and classification together, while one table hands bare hosts straight to the classifier. Tests
 * that need owned suffixes build a local slot for each scenario, because a slot keeps its first
 * list and cannot be refilled. The final test works on the process-wide slot, so it relies on
 * nothing having been published there earlier in the same process.
 */
#include "config/sections/network.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sorv::config {
namespace {

// A host that is present is compared byte for byte, so IPv6 expectations include their brackets
// and a trailing dot on a domain counts.
struct HostCase {
  std::string url;
  std::optional<std::string> host;  // empty: not a URL, or no host
};

TEST(UrlHost, SerialisesTheHostAsABrowserDoes) {
  const std::vector<HostCase> cases = {
      // Domains: lower case, ASCII, IDNA to punycode, percent-decoded first.
      {"http://Example.COM:8080/v1", "example.com"},
      {"https://GPU.Internal/", "gpu.internal"},
      {"http://bücher.example/", "xn--bcher-kva.example"},
      {"http://B%C3%BCcher.example/", "xn--bcher-kva.example"},
      {"http://xn--bcher-kva.example/", "xn--bcher-kva.example"},
      {"http://ex%41mple.com/", "example.com"},
      {"http://user:pw@host.lan:1/", "host.lan"},
      {"http://a@b@c.example/", "c.example"},
      {"  http://trimmed.example  ", "trimmed.example"},
      {"ht\ttp://tab\n.example/", "tab.example"},
      {"http:\\\\back.example\\x", "back.example"},
      {"http:no-slashes.example", "no-slashes.example"},
      {"HTTP://scheme.example", "scheme.example"},
      {"http://host.example?q", "host.example"},
      {"http://host.example#f", "host.example"},
      {"http://trailing.dot./", "trailing.dot."},
      // IPv4 in every form the parser accepts, written back dotted decimal.
      {"http://127.0.0.1:11434/", "127.0.0.1"},
      {"http://0x7f.1/", "127.0.0.1"},
      {"http://0177.0.0.1/", "127.0.0.1"},
      {"http://2130706433/", "127.0.0.1"},
      {"http://10.0.1/", "10.0.0.1"},
      {"http://192.168.257/", "192.168.1.1"},
      {"http://127.0.0.1./", "127.0.0.1"},
      {"http://0x/", "0.0.0.0"},
      {"http://%31%32%37.0.0.1/", "127.0.0.1"},
      {"http://1.2.3.4.5/", std::nullopt},
      {"http://256.0.0.1/", std::nullopt},
      {"http://4294967296/", std::nullopt},
      {"http://1.2.3.09/", std::nullopt},
      {"http://foo.09/", std::nullopt},
      {"http://foo.0x/", std::nullopt},
      {"http://09.foo/", "09.foo"},
      // IPv6: compressed, lower case, in brackets; embedded IPv4 in hex.
      {"http://[::1]:8000/", "[::1]"},
      {"http://[0:0:0:0:0:0:0:1]/", "[::1]"},
      {"http://[FE80::1]/", "[fe80::1]"},
      {"http://[2001:db8:0:0:1:0:0:1]/", "[2001:db8::1:0:0:1]"},
      {"http://[1:0:1:0:1:0:1:0]/", "[1:0:1:0:1:0:1:0]"},
      {"http://[::ffff:192.168.1.1]/", "[::ffff:c0a8:101]"},
      {"http://[::]/", "[::]"},
      {"http://[1::2::3]/", std::nullopt},
      {"http://[1:2:3:4:5:6:7:8:9]/", std::nullopt},
      {"http://[::1.2.3]/", std::nullopt},
      {"http://[::01.2.3.4]/", std::nullopt},
      {"http://[:1]/", std::nullopt},
      {"http://[1:]/", std::nullopt},
      {"http://[::1/", std::nullopt},
      {"http://[g::1]/", std::nullopt},
      // Ports: digits only, at most 65535.
      {"http://h.example:65535/", "h.example"},
      {"http://h.example:00000080/", "h.example"},
      {"http://h.example:/", "h.example"},
      {"http://h.example:65536/", std::nullopt},
      {"http://h.example:8a/", std::nullopt},
      // Bad hosts and no hosts.
      {"http://exa mple.com/", std::nullopt},
      {"http://exa%20mple.com/", std::nullopt},
      {"http://a<b/", std::nullopt},
      {"http:///", std::nullopt},
      {"http://user@/", std::nullopt},
      {"http://%zz/", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
      {"localhost:8080", std::nullopt},  // scheme "localhost", opaque path
      {"1http://x.example/", std::nullopt},
      {"mailto:someone@example.com", std::nullopt},
      {"unix:/run/ollama.sock", std::nullopt},
      {"file:///etc/hosts", std::nullopt},
      {"file://localhost/etc/hosts", std::nullopt},
      {"file://share.example/x", "share.example"},
      // Other schemes keep an opaque host as written.
      {"foo://Opaque.Host/x", "Opaque.Host"},
      {"foo://[::1]/", "[::1]"},
      {"foo://h\xC3\xA9/", "h%C3%A9"},
      {"foo://a<b/", std::nullopt},
  };
  // Comparing the optionals whole keeps a refusal apart from an empty host: an expected nullopt
  // would not match an engaged empty string.
  for (const auto& c : cases) EXPECT_EQ(url_host(c.url), c.host) << c.url;
}

// The slot is left unset, so these answers come from the built-in rules alone and show that a null
// list is accepted.
TEST(HostIsPrivate, EndpointHostsWithoutOwnedSuffixes) {
  const OwnedSuffixSlot unset;
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://[fe80::1]/", true},
      {"http://[febf::1]/", true},
      {"http://[fec0::1]/", false},
      {"http://[fd12::5]:8000/v1", true},
      {"http://[fc00::1]/", true},
      {"http://[fe00::1]/", false},
      {"http://[::1]/", true},
      {"http://[::]/", true},
      {"http://[::2]/", false},
      {"http://127.0.0.1:11434", true},
      {"http://127.255.255.254/", true},
      {"http://0x7f.1/", true},
      {"http://0.0.0.0/", true},
      {"http://0.0.0.1/", false},
      {"http://10.1.2.3/", true},
      {"http://172.16.0.1/", true},
      {"http://172.31.255.255/", true},
      {"http://172.15.255.255/", false},
      {"http://172.32.0.1/", false},
      {"http://192.168.1.1/", true},
      {"http://192.169.1.1/", false},
      {"http://169.254.1.1/", true},
      {"http://169.255.1.1/", false},
      {"http://8.8.8.8/", false},
      {"http://[2001:db8::1]/", false},
      {"http://[::ffff:127.0.0.1]/", false},
      {"http://gpu-box:8000/", true},
      {"http://LOCALHOST/", true},
      {"http://api.localhost/", true},
      {"http://printer.local/", true},
      {"http://nas.lan/", true},
      {"http://rack.lab/", true},
      {"http://Models.INTERNAL/", true},
      {"http://router.home.arpa/", true},
      {"http://svc.test/", true},
      {"http://internal/", true},
      {"http://notinternal.com/", false},
      {"http://example.com/", false},
      {"http://local/", true},
      {"http://x.localx/", false},
      {"http://gpu.example.com/", false},
      {"https://api.openai.com/v1", false},
      {"not a url", false},
      {"unix:/run/ollama.sock", false},
      {"file:///srv/model", false},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(url_host_is_listed(url, unset), expected) << url;
}

// Here no URL parser has tidied the host first, so the check itself has to cope with upper case,
// missing brackets and unusual number forms.
TEST(HostIsPrivate, TakesBareHostsWithOrWithoutBrackets) {
  const OwnedSuffixSlot unset;
  const std::vector<std::pair<std::string, bool>> cases = {
      {"[::1]", true},      {"::1", true},      {"fe80::1", true},       {"[2001:db8::1]", false},
      {"", true},           {"GPU-BOX", true},  {"LocalHost", true},     {"127.0.0.1", true},
      {"010.0.0.1", false}, {"1.2.3.4", false}, {"Ünïcode.LOCAL", true}, {"example.com", false},
  };
  for (const auto& [host, expected] : cases) EXPECT_EQ(host_is_private(host, unset), expected) << host;
}

TEST(OwnedSuffixes, AreNormalisedAndMatchOnlyNamesBelowThem) {
  // Five entries become three, in their given order. The entry holding a space and a no-break
  // space counts as blank, so trimming goes beyond ASCII whitespace, and so does lower-casing, as
  // Ä becomes ä. An entry that already has its leading dot does not gain a second one.
  EXPECT_EQ(normalise_owned_suffixes({"  Corp.Example \t", ".lab.example", "", " \u00A0", "ÄBC.example"}),
            (std::vector<std::string>{".corp.example", ".lab.example", ".äbc.example"}));

  OwnedSuffixSlot slot;
  // The raw entry is published with its spaces and capitals, so the matches below also show that
  // publishing normalises the list.
  slot.publish({"  Corp.Example "});
  // The stored suffix is .corp.example. Its leading dot is what keeps xcorp.example out, although
  // that name ends in corp.example, and what keeps out corp.example itself. Owning a suffix leaves
  // public addresses unlisted.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://gpu.corp.example:8000/", true}, {"http://a.b.CORP.example/", true},   {"http://corp.example/", false},
      {"http://xcorp.example/", false},        {"http://gpu.other.example/", false}, {"http://8.8.8.8/", false},
      {"http://[2001:db8::1]/", false},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(url_host_is_listed(url, slot), expected) << url;
}

TEST(OwnedSuffixes, OnlyTheFirstPublishedListCounts) {
  OwnedSuffixSlot first_wins;
  EXPECT_EQ(first_wins.get(), nullptr);
  first_wins.publish({"a.example"});
  first_wins.publish({"b.example", "c.example"});
  // Asserted rather than expected, because the next line dereferences the pointer.
  ASSERT_NE(first_wins.get(), nullptr);
  EXPECT_EQ(*first_wins.get(), std::vector<std::string>{".a.example"});
  // Matching is checked as well as the stored list, so a second list that reached readers some
  // other way would show up here.
  EXPECT_TRUE(url_host_is_listed("http://x.a.example/", first_wins));
  EXPECT_FALSE(url_host_is_listed("http://x.b.example/", first_wins));

  // A first list of blanks fixes the empty list for good.
  OwnedSuffixSlot blanks_first;
  // Both entries normalise away, yet the empty list still takes the slot. The pointer is then
  // non-null, which differs from unset, and the later a.example comes too late to match.
  blanks_first.publish({" ", ""});
  blanks_first.publish({"a.example"});
  ASSERT_NE(blanks_first.get(), nullptr);
  EXPECT_TRUE(blanks_first.get()->empty());
  EXPECT_FALSE(url_host_is_listed("http://x.a.example/", blanks_first));
}

// Eight publishers race for one slot. Any of them may win, so the test checks that one complete
// list survives, not whose it is.
TEST(OwnedSuffixes, ConcurrentFirstPublicationsStoreExactlyOneList) {
  OwnedSuffixSlot slot;
  std::vector<std::thread> threads;
  // The index is captured by value because the loop changes it while threads may still be running;
  // the slot is shared by reference and has to outlive them.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&slot, i] { slot.publish({"n" + std::to_string(i) + ".example"}); });
  // Joining first means that all eight attempts are over before the slot is read.
  for (auto& t : threads) t.join();
  ASSERT_NE(slot.get(), nullptr);
  // Each publisher offers one suffix, so a size other than one would mean that lists had been
  // merged or lost.
  ASSERT_EQ(slot.get()->size(), 1u);
  int matches = 0;
  // Each true result adds 1. If .n3.example won, h.n3.example matches and the other seven hosts do
  // not, giving a sum of 1.
  for (int i = 0; i < 8; ++i) matches += url_host_is_listed("http://h.n" + std::to_string(i) + ".example/", slot);
  EXPECT_EQ(matches, 1);
}

// The one test in this binary that touches the process-wide slot.
TEST(OwnedSuffixes, ProcessWideSlot) {
  // This has to run before the first publication, since nothing empties the process-wide slot
  // again.
  EXPECT_FALSE(url_host_is_listed("http://gpu.fleet.example/"));
  publish_owned_suffixes({"Fleet.Example"});
  // Has no effect, as the slot is already taken; the last expectation below depends on that.
  publish_owned_suffixes({"other.example"});
  EXPECT_TRUE(url_host_is_listed("http://gpu.fleet.example/"));
  EXPECT_TRUE(host_is_private("gpu.fleet.example"));
  EXPECT_FALSE(url_host_is_listed("http://fleet.example/"));
  EXPECT_FALSE(url_host_is_listed("http://gpu.other.example/"));
}

}  // namespace
}  // namespace sorv::config
