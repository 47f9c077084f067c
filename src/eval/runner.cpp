#include "eval/runner.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

#include "base/utf8.hpp"
#include "platform/sys_path.hpp"
#include "platform/unique_fd.hpp"

extern char** environ;

namespace sorv::eval {
namespace {

using platform::SysError;
using Clock = std::chrono::steady_clock;

using Fd = platform::UniqueFd;

// One output stream: read in pieces from the start, kept up to the cap, the
// rest drained so the child never blocks on a full pipe. Stops at end of file,
// a read error, or a byte on the stop pipe.
class Reader {
 public:
  Reader(int fd, int stop_fd, std::size_t cap) : fd_(fd), stop_fd_(stop_fd), cap_(cap) {
    thread_ = std::thread([this] { loop(); });
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() {
    if (thread_.joinable()) thread_.join();
  }

  // Waits for end of file until `deadline`; false when it has not come.
  bool wait_done(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return done_cv_.wait_until(lock, deadline, [this] { return done_; });
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::string take() {
    std::lock_guard lock(mutex_);
    return std::move(kept_);
  }

 private:
  void loop() {
    char buffer[kReadChunk];
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) break;
      if (fds[0].revents == 0) continue;
      const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(mutex_);
      append(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    fd_.reset();
    std::lock_guard lock(mutex_);
    done_ = true;
    done_cv_.notify_all();
  }

  void append(std::string_view piece) {
    if (truncated_) return;
    const std::size_t room = cap_ - std::min(cap_, kept_.size());
    if (piece.size() <= room) {
      kept_.append(piece);
      return;
    }
    kept_.append(piece.substr(0, room));
    kept_.append(kTruncatedMarker);
    truncated_ = true;
  }

  Fd fd_;
  int stop_fd_;
  std::size_t cap_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  bool truncated_ = false;
  std::string kept_;
  std::thread thread_;
};

void sleep_for(std::chrono::nanoseconds d) {
  timespec ts{static_cast<time_t>(d.count() / 1'000'000'000), static_cast<long>(d.count() % 1'000'000'000)};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Writes all of `data` to a socket; MSG_NOSIGNAL keeps a child that closed
// its input from raising SIGPIPE in this process.
std::optional<SysError> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError::from_errno(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> current_environment() {
  std::vector<std::pair<std::string, std::string>> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

void set_env(std::vector<std::pair<std::string, std::string>>& env, std::string_view name,
             std::optional<std::string_view> value) {
  auto it = std::find_if(env.begin(), env.end(), [&](const auto& kv) { return kv.first == name; });
  if (!value) {
    std::erase_if(env, [&](const auto& kv) { return kv.first == name; });
  } else if (it != env.end()) {
    it->second = std::string(*value);
  } else {
    env.emplace_back(std::string(name), std::string(*value));
  }
}

std::expected<ChildResult, SysError> run_child(const ChildSpec& spec) {
  // Cut at a NUL, these would name another program or another directory.
  const auto program = platform::SysPath::from(spec.program);
  if (!program) return std::unexpected(program.error());
  const auto cwd = platform::SysPath::from(spec.cwd);
  if (!cwd) return std::unexpected(cwd.error());
  std::vector<std::string> argv_text;
  argv_text.push_back(spec.program);
  argv_text.insert(argv_text.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [name, value] : spec.env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_pipe[2], err_pipe[2], stop_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(SysError::from_errno(errno));
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(SysError::from_errno(errno));
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) return std::unexpected(SysError::from_errno(errno));
  Fd stop_read(stop_pipe[0]), stop_write(stop_pipe[1]);
  Fd in_parent, in_child;
  if (spec.input) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      return std::unexpected(SysError::from_errno(errno));
    }
    in_parent.reset(pair[0]);
    in_child.reset(pair[1]);
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  if (spec.input) {
    posix_spawn_file_actions_adddup2(&actions, in_child.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  // Descriptors opened elsewhere without close-on-exec stay behind.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, program->c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  out_write.reset();
  err_write.reset();
  in_child.reset();
  if (spawned != 0) return std::unexpected(SysError::from_errno(spawned));

  ChildResult result;
  {
    Reader out_reader(out_read.get(), stop_read.get(), spec.output_cap);
    out_read.release();  // the reader owns it now
    Reader err_reader(err_read.get(), stop_read.get(), spec.output_cap);
    err_read.release();
    if (spec.input) {
      result.input_error = write_all(in_parent.get(), *spec.input);
      in_parent.reset();
    }

    const std::optional<Clock::time_point> deadline =
        spec.timeout ? std::optional(Clock::now() + *spec.timeout) : std::nullopt;
    bool exited = false;
    bool wait_failed = false;
    for (;;) {
      siginfo_t info{};
      // WNOWAIT leaves the child a zombie: its pid, and so its group id,
      // cannot be reused until it is reaped below, after the group is killed.
      const int waited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
      if (waited == 0 && info.si_pid == pid) {
        exited = true;
        break;
      }
      if (waited != 0 && errno != EINTR) {
        wait_failed = true;
        break;
      }
      if (deadline && Clock::now() >= *deadline) {
        result.timed_out = true;
        break;
      }
      sleep_for(kPollInterval);
    }
    int status = 0;
    if (!wait_failed) {
      // The child is ours and not yet reaped, so these ids are still its own.
      ::killpg(pid, SIGKILL);
      if (result.timed_out) ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (exited && !result.timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    }
    // With the wait failed (the child reaped elsewhere), its ids may already
    // belong to someone else: nothing is killed.

    const Clock::time_point collect_by = Clock::now() + kGracePeriod;
    out_reader.wait_done(collect_by);
    err_reader.wait_done(collect_by);
    // A process outside the group may still hold the pipes: the readers are
    // told to stop, and joined, never left behind.
    const char stop = 1;
    while (::write(stop_write.get(), &stop, 1) < 0 && errno == EINTR) {
    }
    out_reader.join();
    err_reader.join();
    result.out = out_reader.take();
    result.err = err_reader.take();
  }
  return result;
}

RunOutcome run_with_timeout(const RunSpec& spec) {
  RunOutcome outcome;
  if (spec.command.empty()) {
    outcome.stderr_text = "output_matches: [output_match].run is empty";
    return outcome;
  }
  ChildSpec child;
  child.program = spec.command.front();
  child.args.assign(spec.command.begin() + 1, spec.command.end());
  child.cwd = spec.cwd.empty() ? "." : spec.cwd;
  child.env = current_environment();
  set_env(child.env, "SORV_EVAL_SANDBOX", "1");
  for (const auto& [name, value] : spec.env) {
    set_env(child.env, name, value ? std::optional<std::string_view>(*value) : std::nullopt);
  }
  if (spec.timeout_ms) {
    constexpr std::uint64_t kMaxMs = std::uint64_t{1} << 52;  // keeps the clock arithmetic in range
    child.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(*spec.timeout_ms, kMaxMs)));
  }
  auto ran = run_child(child);
  if (!ran) {
    outcome.stderr_text =
        "runtime not found: " + spec.command.front() + " (" + ran.error().message + " (os error " +
        std::to_string(ran.error().code) + "))";
    return outcome;
  }
  outcome.stdout_text = base::to_utf8_lossy(ran->out);
  outcome.stderr_text = base::to_utf8_lossy(ran->err);
  outcome.exit_code = ran->exit_code;
  outcome.timed_out = ran->timed_out;
  return outcome;
}

}  // namespace sorv::eval
