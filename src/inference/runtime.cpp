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
  bool reactor_made = false;

  explicit Runtime(std::uint64_t g) : generation(g) {
    const auto wanted = core::read_env_u64("SORV_RUNTIME_WORKERS");
    workers = wanted && *wanted > 0 && *wanted <= 1024 ? static_cast<std::size_t>(*wanted)
                                                       : std::max(1u, std::thread::hardware_concurrency());
  }

  // Starts the workers not running yet, up to the first the system refuses;
  // that refusal only where none runs. Where some run, the runtime goes on
  // with them and asks for no more: each later call asking first would take
  // every thread the system frees before the client's poll thread, which
  // calls cannot go without.
  std::expected<void, platform::SysError> start(WorkerEntry enter) {
    if (settled.load(std::memory_order_acquire)) return {};
    std::lock_guard lock(stop_mutex);
    if (stopped) return {};
    threads.reserve(workers);
    while (threads.size() < workers) {
      auto worker = platform::start_thread([this] { work(); }, "run the inference runtime",
                                           [enter]() noexcept { return !enter || enter(); });
      if (!worker) {
        if (threads.empty()) return std::unexpected(std::move(worker.error()));
        break;
      }
      threads.push_back(std::move(*worker));
      // The reactor behind every timer (its epoll, eventfd and timerfd
      // descriptors) is made with the first worker rather than by the first
      // timer, which may be a retry's pause in a burst that has used up
      // every descriptor; not before, so that a start refused keeps none.
      // Should it fail here, the timers that need it fail instead (see
      // sleep_for).
      if (!reactor_made) {
        reactor_made = true;
        try {
          asio::steady_timer reactor(context);
        } catch (const std::system_error&) {
        }
      }
    }
    settled.store(true, std::memory_order_release);
    return {};
  }

  // A handler that throws (std::bad_alloc where Asio hands a completion on
  // for want of memory) loses only its own work: Asio lets the exception out
  // of run(), which may be called again, and the worker goes on with the
  // rest. Left to escape, it would end the process.
  void work() noexcept {
    for (;;) {
      try {
        context.run();
        return;
      } catch (const std::exception&) {
      }
    }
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

std::expected<asio::io_context*, platform::SysError> runtime(WorkerEntry enter) {
  Runtime& r = runtimes.get(enter);
  if (!runtimes.closed()) {
    if (auto started = r.start(enter); !started) return std::unexpected(std::move(started.error()));
  }
  return &r.context;
}

void stop_runtime() {
  // The workers first: one of them may be building the poll thread for the
  // process's first exchange, and only once they have all returned is there
  // no such thread that the poll thread's stop could miss.
  if (Runtime* r = runtimes.close()) r->stop();
  stop_poll_thread();
}

}  // namespace sorv::inference
