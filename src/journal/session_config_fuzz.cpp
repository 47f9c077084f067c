// Fuzzes the session configuration's reader and its validation. Input: the
// JSON text form. What parses writes to a text that parses to the same
// configuration and writes identically; its canonical form is canonical and
// the same for both; validation is a function of the configuration alone
// (the same for the written text's configuration), refuses with one of its
// rule texts, and lets through only what keeps every rule. The authority
// rule needs a hash the fuzzer cannot compute, so each configuration with an
// authority context is validated once more with that hash as its authority.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "ipld/cid.hpp"
#include "journal/session_config.hpp"

namespace {

using namespace sorv::journal;
using Kind = SessionConfigError::Kind;

void require(bool ok) {
  if (!ok) std::abort();
}

bool same(const std::expected<void, SessionConfigError>& a, const std::expected<void, SessionConfigError>& b) {
  return a.has_value() == b.has_value() && (a || a.error() == b.error());
}

// The Cid text of the context's canonical bytes, when it has one.
std::optional<std::string> context_authority(const SessionConfig& config) {
  if (!config.authority_context) return std::nullopt;
  sorv::ipld::Bytes bytes;
  if (!write_json_value(bytes, *config.authority_context)) return std::nullopt;
  require(sorv::ipld::check_canonical(bytes).has_value());
  return sorv::ipld::cid_of_bytes(sorv::ipld::Codec::DagCbor, bytes).to_string();
}

void check_validation(const SessionConfig& config) {
  const auto verdict = validate_session_config(config);
  require(same(verdict, validate_session_config(config)));
  const auto authority = context_authority(config);
  if (verdict) {
    require(!config.authority.empty());
    for (std::size_t field = 0; field < kSessionConfigFields.size(); ++field) {
      auto member = session_config_budget(field);
      if (member && kSessionConfigFields[field] != "max_retries") require(config.*member != 0);
    }
    require(!config.hermetic || !config.admitted_inputs.empty());
    require(!config.authority_context || (authority && *authority == config.authority));
    return;
  }
  const SessionConfigError& e = verdict.error();
  if (e.kind == Kind::Integrity) {
    // Only a context without a canonical form is an integrity failure.
    require(config.authority_context && !authority && !e.message.empty());
    return;
  }
  require(e.message == kAuthorityMismatch || e.message == kEmptyBudget || e.message == kHermeticNeedsInputs);
  require((e.message == kAuthorityMismatch) == (authority && *authority != config.authority));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = parse_session_config(text);
  if (!config) {
    require(!config.error().display().empty());
    return 0;
  }
  const std::string written = session_config_to_json(*config);
  auto again = parse_session_config(written);
  require(again && *again == *config);
  require(session_config_to_json(*again) == written);

  sorv::ipld::Bytes canonical, canonical_again;
  auto encoded = write_session_config(canonical, *config);
  auto encoded_again = write_session_config(canonical_again, *again);
  require(encoded.has_value() == encoded_again.has_value());
  if (encoded) {
    require(sorv::ipld::check_canonical(canonical).has_value());
    require(canonical == canonical_again);
  }

  check_validation(*config);
  require(same(validate_session_config(*config), validate_session_config(*again)));
  if (auto authority = context_authority(*config); authority && *authority != config->authority) {
    SessionConfig bound = *config;
    bound.authority = *authority;
    check_validation(bound);
    const auto verdict = validate_session_config(bound);
    require(verdict || verdict.error().message != kAuthorityMismatch);
  }
  return 0;
}
