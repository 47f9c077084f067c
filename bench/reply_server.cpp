// An HTTP/1.1 server on 127.0.0.1 that answers every request with a fixed
// body, for the benchmarks of HTTP clients (bench/inference_bench.py,
// bench/stream_bench.py). One thread over epoll, non-blocking sockets,
// keep-alive, Content-Length replies: it answers far faster than the clients
// it serves can ask, so their figures are their own, and it counts the
// connections it accepts, by which a client's bound on its connections shows.
//
//   reply_server [--backlog N] [--accept-delay-ms MS] [--content-type TYPE]
//                [--content-encoding CODING] --reply NEEDLE FILE [--reply NEEDLE FILE]...
//
// A request is answered with the contents of the FILE of the first --reply
// whose NEEDLE occurs in the request's body (an empty NEEDLE matches every
// request); one that matches none gets 404. --backlog is the length of the
// listen queue (default 4096); --accept-delay-ms takes connections from it at
// most one per MS milliseconds, while the connections already taken are
// served on: with a short queue, a server that accepts slowly. With
// --content-encoding, every reply names that coding, in which its FILE
// already is (a compressed reply, sent as it is).
//
// Once it listens it prints "port N". It reads commands from stdin, one a
// line, and answers each on one line of stdout:
//   count   "accepted A open O peak P": the connections accepted so far, those
//           open now and the most that were open at once
// It ends when stdin ends, so it never outlives the benchmark that started it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 64 * 1024 * 1024;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "reply_server: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "reply_server: %s\nusage: reply_server [--backlog N] [--accept-delay-ms MS] [--content-type TYPE] "
               "[--content-encoding CODING] "
               "--reply NEEDLE FILE [--reply NEEDLE FILE]...\n",
               why);
  std::exit(2);
}

// A reply with its two heads made once: the one that keeps the connection
// and the one that announces its close.
struct Reply {
  std::string needle;
  std::string body;
  std::string head_keep;
  std::string head_close;

  Reply(std::string needle_text, std::string body_text, std::string_view status, std::string_view type,
        std::string_view coding = "")
      : needle(std::move(needle_text)), body(std::move(body_text)) {
    std::string head = "HTTP/1.1 " + std::string(status) + "\r\n";
    if (!type.empty()) head += "Content-Type: " + std::string(type) + "\r\n";
    if (!coding.empty()) head += "Content-Encoding: " + std::string(coding) + "\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    head_keep = head + "\r\n";
    head_close = head + "Connection: close\r\n\r\n";
  }
};

const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// What is still to be written of one of the server's strings, which outlive
// every connection, so a large body is never copied per reply.
struct Piece {
  const std::string* text;
  std::size_t offset;
};

struct Connection {
  int fd = -1;
  std::string in;
  std::deque<Piece> out;
  bool close_after = false;    // the last request asked for a close, or could not be read
  bool continue_sent = false;  // for the request whose body is being read
  bool want_write = false;     // EPOLLOUT is armed
};

struct Head {
  std::size_t head_bytes;  // through the blank line
  std::size_t body_bytes;
  bool close;
  bool expect_continue;
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool icontains(std::string_view text, std::string_view word) {
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (iequals(text.substr(i, word.size()), word)) return true;
  }
  return false;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

enum class Parse { kIncomplete, kBad, kHead };

// Reads the head at the front of `in`. Bodies come only with a
// Content-Length: every client measured sends its bodies so, and a head this
// server cannot serve is refused rather than guessed at.
Parse parse_head(std::string_view in, Head& head) {
  const std::size_t end = in.find("\r\n\r\n");
  if (end == std::string_view::npos) return in.size() > kMaxHead ? Parse::kBad : Parse::kIncomplete;
  if (end > kMaxHead) return Parse::kBad;
  head = Head{end + 4, 0, false, false};
  std::string_view rest = in.substr(0, end);
  std::size_t line_end = rest.find("\r\n");
  const std::string_view request_line = rest.substr(0, line_end);
  bool keep_alive = request_line.ends_with("HTTP/1.1");
  if (!keep_alive && !request_line.ends_with("HTTP/1.0")) return Parse::kBad;
  bool close_asked = false;
  while (line_end != std::string_view::npos) {
    rest.remove_prefix(line_end + 2);
    line_end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, line_end);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Parse::kBad;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim(line.substr(colon + 1));
    if (iequals(name, "content-length")) {
      if (value.empty() || value.size() > 12 ||
          !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return Parse::kBad;
      head.body_bytes = std::stoull(std::string(value));
      if (head.body_bytes > kMaxBody) return Parse::kBad;
    } else if (iequals(name, "transfer-encoding")) {
      return Parse::kBad;
    } else if (iequals(name, "connection")) {
      if (icontains(value, "close")) {
        close_asked = true;
      } else if (icontains(value, "keep-alive")) {
        keep_alive = true;
      }
    } else if (iequals(name, "expect")) {
      head.expect_continue = iequals(value, "100-continue");
    }
  }
  head.close = close_asked || !keep_alive;
  return Parse::kHead;
}

struct Options {
  int backlog = 4096;
  long accept_delay_ms = 0;
  std::string content_type = "application/octet-stream";
  std::string content_encoding;
  std::vector<std::pair<std::string, std::string>> replies;  // needle, file
};

class Server {
 public:
  explicit Server(const Options& options)
      : accept_delay_ms_(options.accept_delay_ms),
        bad_request_("", "", "400 Bad Request", ""),
        not_found_("", "", "404 Not Found", "") {
    for (const auto& [needle, file] : options.replies) {
      std::ifstream in(file, std::ios::binary);
      if (!in) usage(("cannot read " + file).c_str());
      std::ostringstream body;
      body << in.rdbuf();
      replies_.emplace_back(needle, body.str(), "200 OK", options.content_type, options.content_encoding);
    }
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_ < 0) die("socket");
    const int one = 1;
    if (setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) die("setsockopt");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("bind");
    if (listen(listen_, options.backlog) != 0) die("listen");
    socklen_t length = sizeof address;
    if (getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) != 0) die("getsockname");
    port_ = ntohs(address.sin_port);
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) die("epoll_create1");
    timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer_ < 0) die("timerfd_create");
    watch(EPOLL_CTL_ADD, listen_, EPOLLIN);
    watch(EPOLL_CTL_ADD, timer_, EPOLLIN);
    watch(EPOLL_CTL_ADD, STDIN_FILENO, EPOLLIN);
  }

  void run() {
    std::printf("port %d\n", port_);
    std::fflush(stdout);
    std::array<epoll_event, 256> events;
    while (running_) {
      const int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        die("epoll_wait");
      }
      for (int i = 0; i < n && running_; ++i) {
        const int fd = events[static_cast<std::size_t>(i)].data.fd;
        if (fd == listen_) {
          accept_ready();
        } else if (fd == timer_) {
          std::uint64_t expirations = 0;
          if (read(timer_, &expirations, sizeof expirations) > 0) watch(EPOLL_CTL_MOD, listen_, EPOLLIN);
        } else if (fd == STDIN_FILENO) {
          command_ready();
        } else if (Connection* c = connection(fd)) {
          // An event may be stale: its connection was closed earlier in this
          // batch and the number reused by an accept. Reading and writing
          // find nothing to do then, so no event closes a connection by itself.
          if (!read_ready(*c)) continue;
          serve(*c);
          flush(*c);
        }
      }
    }
  }

 private:
  void watch(int op, int fd, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    if (epoll_ctl(epoll_, op, fd, &event) != 0) die("epoll_ctl");
  }

  Connection* connection(int fd) {
    const auto index = static_cast<std::size_t>(fd);
    return index < connections_.size() ? connections_[index].get() : nullptr;
  }

  void accept_ready() {
    for (;;) {
      const int fd = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors the counts would no longer mean what they say.
        die("accept4");
      }
      ++accepted_;
      peak_ = std::max(peak_, ++open_);
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      const auto index = static_cast<std::size_t>(fd);
      if (index >= connections_.size()) connections_.resize(index + 1);
      connections_[index] = std::make_unique<Connection>();
      connections_[index]->fd = fd;
      watch(EPOLL_CTL_ADD, fd, EPOLLIN);
      if (accept_delay_ms_ > 0) {
        // The queue is left alone until the delay has passed; the
        // connections already taken are served meanwhile.
        watch(EPOLL_CTL_MOD, listen_, 0);
        itimerspec delay{};
        delay.it_value.tv_sec = accept_delay_ms_ / 1000;
        delay.it_value.tv_nsec = accept_delay_ms_ % 1000 * 1000000;
        if (timerfd_settime(timer_, 0, &delay, nullptr) != 0) die("timerfd_settime");
        return;
      }
    }
  }

  void command_ready() {
    char buffer[4096];
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) {
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
      running_ = false;
      return;
    }
    commands_.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = commands_.find('\n')) != std::string::npos; commands_.erase(0, end + 1)) {
      if (trim(std::string_view(commands_).substr(0, end)) == "count") {
        std::printf("accepted %llu open %llu peak %llu\n", accepted_, open_, peak_);
      } else {
        std::printf("unknown command\n");
      }
      std::fflush(stdout);
    }
  }

  // False when the connection was closed.
  bool read_ready(Connection& c) {
    char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = read(c.fd, buffer, sizeof buffer);
      if (n > 0) {
        // After a close is decided the rest is read only to be dropped.
        if (!c.close_after) c.in.append(buffer, static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < sizeof buffer) return true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      close_connection(c);
      return false;
    }
  }

  const Reply& reply_for(std::string_view body) const {
    for (const Reply& reply : replies_) {
      if (body.find(reply.needle) != std::string_view::npos) return reply;
    }
    return not_found_;
  }

  void serve(Connection& c) {
    const std::string_view in = c.in;
    std::size_t used = 0;
    while (!c.close_after) {
      Head head{};
      const Parse parsed = parse_head(in.substr(used), head);
      if (parsed == Parse::kIncomplete) break;
      if (parsed == Parse::kBad) {
        c.out.push_back({&bad_request_.head_close, 0});
        c.close_after = true;
        break;
      }
      if (in.size() - used < head.head_bytes + head.body_bytes) {
        if (head.expect_continue && !c.continue_sent) {
          c.out.push_back({&kContinue, 0});
          c.continue_sent = true;
        }
        break;
      }
      const Reply& reply = reply_for(in.substr(used + head.head_bytes, head.body_bytes));
      c.out.push_back({head.close ? &reply.head_close : &reply.head_keep, 0});
      if (!reply.body.empty()) c.out.push_back({&reply.body, 0});
      c.close_after = head.close;
      c.continue_sent = false;
      used += head.head_bytes + head.body_bytes;
    }
    c.in.erase(0, used);
  }

  void flush(Connection& c) {
    while (!c.out.empty()) {
      std::array<iovec, 64> pieces;
      std::size_t count = 0;
      for (auto it = c.out.begin(); it != c.out.end() && count < pieces.size(); ++it, ++count) {
        pieces[count].iov_base = const_cast<char*>(it->text->data() + it->offset);
        pieces[count].iov_len = it->text->size() - it->offset;
      }
      ssize_t n = writev(c.fd, pieces.data(), static_cast<int>(count));
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (!c.want_write) {
            c.want_write = true;
            watch(EPOLL_CTL_MOD, c.fd, EPOLLIN | EPOLLOUT);
          }
          return;
        }
        close_connection(c);
        return;
      }
      auto written = static_cast<std::size_t>(n);
      while (written > 0) {
        Piece& front = c.out.front();
        const std::size_t left = front.text->size() - front.offset;
        if (written < left) {
          front.offset += written;
          break;
        }
        written -= left;
        c.out.pop_front();
      }
    }
    if (c.close_after) {
      close_connection(c);
      return;
    }
    if (c.want_write) {
      c.want_write = false;
      watch(EPOLL_CTL_MOD, c.fd, EPOLLIN);
    }
  }

  void close_connection(Connection& c) {
    const int fd = c.fd;
    close(fd);
    --open_;
    connections_[static_cast<std::size_t>(fd)].reset();
  }

  long accept_delay_ms_;
  std::vector<Reply> replies_;
  Reply bad_request_;
  Reply not_found_;
  int listen_ = -1;
  int epoll_ = -1;
  int timer_ = -1;
  int port_ = 0;
  bool running_ = true;
  std::string commands_;
  std::vector<std::unique_ptr<Connection>> connections_;  // by descriptor
  unsigned long long accepted_ = 0;
  unsigned long long open_ = 0;
  unsigned long long peak_ = 0;
};

long number(const char* text, const char* option) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || value < 0) usage((std::string("bad ") + option).c_str());
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--backlog" && has_value) {
      options.backlog = static_cast<int>(std::min(number(argv[++i], "--backlog"), 65535L));
    } else if (arg == "--accept-delay-ms" && has_value) {
      options.accept_delay_ms = number(argv[++i], "--accept-delay-ms");
    } else if (arg == "--content-type" && has_value) {
      options.content_type = argv[++i];
    } else if (arg == "--content-encoding" && has_value) {
      options.content_encoding = argv[++i];
    } else if (arg == "--reply" && i + 2 < argc) {
      options.replies.emplace_back(argv[i + 1], argv[i + 2]);
      i += 2;
    } else {
      usage(("unknown argument " + std::string(arg)).c_str());
    }
  }
  if (options.replies.empty()) usage("no --reply given");
  // A client without a bound may open thousands of connections at once.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  std::signal(SIGPIPE, SIG_IGN);
  Server(options).run();
  return 0;
}
