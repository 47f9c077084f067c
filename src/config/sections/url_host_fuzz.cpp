// Any text as an endpoint URL: parsing never crashes, and a host as parsed is
// a fixed point: put back into an http URL it parses to itself. Every host
// answers the private-host question without a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/sections/network.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)sorv::config::url_host_is_listed(text);
  (void)sorv::config::host_is_private(text);
  for (std::string url : {std::string(text), "http://" + std::string(text)}) {
    auto host = sorv::config::url_host(url);
    if (!host) continue;
    if (url.starts_with("http://")) {
      auto again = sorv::config::url_host("http://" + *host + "/");
      if (!again || *again != *host) std::abort();
    }
    (void)sorv::config::host_is_private(*host);
  }
  return 0;
}
