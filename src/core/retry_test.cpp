/*
 * Covers the retry policy from environment text to delay, and from error text to class. The
 * environment tests set variables through scoped objects and apply them to a policy whose starting
 * values show whether an override took effect. The delay tests turn jitter off for exact values
 * and check ranges with it on; one also reads the shared generator state and compares it with a
 * value saved just before.
 */
#include "core/retry.hpp"

#include "platform/scoped_env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <thread>

namespace sorv::core {
namespace {

using platform::ScopedEnv;
using std::chrono::milliseconds;

TEST(RetryEnv, MaxRetriesTakesOnlyAValidU32) {
  // A rejected value leaves the default of 4, so 4 in the table means refused; the largest u32
  // passes and the next number does not.
  const std::pair<const char*, std::uint32_t> cases[] = {
      {" +7\t", 7},
      {"\xc2\xa0"
       "12\xe3\x80\x80",
       12},  // no-break and ideographic spaces trim too
      {"0007", 7},
      {"4294967295", 4294967295u},
      {"-1", 4},
      {"7x", 4},
      {"", 4},
      {"+", 4},
      {"++1", 4},
      {"4294967296", 4},
      {"\xff"
       "7",
       4},  // not UTF-8
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value);
    ScopedEnv env("SORV_HTTP_MAX_RETRIES", value);
    EXPECT_EQ(apply_retry_env_overrides(RetryPolicy{}).max_retries, want);
  }
}

TEST(RetryEnv, DurationsAndU64Limits) {
  {
    ScopedEnv base("SORV_HTTP_BACKOFF_BASE_MS", "18446744073709551615");
    EXPECT_EQ(read_env_u64("SORV_HTTP_BACKOFF_BASE_MS"), UINT64_MAX);
  }
  {
    ScopedEnv base("SORV_HTTP_BACKOFF_BASE_MS", "18446744073709551616");
    EXPECT_EQ(read_env_u64("SORV_HTTP_BACKOFF_BASE_MS"), std::nullopt);
  }
  ScopedEnv base("SORV_HTTP_BACKOFF_BASE_MS", " 250 ");
  ScopedEnv max("SORV_HTTP_BACKOFF_MAX_MS", "1000");
  const RetryPolicy policy = apply_retry_env_overrides(RetryPolicy{});
  EXPECT_EQ(policy.base_delay, milliseconds(250));
  EXPECT_EQ(policy.max_delay, milliseconds(1000));
  // This line and the next need their variables to be unset where the tests run, as they expect
  // the defaults.
  EXPECT_EQ(policy.max_retries, 4u);
  EXPECT_TRUE(policy.jitter);
}

TEST(RetryEnv, Jitter) {
  const std::pair<const char*, bool> cases[] = {
      {"OFF", false}, {"  False ", false}, {"0", false}, {"no", true}, {"1", true}, {"", true}, {"   ", true},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value);
    ScopedEnv env("SORV_HTTP_JITTER", value);
    // Starts from the opposite setting, so a row passes only if the override wrote the field.
    // Empty text turns jitter on, unlike an empty number, which is refused.
    EXPECT_EQ(apply_retry_env_overrides(RetryPolicy{.jitter = !want}).jitter, want);
  }
  ScopedEnv unset("SORV_HTTP_JITTER", nullptr);
  EXPECT_FALSE(apply_retry_env_overrides(RetryPolicy{.jitter = false}).jitter);
}

TEST(Backoff, ExponentialCappedWithoutJitter) {
  const RetryPolicy policy{milliseconds(500), milliseconds(8000), 4, false};
  // 500 doubles to 4000 at retry 4 and 8000 at retry 5; retry 6 gives 16000 and is capped. Retry
  // 4000000000 has its exponent held at 31.
  const std::pair<std::uint32_t, std::int64_t> cases[] = {{0, 500},  {1, 500},  {2, 1000}, {3, 2000},
                                                          {4, 4000}, {5, 8000}, {6, 8000}, {4000000000u, 8000}};
  for (const auto& [retry, want] : cases) EXPECT_EQ(backoff_delay(policy, retry).count(), want) << retry;
  // 2^62 ms doubled 31 times saturates instead of wrapping, then meets the cap.
  const RetryPolicy huge{milliseconds(std::int64_t{1} << 62), milliseconds(7), 0, false};
  EXPECT_EQ(backoff_delay(huge, 40).count(), 7);
  const RetryPolicy uncapped{milliseconds(std::int64_t{1} << 62), milliseconds::max(), 0, false};
  // With the cap at the largest signed count, the saturated value comes down to exactly that and
  // not to a negative number.
  EXPECT_EQ(backoff_delay(uncapped, 40), milliseconds::max());
}

TEST(Backoff, JitterStaysInTheUpperHalfAndDrawsOncePerDelay) {
  const RetryPolicy policy{milliseconds(500), milliseconds(8000), 4, true};
  for (int i = 0; i < 2000; ++i) {
    // Retry 6 is capped at 8000 before jitter, so draws run from 4000 to 8000.
    const auto d = backoff_delay(policy, 6).count();
    ASSERT_GE(d, 4000);
    ASSERT_LE(d, 8000);
  }
  // A delay of 1 halves to 0, so each draw is 0 or 1, and 200 draws make it all but sure that both
  // turn up.
  std::set<std::int64_t> tiny;
  for (int i = 0; i < 200; ++i)
    tiny.insert(backoff_delay(RetryPolicy{milliseconds(1), milliseconds(1), 0, true}, 1).count());
  EXPECT_EQ(tiny, (std::set<std::int64_t>{0, 1}));

  auto& state = detail::jitter_state();
  (void)next_jitter();  // seeded
  // Saved only after a first draw: seeding would otherwise change the state by more than one step.
  const std::uint64_t before = state.load();
  EXPECT_EQ(backoff_delay(RetryPolicy{milliseconds(0), milliseconds(8000), 0, true}, 3).count(), 0);
  EXPECT_EQ(state.load(), before) << "a zero delay draws nothing";
  (void)backoff_delay(policy, 1);
  EXPECT_EQ(state.load(), before + 0x9e3779b97f4a7c15ULL) << "one draw per delay";
}

TEST(Jitter, ConcurrentDrawsTakeDistinctStates) {
  constexpr int kThreads = 4, kDraws = 2000;
  // One vector per thread, sized before the threads start, so they write without a lock.
  std::vector<std::vector<std::uint64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kDraws; ++i) seen[t].push_back(next_jitter());
    });
  for (auto& th : threads) th.join();
  std::set<std::uint64_t> all;
  for (const auto& v : seen) all.insert(v.begin(), v.end());
  // The scrambling steps are one-to-one, so equal outputs would mean that two draws took the same
  // state.
  EXPECT_EQ(all.size(), std::size_t{kThreads * kDraws});
}

TEST(StatusParsing, PrefixAndMarkers) {
  // A refused candidate does not end the search: "returned nothing" is passed over for the later
  // 500, whereas a valid 404 ends it before 503. The provider prefix must stand at the very start,
  // so a leading blank loses it.
  const std::pair<std::string_view, std::optional<std::uint16_t>> cases[] = {
      {"server returned 429 Too Many Requests", 429},
      {"server returned 429 too many requests", std::nullopt},  // phrase is case-sensitive
      {"server returned 503", 503},
      {"server returned 503: busy", 503},
      {"server returned 599 whatever", 599},  // no standard phrase: any word
      {"server returned 0503", std::nullopt},
      {"server returned 50", std::nullopt},
      {"server returned 503x", std::nullopt},
      {"Ollama 502 Bad Gateway", 502},
      {" Ollama 502 Bad Gateway", std::nullopt},
      {"returned 404 Not Found, then returned 503", 404},
      {"returned nothing; returned 500 Internal Server Error", 500},
      {"inference endpoint 504 Gateway Timeout", 504},
      {"returned returned 418 I'm a teapot", 418},
      {"returned 200 OK", 200},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_status_from_error(text), want) << text;
  EXPECT_EQ(match_status_prefix("100"), 100);
  EXPECT_EQ(match_status_prefix("404 Not Foundling"), 404);  // the phrase need only begin the rest
  EXPECT_EQ(match_status_prefix("404 Not"), std::nullopt);
}

// Builds a chain from texts listed outermost first: the last one becomes the root and the others
// wrap it in reverse. The list must not be empty, since back() needs an element.
ChainedError chain(std::initializer_list<std::string> outer_first) {
  std::vector<std::string> texts(outer_first);
  ChainedError error = ChainedError::message(texts.back());
  for (auto it = texts.rbegin() + 1; it != texts.rend(); ++it) error = std::move(error).wrapped(*it);
  return error;
}

TEST(ClassifyRetryError, Table) {
  // Several rows fit two classes and so fix the order of the checks: overflow beats "request
  // failed", and a changed identity beats the 500 wrapped around it.
  const std::pair<ChainedError, ErrorClass> cases[] = {
      {chain({"request failed", "prompt is too long: 9000 tokens"}), ErrorClass::ContextOverflow},
      {chain({"x", "This model's maximum context length is 4096"}), ErrorClass::ContextOverflow},
      {chain({"Context size has been exceeded"}), ErrorClass::ContextOverflow},
      {ChainedError::identity_changed({"response ID", 3, 1, 1}).wrapped("server returned 500"),
       ErrorClass::StreamIdentity},
      {chain({"request failed: connection reset"}), ErrorClass::Transient},
      {chain({"wrapper", "request failed"}), ErrorClass::Fatal},  // only the outermost text counts
      {chain({"server returned 429 Too Many Requests"}), ErrorClass::Transient},
      {chain({"server returned 429 too many requests"}), ErrorClass::Fatal},
      {chain({"server returned 408"}), ErrorClass::Transient},
      {chain({"server returned 599 whatever"}), ErrorClass::Transient},
      {chain({"returned 404 Not Found; returned 503"}), ErrorClass::Fatal},
      {chain({"Ollama 502 Bad Gateway"}), ErrorClass::Transient},
      {chain({"server returned 400 Bad Request"}), ErrorClass::Fatal},
      {chain({"timed out"}), ErrorClass::Fatal},
  };
  for (const auto& [error, want] : cases) EXPECT_EQ(classify_retry_error(error), want) << error.joined();
}

TEST(ChainQueries, FindKindsAnywhere) {
  // The provider link is two wraps deep, so a look at the outer text alone would miss it.
  ChainedError error =
      ChainedError::provider_error("OpenAI stream error: {}").wrapped("decode failed").wrapped("complete");
  EXPECT_TRUE(chain_has_provider_error(error));
  EXPECT_EQ(find_identity_changed(error), nullptr);
  // The values are the field, the frame, and the old and new lengths in bytes, as the expected
  // text shows.
  ChainedError changed = ChainedError::identity_changed({"response model", 2, 3, 4}).wrapped("outer");
  ASSERT_NE(find_identity_changed(changed), nullptr);
  EXPECT_EQ(find_identity_changed(changed)->text,
            "stream changed response model at data frame 2 (3-byte value became 4-byte value)");
  EXPECT_FALSE(chain_has_provider_error(changed));
  EXPECT_EQ(changed.joined(),
            "outer: stream changed response model at data frame 2 (3-byte value became 4-byte value)");
  EXPECT_EQ(ChainedError::identity_changed({"response ID", 3, 1, 1}).debug(),
            "IdentityChanged { field: \"response ID\", frame: 3, old_len: 1, new_len: 1 }");
  EXPECT_EQ(ChainedError::stream_cut().debug(), "StreamCut");
  EXPECT_EQ(ChainedError::unsupported("x").debug(), "Unsupported(\"x\")");
}

}  // namespace
}  // namespace sorv::core
