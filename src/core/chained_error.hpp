// The error value of the inference road: an outermost error over a chain of
// causes. Each link keeps its own display text and a kind that callers test
// (the retry classifier looks for identity changes and provider errors
// anywhere in the chain).
#pragma once

#include "base/enum_names.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sorv::core {

enum class ErrorKind : std::uint8_t {
  Message,          // a plain message error: its text alone
  IdentityChanged,  // a streamed reply changed its id or model midway
  Unsupported,      // a stream chunk of a shape the decoder does not take
  StreamCut,        // a stream that ended before "[DONE]"
  ProviderError,    // an error frame or error body sent by the server
  ObservedProviderError,  // a report the server made inside an otherwise well-formed reply
};

// What an IdentityChanged link carries besides its text.
struct IdentityChange {
  std::string field;
  std::uint64_t frame = 0;
  std::uint64_t old_len = 0;
  std::uint64_t new_len = 0;

  friend bool operator==(const IdentityChange&, const IdentityChange&) = default;
};

struct ErrorLink {
  ErrorKind kind = ErrorKind::Message;
  std::string text;
  std::optional<IdentityChange> identity;  // set exactly for IdentityChanged

  friend bool operator==(const ErrorLink&, const ErrorLink&) = default;
};

class ChainedError {
 public:
  static ChainedError message(std::string text) {
    return ChainedError(ErrorLink{ErrorKind::Message, std::move(text), {}});
  }
  static ChainedError unsupported(std::string text) {
    return ChainedError(ErrorLink{ErrorKind::Unsupported, std::move(text), {}});
  }
  static ChainedError provider_error(std::string text) {
    return ChainedError(ErrorLink{ErrorKind::ProviderError, std::move(text), {}});
  }
  static ChainedError observed_provider_error(std::string text) {
    return ChainedError(ErrorLink{ErrorKind::ObservedProviderError, std::move(text), {}});
  }
  static ChainedError stream_cut();
  static ChainedError identity_changed(IdentityChange change);

  // This error as the cause of a new outermost link.
  ChainedError wrapped(ErrorLink outer) &&;
  ChainedError wrapped(std::string outer_text) && {
    return std::move(*this).wrapped(ErrorLink{ErrorKind::Message, std::move(outer_text), {}});
  }

  // Outermost first; never empty.
  const std::vector<ErrorLink>& links() const { return links_; }
  const ErrorLink& outermost() const { return links_.front(); }
  ErrorKind kind() const { return outermost().kind; }

  // The outermost link's text.
  const std::string& display() const { return outermost().text; }
  // Each link's text, outermost first, joined by ": ".
  std::string joined() const;
  // The outermost link's debug form: `IdentityChanged { field: "response ID",
  // frame: 3, old_len: 1, new_len: 1 }`, `Unsupported("...")`, `StreamCut`,
  // or the quoted text of a plain message.
  std::string debug() const;

  friend bool operator==(const ChainedError&, const ChainedError&) = default;

 private:
  explicit ChainedError(ErrorLink link) { links_.push_back(std::move(link)); }
  std::vector<ErrorLink> links_;
};

}  // namespace sorv::core

template <>
struct sorv::base::EnumNames<sorv::core::ErrorKind> {
  static constexpr std::string_view names[] = {"Message",   "IdentityChanged", "Unsupported",
                                               "StreamCut", "ProviderError",   "ObservedProviderError"};
};
