/*
 * Talks to Ollama and vLLM servers over HTTP and turns what comes back into chat replies, model
 * lists, a discovered backend or a classified error. A chat wraps its request in a lambda and
 * hands it to `run_with_retry`, which calls `chat_attempt` until a result is good, final or not
 * worth repeating. `chat_attempt` sets the deadlines, awaits the exchange and ranks transport,
 * status, read and parse failures. Discovery probes candidates in order and builds a backend from
 * the first that answers. The registry stands apart: its coroutines queue for a lock that is
 * passed from one to the next.
 */
#include "inference/local_backends.hpp"

#include "base/fork_guarded_mutex.hpp"
#include "base/utf8.hpp"
#include "config/sections/network.hpp"
#include "core/stream.hpp"
#include "inference/ollama_stream.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>

namespace sorv::inference {

using core::ChainedError;
using Result = std::expected<ChatReply, ChainedError>;

std::string LocalBackend::url(std::string_view path) const {
  std::string_view base = endpoint;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out(base);
  out.append(path);
  return out;
}

// Asked anew at each call, not stored, so suffixes published after the backend was built still
// count.
bool LocalBackend::is_private_endpoint() const { return config::url_host_is_listed(endpoint); }

std::expected<BackendPtr, std::string> build_local_backend(BackendKind kind, std::string endpoint, std::string model,
                                                           std::optional<std::string> api_key) {
  auto client = HttpClient::create();
  if (!client) return std::unexpected("build local inference client: " + client.error());
  auto backend = std::make_shared<LocalBackend>();
  backend->kind = kind;
  backend->endpoint = std::move(endpoint);
  backend->model = std::move(model);
  // A key given for Ollama is dropped without an error, so its requests carry none.
  if (kind == BackendKind::Vllm) backend->api_key = std::move(api_key);
  // The overrides are applied once, here. Each chat then copies the stored policy, so the backend
  // can stay immutable.
  backend->retry_policy = core::apply_retry_env_overrides(core::RetryPolicy{});
  backend->http_client = std::move(*client);
  return BackendPtr(std::move(backend));
}

namespace {

using base::LogRecord;

// Shared by all backends and discovery calls in the process; `set_log_sink` sets where its records
// go.
base::LogChannel log_channel;

void emit(const LogRecord& record) { log_channel.emit(record); }

// Builds the request anew for each call, since the exchange consumes it by move.
// `fresh_connection` is what a retry sets.
HttpRequest request_for(const LocalBackend& backend, bool post, std::string_view path, std::string body,
                        bool fresh_connection = false) {
  return HttpRequest{post, backend.url(path), std::move(body), backend.api_key, fresh_connection};
}

// Holds the backend by reference across a suspension, so the caller must keep it alive; the
// callers here own a `BackendPtr` in their own coroutine frame.
asio::awaitable<HttpResponse> exchange(const LocalBackend& backend, HttpRequest request, HttpTimeouts timeouts) {
  co_return co_await backend.http_client->async_exchange(std::move(request), timeouts, asio::use_awaitable);
}

// False when no timer could be made: the runtime's reactor, which the runtime
// builds up front, needs descriptors, and the process may have none left.
asio::awaitable<bool> sleep_for(std::chrono::milliseconds delay) {
  auto executor = co_await asio::this_coro::executor;
  // The optional lets the try cover the construction alone. An error thrown by the wait itself, as
  // when it is cancelled, goes on to the caller and is not taken for a missing timer.
  std::optional<asio::steady_timer> timer;
  try {
    timer.emplace(executor, delay);
  } catch (const std::system_error&) {
    co_return false;
  }
  co_await timer->async_wait(asio::use_awaitable);
  co_return true;
}

}  // namespace

void set_log_sink(base::LogSink s) { log_channel.set(std::move(s)); }

// Tells an error the server itself reported from one made by a broken body. `chat_attempt` relies
// on it to choose which of the two to keep when the read failed as well.
bool is_provider_reported(const ChainedError& error) {
  if (core::chain_has_provider_error(error)) return true;
  for (const core::ErrorLink& link : error.links())
    if (link.kind == core::ErrorKind::ObservedProviderError) return true;
  return false;
}

// Ranks the outcomes: first an exchange that did not complete, then a failure inside a redirect,
// then the status, and within a 2xx the parse result against the read error. All parameters are
// taken by value, because the coroutine outlives the call that made it.
asio::awaitable<Attempt> chat_attempt(BackendPtr backend, HttpRequest request, Parser parser) {
  HttpTimeouts timeouts;
  // A point in time, while the idle and whole-body limits are lengths. With the default timeout of
  // 120 s the head must come within 120 s, a silence may last 120 s, and the body may take 600 s
  // after the head.
  timeouts.head_deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(backend->timeout);
  timeouts.idle = backend->timeout;
  timeouts.whole_after_head = 5 * backend->timeout;
  HttpResponse response = co_await exchange(*backend, std::move(request), timeouts);
  // Worked out here but passed on only by the branches where a body was being read; the failures
  // in the switch below leave the decision to the retry classifier.
  const bool final = response.whole_deadline_elapsed || response.too_large;
  const std::string_view label = backend->label();
  using End = HttpResponse::End;
  auto failure = [](std::string text, bool last) {
    return Attempt{std::unexpected(ChainedError::message(std::move(text))), last};
  };
  // `kComplete` does not mean the body is whole: `read_error` may still be set, and the code below
  // checks it on each path.
  switch (response.end) {
    case End::kCancelled: co_return failure("local inference request cancelled", false);
    case End::kSendFailed: co_return failure(std::string(label) + " request failed: " + response.send_error, false);
    case End::kHeadDeadline: co_return failure("local inference request failed: deadline elapsed", false);
    case End::kOutOfMemory:
      co_return failure(std::string(label) + " request failed: " + std::string(kOutOfMemoryText), false);
    case End::kComplete: break;
  }
  // Nothing of a reply came to parse or quote.
  if (response.in_redirect)
    co_return failure(std::string(label) + " request failed reading response: " + *response.read_error, final);
  // The body is parsed even after a read error, since a cut stream can already hold a complete
  // report from the server. A parse that succeeds on a cut body is still discarded, and the read
  // failure is returned.
  if (response.status >= 200 && response.status <= 299) {
    Result parsed = parser(response.body);
    if (!response.read_error) co_return Attempt{std::move(parsed)};
    // The same reply again would not decode either; an error status keeps
    // its own say below.
    const bool last = final || response.undecodable;
    // Wrapping keeps the parsed error in the chain, so the retry loop classifies the server's own
    // report. A prompt reported as too long stays a context overflow and is not retried, though
    // the connection also broke.
    if (!parsed && is_provider_reported(parsed.error())) {
      std::string outer = std::string(label) + " response: " + parsed.error().display() +
                          "; response body read failure: " + *response.read_error;
      co_return Attempt{std::unexpected(std::move(parsed.error()).wrapped(std::move(outer))), last};
    }
    co_return failure(std::string(label) + " request failed reading response: " + *response.read_error, last);
  }
  // Gives texts such as "Ollama returned 404 Not Found: no". A read failure is added at the end
  // and does not replace the status.
  std::string text =
      std::string(label) + " returned " + status_text(response.status) + ": " + error_body_text(response);
  if (response.read_error) text += "; response body read failure: " + *response.read_error;
  co_return failure(std::move(text), final);
}

// Each attempt after the first is a retry (`attempt(true)`).
asio::awaitable<Result> run_with_retry(core::RetryPolicy policy,
                                       std::function<asio::awaitable<Attempt>(bool retry)> attempt) {
  // Counts the retries begun, not the calls made. With `max_retries` 4 the fifth failure finds 4
  // here and is returned, so a server that stays busy sees five requests.
  std::uint32_t attempts = 0;
  // Stream identity errors get one retry per call, however many `max_retries` would still allow.
  bool identity_used = false;
  for (;;) {
    Attempt outcome = co_await attempt(attempts > 0);
    Result result = std::move(outcome.result);
    if (result || outcome.final) co_return result;
    // A dropped call takes no further attempt.
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return result;
    // Refers into `result`, which must therefore stay unmoved until the log records below have
    // copied the text.
    const ChainedError& error = result.error();
    switch (core::classify_retry_error(error)) {
      case core::ErrorClass::Transient:
        if (attempts >= policy.max_retries) co_return result;
        break;
      case core::ErrorClass::StreamIdentity:
        if (identity_used || attempts >= policy.max_retries) {
          // Here the number is that of the attempt that just failed, so 1 is the first call. In
          // the retry record further down, 1 is the first retry.
          emit(LogRecord{"sorv_core::retry",
                         "WARN",
                         "stream identity recovery exhausted",
                         {{"attempt", std::to_string(attempts + 1)}, {"error", error.display()}}});
          co_return result;
        }
        identity_used = true;
        break;
      // Returned at once, with no log record and no pause.
      case core::ErrorClass::ContextOverflow:
      case core::ErrorClass::Fatal: co_return result;
    }
    ++attempts;
    // Computed after the increment, so the first pause is the backoff for 1, not for 0.
    const std::chrono::milliseconds delay = core::backoff_delay(policy, attempts);
    emit(LogRecord{"sorv_core::retry",
                   "WARN",
                   "retrying inference request",
                   {{"attempt", std::to_string(attempts)},
                    {"delay_ms", std::to_string(delay.count())},
                    {"error", error.display()}}});
    // Without a timer there is no pause before another attempt, so none is made.
    const bool slept = co_await sleep_for(delay);
    if (!slept) co_return result;
  }
}

// The backend and request live in this frame until the loop ends, which is what lets the lambda
// below capture them by reference.
asio::awaitable<Result> ollama_chat(BackendPtr backend, ChatRequest request) {
  Parser parser = [model = backend->model](std::string_view body) -> Result {
    auto terminal = parse_ollama_stream(body);
    if (!terminal) return std::unexpected(std::move(terminal.error()));
    return ollama_reply(*terminal, model);
  };
  // The lambda is no coroutine itself: it returns the awaitable of `chat_attempt`, which has its
  // own copies of the backend, request and parser. A retry asks for a fresh connection.
  co_return co_await run_with_retry(backend->retry_policy, [&](bool retry) -> asio::awaitable<Attempt> {
    // The body is built after the attempt's clock is read, as each attempt's own.
    return chat_attempt(
        backend, request_for(*backend, true, "/api/chat", ollama_chat_body(request, backend->model), retry), parser);
  });
}

// Works as `ollama_chat` does, with the OpenAI path, body and stream decoder. The configured model
// is handed to `openai_reply` beside the decoded completion.
asio::awaitable<Result> vllm_chat(BackendPtr backend, ChatRequest request) {
  Parser parser = [model = backend->model](std::string_view body) -> Result {
    std::optional<core::UsageCounts> counts;
    auto completion = core::decode_response(body, counts);
    if (!completion) return std::unexpected(std::move(completion.error()));
    return openai_reply(*completion, model);
  };
  co_return co_await run_with_retry(backend->retry_policy, [&](bool retry) -> asio::awaitable<Attempt> {
    return chat_attempt(
        backend, request_for(*backend, true, "/v1/chat/completions", openai_chat_body(request, backend->model), retry),
        parser);
  });
}

// Makes one attempt, with no retry loop. Any status outside 200 to 299 is an error, and it
// outranks a failure to read the body.
asio::awaitable<std::expected<std::vector<ModelInfo>, std::string>> vllm_list_models(BackendPtr backend) {
  HttpTimeouts timeouts;
  timeouts.head_deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(backend->timeout);
  // One deadline bounds the whole exchange, body included.
  timeouts.idle = backend->timeout;
  // The same point in time as the head deadline, so a head that arrives after 100 s of a 120 s
  // timeout leaves the body 20 s.
  timeouts.whole_at = timeouts.head_deadline;
  HttpResponse response = co_await exchange(*backend, request_for(*backend, false, "/v1/models", {}), timeouts);
  using End = HttpResponse::End;
  if (response.end == End::kCancelled) co_return std::unexpected(std::string("local inference request cancelled"));
  // A deadline that passes during the body is known by its text, which must match the one the HTTP
  // client writes. Both deadlines then read the same to the caller.
  if (response.end == End::kHeadDeadline || response.read_error == "deadline has elapsed")
    co_return std::unexpected(std::string("local inference request failed: deadline elapsed"));
  if (response.end == End::kSendFailed)
    co_return std::unexpected("vLLM list_models request failed: " + response.send_error);
  if (response.end == End::kOutOfMemory)
    co_return std::unexpected("vLLM list_models request failed: " + std::string(kOutOfMemoryText));
  if (response.in_redirect) co_return std::unexpected(*response.read_error);
  if (response.status < 200 || response.status > 299) {
    // A body that could not be read whole is not quoted, so the message then ends after the status
    // and its colon.
    std::string text = response.read_error ? std::string() : error_body_text(response);
    co_return std::unexpected("vLLM list_models returned " + status_text(response.status) + ": " + text);
  }
  if (response.read_error) co_return std::unexpected(*response.read_error);
  co_return parse_model_list(response.body);
}

// The order is the preference, as the first endpoint to answer is taken. If none of the five
// answers, the default probe limit of 500 ms bounds the whole search to about 2.5 s.
std::vector<std::string> default_ollama_endpoints() {
  return {"http://ollama.ollama.svc.cluster.local:11434", "http://ollama-host:11434", "http://ollama-host:11434",
          "http://ollama-host:11434", "http://127.0.0.1:11434"};
}

// Asks for the tag list but waits for the head alone; a 2xx status is the whole test. A 404, a
// refused connection and a passed limit all give false.
asio::awaitable<bool> probe_ollama(std::shared_ptr<HttpClient> client, std::string endpoint,
                                   std::chrono::nanoseconds limit) {
  std::string_view base = endpoint;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  HttpTimeouts timeouts;
  timeouts.head_deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
  timeouts.head_only = true;
  // Named, not a temporary inside the co_await: g++ 12 mishandles aggregate
  // temporaries in a suspending expression.
  HttpRequest request{false, std::string(base) + "/api/tags", {}, {}, false};
  HttpResponse response = co_await client->async_exchange(std::move(request), timeouts, asio::use_awaitable);
  co_return response.end == HttpResponse::End::kComplete&& response.status >= 200 && response.status <= 299;
}

namespace {

// A value that is not valid UTF-8 is treated as unset. The text is copied because a later change
// to the environment may invalidate the pointer.
std::optional<std::string> ollama_host() {
  const char* value = std::getenv("OLLAMA_HOST");
  if (!value || !base::check_utf8(std::string_view(value))) return std::nullopt;
  return std::string(value);
}

}  // namespace

// Probes one candidate after another, sharing one client; the chosen backend gets a client of its
// own. An empty list fails with "tried 0 candidates". Here `strict` changes only the wording of
// the log and the error.
asio::awaitable<std::expected<BackendPtr, std::string>> discover_among(std::vector<std::string> candidates,
                                                                       std::string model, bool strict) {
  auto client = HttpClient::create();
  if (!client) co_return std::unexpected(client.error());
  for (const std::string& candidate : candidates) {
    const bool answered = co_await probe_ollama(*client, candidate);
    if (answered) {
      emit(LogRecord{"sorv_inference::local",
                     "INFO",
                     strict ? "Ollama endpoint chosen (strict)" : "Ollama endpoint chosen by discovery probe",
                     {{"endpoint", candidate}}});
      // Moving `model` inside the loop is sound because this returns. A backend that cannot be
      // built ends the search, and no later candidate is tried.
      co_return build_local_backend(BackendKind::Ollama, candidate, std::move(model));
    }
  }
  if (strict)
    co_return std::unexpected("discover_strict: no reachable Ollama endpoint (tried " +
                              std::to_string(candidates.size()) + " candidates)");
  co_return std::unexpected("no reachable Ollama endpoint found (tried " + std::to_string(candidates.size()) +
                            " candidates)");
}

// A host from the environment ends discovery without any contact, so a wrong one shows up at the
// first chat.
asio::awaitable<std::expected<BackendPtr, std::string>> discover_ollama(std::string model) {
  if (auto host = ollama_host()) {
    // Logged before the build, which moves the host away.
    emit(LogRecord{"sorv_inference::local",
                   "INFO",
                   "Ollama endpoint chosen via OLLAMA_HOST (verbatim, not probed)",
                   {{"endpoint", *host}}});
    co_return build_local_backend(BackendKind::Ollama, std::move(*host), std::move(model));
  }
  co_return co_await discover_among(default_ollama_endpoints(), std::move(model), false);
}

// Puts the environment's host first but makes it pass the same probe as the rest, so a dead one
// falls through to the defaults. With it there are six candidates.
asio::awaitable<std::expected<BackendPtr, std::string>> discover_ollama_strict(std::string model) {
  std::vector<std::string> candidates;
  if (auto host = ollama_host()) candidates.push_back(std::move(*host));
  for (std::string& c : default_ollama_endpoints()) candidates.push_back(std::move(c));
  co_return co_await discover_among(std::move(candidates), std::move(model), true);
}

namespace {

// Guards the lock state and the list of every registry. fork() takes it
// first, so a child never inherits it held, nor a list half changed.
base::ForkGuardedMutex registry_mutex;

}  // namespace

// Must be called with `registry_mutex` held. Within one process it does nothing; in a forked child
// it frees the lock and sets the old queue aside on the heap, undestroyed. `entries_` is kept, so
// the child still lists the backends added before the fork.
void Registry::adopt() {
  const std::uint64_t generation = process_generation();
  if (generation_ == generation) return;
  // Whoever held the lock or waited for it at the fork ran on the parent's
  // runtime and has no thread here. Their handlers stay untouched: dropping
  // them would reach into that runtime.
  generation_ = generation;
  held_ = false;
  (void)new std::deque<std::function<void()>>(std::move(waiters_));
}

// Suspends the caller until it owns the lock; each acquire needs one `release`. Cancellation does
// not take a waiter out of the queue: it is still granted its turn, so the caller must check for
// it afterwards and still release.
asio::awaitable<void> Registry::acquire() {
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        auto executor = asio::get_associated_executor(handler);
        // The handler can be moved but not copied, while `std::function` needs a copyable target,
        // hence the shared pointer.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        // Posting resumes the coroutine on its own executor, not inside the `acquire` or `release`
        // call that granted it.
        std::function<void()> grant = [shared, executor] { asio::post(executor, [shared] { (*shared)(); }); };
        std::unique_lock lock(registry_mutex);
        adopt();
        if (held_) {
          waiters_.push_back(std::move(grant));
          return;
        }
        held_ = true;
        // Unlocked first, so that no handler is posted with the mutex held. The waiting branch
        // above unlocks by leaving scope.
        lock.unlock();
        grant();
      },
      asio::use_awaitable);
}

// With A holding and B and C queued, A's release wakes B and B's wakes C, while `held_` stays true
// throughout, so a newcomer cannot slip in between. C finds the queue empty and clears it.
void Registry::release() {
  std::function<void()> next;
  {
    std::lock_guard lock(registry_mutex);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();  // the lock passes straight to the next waiter
}

// Duplicates are kept: adding one backend twice lists it twice. The release at the end runs
// whether or not the entry was added.
asio::awaitable<void> Registry::add(BackendPtr backend) {
  co_await acquire();
  // A registration cancelled while it waited leaves the list as it was.
  // (The state is taken into a local first: g++ 12 miscompiles a co_await
  // inside a condition.)
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() == asio::cancellation_type::none) {
    // The registry lock already keeps other coroutines out; the mutex keeps fork() from copying
    // the vector in mid-change. Its scope must close before `release`, which takes the same mutex.
    std::lock_guard lock(registry_mutex);
    entries_.push_back(std::move(backend));
  }
  release();
}

// Returns copies in the order of adding, which stay valid however the registry changes later.
asio::awaitable<std::vector<std::string>> Registry::names() {
  co_await acquire();
  std::vector<std::string> out;
  {
    std::lock_guard lock(registry_mutex);
    out.reserve(entries_.size());
    for (const BackendPtr& b : entries_) out.emplace_back(b->name());
  }
  release();
  co_return out;
}

// Waits its turn as the others do, so it counts the adds that queued before it.
asio::awaitable<std::uint64_t> Registry::size() {
  co_await acquire();
  std::uint64_t n = 0;
  {
    std::lock_guard lock(registry_mutex);
    n = entries_.size();
  }
  release();
  co_return n;
}

}  // namespace sorv::inference
