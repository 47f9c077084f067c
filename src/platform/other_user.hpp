// Another user on the machine, for tests of what a run does where others
// may write: a copy of this process that has become nobody (which needs
// root). And a copy that can start no more processes or threads, as on a
// machine whose process table is full.
#pragma once

#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/scoped_env.hpp"
#include "platform/temp_dir.hpp"

namespace sorv::platform::testing {

inline constexpr uid_t kNobody = 65534;

// Makes this process the user and group `id`, without other groups, as any
// process that started as that user is: a change of user made it
// undumpable, and its /proc files root's. It keeps the working directory,
// which the user may be unable to search (a checkout made under umask 077,
// wherever the program was started): a caller that goes on by relative
// paths moves to one the user may search first.
inline bool become_user(uid_t id) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(id, id, id) == 0 && ::setresuid(id, id, id) == 0 &&
         ::prctl(PR_SET_DUMPABLE, 1) == 0;
}
inline bool become_nobody() { return become_user(kNobody); }

// A process of user `as` (0 or kNobody) that makes what `make` makes, says
// it is ready, and then runs `loop` over and over (or waits) until it is
// killed with this object.
class OtherUser {
 public:
  OtherUser(uid_t as, const std::function<bool()>& make, const std::function<void()>& loop = nullptr) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      if ((as != 0 && (::chdir("/") != 0 || !become_nobody())) || !make()) ::_exit(10);
      const char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) ::_exit(11);
      for (;;) {
        if (loop) {
          loop();
        } else {
          ::pause();
        }
      }
    }
    ::close(ready[1]);
    char byte = 0;
    ready_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  ~OtherUser() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;
  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// How another user can replace the name `path` at any time: by exchanging
// what it names with its own directory `theirs`, or by moving it to `away`
// and back. Each `loop` is one round, for OtherUser to run as fast as it can.
struct Replacing {
  std::string_view label;
  std::function<void()> loop;
};
inline std::vector<Replacing> ways_to_replace(const std::string& path, const std::string& theirs,
                                              const std::string& away) {
  return {
      {"exchanged", [=] { ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, theirs.c_str(), RENAME_EXCHANGE); }},
      {"moved away and back",
       [=] {
         if (::rename(path.c_str(), away.c_str()) == 0) ::rename(away.c_str(), path.c_str());
       }},
  };
}

// A fresh directory under /tmp, which every user may search, for what a copy
// of a test that became nobody is to use: the test's own temporary directory
// may lie where nobody may not (in a checkout made under umask 077).
inline TempDir dir_in_tmp() {
  const ScopedEnv in_tmp("TMPDIR", "/tmp");
  return TempDir();
}

// Gives `path` and everything below it to nobody, where this process is
// root: a copy of it that became nobody may then use them as its own.
// Elsewhere they are the user's own already.
inline bool hand_to_nobody(const std::string& path) {
  if (::geteuid() != 0) return true;
  bool all = ::lchown(path.c_str(), kNobody, kNobody) == 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    all = ::lchown(it->path().c_str(), kNobody, kNobody) == 0 && all;
  }
  return all && !ec;
}

// Leaves this process, a copy of a test made by fork(), as a machine whose
// process table is full leaves a program: unable to start another process or
// thread. A limit on processes of 0 does that, but binds no process of
// root's, nor one with CAP_SYS_RESOURCE or CAP_SYS_ADMIN: root becomes nobody
// first. Moves to /, which nobody may search. Returns what stood in the way;
// empty once nothing more can start.
inline std::string start_nothing_more() {
  if (::chdir("/") != 0) return "cannot move to /";
  if (::geteuid() == 0 && !become_nobody()) return "root cannot become nobody here";
  rlimit limit{};
  if (::getrlimit(RLIMIT_NPROC, &limit) != 0) return "no limit on processes to lower";
  limit.rlim_cur = 0;
  if (::setrlimit(RLIMIT_NPROC, &limit) != 0) return "the limit on processes cannot be lowered";
  const pid_t probe = ::fork();
  if (probe < 0) return "";
  if (probe == 0) ::_exit(0);
  ::waitpid(probe, nullptr, 0);
  return "the limit on processes does not bind this user (it has CAP_SYS_RESOURCE or CAP_SYS_ADMIN)";
}

// What `check` found (empty when all holds), or what it threw, in a copy of
// this process that can start nothing more (start_nothing_more).
struct Starved {
  std::string cannot;  // what kept the copy from being limited: nothing was checked
  std::string found;
};

inline Starved check_starved(const std::function<std::string()>& check) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return {"", "no pipe to report on"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    std::string said;
    if (const std::string cannot = start_nothing_more(); !cannot.empty()) {
      said = "!" + cannot;
    } else {
      try {
        said = "=" + check();
      } catch (const std::exception& e) {
        said = "=threw: " + std::string(e.what());
      } catch (...) {
        said = "=threw something other than a std::exception";
      }
    }
    for (std::size_t at = 0; at < said.size();) {
      const ssize_t n = ::write(report[1], said.data() + at, said.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ::_exit(1);
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  std::string said;
  char buffer[4096];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    said.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(report[0]);
  int status = 0;
  while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || said.empty())
    return {"", "the copy ended without a report (wait status " + std::to_string(status) + "): " + said};
  if (said.front() == '!') return {said.substr(1), ""};
  return {"", said.substr(1)};
}

}  // namespace sorv::platform::testing
