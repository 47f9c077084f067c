// The backends against a scripted server on 127.0.0.1: each accepted
// connection gets the next script, written in pieces with pauses.
#include "inference/local_backends.hpp"

#include "config/sections/network.hpp"
#include "inference/loopback_listener.hpp"
#include "inference/runtime.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <thread>

namespace sorv::inference {
namespace {

using namespace std::chrono_literals;

// One write by the server. An empty `bytes` with a pause makes a server that stays silent; a zero
// pause goes straight on to the next piece.
struct Piece {
  std::string bytes;
  std::chrono::milliseconds pause_after{0};
};
using Script = std::vector<Piece>;

// One thread serves one connection at a time: it reads the request, records it, plays a script and
// closes. Connection i gets script i, and the last script repeats for any beyond the list, so at
// least one script is required. Tests count attempts through `accepted()`.
class ScriptedServer {
 public:
  // The socket listens before the constructor returns, so a test can connect at once. The thread
  // starts in the body, not in the initializer list, because `serve` uses the mutex and counters
  // declared after `thread_`, which must be built first.
  explicit ScriptedServer(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
    const LoopbackListener l = listen_on_loopback(16);
    fd_ = l.fd;
    port_ = l.port;
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown wakes a thread blocked in `accept`, whose failure ends `serve`. The join then
  // waits for a script still being played, and must come before the members are destroyed.
  ~ScriptedServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  // The trailing slashes are there on purpose: every request through this URL also checks that the
  // client strips them before adding its path.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "///"; }
  int accepted() const { return accepted_.load(); }
  // Whether the client closed the last connection before its script ended.
  bool saw_eof() const { return eof_.load(); }
  // Returns a copy taken under the mutex, as the server thread may be writing the next request.
  std::string last_request() {
    std::lock_guard lock(mutex_);
    return last_request_;
  }

 private:
  void serve() {
    for (std::size_t i = 0;; ++i) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++accepted_;
      std::string request;
      char buf[4096];
      // Reads until the blank line that ends the headers. A client that closes early leaves a
      // partial request, and the script is played all the same.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      // The 16 is the length of "Content-Length: ". The search is case-sensitive, and a request
      // without the header, such as a GET, is taken to have no body.
      if (auto at = request.find("Content-Length: "); at != std::string::npos) {
        std::size_t want = std::stoul(request.substr(at + 16));
        // The body received so far is what follows the blank line and its four bytes: with the
        // blank line at 96 and 110 bytes in hand, 10 of the body are there.
        while (request.size() - request.find("\r\n\r\n") - 4 < want) {
          ssize_t n = recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          request.append(buf, static_cast<std::size_t>(n));
        }
      }
      {
        // Stored before the script is played, so a test that has its reply can already read the
        // request behind it.
        std::lock_guard lock(mutex_);
        last_request_ = request;
      }
      // With one script and five connections, the index stays at 0 for each of them.
      const Script& script = scripts_[std::min(i, scripts_.size() - 1)];
      for (const Piece& p : script) {
        // `MSG_NOSIGNAL` keeps a client that has already hung up from killing the test process
        // with SIGPIPE.
        send(c, p.bytes.data(), p.bytes.size(), MSG_NOSIGNAL);
        if (p.pause_after > 0ms) {
          // Wait for the pause, noticing a client that hangs up meanwhile.
          timeval tv{0, static_cast<suseconds_t>(std::chrono::microseconds(p.pause_after).count())};
          setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
          // Zero means that the client closed its side. The break leaves only the script, and the
          // server goes on to accept the next connection.
          if (recv(c, buf, sizeof buf, 0) == 0) {
            eof_ = true;
            break;
          }
        }
      }
      // Closing is also how a script cuts a body short, when its `Content-Length` promised more
      // than was sent.
      close(c);
    }
  }

  std::vector<Script> scripts_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  // Atomic, like the flag below, because the test thread reads it while the server thread runs.
  std::atomic<int> accepted_{0};
  std::atomic<bool> eof_{false};
  std::mutex mutex_;
  std::string last_request_;
};

// Sends each string as one chunk with its size in hexadecimal, so 26 bytes are announced as "1a".
// The strings must not be empty: a chunk of size zero would end the body early.
std::string chunked(const std::string& status, const std::vector<std::string>& chunks) {
  std::string out = "HTTP/1.1 " + status + "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  for (const auto& c : chunks) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", c.size());
    out += size + c + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// A complete reply whose length matches its body; an empty body is fine.
std::string plain(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

// Replaces the policy from the environment with a fixed one, so the variables of the machine do
// not change the counts. Four retries make five connections at most, with pauses of a few
// milliseconds.
BackendPtr backend_for(BackendKind kind, std::string endpoint, std::chrono::nanoseconds timeout = 5s,
                       std::optional<std::string> key = std::nullopt) {
  // Copied into an object that is not const itself, which is what makes the `const_pointer_cast`
  // in the tests below valid.
  auto b = std::make_shared<LocalBackend>(**build_local_backend(kind, std::move(endpoint), "m", std::move(key)));
  b->timeout = timeout;
  b->retry_policy = core::RetryPolicy{std::chrono::milliseconds(1), std::chrono::milliseconds(2), 4, false};
  return b;
}

// Runs a coroutine on the shared runtime and blocks the test thread until it ends; an exception
// from the coroutine is thrown again here.
template <class T>
T run(asio::awaitable<T> op) {
  return asio::co_spawn(*runtime().value(), std::move(op), asio::use_future).get();
}

ChatRequest hello() { return ChatRequest{{{"user", "hi"}}, std::nullopt}; }

// Two pieces of content that join to "Hello", then a closing record whose counts become `Usage{3,
// 2}`.
const std::string kOllamaBody =
    "{\"message\":{\"content\":\"Hel\"},\"done\":false}\n{\"message\":{\"content\":\"lo\"},\"done\":false}\n"
    "{\"done\":true,\"prompt_eval_count\":3,\"eval_count\":2}\n";

// The cuts fall at bytes 1, 8, 15 and so on, mostly in the middle of a record, so a parser that
// took a chunk for a line would fail. Both parts stay non-empty, as `chunked` needs.
TEST(OllamaChat, StreamCutAtEveryByteStillJoins) {
  for (std::size_t cut = 1; cut < kOllamaBody.size(); cut += 7) {
    ScriptedServer server({{{chunked("200 OK", {kOllamaBody.substr(0, cut), kOllamaBody.substr(cut)})}}});
    auto reply = run(ollama_chat(backend_for(BackendKind::Ollama, server.url()), hello()));
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(reply->content, "Hello");
    EXPECT_EQ(reply->usage, (Usage{3, 2}));
    EXPECT_NE(server.last_request().find("POST /api/chat HTTP/1.1"), std::string::npos);
    // The backend was built without a key, so no such header may be sent.
    EXPECT_EQ(server.last_request().find("Authorization"), std::string::npos);
  }
}

// A 503 is tried again, whether it clears (two connections) or persists (one call and four
// retries, five in all). A 404 and a malformed record end after one connection. The byte 0xFF is
// not valid UTF-8 and must be quoted as the replacement character.
TEST(OllamaChat, RetriesClassifiedFailures) {
  struct Case {
    std::vector<Script> scripts;
    int connections;
    std::string error;  // empty: success
  } cases[] = {
      {{{{plain("503 Service Unavailable", "busy")}}, {{chunked("200 OK", {kOllamaBody})}}}, 2, ""},
      {{{{plain("404 Not Found", "no")}}}, 1, "Ollama returned 404 Not Found: no"},
      {{{{plain("503 Service Unavailable", "busy")}}}, 5, "Ollama returned 503 Service Unavailable: busy"},
      {{{{plain("500 Internal Server Error", "\xFF")}}}, 5, "Ollama returned 500 Internal Server Error: \xEF\xBF\xBD"},
      {{{{chunked("200 OK", {"{\"done\":false}\n{oops\n"})}}}, 1, "invalid Ollama stream record 2: "},
  };
  for (const Case& c : cases) {
    ScriptedServer server(c.scripts);
    auto reply = run(ollama_chat(backend_for(BackendKind::Ollama, server.url()), hello()));
    EXPECT_EQ(server.accepted(), c.connections) << c.error;
    if (c.error.empty()) {
      EXPECT_TRUE(reply);
    } else {
      ASSERT_FALSE(reply);
      // Only the start is compared, because the JSON parser's own message follows it in the
      // malformed case.
      EXPECT_TRUE(reply.error().display().starts_with(c.error)) << reply.error().display();
    }
  }
}

TEST(OllamaChat, DeadlinesEndAStalledAttempt) {
  // No head in time.
  {
    // Nothing is sent, not even a status line, so the head deadline of 200 ms is the limit that
    // fires.
    ScriptedServer server({{{"", 1500ms}}});
    auto b = backend_for(BackendKind::Ollama, server.url(), 200ms);
    // Without retries the error seen is that of the one attempt.
    std::const_pointer_cast<LocalBackend>(b)->retry_policy.max_retries = 0;
    auto reply = run(ollama_chat(b, hello()));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().display(), "local inference request failed: deadline elapsed");
  }
  // A head, then a body that stalls past the idle window.
  {
    std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The chunk holds five bytes of an unfinished record. It does not parse, but it is no report
    // from the server either, so the read failure is what the caller gets.
    ScriptedServer server({{{head + "5\r\n{\"don\r\n", 1500ms}}});
    auto b = backend_for(BackendKind::Ollama, server.url(), 200ms);
    std::const_pointer_cast<LocalBackend>(b)->retry_policy.max_retries = 0;
    auto reply = run(ollama_chat(b, hello()));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().display(), "Ollama request failed reading response: deadline has elapsed");
  }
  // A body that keeps coming past its whole-body deadline (five times the
  // timeout) is not tried again: another attempt could last as long.
  {
    std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    Script trickle{{head, 0ms}};
    // Forty chunks 50 ms apart last about 2 s. Each gap is within the 100 ms idle window, so only
    // the 500 ms limit on the whole body can stop them.
    for (int i = 0; i < 40; ++i) trickle.push_back({"1\r\n \r\n", 50ms});
    ScriptedServer server({trickle});
    auto reply = run(ollama_chat(backend_for(BackendKind::Ollama, server.url(), 100ms), hello()));
    ASSERT_FALSE(reply);
    // The last wait is cut short by the whole-body deadline; only when a
    // chunk lands just as it passes does the total-read text win instead.
    const std::string text = reply.error().display();
    EXPECT_TRUE(text == "Ollama request failed reading response: deadline has elapsed" ||
                text ==
                    "Ollama request failed reading response: total read deadline elapsed (each chunk arrived "
                    "within the 100ms idle window, but the stream never finished)")
        << text;
    // The backend still had four retries, so one connection shows that the result was marked
    // final.
    EXPECT_EQ(server.accepted(), 1);
  }
  // A body cut after a complete server report keeps the report as the cause.
  {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
    // The report is 34 bytes of the promised 100; the server then closes, which gives a complete
    // record and a read error together.
    ScriptedServer server({{{head + "{\"error\":\"prompt is too long: 5\"}\n"}}});
    auto reply = run(ollama_chat(backend_for(BackendKind::Ollama, server.url()), hello()));
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().display().starts_with(
        "Ollama response: Ollama response error: prompt is too long: 5; response body read failure: "))
        << reply.error().display();
    // The classification looks through the wrapping text to the server's report, which is why no
    // second connection was made.
    EXPECT_EQ(core::classify_retry_error(reply.error()), core::ErrorClass::ContextOverflow);
    EXPECT_EQ(server.accepted(), 1);
  }
}

TEST(OllamaChat, EndpointWithoutSchemeFailsAsARequestFailure) {
  // No scheme is guessed, even where libcurl would take the text for a host and port.
  for (const char* endpoint : {"no-scheme-here", "127.0.0.1:1", "localhost:1/", "ftp://127.0.0.1:1"}) {
    // Building succeeds for any text; the endpoint is first judged when a request is sent.
    auto b = backend_for(BackendKind::Ollama, endpoint);
    std::const_pointer_cast<LocalBackend>(b)->retry_policy.max_retries = 0;
    auto reply = run(ollama_chat(b, hello()));
    ASSERT_FALSE(reply) << endpoint;
    EXPECT_EQ(reply.error().display(), "Ollama request failed: URL has no http:// or https:// scheme") << endpoint;
  }
  // The model list goes its own way past `chat_attempt`, so its wording of the same failure is
  // checked apart.
  auto models = run(vllm_list_models(backend_for(BackendKind::Vllm, "127.0.0.1:1")));
  EXPECT_EQ(models.error(), "vLLM list_models request failed: URL has no http:// or https:// scheme");
}

// Cancels a chat while it waits for a body and checks that the socket is really closed, not merely
// left behind.
TEST(OllamaChat, CancellationClosesTheConnection) {
  std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  ScriptedServer server({{{head, 5000ms}}});
  asio::cancellation_signal signal;
  std::promise<bool> finished;
  // A cancellation signal may not be emitted while its operation runs on another thread, so the
  // coroutine and the emit share one strand.
  auto strand = asio::make_strand(*runtime().value());
  asio::co_spawn(
      strand, ollama_chat(backend_for(BackendKind::Ollama, server.url()), hello()),
      asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, auto) { finished.set_value(true); }));
  // Gives the chat time to connect and read the head, while staying well short of its 5 s timeout.
  std::this_thread::sleep_for(300ms);
  const auto start = Clock::now();
  asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
  finished.get_future().get();
  // The server sees the close a little after the coroutine ends, so it is polled for up to about a
  // second.
  for (int i = 0; i < 100 && !server.saw_eof(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(server.saw_eof());
  EXPECT_LT(Clock::now() - start, 1s);
}

// Four events: the text, the finish reason, the usage with an empty list of choices, and the end
// marker.
const std::string kSse =
    "data: "
    "{\"id\":\"1\",\"model\":\"served\",\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"Hi\"}"
    "}]}\n\n"
    "data: {\"id\":\"1\",\"model\":\"served\",\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
    "data: "
    "{\"id\":\"1\",\"model\":\"served\",\"choices\":[],\"usage\":{\"prompt_tokens\":4,\"completion_tokens\":1}}\n\n"
    "data: [DONE]\n\n";

// The cut at byte 40 falls inside the first event's JSON, so the two chunks must be joined before
// it can be read. The model in the reply is the one the stream names, not the configured "m".
TEST(VllmChat, StreamsWithTheBearerToken) {
  ScriptedServer server({{{chunked("200 OK", {kSse.substr(0, 40), kSse.substr(40)})}}});
  auto reply = run(vllm_chat(backend_for(BackendKind::Vllm, server.url(), 5s, "sekrit"), hello()));
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(reply->content, "Hi");
  EXPECT_EQ(reply->model_id, "served");
  EXPECT_EQ(reply->usage, (Usage{4, 1}));
  EXPECT_NE(server.last_request().find("Authorization: Bearer sekrit"), std::string::npos);
  EXPECT_NE(server.last_request().find("POST /v1/chat/completions"), std::string::npos);
}

// `text` as the start of a gzip stream that never ends, as a streaming
// server flushes each event: the gzip header, then one stored deflate block
// that is not the last (a flush ends every block it writes on a byte, so
// what came before decodes whole).
std::string gzip_flushed(std::string_view text) {
  // The length field of a stored block has 16 bits, so `text` may be at most 65,535 bytes.
  const auto size = static_cast<std::uint16_t>(text.size());
  // Ten bytes of header, then a zero byte that opens the block: not the last one, and stored
  // without compression.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff\x00", 11);
  // The length and its complement, low byte first: 34 bytes of text give 22 00 dd ff. A decoder
  // checks one against the other.
  for (const std::uint16_t field : {size, static_cast<std::uint16_t>(~size)}) {
    out += static_cast<char>(field & 0xff);
    out += static_cast<char>(field >> 8);
  }
  return out.append(text);
}

// A compressed stream is decoded as it arrives: the server's report, its
// first event, is read though the stream then stalls past the idle window
// and never ends.
TEST(Chat, ACompressedStreamIsDecodedAsItArrives) {
  struct Case {
    BackendKind kind;
    std::string event;
    std::string error;
  } cases[] = {
      {BackendKind::Ollama, "{\"error\":\"prompt is too long: 5\"}\n",
       "Ollama response: Ollama response error: prompt is too long: 5; response body read failure: deadline has "
       "elapsed"},
      {BackendKind::Vllm, "data: {\"error\":{\"message\":\"busy\"}}\n\n",
       "vLLM response: OpenAI stream error: {\"message\":\"busy\"}; response body read failure: deadline has elapsed"},
  };
  for (const Case& c : cases) {
    const std::string piece = gzip_flushed(c.event);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Encoding: gzip\r\n\r\n";
    // One chunk and no closing zero chunk, so the body is unfinished both as HTTP and as gzip. The
    // expected texts show that the event was decoded although the read then failed.
    ScriptedServer server({{{head + size + piece + "\r\n", 3000ms}}});
    auto b = backend_for(c.kind, server.url(), 200ms);
    std::const_pointer_cast<LocalBackend>(b)->retry_policy.max_retries = 0;
    auto reply = run(c.kind == BackendKind::Ollama ? ollama_chat(b, hello()) : vllm_chat(b, hello()));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().display(), c.error);
    // The server may compress only because the client offers these codings, so the offer is part
    // of what is tested.
    EXPECT_NE(server.last_request().find("\r\nAccept-Encoding: gzip, deflate\r\n"), std::string::npos);
  }
}

TEST(VllmModels, ListAndFailures) {
  {
    // The entry whose id is a number is skipped and does not fail the list.
    ScriptedServer server({{{plain("200 OK", R"({"data":[{"id":"a"},{"id":7},{"id":"b"}]})")}}});
    auto models = run(vllm_list_models(backend_for(BackendKind::Vllm, server.url())));
    ASSERT_TRUE(models) << models.error();
    EXPECT_EQ(*models, (std::vector<ModelInfo>{{"a"}, {"b"}}));
  }
  {
    ScriptedServer server({{{plain("401 Unauthorized", "who")}}});
    auto models = run(vllm_list_models(backend_for(BackendKind::Vllm, server.url())));
    EXPECT_EQ(models.error(), "vLLM list_models returned 401 Unauthorized: who");
    // One connection for a failed status: listing models has no retry loop.
    EXPECT_EQ(server.accepted(), 1);
  }
}

// The first server answers with a 404 and the second stays silent for 900 ms, past the 500 ms
// probe limit. The third wins with a 204, since any 2xx status will do.
TEST(Discovery, TakesTheFirstCandidateThatAnswers) {
  ScriptedServer missing({{{plain("404 Not Found", "")}}});
  ScriptedServer slow({{{"", 900ms}, {plain("200 OK", "{}")}}});
  ScriptedServer good({{{plain("204 No Content", "")}}});
  auto found = run(discover_among({missing.url(), slow.url(), good.url()}, "m", false));
  ASSERT_TRUE(found) << found.error();
  // The endpoint is kept as given, trailing slashes included.
  EXPECT_EQ((*found)->endpoint, good.url());
  EXPECT_EQ((*found)->model, "m");

  // Text that is no URL counts as a candidate that did not answer; it does not stop the search.
  auto none = run(discover_among({missing.url(), "not a url"}, "m", true));
  EXPECT_EQ(none.error(), "discover_strict: no reachable Ollama endpoint (tried 2 candidates)");
  EXPECT_EQ(default_ollama_endpoints().size(), 5u);
  EXPECT_EQ(default_ollama_endpoints().back(), "http://127.0.0.1:11434");
}

// The private-endpoint test goes through the process-wide owned-suffix slot,
// which nothing else in this binary publishes to.
TEST(Backend, PrivateEndpointsAndNeverRemote) {
  struct Case {
    const char* endpoint;
    bool is_private;
  };
  const Case cases[] = {
      {"http://127.0.0.1:11434", true},
      {"http://[::1]:8000/v1", true},
      {"http://10.1.2.3:11434", true},
      {"http://192.168.1.1", true},
      {"http://172.16.0.1", true},
      {"http://172.31.255.255", true},
      {"http://169.254.1.1", true},
      {"http://[fe80::1]:11434", true},
      {"http://[fd12::5]", true},
      {"http://gpu-box:11434", true},
      {"http://studio.local:11434", true},
      {"http://GPU.Internal:8000", true},
      {"http://localhost", true},
      {"http://8.8.8.8:11434", false},
      {"http://172.32.0.1", false},
      {"http://[2001:db8::1]:8000", false},
      {"https://inference.example.com/v1", false},
      {"not a url", false},
      {"", false},
      {"mailto:ops", false},
  };
  for (BackendKind kind : {BackendKind::Ollama, BackendKind::Vllm}) {
    for (const Case& c : cases) {
      auto backend = build_local_backend(kind, c.endpoint, "m");
      ASSERT_TRUE(backend) << backend.error();
      EXPECT_EQ((*backend)->is_private_endpoint(), c.is_private) << c.endpoint;
      EXPECT_FALSE((*backend)->is_remote()) << c.endpoint;
    }
  }

  // Built before any suffix is published, to show that the answer is worked out at the call. The
  // check that it is not yet private has to come first, as the published list stays for the rest
  // of the process.
  auto owned = *build_local_backend(BackendKind::Vllm, "http://gpu1.lab.corp.example:8000/v1", "m");
  auto domain = *build_local_backend(BackendKind::Vllm, "http://corp.example:8000/v1", "m");
  auto other = *build_local_backend(BackendKind::Ollama, "http://box.other.example", "m");
  EXPECT_FALSE(owned->is_private_endpoint());
  // The spaces and capitals check that a suffix is trimmed and compared without regard to case.
  config::publish_owned_suffixes({"  Corp.Example "});
  // Only the first list counts, for backends built before and after it.
  config::publish_owned_suffixes({"other.example"});
  EXPECT_TRUE(owned->is_private_endpoint());
  EXPECT_FALSE(domain->is_private_endpoint());  // a suffix covers the names below it only
  EXPECT_FALSE(other->is_private_endpoint());
  EXPECT_TRUE((*build_local_backend(BackendKind::Ollama, "http://a.corp.example", "m"))->is_private_endpoint());
  EXPECT_FALSE(owned->is_remote());
  // No suffix can make a public address private: it has a "." but is no name.
  EXPECT_FALSE((*build_local_backend(BackendKind::Ollama, "http://8.8.8.8", "m"))->is_private_endpoint());
}

// The endpoints are never contacted, so "x" will do. The first three adds each finish before the
// next begins, which fixes the order expected of the names.
TEST(Registry, KeepsOrderUnderConcurrentUse) {
  auto registry = std::make_shared<Registry>();
  auto ollama = backend_for(BackendKind::Ollama, "x");
  auto vllm = backend_for(BackendKind::Vllm, "x");
  EXPECT_EQ(run(registry->size()), 0u);
  run(registry->add(ollama));
  run(registry->add(vllm));
  run(registry->add(ollama));
  EXPECT_EQ(run(registry->names()), (std::vector<std::string>{"ollama-local", "vllm-local", "ollama-local"}));
  // All 200 adds are started before any is waited for, so they compete for the lock. A lost entry
  // would show in the count of 3 + 200, and a lost wake-up would hang a `get`.
  std::vector<std::future<void>> adds;
  for (int i = 0; i < 200; ++i)
    adds.push_back(asio::co_spawn(*runtime().value(), registry->add(vllm), asio::use_future));
  for (auto& f : adds) f.get();
  EXPECT_EQ(run(registry->size()), 203u);
}

}  // namespace
}  // namespace sorv::inference
