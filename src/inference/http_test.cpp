// The HTTP client against servers on 127.0.0.1: one that accepts connections
// and never answers, where exchanges beyond a client's places wait for one,
// and one whose chunk-size line never ends, in a reply or a redirect.
#include "inference/http.hpp"

#include "inference/loopback_listener.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace sorv::inference {
namespace {

using namespace std::chrono_literals;

class SilentServer {
 public:
  SilentServer() {
    const LoopbackListener l = listen_on_loopback(512);
    fd_ = l.fd;
    port_ = l.port;
    thread_ = std::thread([this] {
      for (;;) {
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        held_.push_back(c);
        ++accepted_;
      }
    });
  }
  ~SilentServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    for (int c : held_) close(c);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<int> held_;  // the accepting thread's
  std::atomic<int> accepted_{0};
};

struct Outcome {
  std::promise<HttpResponse> promise;
  std::future<HttpResponse> future = promise.get_future();
};

HttpTimeouts head_within(std::chrono::milliseconds wait) {
  HttpTimeouts t;
  t.head_deadline = Clock::now() + wait;
  t.idle = 10s;
  t.whole_after_head = 10s;
  return t;
}

TEST(HttpClient, ExchangesBeyondThePlacesWaitInsideTheirHeadDeadline) {
  SilentServer server;
  auto client = *HttpClient::create();
  std::vector<Outcome> held(kMaxConnections);
  std::vector<HttpClient::CancelHook> cancels;
  for (Outcome& o : held)
    cancels.push_back(client->start({false, server.url(), "", std::nullopt}, head_within(30s),
                                    [&o](HttpResponse r) { o.promise.set_value(std::move(r)); }));
  for (int i = 0; i < 500 && server.accepted() < static_cast<int>(kMaxConnections); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server.accepted(), static_cast<int>(kMaxConnections));

  // One more waits for a place that never comes free, and ends at its own deadline.
  Outcome waiting;
  const auto started = Clock::now();
  client->start({false, server.url(), "", std::nullopt}, head_within(300ms),
                [&waiting](HttpResponse r) { waiting.promise.set_value(std::move(r)); });
  ASSERT_EQ(waiting.future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.future.get().end, HttpResponse::End::kHeadDeadline);
  EXPECT_GE(Clock::now() - started, 300ms);
  EXPECT_EQ(server.accepted(), static_cast<int>(kMaxConnections));

  // A cancelled exchange gives its place to the next in line.
  Outcome next;
  cancels.push_back(client->start({false, server.url(), "", std::nullopt}, head_within(30s),
                                  [&next](HttpResponse r) { next.promise.set_value(std::move(r)); }));
  cancels.front()();
  EXPECT_EQ(held.front().future.get().end, HttpResponse::End::kCancelled);
  for (int i = 0; i < 500 && server.accepted() <= static_cast<int>(kMaxConnections); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.accepted(), static_cast<int>(kMaxConnections) + 1);
  for (std::size_t i = 1; i < cancels.size(); ++i) cancels[i]();
  for (std::size_t i = 1; i < held.size(); ++i) EXPECT_EQ(held[i].future.get().end, HttpResponse::End::kCancelled);
  EXPECT_EQ(next.future.get().end, HttpResponse::End::kCancelled);
}

// Answers one request with `head`, then the size line of a chunk whose
// extension never ends: `pieces` writes of `piece` bytes of it, `pause` apart,
// unless the client hangs up first.
class EndlessExtensionServer {
 public:
  EndlessExtensionServer(std::string head, std::size_t piece, int pieces, std::chrono::milliseconds pause) {
    const LoopbackListener l = listen_on_loopback(4);
    fd_ = l.fd;
    port_ = l.port;
    thread_ = std::thread([this, head = std::move(head), piece, pieces, pause] {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      const auto sent = [c](const std::string& bytes) {
        return send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
      };
      const std::string extension(piece, 'a');
      bool open = sent(head + "5;");
      for (; open && written_ < pieces; ++written_) {
        open = sent(extension);
        if (open && pause > 0ms) std::this_thread::sleep_for(pause);
      }
      close(c);
    });
  }
  ~EndlessExtensionServer() {
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // The pieces written whole before the client hung up, once the server is done.
  int written() {
    if (thread_.joinable()) thread_.join();
    return written_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  int written_ = 0;
};

TEST(HttpClient, AnEndlessChunkExtensionEndsTheReadAtTheBoundOnBytesReceived) {
  // Throttled, or as fast as the server can, and then past what loopback's
  // buffers hold: either way the server has extension left when the client
  // hangs up. A redirect's body, which libcurl reads only to drop it, and
  // never decodes, ends the exchange the same way.
  struct Case {
    long status;         // 200, or a redirect that libcurl follows
    const char* coding;  // the reply's Content-Encoding, if any
    std::size_t piece;
    int pieces;
    std::chrono::milliseconds pause;
    const char* error;
  } cases[] = {
      {200, nullptr, 1 << 10, 4096, 2ms, "response body exceeds 65536 bytes"},
      {200, nullptr, 64 << 10, 1024, 0ms, "response body exceeds 65536 bytes"},
      {200, "gzip", 1 << 10, 4096, 2ms, "response body exceeds 65536 bytes before decoding"},
      {200, "gzip", 64 << 10, 1024, 0ms, "response body exceeds 65536 bytes before decoding"},
      {307, nullptr, 1 << 10, 4096, 2ms, "response body exceeds 65536 bytes"},
      {307, "gzip", 64 << 10, 1024, 0ms, "response body exceeds 65536 bytes"},
  };
  auto client = *HttpClient::create();
  for (const Case& c : cases) {
    SCOPED_TRACE(status_text(c.status) + ", " + (c.coding ? c.coding : "identity") + ", pieces of " +
                 std::to_string(c.piece) + " bytes " + std::to_string(c.pause.count()) + " ms apart");
    std::string head = "HTTP/1.1 " + status_text(c.status) + "\r\nTransfer-Encoding: chunked\r\n";
    if (c.status == 307) head += "Location: /elsewhere\r\n";
    if (c.coding) head += std::string("Content-Encoding: ") + c.coding + "\r\n";
    EndlessExtensionServer server(head + "\r\n", c.piece, c.pieces, c.pause);
    HttpTimeouts timeouts = head_within(30s);
    timeouts.idle = 30s;
    timeouts.whole_after_head = 60s;
    timeouts.max_body = 64 << 10;
    Outcome outcome;
    client->start({false, server.url(), "", std::nullopt}, timeouts,
                  [&outcome](HttpResponse r) { outcome.promise.set_value(std::move(r)); });
    ASSERT_EQ(outcome.future.wait_for(60s), std::future_status::ready);
    const HttpResponse r = outcome.future.get();
    EXPECT_EQ(r.end, HttpResponse::End::kComplete);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.in_redirect, c.status == 307);
    EXPECT_TRUE(r.too_large);
    EXPECT_EQ(r.read_error.value_or("(none)"), c.error);
    EXPECT_EQ(r.body, "");
    // The client hung up: the server never ran out of extension to send.
    EXPECT_LT(server.written(), c.pieces);
  }
}

}  // namespace
}  // namespace sorv::inference
