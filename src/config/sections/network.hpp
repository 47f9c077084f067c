// Whether an endpoint points at the operator's own machines: loopback,
// private-range and link-local addresses, local or bare names, and names
// under the owned suffixes that the configuration's `network` section lists.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorv::config {

// The host of `url` in its serialised form, parsed the way a browser parses
// URLs: domains lower case and in their ASCII (punycode) form, IPv4 in dotted
// decimal whatever form it was written in, IPv6 compressed and in brackets.
// Empty when the text is no URL or the URL has no (or an empty) host.
std::optional<std::string> url_host(std::string_view url);

// Owned suffixes as given by the operator, each trimmed, lower-cased, blank
// ones dropped, and the others led by exactly one "." so that a suffix
// matches the names below a domain but never the domain itself.
std::vector<std::string> normalise_owned_suffixes(const std::vector<std::string>& entries);

// A slot written at most once: the first list published stays for good, so a
// later resolution cannot widen (or narrow) what counts as private. Readers
// take no lock; they see nothing or the whole list.
class OwnedSuffixSlot {
 public:
  OwnedSuffixSlot() = default;
  OwnedSuffixSlot(const OwnedSuffixSlot&) = delete;
  OwnedSuffixSlot& operator=(const OwnedSuffixSlot&) = delete;
  ~OwnedSuffixSlot();

  void publish(std::vector<std::string> entries);
  // Null while unset.
  const std::vector<std::string>* get() const { return list_.load(std::memory_order_acquire); }

 private:
  std::atomic<const std::vector<std::string>*> list_{nullptr};
};

// `host` as a URL carries it; suffixes from `slot`.
bool host_is_private(std::string_view host, const OwnedSuffixSlot& slot);
bool url_host_is_listed(std::string_view url, const OwnedSuffixSlot& slot);

// The same against the process-wide slot.
void publish_owned_suffixes(std::vector<std::string> entries);
bool host_is_private(std::string_view host);
bool url_host_is_listed(std::string_view url);

}  // namespace sorv::config
