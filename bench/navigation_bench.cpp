// project and catalog over runs of growing size, in memory.
//
//   navigation_bench [CALLS]   CALLS: calls per figure, a positive count (default 5)
//
// For N = 1000 and 10000 user messages recorded with a transcript record (so
// every turn starts from them), prints tab-separated lines "name<TAB>microseconds", the median of
// the calls:
//   catalog_us_n{N}          catalog of the N messages (window 64)
//   project_fit_us_n{N}      project of the N messages under a budget they fit
//   project_tail_us_n{N}     project of the last 64 messages, which fit
//   catalog_tail_us_n{N}     catalog of the last 64 messages
//   first_cut_us_n{N}        the first project that cuts the N messages to
//                            the newest that fit in 8 KiB: one unit and one
//                            elision per dropped message, so it grows with N
#include "harness/host_messages.hpp"
#include "harness/message_projection.hpp"
#include "harness/navigation_catalog.hpp"
#include "harness/session_test_support.hpp"
#include "harness/transcript.hpp"

#include "calls_argument.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace sorv;
using Clock = std::chrono::steady_clock;

constexpr const char* kUsage =
    "usage: navigation_bench [CALLS]\n  CALLS  calls per figure, a positive count (default 5)\n";

using bench::parse_calls;

// `calls` is at least 1: main refuses any other count.
template <typename F>
double median_us(int calls, harness::Session& session, F&& call) {
  std::vector<double> times;
  for (int i = 0; i < calls; ++i) {
    harness::start_turn(session);
    const auto start = Clock::now();
    if (auto result = call(); !result) {
      std::fprintf(stderr, "%s\n", result.error().display().c_str());
      std::abort();
    }
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::ranges::sort(times);
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc > 2) {
    std::fprintf(stderr, "navigation_bench: one argument at most\n%s", kUsage);
    return 2;
  }
  const std::optional<int> calls = argc > 1 ? parse_calls(argv[1]) : std::optional<int>{5};
  if (!calls) {
    std::fprintf(stderr, "navigation_bench: CALLS must be a positive count, not '%s'\n%s", argv[1], kUsage);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  for (std::size_t n : {std::size_t{1000}, std::size_t{10000}}) {
    auto session = harness::create_in_memory_session(
        harness::testing::config_from(R"({"max_elapsed_ms": 100000000, "max_history_nodes": 1000000})"));
    if (!session) return 1;
    std::vector<json::Value> messages;
    for (std::size_t i = 0; i < n; ++i) {
      messages.push_back(json::parse(harness::testing::message("user", "message number " + std::to_string(i))).value());
    }
    // Recorded, so that every turn starts from them and no call records
    // them again.
    if (!harness::record_messages(*session, messages)) return 1;
    const std::vector<json::Value> tail(messages.end() - 64, messages.end());
    const std::string suffix = "_n" + std::to_string(n);
    std::printf("catalog_us%s\t%.1f\n", suffix.c_str(),
                median_us(*calls, *session, [&] { return harness::catalog(*session, messages, 1 << 20); }));
    std::printf("project_fit_us%s\t%.1f\n", suffix.c_str(),
                median_us(*calls, *session, [&] { return harness::project(*session, messages, 1 << 30); }));
    std::printf("project_tail_us%s\t%.1f\n", suffix.c_str(),
                median_us(*calls, *session, [&] { return harness::project(*session, tail, 1 << 20); }));
    std::printf("catalog_tail_us%s\t%.1f\n", suffix.c_str(),
                median_us(*calls, *session, [&] { return harness::catalog(*session, tail, 1 << 20); }));
    std::printf("first_cut_us%s\t%.1f\n", suffix.c_str(),
                median_us(1, *session, [&] { return harness::project(*session, messages, 8192); }));
  }
  return 0;
}
