/*
 * Decides whether a failed model request is tried again and how long to wait first. Environment
 * values overwrite fields of a policy, and the delay is computed from that policy and a retry
 * number. The class of an error comes from the texts and kinds in its chain, with a status parsed
 * out of the outer text as the last test. The jitter generator is the one piece of mutable state,
 * an atomic word shared by the whole process.
 */
#include "core/retry.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"

#include <array>
#include <cstdlib>
#include <limits>
#include <utility>

namespace sorv::core {
namespace {

// Odd, so adding it over and over passes through all 2^64 states before one repeats.
constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ULL;

// The environment value when it is set and valid UTF-8.
std::optional<std::string_view> env_text(const char* name) {
  const char* raw = std::getenv(name);
  if (!raw) return std::nullopt;
  // The view refers to the environment's own storage, so it must be used before the variable
  // changes.
  std::string_view text(raw);
  if (!base::check_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::uint64_t> read_env_number(const char* name, std::uint64_t max) {
  auto text = env_text(name);
  if (!text) return std::nullopt;
  return base::parse_unsigned_decimal(base::trim_white_space(*text), max);
}

struct Phrase {
  std::uint16_t status;
  std::string_view text;
};

constexpr Phrase kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};
static_assert(std::size(kReasonPhrases) == 62);

std::optional<std::string_view> reason_phrase(std::uint16_t status) {
  for (const Phrase& p : kReasonPhrases)
    if (p.status == status) return p.text;
  return std::nullopt;
}

constexpr std::string_view kStatusMarkers[] = {"returned ", "inference endpoint "};
constexpr std::string_view kProviderPrefixes[] = {"Ollama "};

constexpr std::string_view kOverflowTexts[] = {"Context size has been exceeded",
                                               "prompt is too long:", "This model's maximum context length is"};

}  // namespace

namespace detail {
// Zero means not yet seeded; next_jitter() tests for it.
std::atomic<std::uint64_t>& jitter_state() {
  static std::atomic<std::uint64_t> state{0};
  return state;
}
}  // namespace detail

std::optional<std::uint64_t> read_env_u64(const char* name) {
  return read_env_number(name, std::numeric_limits<std::uint64_t>::max());
}

RetryPolicy apply_retry_env_overrides(RetryPolicy policy) {
  // The limit makes 4294967296 a rejected value rather than one that the cast would cut to 0.
  if (auto n = read_env_number("SORV_HTTP_MAX_RETRIES", std::numeric_limits<std::uint32_t>::max()))
    policy.max_retries = static_cast<std::uint32_t>(*n);
  // Durations hold signed 64-bit counts; a larger value is as good as forever
  // and saturates rather than wrapping negative.
  auto millis = [](std::uint64_t v) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(v > kMax ? kMax : v));
  };
  if (auto v = read_env_u64("SORV_HTTP_BACKOFF_BASE_MS")) policy.base_delay = millis(*v);
  if (auto v = read_env_u64("SORV_HTTP_BACKOFF_MAX_MS")) policy.max_delay = millis(*v);
  if (auto text = env_text("SORV_HTTP_JITTER")) {
    const std::string_view trimmed = base::trim_white_space(*text);
    const std::string folded = base::ascii_lower(trimmed);
    // Only these three words turn jitter off; any other valid UTF-8 value, even an empty one,
    // turns it on.
    policy.jitter = !(folded == "false" || folded == "off" || folded == "0");
  }
  return policy;
}

std::uint64_t next_jitter() {
  auto& state = detail::jitter_state();
  if (state.load(std::memory_order_relaxed) == 0) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    std::uint64_t nanos = 0;
    if (since_epoch.count() >= 0)
      nanos = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() %
                                         1'000'000'000);
    // The low bit is forced on so that the seed cannot be 0, the unseeded mark.
    state.store((nanos ^ kGolden) | 1, std::memory_order_relaxed);
  }
  // The atomic add hands concurrent callers different states, and relaxed order is enough as no
  // other data depends on the word. The steps after it only scramble the local copy.
  std::uint64_t x = state.fetch_add(kGolden, std::memory_order_relaxed);
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  return x * 0x2545f4914f6cdd1dULL;
}

std::chrono::milliseconds backoff_delay(const RetryPolicy& policy, std::uint32_t retry_number) {
  // Durations below zero cannot come from the overrides; treat them as zero.
  const auto base_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(policy.base_delay.count(), 0));
  const auto max_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(policy.max_delay.count(), 0));
  // Retry 0 must not wrap below zero, and an exponent of at most 31 keeps the shift within 64
  // bits.
  const std::uint32_t e = std::min<std::uint32_t>((retry_number == 0 ? 1 : retry_number) - 1, 31);
  // Tests for overflow before shifting: 500 with e = 5 gives 16000, while 2^62 with e = 31 is over
  // the limit and saturates.
  std::uint64_t d = base_ms > (std::numeric_limits<std::uint64_t>::max() >> e)
                        ? std::numeric_limits<std::uint64_t>::max()
                        : base_ms << e;
  // The cap came from a signed count, so the result fits the cast back at the end.
  d = std::min(d, max_ms);
  if (d > 0 && policy.jitter) {
    // For d = 5, h is 2 and span is 4, so the draw falls in 2 to 5; the + 1 makes d itself
    // reachable.
    const std::uint64_t h = d / 2;
    const std::uint64_t span = d - h + 1;
    d = h + next_jitter() % span;
  }
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(d));
}

std::optional<std::uint16_t> match_status_prefix(std::string_view text) {
  if (text.size() < 3) return std::nullopt;
  for (std::size_t i = 0; i < 3; ++i)
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  // With a leading zero refused, the status lies in 100 to 999.
  if (text[0] == '0') return std::nullopt;
  const auto status = static_cast<std::uint16_t>((text[0] - '0') * 100 + (text[1] - '0') * 10 + (text[2] - '0'));
  if (text.size() == 3 || text[3] == ':') return status;
  if (text[3] != ' ') return std::nullopt;
  const auto phrase = reason_phrase(status);
  // A number followed by a blank must also carry its standard phrase, if it has one: "429 items"
  // is refused, while "599 whatever" passes because 599 is not in the table.
  if (!phrase || text.substr(4).starts_with(*phrase)) return status;
  return std::nullopt;
}

std::optional<std::uint16_t> parse_status_from_error(std::string_view text) {
  // Markers are tried in turn over the whole text, so a status after "returned " wins over an
  // earlier one after "inference endpoint ".
  for (std::string_view marker : kStatusMarkers) {
    for (std::size_t at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at)) {
      // Resumes right after the marker, which finds 418 in "returned returned 418" on the second
      // try.
      at += marker.size();
      if (auto status = match_status_prefix(text.substr(at))) return status;
    }
  }
  for (std::string_view prefix : kProviderPrefixes)
    if (text.starts_with(prefix))
      if (auto status = match_status_prefix(text.substr(prefix.size()))) return status;
  return std::nullopt;
}

// Null when the chain has no such link; otherwise a pointer to the first one, not a copy.
const ErrorLink* find_identity_changed(const ChainedError& error) {
  for (const ErrorLink& link : error.links())
    if (link.kind == ErrorKind::IdentityChanged) return &link;
  return nullptr;
}

bool chain_has_provider_error(const ChainedError& error) {
  for (const ErrorLink& link : error.links())
    if (link.kind == ErrorKind::ProviderError) return true;
  return false;
}

ErrorClass classify_retry_error(const ChainedError& error) {
  // Comes first and reads the whole chain: an overflow wrapped in "request failed" would otherwise
  // count as transient and be retried.
  for (const ErrorLink& link : error.links())
    for (std::string_view overflow : kOverflowTexts)
      if (link.text.find(overflow) != std::string::npos) return ErrorClass::ContextOverflow;
  // Ahead of the status test, so that a 500 in the outer text does not turn the single retry into
  // several.
  if (find_identity_changed(error)) return ErrorClass::StreamIdentity;
  const std::string& outer = error.display();
  if (outer.find("request failed") != std::string::npos) return ErrorClass::Transient;
  const auto status = parse_status_from_error(outer);
  if (status && (*status == 408 || *status == 429 || (*status >= 500 && *status <= 599))) return ErrorClass::Transient;
  return ErrorClass::Fatal;
}

}  // namespace sorv::core
