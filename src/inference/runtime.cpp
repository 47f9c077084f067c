#include "inference/runtime.hpp"

#include "core/retry.hpp"
#include "inference/http.hpp"
#include "inference/process_generation.hpp"
#include "platform/thread.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace sorv::inference {

namespace {

struct Runtime {
  const std::uint64_t generation;
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  std::size_t workers = 0;
  std::vector<std::thread> threads;
  std::mutex stop_mutex;
  bool stopped = false;
  // No more workers are asked for: all run, or the system refused one
  // beside those that run.
  std::atomic<bool> settled{false};

  explicit Runtime(std::uint64_t g) : generation(g) {
    const auto wanted = core::read_env_u64("SORV_RUNTIME_WORKERS");
    workers = wanted && *wanted > 0 && *wanted <= 1024 ? static_cast<std::size_t>(*wanted)
                                                       : std::max(1u, std::thread::hardware_concurrency());
    // The reactor behind every timer (its epoll, eventfd and timerfd
    // descriptors) is made now rather than by the first timer, which may be
    // a retry's pause in a burst that has used up every descriptor. Should
    // it fail here, the timers that need it fail instead (see sleep_for).
    try {
      asio::steady_timer reactor(context);
    } catch (const std::system_error&) {
    }
  }

  // Starts the workers not running yet, up to the first the system refuses;
  // that refusal only where none runs. Where some run, the runtime goes on
  // with them and asks for no more: each later call asking first would take
  // every thread the system frees before the client's poll thread, which
  // calls cannot go without.
  std::expected<void, platform::SysError> start() {
    if (settled.load(std::memory_order_acquire)) return {};
    std::lock_guard lock(stop_mutex);
    if (stopped) return {};
    threads.reserve(workers);
    while (threads.size() < workers) {
      auto worker = platform::start_thread([this] { context.run(); }, "run the inference runtime");
      if (!worker) {
        if (threads.empty()) return std::unexpected(std::move(worker.error()));
        break;
      }
      threads.push_back(std::move(*worker));
    }
    settled.store(true, std::memory_order_release);
    return {};
  }

  void stop() {
    std::lock_guard lock(stop_mutex);
    stopped = true;
    context.stop();
    for (std::thread& t : threads)
      if (t.joinable()) t.join();
  }
};

// Never freed: work still queued, and the frames it owns, stay reachable
// after the threads have been stopped; and a forked child must leave its
// parent's runtime as the fork found it.
PerProcess<Runtime> runtimes;

}  // namespace

std::expected<asio::io_context*, platform::SysError> runtime() {
  Runtime& r = runtimes.get();
  if (!runtimes.closed()) {
    if (auto started = r.start(); !started) return std::unexpected(std::move(started.error()));
  }
  return &r.context;
}
std::size_t runtime_workers() { return runtimes.get().workers; }

void stop_runtime() {
  // The workers first: one of them may be building the poll thread for the
  // process's first exchange, and only once they have all returned is there
  // no such thread that the poll thread's stop could miss.
  if (Runtime* r = runtimes.close()) r->stop();
  stop_poll_thread();
}

}  // namespace sorv::inference
