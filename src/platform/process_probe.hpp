// What tests of child processes look at: which processes are running, found
// by what they carry rather than by their ids, which a run in a namespace of
// its own sees differently from its caller.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/scoped_env.hpp"

namespace sorv::platform::testing {

// What a bound on a run's end allows a busy machine beyond the moment the run
// was due to end. The faults such a bound is there for, a limit ignored, a
// held supervisor waited for, or a process that outlived its run, let a sleep
// of five minutes run its course, or wait for good, so the bound need only
// stay far short of that. It leaves room for the caller's own waits once the
// run is over (the reaping and the output's end) and for load: beside
// hundreds of evaluations at once on other CPUs, a run of `echo` took 7 s to
// start and 7 s more to end, and one 21 s in all.
inline constexpr std::chrono::seconds kSlack{30};

// How long a test waits for a process it started to say it is ready: on a
// machine at its limits, a shell may take seconds to start.
inline constexpr std::chrono::seconds kReadyWithin{60};

// Whether `holds` came true within `patience`, looked at every 10 ms.
template <class Holds>
bool within(std::chrono::milliseconds patience, Holds holds) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= until) return holds();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Whether the file at `path` is there within kReadyWithin.
inline bool appears(const std::string& path) {
  return within(kReadyWithin, [&] {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
  });
}

// The whole of a /proc file; nothing when the process it tells of is gone.
// One found a moment ago may go before the open, or after it: the kernel
// then fails the read (ESRCH), which a stream would throw from its buffer,
// ending whatever thread read it, and every test after.
inline std::string read_proc_file(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      // A read that failed, as one after the process went does, leaves no
      // whole text: the process counts as gone.
      if (n < 0) text.clear();
      break;
    }
  }
  ::close(fd);
  return text;
}

// Whether a SIGKILL waits for the process, to it or to its whole group of
// threads: it never runs another instruction of its own, though on a busy
// machine it may wait a while for a CPU to go on.
inline bool being_killed(pid_t pid) {
  const std::string status = read_proc_file("/proc/" + std::to_string(pid) + "/status");
  for (const std::string_view field : {"\nSigPnd:\t", "\nShdPnd:\t"}) {
    const auto at = status.find(field);
    if (at == std::string::npos) continue;
    const unsigned long long pending = std::strtoull(status.c_str() + at + field.size(), nullptr, 16);
    if ((pending >> (SIGKILL - 1)) & 1) return true;
  }
  return false;
}

// Running: not merely a zombie waiting for a reaper that may never come, nor
// a process already killed that has yet to go.
inline bool running(pid_t pid) {
  const std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z' && !being_killed(pid);
}

// Running processes, but this one, whose /proc file `file` passes `holds`.
template <class Holds>
std::vector<pid_t> processes_whose(const char* file, Holds holds) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (const dirent* e = ::readdir(proc)) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0 || pid == ::getpid()) continue;
    if (holds(read_proc_file("/proc/" + std::to_string(pid) + "/" + file)) && running(pid)) found.push_back(pid);
  }
  ::closedir(proc);
  return found;
}

// Running processes whose environment holds `entry`: whatever a run started
// carries the variables it was given, wherever it moved in the process tree.
inline std::vector<pid_t> processes_with(const std::string& entry) {
  return processes_whose("environ", [&](std::string_view env) {
    for (std::size_t i = 0, j; i < env.size(); i = j + 1) {
      j = env.find('\0', i);
      if (j == std::string_view::npos) j = env.size();
      if (env.substr(i, j - i) == entry) return true;
    }
    return false;
  });
}

// Running processes whose command line holds `text`.
inline std::vector<pid_t> processes_running(const std::string& text) {
  return processes_whose("cmdline",
                         [&](std::string_view cmdline) { return cmdline.find(text) != std::string_view::npos; });
}

// Those processes once they have had `patience` to go.
inline std::vector<pid_t> processes_left_with(const std::string& entry, std::chrono::milliseconds patience) {
  std::vector<pid_t> left;
  within(patience, [&] {
    left = processes_with(entry);
    return left.empty();
  });
  return left;
}

// Both ways a run is set apart: in a namespace where this system allows one
// (false), and without any (true), as where it does not.
inline constexpr bool kBothWays[] = {false, true};

// The variable that keeps runs out of namespaces, set for the one way and
// unset for the other.
inline ScopedEnv without_namespaces_if(bool without) {
  return ScopedEnv(kNoPidNamespaceVariable.data(), without ? "1" : nullptr);
}

// Whether this process holds capability `bit` (CAP_SYS_ADMIN is 21) in its
// effective set.
inline bool has_capability(int bit) {
  const std::string status = read_proc_file("/proc/self/status");
  const auto at = status.find("CapEff:\t");
  if (at == std::string::npos) return false;
  return (std::stoull(status.substr(at + 8, 16), nullptr, 16) >> bit) & 1;
}

inline void kill_all(const std::vector<pid_t>& pids) {
  for (const pid_t pid : pids) ::kill(pid, SIGKILL);
}

// Kills the running processes whose environment holds `entry`, again until
// none is found, for at most kSlack: those a fault left may still be starting
// others. How many were found the first time.
inline std::size_t kill_every_process_with(const std::string& entry) {
  std::vector<pid_t> found = processes_with(entry);
  const std::size_t first = found.size();
  within(kSlack, [&] {
    kill_all(found);
    found = processes_with(entry);
    return found.empty();
  });
  return first;
}

// The children of a process's threads, as the kernel lists them; none once
// the process is gone. Its threads may go while they are listed, which only
// leaves them out.
inline std::string children_text(const std::string& process) {
  std::string all;
  const std::string tasks = "/proc/" + process + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return all;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') all += read_proc_file(tasks + "/" + e->d_name + "/children");
  }
  ::closedir(dir);
  return all;
}

inline std::vector<pid_t> children_of(pid_t process) {
  std::vector<pid_t> out;
  std::istringstream in(children_text(std::to_string(process)));
  for (pid_t pid = 0; in >> pid;) out.push_back(pid);
  return out;
}

// This process's children, each with its name, state, parent and group as
// /proc says (empty when it has none), so that a failure says what was left.
inline std::string own_children() {
  std::string all;
  for (const pid_t pid : children_of(::getpid())) {
    const std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    // "pid (name) state parent group", the name possibly holding spaces.
    std::size_t end = stat.rfind(')');
    for (int field = 0; field < 4 && end != std::string::npos; ++field) end = stat.find(' ', end + 1);
    all += (stat.empty() ? std::to_string(pid) + " (gone)" : stat.substr(0, end)) + "; ";
  }
  return all;
}

// From a tracer a caller forked: the caller's other child, the supervisor of
// its run, looked for once `ready` holds, within kReadyWithin; 0 where none
// came.
inline pid_t callers_other_child(const std::function<bool()>& ready = nullptr) {
  pid_t found = 0;
  within(kReadyWithin, [&] {
    if (ready && !ready()) return false;
    for (const pid_t pid : children_of(::getppid())) {
      if (pid != ::getpid()) found = pid;
    }
    return found != 0;
  });
  return found;
}

// own_children() once they have had kSlack to go: a supervisor whose end
// outlasted its caller's wait is reaped by the caller's reaping thread as
// soon as it ends, which a busy machine may put off for seconds. One never
// reaped stays a zombie for good.
inline std::string children_left() {
  std::string left;
  within(kSlack, [&] {
    left = own_children();
    return left.empty();
  });
  return left;
}

// Holds a run's output open beyond the run's reach. Once the run has made
// `started` (a path), this process opens the output and error of a process of
// the run whose command line holds `mark` (by default `started`), through
// that process's /proc entry, and keeps them open until the holder is
// destroyed, which a test does once its run has returned: past any time the
// caller waits for the output to end, however late a busy machine lets the
// run go on. `go` is made once they are held, for the run to go on.
class OutputHolder {
 public:
  OutputHolder(std::string started, std::string go, std::string mark = "")
      : started_(std::move(started)),
        go_(std::move(go)),
        mark_(mark.empty() ? started_ : std::move(mark)),
        thread_([this] { hold(); }) {}
  ~OutputHolder() {
    {
      const std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_changed_.notify_all();
    thread_.join();
  }
  OutputHolder(const OutputHolder&) = delete;
  OutputHolder& operator=(const OutputHolder&) = delete;

 private:
  bool released() {
    const std::lock_guard lock(mutex_);
    return released_;
  }

  void hold() {
    int held[2] = {-1, -1};
    // A test that gave up on its run lets go at once.
    struct stat st{};
    within(kReadyWithin, [&] { return released() || ::stat(started_.c_str(), &st) == 0; });
    // The run's short-lived processes may go before they are opened; the one that waits for `go` stays.
    within(kReadyWithin, [&] {
      for (const pid_t pid : processes_running(mark_)) {
        for (int stream = 0; stream < 2; ++stream) {
          if (held[stream] >= 0) continue;
          const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(stream + 1);
          held[stream] = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        }
        if (held[0] < 0 || held[1] < 0) {
          for (int& fd : held) {
            if (fd >= 0) ::close(fd);
            fd = -1;
          }
        }
      }
      return held[1] >= 0 || released();
    });
    // Made all the same: a run left to wait for good would hide what went wrong.
    ::close(::open(go_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    {
      std::unique_lock lock(mutex_);
      released_changed_.wait(lock, [this] { return released_; });
    }
    for (const int fd : held) {
      if (fd >= 0) ::close(fd);
    }
  }

  std::string started_, go_, mark_;
  std::mutex mutex_;
  std::condition_variable released_changed_;
  bool released_ = false;
  std::thread thread_;
};

}  // namespace sorv::platform::testing
