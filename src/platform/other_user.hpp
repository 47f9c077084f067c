// Another user on the machine, for tests of what a run does where others
// may write: a copy of this process that has become nobody. Needs root.
#pragma once

#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <functional>

namespace sorv::platform::testing {

inline constexpr uid_t kNobody = 65534;

// Makes this process nobody, as any process that started as that user is: a
// change of user made it undumpable, and its /proc files root's. It keeps
// the working directory, which nobody may be unable to search (a checkout
// made under umask 077, wherever the program was started): a caller that
// goes on by relative paths moves to one nobody may search first.
inline bool become_nobody() {
  if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
      ::setresuid(kNobody, kNobody, kNobody) != 0) {
    return false;
  }
  ::prctl(PR_SET_DUMPABLE, 1);
  return true;
}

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

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace sorv::platform::testing
