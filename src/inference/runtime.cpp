#include "inference/runtime.hpp"

#include "core/retry.hpp"

#include <asio/executor_work_guard.hpp>

#include <thread>

namespace sorv::inference {

namespace {

struct Runtime {
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  std::size_t workers = 0;

  Runtime() {
    const auto wanted = core::read_env_u64("SORV_RUNTIME_WORKERS");
    workers = wanted && *wanted > 0 && *wanted <= 1024 ? static_cast<std::size_t>(*wanted)
                                                        : std::max(1u, std::thread::hardware_concurrency());
    for (std::size_t i = 0; i < workers; ++i) std::thread([this] { context.run(); }).detach();
  }
};

Runtime& instance() {
  // Never destroyed: worker threads may still be inside the context while
  // the process exits.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

}  // namespace

asio::io_context& runtime() { return instance().context; }
std::size_t runtime_workers() { return instance().workers; }

}  // namespace sorv::inference
