// The retry policy of model requests, apart from HTTP itself: the policy
// record and its environment overrides, the delay before each retry, the
// status an error text names, and the retry decision for a failed request.
#pragma once

#include "core/chained_error.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace sorv::core {

struct RetryPolicy {
  std::chrono::milliseconds base_delay{500};
  std::chrono::milliseconds max_delay{8000};
  std::uint32_t max_retries = 4;
  bool jitter = true;

  friend bool operator==(const RetryPolicy&, const RetryPolicy&) = default;
};

enum class ErrorClass : std::uint8_t {
  Transient = 0,        // retry while retries remain
  StreamIdentity = 1,   // retry, at most once per request
  ContextOverflow = 2,  // never retry
  Fatal = 3,            // never retry
};

// The variable as a decimal unsigned number: valid UTF-8, trimmed of Unicode
// white space, one optional "+", digits only, no overflow; otherwise none.
std::optional<std::uint64_t> read_env_u64(const char* name);

// SORV_HTTP_MAX_RETRIES, SORV_HTTP_BACKOFF_BASE_MS, SORV_HTTP_BACKOFF_MAX_MS
// and SORV_HTTP_JITTER, read now; a rejected value keeps the field.
RetryPolicy apply_retry_env_overrides(RetryPolicy policy);

// The wait before retry `retry_number` (from 1; 0 counts as 1): base × 2^(n-1),
// saturating, capped by max_delay; with jitter, drawn from [d/2, d]. Draws one
// number from the process-wide generator exactly when jitter is on and d > 0.
std::chrono::milliseconds backoff_delay(const RetryPolicy& policy, std::uint32_t retry_number);

// The next output of the process-wide jitter generator (a Weyl sequence over
// one atomic word, scrambled by xorshift64*), seeding it on first use.
std::uint64_t next_jitter();

// The status at the very start of `text` ("503", "503:", "429 Too Many
// Requests"), or none.
std::optional<std::uint16_t> match_status_prefix(std::string_view text);

// The status an error text names after "returned " or "inference endpoint ",
// or after a leading provider prefix ("Ollama "); the first one found.
std::optional<std::uint16_t> parse_status_from_error(std::string_view text);

const ErrorLink* find_identity_changed(const ChainedError& error);
bool chain_has_provider_error(const ChainedError& error);

ErrorClass classify_retry_error(const ChainedError& error);

namespace detail {
// The generator's state, for tests that count draws.
std::atomic<std::uint64_t>& jitter_state();
}  // namespace detail

}  // namespace sorv::core

template <>
struct sorv::base::EnumNames<sorv::core::ErrorClass> {
  static constexpr std::string_view names[] = {"Transient", "StreamIdentity", "ContextOverflow", "Fatal"};
};
