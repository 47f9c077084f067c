// The HTTP client against a server on 127.0.0.1 that accepts connections and
// never answers: how exchanges beyond a client's places wait for one.
#include "inference/http.hpp"

#include "inference/loopback_listener.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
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

}  // namespace
}  // namespace sorv::inference
