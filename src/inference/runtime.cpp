#include "inference/runtime.hpp"

#include "core/retry.hpp"
#include "inference/http.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/steady_timer.hpp>

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace sorv::inference {

namespace {

struct Runtime {
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  std::size_t workers = 0;
  std::vector<std::thread> threads;
  const pid_t owner = getpid();
  std::mutex stop_mutex;

  Runtime() {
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
    threads.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) threads.emplace_back([this] { context.run(); });
  }
};

std::atomic<Runtime*> built{nullptr};

Runtime& instance() {
  // Never destroyed: work still queued, and the frames it owns, stay
  // reachable after the threads have been stopped.
  static Runtime* runtime = [] {
    auto* r = new Runtime();
    built.store(r, std::memory_order_release);
    return r;
  }();
  return *runtime;
}

}  // namespace

asio::io_context& runtime() { return instance().context; }
std::size_t runtime_workers() { return instance().workers; }

void stop_runtime() {
  stop_poll_thread();
  Runtime* r = built.load(std::memory_order_acquire);
  if (!r || r->owner != getpid()) return;
  std::lock_guard lock(r->stop_mutex);
  r->context.stop();
  for (std::thread& t : r->threads)
    if (t.joinable()) t.join();
}

}  // namespace sorv::inference
