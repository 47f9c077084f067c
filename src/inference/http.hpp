// The HTTP client of the local backends, on libcurl's multi interface. One
// poll thread drives every transfer of the process and hands each outcome to
// the executor of the operation that waits for it; each client keeps its own
// connection pool. The poll thread also keeps the deadlines, so no runtime
// thread ever blocks on the network.
//
// A connection is reused only when nothing arrived on it since its last
// reply but empty lines, which are dropped: bytes or a close that came while
// it idled answer no request, and the exchange goes out on a fresh
// connection instead. Each reply is acknowledged as soon as it is read, so
// that what a server sends after it arrives while the connection idles. Nor
// is a connection reused after a reply framed both by Transfer-Encoding and
// Content-Length, whose end the two would place apart.
//
// A request goes out once per attempt: when a connection dies before any of
// the reply, the exchange fails rather than libcurl sending it again.
//
// A request offers the content codings the client decodes, gzip and deflate,
// and a body in them, as a content or a transfer coding, is decoded as it
// arrives with zlib, so that a stream still streams; the size caps count
// the decoded bytes, and max_body the bytes received as well, as they came
// off the wire, chunk framing and extensions included. A gzip body may
// hold several members, and white space after the stream is ignored (see
// ReplyDecoder). A body in any other coding, or one that does not decode,
// ends the read with an error that names the coding.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_executor.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

namespace sorv::inference {

using Clock = std::chrono::steady_clock;

// A body larger than this ends the read with an error: a reply is gathered
// whole in memory, and an endless stream must not exhaust it. A body ends
// too when more bytes than this came for it off the wire, whatever they
// decode to, its chunks' framing, their extensions and its trailers counted
// with them, so that no reply is read without end; so does the body of a
// redirect being followed, which libcurl reads only to drop it, though each
// response's body counts alone.
inline constexpr std::size_t kMaxBody = std::size_t{64} << 20;
// The body of a reply outside 2xx is read up to this size: only quoted in an
// error text, it needs no more.
inline constexpr std::size_t kMaxErrorBody = std::size_t{64} << 10;
// Trailers after a chunked body count among the bytes received for it, and
// end the read sooner, at this size, like the head before it (which libcurl
// caps at the same size).
inline constexpr std::size_t kMaxTrailers = std::size_t{300} << 10;
// Redirects followed before the exchange fails.
inline constexpr long kMaxRedirects = 10;
// Each client runs at most this many exchanges at once, and so holds at most
// this many connections; an exchange beyond them waits, in order of arrival
// and inside its head deadline, for one to end. As many stay open for reuse,
// so that steady load reopens none, until none of the client's exchanges has
// run for kIdleClose (or a connection has idled that long).
inline constexpr std::size_t kMaxConnections = 100;
inline constexpr std::chrono::seconds kIdleClose{5};

struct HttpRequest {
  bool post = false;
  std::string url;
  std::string body;                   // sent as application/json when post
  std::optional<std::string> bearer;  // sent to the first host only, never after a redirect elsewhere
  // On a connection of its own, none from the pool: a retry after a pooled
  // connection died under its request does not meet another such death.
  bool fresh_connection = false;
};

struct HttpTimeouts {
  Clock::time_point head_deadline;
  std::chrono::nanoseconds idle{};             // longest wait for one chunk of the body
  std::chrono::nanoseconds whole_after_head{}; // the whole body, counted from the head
  std::optional<Clock::time_point> whole_at;   // instead: one fixed instant for the whole exchange
  bool head_only = false;                      // end at the head; the body is not read
  std::size_t max_body = kMaxBody;
};

struct HttpResponse {
  // kOutOfMemory: the client had no memory to go on with the exchange, and
  // nothing else of the response is kept.
  enum class End : std::uint8_t { kSendFailed, kHeadDeadline, kComplete, kCancelled, kOutOfMemory };
  End end = End::kSendFailed;
  long status = 0;
  std::string body;
  std::string content_type;
  std::string send_error;                 // kSendFailed: the client's error text
  std::optional<std::string> read_error;  // kComplete: why the body ended early
  bool whole_deadline_elapsed = false;    // the read ended at the whole-body deadline
  bool too_large = false;                 // the read ended at max_body (decoded or received) or kMaxTrailers
  bool in_redirect = false;               // too_large: in the body of a redirect being followed, before any reply;
                                          // status is the redirect's, and body empty
  bool undecodable = false;               // the body came in a coding the client cannot decode, or did not decode
  bool body_cut = false;                  // a body outside 2xx was read up to kMaxErrorBody only
  std::optional<std::uint64_t> body_size; // body_cut: the whole body's size, when the head announced it
};

// Why an exchange that ended with kOutOfMemory failed.
inline constexpr std::string_view kOutOfMemoryText =
    "the client had no memory to go on with the exchange: Cannot allocate memory";

// "{code} {reason}" with the standard reason phrase, or "{code} <unknown status code>".
std::string status_text(long status);

// The body of a reply outside 2xx as an error text quotes it: base::lossy_utf8, and
// when it was cut, " … (N more bytes not shown)", or "more bytes not shown"
// when the head did not say how many.
std::string error_body_text(const HttpResponse& response);

// The idle window as a read error names it: 120s, 1.5s, 250ms.
std::string duration_text(std::chrono::nanoseconds d);

struct ClientOptions {
  bool pooled = true;  // keep connections for reuse
};

// Ends the process's poll thread, if it was started, and waits for it; see
// stop_runtime().
void stop_poll_thread();

class HttpClient {
 public:
  static std::expected<std::shared_ptr<HttpClient>, std::string> create();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  using Done = std::move_only_function<void(HttpResponse)>;
  using CancelHook = std::function<void()>;

  // Starts one exchange; `done` runs on the poll thread exactly once. The
  // returned hook abandons the exchange (its connection is closed) and makes
  // `done` see kCancelled; it may be called from any thread, any number of times.
  // Where the system refuses the poll thread, `done` runs here, before start
  // returns, with kSendFailed and the refusal ("could not start a thread to
  // run the inference client: ..."); the next exchange asks for it again.
  // Where memory is short before the exchange is handed to the poll thread,
  // std::bad_alloc, and `done` never runs.
  CancelHook start(HttpRequest request, HttpTimeouts timeouts, Done done);

  // The same as an Asio operation: completes on the caller's executor, and a
  // cancellation on its slot abandons the exchange. The poll thread hands the
  // response over by cancelling a timer the operation waits on, made and
  // waited on as it starts: a completion posted from there would need memory
  // the poll thread may not have, and the handler, lost, would leave its
  // caller waiting for ever.
  template <class Token>
  auto async_exchange(HttpRequest request, HttpTimeouts timeouts, Token&& token) {
    return asio::async_initiate<Token, void(HttpResponse)>(
        [this](auto handler, HttpRequest request, HttpTimeouts timeouts) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto executor = asio::get_associated_executor(handler);
          struct Handover {
            asio::steady_timer timer;
            HttpResponse response;
          };
          auto handover =
              std::make_shared<Handover>(Handover{asio::steady_timer(executor, Clock::time_point::max()), {}});
          handover->timer.async_wait(
              asio::bind_executor(executor, [handover, handler = std::move(handler)](std::error_code) mutable {
                auto s = asio::get_associated_cancellation_slot(handler);
                if (s.is_connected()) s.clear();
                std::move(handler)(std::move(handover->response));
              }));
          CancelHook cancel;
          try {
            cancel = start(std::move(request), timeouts, [handover](HttpResponse r) {
              handover->response = std::move(r);
              handover->timer.cancel();
            });
          } catch (const std::bad_alloc&) {
            handover->response.end = HttpResponse::End::kOutOfMemory;
            handover->timer.cancel();
            return;
          }
          // Without memory for it, the exchange cannot be cancelled, and runs to its end.
          if (slot.is_connected()) try {
              slot.assign([cancel](asio::cancellation_type) { cancel(); });
            } catch (const std::bad_alloc&) {
            }
        },
        token, std::move(request), timeouts);
  }

  struct Pool;

 private:
  HttpClient() = default;
  std::shared_ptr<Pool> pool_;
};

}  // namespace sorv::inference
