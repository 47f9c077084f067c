// The local backends: their shared state, the chat attempt under its
// deadlines, the retry loop, the Ollama and OpenAI-compatible (vLLM) chats,
// the model list, discovery and the registry. Every operation is a coroutine
// on the runtime; dropping it (cancellation) abandons what is in flight.
#pragma once

#include "base/log.hpp"
#include "core/chained_error.hpp"
#include "core/retry.hpp"
#include "inference/http.hpp"
#include "inference/process_generation.hpp"
#include "inference/wire_records.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sorv::inference {

enum class BackendKind : std::uint8_t { Ollama, Vllm };

// Immutable after construction; shared by the Python object, registries and
// every operation in flight.
struct LocalBackend {
  BackendKind kind = BackendKind::Ollama;
  std::string endpoint;  // as given
  std::string model;
  std::optional<std::string> api_key;
  std::chrono::nanoseconds timeout = std::chrono::seconds(120);
  core::RetryPolicy retry_policy;
  std::shared_ptr<HttpClient> http_client;

  std::string_view name() const { return kind == BackendKind::Ollama ? "ollama-local" : "vllm-local"; }
  std::string_view label() const { return kind == BackendKind::Ollama ? "Ollama" : "vLLM"; }
  // Both kinds serve the operator's own machines; a hosted provider is not a
  // local backend.
  bool is_remote() const { return false; }
  // Whether the endpoint's host is a loopback, private or link-local address,
  // a local or bare name, or under an owned suffix the configuration
  // published; false for a text that is no URL or has no host.
  bool is_private_endpoint() const;
  // The endpoint without its trailing "/" characters, then `path`.
  std::string url(std::string_view path) const;
};

using BackendPtr = std::shared_ptr<const LocalBackend>;

// The default policy passed through the environment overrides, a new client.
// Fails with "build local inference client: {}" when the client cannot be made.
std::expected<BackendPtr, std::string> build_local_backend(BackendKind kind, std::string endpoint, std::string model,
                                                           std::optional<std::string> api_key = std::nullopt);

// The sink that sees every structured log record (target, level, message,
// fields as "key=value") from now on; none by default.
void set_log_sink(base::LogSink sink);

using Parser = std::function<std::expected<ChatReply, core::ChainedError>(std::string_view body)>;

bool is_provider_reported(const core::ChainedError& error);

// One attempt and the loop around it.
struct Attempt {
  std::expected<ChatReply, core::ChainedError> result;
  // Set when the body outlived its whole-body deadline (five times the
  // timeout) or its size cap: another attempt would likely do the same, at
  // the same cost, so none is made.
  bool final = false;
};
asio::awaitable<Attempt> chat_attempt(BackendPtr backend, HttpRequest request, Parser parser);
asio::awaitable<std::expected<ChatReply, core::ChainedError>> run_with_retry(
    core::RetryPolicy policy, std::function<asio::awaitable<Attempt>(bool retry)> attempt);

asio::awaitable<std::expected<ChatReply, core::ChainedError>> ollama_chat(BackendPtr backend, ChatRequest request);
asio::awaitable<std::expected<ChatReply, core::ChainedError>> vllm_chat(BackendPtr backend, ChatRequest request);
asio::awaitable<std::expected<std::vector<ModelInfo>, std::string>> vllm_list_models(BackendPtr backend);

// Discovery. The probe timeout is 500 ms; tests may pass their own candidates.
std::vector<std::string> default_ollama_endpoints();
asio::awaitable<bool> probe_ollama(std::shared_ptr<HttpClient> client, std::string endpoint,
                                   std::chrono::nanoseconds limit = std::chrono::milliseconds(500));
asio::awaitable<std::expected<BackendPtr, std::string>> discover_ollama(std::string model);
asio::awaitable<std::expected<BackendPtr, std::string>> discover_ollama_strict(std::string model);
asio::awaitable<std::expected<BackendPtr, std::string>> discover_among(std::vector<std::string> candidates,
                                                                       std::string model, bool strict);

// The registry: an ordered list behind one lock whose waiters are served in
// arrival order without blocking a thread. A forked child finds the lock free
// whoever held it in the parent.
class Registry {
 public:
  asio::awaitable<void> add(BackendPtr backend);
  asio::awaitable<std::vector<std::string>> names();
  asio::awaitable<std::uint64_t> size();

 private:
  asio::awaitable<void> acquire();
  void release();
  void adopt();

  // The lock's own state and the list are also guarded by a mutex of all
  // registries, held only for a few instructions.
  std::uint64_t generation_ = process_generation();  // of the process whose coroutines the state below is of
  bool held_ = false;
  std::deque<std::function<void()>> waiters_;
  std::vector<BackendPtr> entries_;  // changed and read under the registry lock
};

}  // namespace sorv::inference
