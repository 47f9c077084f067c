// What a run in a namespace of its own makes of the caller's temporary
// directories where other users may write them, and what stays of it.
#include "platform/run_view.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/sanitizers.hpp"
#include "platform/allocation_fault.hpp"
#include "platform/child_process.hpp"
#include "platform/file_util.hpp"
#include "platform/other_user.hpp"
#include "platform/process_probe.hpp"
#include "platform/scoped_env.hpp"
#include "platform/temp_dir.hpp"

namespace sorv::platform {
namespace {

using std::chrono::milliseconds;
using testing::kNobody;
using testing::OtherUser;
using Clock = std::chrono::steady_clock;

ChildSpec shell(std::string script) {
  ChildSpec spec;
  spec.program = "sh";
  spec.args = {"-c", std::move(script)};
  spec.env = current_environment();
  spec.timeout = milliseconds(60'000);
  return spec;
}

bool runs_in_a_namespace() {
  const auto probe = run_child(shell("echo $PPID"));
  return probe && probe->out == "1\n";
}

// Why this test cannot run here, or empty.
std::string cannot_run_here() {
  if (::geteuid() != 0) return "becoming another user and mounting need root";
  if (!runs_in_a_namespace()) return "runs get no namespace here";
  return "";
}

// Puts this process in a mount namespace of its own, with a fresh file
// system on each of `dirs`, whose root takes the mode given with it. Empty
// when done, else what failed.
std::string fresh_file_systems(const std::vector<std::pair<std::string, mode_t>>& dirs) {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("private mounts: ") + std::strerror(errno);
  for (const auto& [dir, mode] : dirs) {
    char options[32];
    std::snprintf(options, sizeof options, "mode=%o", static_cast<unsigned>(mode));
    if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options) != 0)
      return "mount " + dir + ": " + std::strerror(errno);
  }
  return "";
}

// A directory of this test's own outside /tmp and /dev/shm, where a run's
// $TMPDIR there is a temporary directory of its own.
TempDir temp_dir_elsewhere() {
  const ScopedEnv elsewhere("TMPDIR", "/var/tmp");
  return TempDir();
}

// What a check returns where the machine lacks what it needs.
constexpr std::string_view kCannotRunHere = "cannot run here";

// Runs `check` in a copy of this process; fails with what it found. False
// where the check said it cannot run here.
bool holds_in_a_child(const std::function<std::string()>& check) {
  const int status = in_child([&] {
    const std::string found = check();
    if (found.empty()) return 0;
    if (found == kCannotRunHere) return 2;
    std::fprintf(stderr, "%s\n", found.c_str());
    return 1;
  });
  if (status != 2) {
    EXPECT_EQ(status, 0);
  }
  return status != 2;
}

// Whatever names appear, go or move in the directories it watches.
class NameWatch {
 public:
  explicit NameWatch(const std::vector<std::string>& dirs) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    for (const std::string& dir : dirs) {
      watches_.push_back(::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO));
      dirs_.push_back(dir);
    }
  }
  ~NameWatch() { ::close(fd_); }
  NameWatch(const NameWatch&) = delete;
  NameWatch& operator=(const NameWatch&) = delete;

  bool watching() const {
    return fd_ >= 0 && std::all_of(watches_.begin(), watches_.end(), [](int w) { return w >= 0; });
  }
  // "dir/name" of each name seen since the last call.
  std::string seen() {
    std::string found;
    alignas(inotify_event) char buffer[8192];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        for (std::size_t i = 0; i < watches_.size(); ++i) {
          if (watches_[i] == event->wd) found += dirs_[i] + "/" + (event->len ? event->name : "") + " ";
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return found;
  }

 private:
  int fd_;
  std::vector<int> watches_;
  std::vector<std::string> dirs_;
};

// Where others may write a temporary directory and it is not sticky, a name
// made there is another user's to move: a directory the run made could be
// exchanged with one of the caller's, which the run would use and at its end
// remove with all it holds, or moved away, taking the run's namespace with
// it. So the run makes no name there at all, not even where another user
// took the name of the runs' directory, and keeps its namespace all the
// same: what it writes there reaches none of the caller's directories.
// Where no temporary directory would do, it fails before its command runs,
// naming the directory.
TEST(RunView, MakesNoNameWhereOthersMayRename) {
  if (const std::string why = cannot_run_here(); !why.empty()) GTEST_SKIP() << why;
  const TempDir tmpdir = temp_dir_elsewhere();
  const std::vector<std::string> dirs{"/tmp", "/dev/shm", tmpdir.path()};
  constexpr mode_t kOpen = 0777, kSticky = 01777;
  const struct {
    std::string_view label;
    mode_t modes[3];  // of /tmp, /dev/shm and $TMPDIR
    bool squat;       // another user holds the runs' directory's name in each open one
  } cases[] = {
      {"$TMPDIR open", {kSticky, kSticky, kOpen}, false},
      {"$TMPDIR open, its name taken", {kSticky, kSticky, kOpen}, true},
      {"/tmp open", {kOpen, kSticky, kSticky}, false},
      {"/tmp and /dev/shm open, their names taken", {kOpen, kOpen, kSticky}, true},
      {"all open", {kOpen, kOpen, kOpen}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    holds_in_a_child([&]() -> std::string {
      std::vector<std::pair<std::string, mode_t>> fresh;
      std::vector<std::string> open;
      for (std::size_t i = 0; i < dirs.size(); ++i) {
        fresh.emplace_back(dirs[i], c.modes[i]);
        if (c.modes[i] == kOpen) open.push_back(dirs[i]);
      }
      if (std::string failed = fresh_file_systems(fresh); !failed.empty()) return failed;
      if (c.squat) {
        const OtherUser squatter(kNobody, [&] {
          return std::all_of(open.begin(), open.end(), [](const std::string& d) {
            return ::mkdir((d + "/" + run_home_name(0)).c_str(), 0700) == 0;
          });
        });
        if (!squatter.ready()) return "the squat could not be made";
      }
      NameWatch watch(open);
      if (!watch.watching()) return std::string("inotify: ") + std::strerror(errno);
      ChildSpec spec = shell(
          "for d in /tmp /dev/shm \"$TMPDIR\"; do echo x > \"$d/made\" && cat \"$d/made\" || exit 1; done;"
          " echo $PPID");
      set_env(spec.env, "TMPDIR", dirs[2]);
      const auto r = run_child(spec);
      std::string found;
      if (const std::string seen = watch.seen(); !seen.empty()) found += "names made or moved: " + seen + "\n";
      if (open.size() == dirs.size()) {
        if (r) return found + "ran where no directory was safe: [" + r->out + "] " + r->err;
        if (r.error().display().find("'/tmp'") == std::string::npos)
          found += "the error names no directory: " + r.error().display() + "\n";
      } else if (!r) {
        found += "failed: " + r.error().display() + "\n";
      } else if (r->exit_code != 0 || r->out != "x\nx\nx\n1\n") {
        found += "the run: [" + r->out + "] " + r->err + "\n";
      }
      for (const std::string& dir : dirs) {
        if (::access((dir + "/made").c_str(), F_OK) == 0) found += "the run wrote into the caller's " + dir + "\n";
      }
      return found;
    });
  }
}

// Where the runs' $TMPDIR lies in a directory others may write, another user
// exchanges it with a directory of its own, over and over, while the caller
// runs. A run the caller planned with a namespace keeps it or fails, naming
// the directory: it never goes on without it, writing where the caller's
// files lie.
TEST(RunView, ARunNeverGoesWithoutItsNamespaceBecauseANameMoved) {
  if (const std::string why = cannot_run_here(); !why.empty()) GTEST_SKIP() << why;
  const TempDir parent = temp_dir_elsewhere();
  holds_in_a_child([&]() -> std::string {
    if (std::string failed = fresh_file_systems({{"/tmp", 01777}, {"/dev/shm", 01777}, {parent.path(), 0777}});
        !failed.empty())
      return failed;
    const std::string tmpdir = parent / "t", other = parent / "u";
    if (::mkdir(tmpdir.c_str(), 0755) != 0) return "mkdir " + tmpdir + ": " + std::strerror(errno);
    const OtherUser swapper(
        kNobody, [&] { return ::mkdir(other.c_str(), 0755) == 0; },
        [&] { ::renameat2(AT_FDCWD, tmpdir.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE); });
    if (!swapper.ready()) return "the other user's directory could not be made";
    std::string found;
    for (int i = 0; i < 200; ++i) {
      ChildSpec spec = shell("echo $PPID");
      set_env(spec.env, "TMPDIR", tmpdir);
      const auto r = run_child(spec);
      if (!r) {
        if (r.error().display().find(tmpdir) == std::string::npos)
          found += "run " + std::to_string(i) + ": " + r.error().display() + "\n";
        continue;
      }
      if (r->out != "1\n")
        found += "run " + std::to_string(i) + " went without its namespace: [" + r->out + "] " + r->err + "\n";
    }
    return found;
  });
}

// Runs, 200 times, a command that marks in `marks` that it started and
// writes in $TMPDIR, given as `tmpdir`; what went otherwise than failing
// before the command, with an error that holds `named`.
std::string runs_fail_naming(const std::string& tmpdir, const std::string& named, const TempDir& marks) {
  std::string found;
  for (int i = 0; i < 200 && found.size() < 4000; ++i) {
    const std::string ran = marks / ("ran-" + std::to_string(i));
    ChildSpec spec = shell("touch \"$1\"; echo x > \"$TMPDIR/made\"");
    spec.args.insert(spec.args.end(), {"sh", ran});
    set_env(spec.env, "TMPDIR", tmpdir);
    const auto r = run_child(spec);
    if (::unlink(ran.c_str()) == 0) found += "run " + std::to_string(i) + " started its command\n";
    if (r) {
      found += "run " + std::to_string(i) + " ran: [" + r->out + "] " + r->err + "\n";
    } else if (r.error().display().find(named) == std::string::npos) {
      found += "run " + std::to_string(i) + " failed naming another: " + r.error().display() + "\n";
    }
  }
  return found;
}

// Where a directory on the way to the runs' $TMPDIR is open to others, its
// child's name can be replaced at any time, even once the run's overlays are
// mounted: another user exchanges $TMPDIR with a directory of its own, or
// moves it away and back, as fast as it can. Every run the caller planned
// with a namespace fails before its command starts, naming that directory;
// nothing of it lands in the other user's directory, nor in the caller's.
// A $TMPDIR that is not there fails the same way, naming it: dropped from
// the plan, the run would make its files in whatever stood at that name.
TEST(RunView, FailsWhereANameOnTheWayToItsTemporaryDirectoryMayBeReplaced) {
  if (const std::string why = cannot_run_here(); !why.empty()) GTEST_SKIP() << why;
  const TempDir parent = temp_dir_elsewhere();
  const TempDir marks = temp_dir_elsewhere();
  const std::string tmpdir = parent / "td", theirs = parent / "theirs", away = parent / "away";
  for (const auto& c : testing::ways_to_replace(tmpdir, theirs, away)) {
    SCOPED_TRACE(c.label);
    holds_in_a_child([&]() -> std::string {
      if (std::string failed = fresh_file_systems({{"/tmp", 01777}, {"/dev/shm", 01777}, {parent.path(), 0777}});
          !failed.empty())
        return failed;
      if (::mkdir(tmpdir.c_str(), 0700) != 0 || ::chmod(tmpdir.c_str(), 01777) != 0)
        return "mkdir " + tmpdir + ": " + std::strerror(errno);
      if (::mkdir(theirs.c_str(), 0777) != 0 || ::chown(theirs.c_str(), kNobody, kNobody) != 0)
        return "mkdir " + theirs + ": " + std::strerror(errno);
      // Whatever names each of the two directories holds, wherever it moves.
      NameWatch watch({tmpdir, theirs});
      if (!watch.watching()) return std::string("inotify: ") + std::strerror(errno);
      const OtherUser other(kNobody, [] { return true; }, c.loop);
      if (!other.ready()) return "the other user could not start";
      std::string found = runs_fail_naming(tmpdir, "through '" + parent.path() + "'", marks);
      if (const std::string seen = watch.seen(); !seen.empty()) found += "names made or moved: " + seen + "\n";
      return found;
    });
  }
  // Not there at all, where names hold on the way.
  holds_in_a_child([&]() -> std::string {
    ChildSpec spec = shell("touch \"$1\"");
    const std::string ran = marks / "ran-missing", missing = marks / "missing";
    spec.args.insert(spec.args.end(), {"sh", ran});
    set_env(spec.env, "TMPDIR", missing);
    const auto r = run_child(spec);
    if (r) return "ran without its $TMPDIR: [" + r->out + "] " + r->err;
    std::string found;
    if (::access(ran.c_str(), F_OK) == 0) found += "the run started its command\n";
    if (r.error().display().find("'" + missing + "' cannot be opened") == std::string::npos)
      found += "the error names no missing directory: " + r.error().display() + "\n";
    return found;
  });
}

// In a sticky directory others may write, each may rename its own entries
// at any time: another user's directory or link there is that user's to
// replace, the last on the way to $TMPDIR, one that ".." climbs out of, or
// one a link goes through. A relative $TMPDIR is looked up wherever each of
// the run's programs stands. Another user replaces such a name as fast as
// it can while the caller runs: every run the caller planned with a
// namespace fails before its command starts, naming it, and nothing of the
// run lands in a directory of the other user's or in the caller's.
TEST(RunView, FailsWhereAnotherUserMayRenameANameItsProgramsWouldResolve) {
  if (const std::string why = cannot_run_here(); !why.empty()) GTEST_SKIP() << why;
  // Another user's names go in `shared`, a fresh file system with the case's
  // mode; root's in `roots`, beside it.
  const TempDir shared = temp_dir_elsewhere();
  const TempDir roots = temp_dir_elsewhere();
  const TempDir marks = temp_dir_elsewhere();
  const std::string& s = shared.path();
  const std::string closed = roots / "closed", held = roots / "held";
  ASSERT_EQ(::mkdir(closed.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(held.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(held.c_str(), 0755), 0);  // whatever the umask
  ASSERT_EQ(::mkdir((held + "/td").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((held + "/td").c_str(), 01777), 0);
  const auto dirs = [](std::vector<std::string> made) {
    return [made] {
      return std::all_of(made.begin(), made.end(), [](const std::string& d) { return ::mkdir(d.c_str(), 0777) == 0; });
    };
  };
  const auto link = [](std::string target, std::string at) {
    return [=] { return ::symlink(target.c_str(), at.c_str()) == 0; };
  };
  const auto both = [](std::function<bool()> a, std::function<bool()> b) { return [=] { return a() && b(); }; };
  const auto exchange = [](std::string a, std::string b) {
    return [=] { ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE); };
  };
  // Named as reached through, or as missing while moved away.
  const std::string theirs = s + "/theirs", through = "'" + theirs + "'";
  const struct {
    std::string_view label;
    mode_t mode;  // of `shared`
    std::string tmpdir;
    std::string named;  // what the error must hold
    std::function<bool()> make;  // the other user's names
    std::function<void()> loop;
    std::vector<std::string> watched;  // no name may come or go in these
  } cases[] = {
      {"their directory, exchanged with their link to the caller's closed directory",
       01777,
       theirs,
       through,
       both(dirs({theirs}), link(closed, s + "/lnk")),
       exchange(theirs, s + "/lnk"),
       {closed}},
      {"their directory, exchanged with another of theirs",
       01777,
       theirs,
       through,
       dirs({theirs, s + "/other"}),
       exchange(theirs, s + "/other"),
       {}},
      {"their directory, moved away and back",
       01777,
       theirs,
       through,
       dirs({theirs}),
       [&] {
         if (::rename(theirs.c_str(), (s + "/away").c_str()) == 0) ::rename((s + "/away").c_str(), theirs.c_str());
       },
       {}},
      {"\"..\" after their directory, exchanged with their link to a directory of theirs",
       01777,
       theirs + "/..",
       through,
       both(dirs({theirs, s + "/mine", s + "/mine/deep"}), link("mine/deep", s + "/lnk")),
       exchange(theirs, s + "/lnk"),
       {}},
      {"their link on the way, exchanged with another link of theirs",
       01777,
       s + "/their_link/td",
       "'" + s + "/their_link'",
       both(link(held, s + "/their_link"), both(dirs({s + "/mine", s + "/mine/td"}), link("mine", s + "/other_link"))),
       exchange(s + "/their_link", s + "/other_link"),
       {held + "/td"}},
      {"relative, exchanged in an open directory",
       0777,
       "td",
       "'td' is not an absolute path",
       dirs({theirs}),
       exchange(s + "/td", theirs),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    holds_in_a_child([&]() -> std::string {
      if (std::string failed = fresh_file_systems({{"/tmp", 01777}, {"/dev/shm", 01777}, {s, c.mode}}); !failed.empty())
        return failed;
      // Root's own $TMPDIR in the open directory, which the other user may
      // exchange all the same; the caller stands there.
      if (c.mode == 0777 && (::mkdir((s + "/td").c_str(), 0755) != 0 || ::chdir(s.c_str()) != 0))
        return "the caller's directory: " + std::string(std::strerror(errno));
      const OtherUser other(kNobody, c.make);
      if (!other.ready()) return "the other user's names could not be made";
      // Every directory of the other user's, by what it is, wherever it moves.
      std::vector<std::string> watched = c.watched;
      for (const std::string& name : list_dir(s)) {
        struct stat st{};
        if (::lstat((s + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) watched.push_back(s + "/" + name);
      }
      if (::access((s + "/mine/deep").c_str(), F_OK) == 0) watched.push_back(s + "/mine/deep");
      if (::access((s + "/mine/td").c_str(), F_OK) == 0) watched.push_back(s + "/mine/td");
      NameWatch watch(watched);
      if (!watch.watching()) return std::string("inotify: ") + std::strerror(errno);
      const OtherUser replacer(kNobody, [] { return true; }, c.loop);
      if (!replacer.ready()) return "the other user could not start";
      std::string found = runs_fail_naming(c.tmpdir, c.named, marks);
      if (const std::string seen = watch.seen(); !seen.empty()) found += "names made or moved: " + seen + "\n";
      return found;
    });
  }
}

// The run's programs read $TMPDIR otherwise than the kernel: Python's
// tempfile and a shell's cd take ".." by the text, and a name of /proc or
// /dev/fd means another directory, or none, in each process. Each of them,
// standing anywhere, finds the very directory the plan judged, and its
// overlay where the run has its namespace, or the run fails before its
// command, naming $TMPDIR as given. So too where the run goes without the
// namespace, its $TMPDIR inside a directory it sees whole (its working
// directory, or the caller's in /tmp): judged all the same, it is given as
// judged. Given twice, it is given once, as judged.
TEST(RunView, ItsProgramsFindTheTemporaryDirectoryThePlanJudged) {
  if (const std::string why = cannot_run_here(); !why.empty()) GTEST_SKIP() << why;
  const TempDir shared = temp_dir_elsewhere();
  const TempDir marks = temp_dir_elsewhere();
  const std::string& s = shared.path();
  // The interpreter the link on PATH leads to (a virtual environment's is a
  // link): only one outside /tmp and /dev/shm, which each case lays anew,
  // is there to run.
  const std::string python = [] {
    const auto found = run_child(shell("command -v python3"));
    if (!found || found->exit_code != 0) return std::string();
    std::error_code error;
    const std::string real = std::filesystem::canonical(found->out.substr(0, found->out.find('\n')), error).native();
    return error || real.starts_with("/tmp/") || real.starts_with("/dev/shm/") ? std::string() : real;
  }();
  // Makes a file in $TMPDIR as a shell's cd reaches it and as Python's
  // tempfile does, each from "/", and says where each landed.
  const std::string script =
      "touch \"$1\"; cd / && cd \"$TMPDIR\" && echo x > sh-made && echo sh:$(ls \"$TMPDIR\" | grep -c sh-made) &&"
      " { [ -z \"$2\" ] || \"$2\" -c 'import os, tempfile; os.chdir(\"/\");"
      " f = tempfile.NamedTemporaryFile(prefix=\"py-made\", delete=False); print(\"py:\" + str(int(any("
      "n.startswith(\"py-made\") for n in os.listdir(os.environ[\"TMPDIR\"])))))'; } &&"
      " { [ $PPID = 1 ] && echo namespace || echo none; }";
  enum class Goes { kInItsNamespace, kWithout, kNot };  // kNot: fails before its command, naming $TMPDIR and where
  // Root's directories, in a sticky one, and another user's: "home/link/.."
  // is "real" to the kernel and "home" to the text. The caller stands in
  // "real", and holds "real/x" open as 7.
  const std::string in_tmp = "/tmp/job";
  const struct {
    std::string_view label;
    std::string base;      // where the directories lie
    std::string tmpdir;    // "BASE" stands for `base`
    std::string then;      // a second $TMPDIR, where not empty
    bool in_the_workspace;  // the run's working directory is `base`
    Goes goes;
  } cases[] = {
      {"\"..\" after root's link", s, "BASE/home/link/../x", "", false, Goes::kInItsNamespace},
      {"\"..\" after root's link, in the workspace", s, "BASE/home/link/../x", "", true, Goes::kWithout},
      {"\"..\" after root's link, in the caller's working directory in /tmp", in_tmp, "BASE/home/link/../x", "", false,
       Goes::kWithout},
      {"\"..\" after root's link, then another user's directory, in the workspace", s, "BASE/home/link/../x",
       "BASE/home/x", true, Goes::kWithout},
      {"a descriptor of the caller's, through /dev/fd", s, "/dev/fd/7", "", false, Goes::kNot},
      {"the caller's working directory, through /proc/self", s, "/proc/self/cwd/x", "", false, Goes::kNot},
      {"a process standing in a file system of another namespace", s, "/proc/PID/cwd", "", false, Goes::kNot},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    holds_in_a_child([&]() -> std::string {
      if (std::string failed = fresh_file_systems({{"/tmp", 01777}, {"/dev/shm", 01777}, {s, 01777}}); !failed.empty())
        return failed;
      const std::string& b = c.base;
      const std::string home = b + "/home", real = b + "/real", theirs = home + "/x", judged = real + "/x";
      std::vector<std::pair<std::string, mode_t>> made{
          {home, 01777}, {real, 0755}, {real + "/a", 0755}, {judged, 01777}, {theirs, 0777}};
      if (b != s) made.insert(made.begin(), {b, 0755});
      for (const auto& [dir, mode] : made) {
        if (::mkdir(dir.c_str(), 0700) != 0 || ::chmod(dir.c_str(), mode) != 0)
          return "mkdir " + dir + ": " + std::strerror(errno);
      }
      if (::chown(theirs.c_str(), kNobody, kNobody) != 0 || ::symlink("../real/a", (home + "/link").c_str()) != 0)
        return "the other user's directory, root's link: " + std::string(std::strerror(errno));
      const int held = ::open(judged.c_str(), O_RDONLY | O_DIRECTORY);
      if (held < 0 || ::dup2(held, 7) != 7 || ::chdir(real.c_str()) != 0)
        return "the caller's descriptor: " + std::string(std::strerror(errno));
      // Root, standing in a file system that only its own mount namespace shows.
      const OtherUser elsewhere(0, [&] {
        return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount("tmpfs", judged.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0 &&
               ::chdir(judged.c_str()) == 0;
      });
      if (!elsewhere.ready()) return "the process in another mount namespace could not start";
      const auto placed = [&](std::string path) {
        for (const auto& [mark, value] : {std::pair{"BASE", b}, {"PID", std::to_string(elsewhere.pid())}}) {
          if (const auto at = path.find(mark); at != std::string::npos) path.replace(at, std::strlen(mark), value);
        }
        return path;
      };
      const std::string tmpdir = placed(c.tmpdir);
      const std::string ran = marks / "ran";
      ChildSpec spec = shell(script);
      spec.args.insert(spec.args.end(), {"sh", ran, python});
      if (c.in_the_workspace) spec.cwd = b;
      set_env(spec.env, "TMPDIR", tmpdir);
      if (!c.then.empty()) spec.env.emplace_back("TMPDIR", placed(c.then));
      const auto r = run_child(spec);
      std::string found;
      const bool started = ::unlink(ran.c_str()) == 0;
      if (c.goes != Goes::kNot) {
        const std::string wanted = std::string(python.empty() ? "sh:1\n" : "sh:1\npy:1\n") +
                                   (c.goes == Goes::kInItsNamespace ? "namespace\n" : "none\n");
        if (!r) {
          found += "failed: " + r.error().display() + "\n";
        } else if (r->exit_code != 0 || r->out != wanted) {
          found += "the run: [" + r->out + "] " + r->err + "\n";
        }
      } else if (r) {
        found += "ran: [" + r->out + "] " + r->err + "\n";
      } else {
        if (started) found += "the run started its command\n";
        const std::string text = r.error().display();
        if (text.find("'" + tmpdir + "' is reached through '/proc'") == std::string::npos)
          found += "the error names neither: " + text + "\n";
      }
      // Nothing lands in the other user's directory. Root's keeps what the
      // run made there only where it has no namespace; the user's
      // directory for runs stays, empty, for the next run.
      std::vector<std::string> kept_nothing{theirs, judged + "/" + run_home_name(0)};
      if (c.goes != Goes::kWithout) kept_nothing.push_back(judged);
      for (const std::string& dir : kept_nothing) {
        if (::access(dir.c_str(), F_OK) != 0) continue;
        for (const std::string& name : list_dir(dir)) {
          if (name != run_home_name(0)) found += "left in " + dir + ": " + name + "\n";
        }
      }
      return found;
    });
  }
  if (python.empty())
    GTEST_SKIP() << "no python3 on PATH outside /tmp and /dev/shm, which each case lays anew: only the shell's "
                    "reading was tried";
}

// The temporary directories of every day run whole in their namespace: what
// the run makes there is its own, and the caller's directory keeps nothing.
// Its programs are given $TMPDIR as the walk reached it, which they read by
// the text as the kernel does.
TEST(RunView, EverydayTemporaryDirectoriesRunWhole) {
  if (const std::string why = cannot_run_here(); !why.empty()) GTEST_SKIP() << why;
  const TempDir shared = temp_dir_elsewhere();
  const TempDir roots = temp_dir_elsewhere();
  const std::string& s = shared.path();
  // As the kernel names them, wherever the test's temporary directories lie.
  const std::string real_s = std::filesystem::canonical(s).native(),
                    real_roots = std::filesystem::canonical(roots.path()).native();
  const struct {
    std::string_view label;
    std::string tmpdir;
    std::string given;  // to the run's programs
    std::string lands;  // the caller's directory where the run's file would land without its namespace
  } cases[] = {
      {"/tmp", "/tmp", "/tmp", "/tmp"},
      {"/tmp/", "/tmp/", "/tmp", "/tmp"},
      {"/tmp/.", "/tmp/.", "/tmp", "/tmp"},
      {"a directory of the caller's elsewhere", roots.path(), real_roots, roots.path()},
      {"the caller's directory in a sticky one", s + "/mine", real_s + "/mine", s + "/mine"},
      {"through the caller's link in a sticky one", s + "/link", real_s + "/mine", s + "/mine"},
      {"through the caller's directory and \"..\"", s + "/mine/..", real_s, s},
      {"bound over the caller's directory in a sticky one", s + "/bound", real_s + "/bound", roots.path()},
      {"a file system of its own", s + "/own", real_s + "/own", s + "/own"},
  };
  holds_in_a_child([&]() -> std::string {
    if (std::string failed = fresh_file_systems({{"/tmp", 01777}, {"/dev/shm", 01777}, {s, 01777}}); !failed.empty())
      return failed;
    if (::mkdir((s + "/mine").c_str(), 0700) != 0 || ::symlink("mine", (s + "/link").c_str()) != 0 ||
        ::mkdir((s + "/bound").c_str(), 0700) != 0 ||
        ::mount(roots.path().c_str(), (s + "/bound").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mkdir((s + "/own").c_str(), 0700) != 0 ||
        ::mount("tmpfs", (s + "/own").c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
      return "the caller's directories: " + std::string(std::strerror(errno));
    std::string found;
    for (const auto& c : cases) {
      ChildSpec spec =
          shell("printf '%s\\n' \"$TMPDIR\"; echo x > \"$TMPDIR/made\" && cat \"$TMPDIR/made\" && echo $PPID");
      set_env(spec.env, "TMPDIR", c.tmpdir);
      const auto r = run_child(spec);
      if (!r) {
        found += std::string(c.label) + ": " + r.error().display() + "\n";
      } else if (r->exit_code != 0 || r->out != c.given + "\nx\n1\n") {
        found += std::string(c.label) + ": [" + r->out + "] " + r->err + "\n";
      }
      if (::unlink((c.lands + "/made").c_str()) == 0) found += std::string(c.label) + ": the run wrote into it\n";
    }
    return found;
  });
}

// A $TMPDIR no program could open by its path, named so or through a link,
// or one where the run's own directories would lie past what a path may
// hold, fails the run before its command starts, naming it with the system's
// reason: nothing moved. One no path reaches is refused by the walk to it,
// before the run makes anything there.
TEST(RunView, ATemporaryDirectoryTooLongForAPathFailsNamingIt) {
  if (const std::string why = cannot_run_here(); !why.empty()) GTEST_SKIP() << why;
  const TempDir base = temp_dir_elsewhere();
  // Directories of long names, one in another, down to `length` bytes of
  // path: that path, and the innermost held open, which reaches it where no
  // path does.
  const auto deep = [&](std::size_t length) {
    std::string path = base.path();
    UniqueFd at(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    while (at && path.size() < length) {
      // The last name takes what is left, within what a name may hold.
      const std::size_t rest = length - path.size() - 1;
      const std::string name(rest > 250 ? 200 : rest, 'd');
      (void)::mkdirat(at.get(), name.c_str(), 0700);
      at.reset(::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      path += "/" + name;
    }
    return std::pair(at ? path : "", std::move(at));
  };
  // The names in the directory `dir` holds.
  const auto names_in = [](int dir) {
    std::vector<std::string> names;
    DIR* listed = ::fdopendir(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listed) return std::vector<std::string>{"(not listed)"};
    while (const dirent* e = ::readdir(listed)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    ::closedir(listed);
    return names;
  };
  const TempDir marks = temp_dir_elsewhere();
  const struct {
    std::string_view label;
    std::size_t length;  // of the directory's own path
    bool through_a_link;
    bool reached;  // by a path: only its run's directories would lie past one
  } cases[] = {
      {"named whole", std::size_t{PATH_MAX} + 100, false, false},
      {"through a link", std::size_t{PATH_MAX} + 10, true, false},
      {"its run's directories too long", std::size_t{PATH_MAX} - 20, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto [dir, held] = deep(c.length);
    ASSERT_EQ(dir.size(), c.length);
    std::string tmpdir = dir;
    if (c.through_a_link) {
      tmpdir = base / "link";
      ASSERT_EQ(::symlink(dir.substr(base.path().size() + 1).c_str(), tmpdir.c_str()), 0) << std::strerror(errno);
    }
    ChildSpec spec = shell("touch \"$1\"");
    spec.args.insert(spec.args.end(), {"sh", marks / "ran"});
    set_env(spec.env, "TMPDIR", tmpdir);
    const auto r = run_child(spec);
    ASSERT_FALSE(r) << r->out << r->err;
    EXPECT_EQ(r.error().code, ENAMETOOLONG) << r.error().display();
    EXPECT_NE(r.error().display().find("'" + tmpdir + "'"), std::string::npos) << r.error().display();
    EXPECT_NE(r.error().display().find(errno_text(ENAMETOOLONG)), std::string::npos) << r.error().display();
    EXPECT_EQ(r.error().display().find("moved"), std::string::npos) << r.error().display();
    EXPECT_NE(::access((marks / "ran").c_str(), F_OK), 0);
    if (!c.reached) {
      EXPECT_EQ(names_in(held.get()), std::vector<std::string>{}) << "the run made these there";
    }
  }
  // Deeper than a path may name: removed from descriptors.
  Env& env = default_env();
  if (auto holder = env.open(base.path(), O_RDONLY | O_DIRECTORY, 0)) {
    for (const std::string& name : list_dir(base.path())) (void)remove_tree_at(env, *holder, name);
  }
}

// Fails, with `err`, the first open of a directory a run just made for its
// own, as the system may where it has no memory for it; where it stands is
// `failed`.
class RunDirOpenFails : public EnvWrapper {
 public:
  RunDirOpenFails(Env& target, int err) : EnvWrapper(target), err_(err) {}
  std::expected<File, SysError> open_at(const File& dir, const std::string& name, int flags, mode_t mode) override {
    if (failed.empty() && (name.starts_with(kRunDirPrefix) || name.starts_with(kLoneRunDirPrefix))) {
      failed = dir.path() + "/" + name;
      return std::unexpected(SysError::from_errno(err_));
    }
    return EnvWrapper::open_at(dir, name, flags, mode);
  }
  std::string failed;

 private:
  int err_;
};

// A directory the run just made and cannot open for a reason that says
// nothing of what stands there (no memory, no descriptor) is removed, and the
// run fails with that reason; only one that is not as made (a link in its
// place) is taken for another's, and left as it is.
TEST(RunView, ARunDirectoryItCannotOpenIsRemovedAndTheFailureNamed) {
  const TempDir tmpdir = temp_dir_elsewhere();
  ChildSpec spec = shell("true");
  set_env(spec.env, "TMPDIR", tmpdir.path());
  const std::string cannot_open = "holds a directory of the run's own it cannot open: ";
  const struct {
    int err;
    std::string ends;
    bool removed;
  } cases[] = {
      {ENOMEM, cannot_open + errno_text(ENOMEM), true},
      {EMFILE, cannot_open + errno_text(EMFILE), true},
      {EIO, cannot_open + errno_text(EIO), true},
      {ELOOP, "holds, where the run made its own directory, one that is not", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(errno_text(c.err));
    RunDirOpenFails env(default_env(), c.err);
    const auto planned = RunView::plan(spec, tmpdir.path(), env);
    // A machine where no temporary directory keeps names (a /tmp others may
    // write and not sticky) has the run make none.
    if (env.failed.empty())
      GTEST_SKIP() << "no run makes a directory of its own here: "
                   << (planned ? "planned without one" : planned.error().display());
    const bool there = ::access(env.failed.c_str(), F_OK) == 0;
    if (there) ::rmdir(env.failed.c_str());
    ASSERT_FALSE(planned);
    EXPECT_TRUE(planned.error().display().starts_with("a run's temporary directory '")) << planned.error().display();
    EXPECT_TRUE(planned.error().display().ends_with(c.ends)) << planned.error().display();
    if (c.removed) {
      EXPECT_EQ(planned.error().code, c.err);
      EXPECT_FALSE(there) << env.failed << " was left";
    }
  }
}

// "left: {path}\n" of each run's directory in /tmp and /dev/shm.
std::string left_run_dirs() {
  std::string found;
  for (const std::string dir : {"/tmp/", "/dev/shm/"}) {
    const std::string home = dir + run_home_name(0);
    if (::access(home.c_str(), F_OK) != 0) continue;
    for (const std::string& name : list_dir(home)) found += "left: " + home + "/" + name + "\n";
  }
  return found;
}

// A run the system refuses memory fails before it starts, saying what it
// could not have, and leaves none of the directories it made for its
// namespace; the next run with room is whole.
TEST(RunView, ARunRefusedMemoryRemovesWhatItMade) {
  if (const std::string why = cannot_run_here(); !why.empty()) GTEST_SKIP() << why;
#ifdef SORV_ASAN
  GTEST_SKIP() << "the sanitizer's allocator cannot work under a limit on address space";
#endif
  holds_in_a_child([&]() -> std::string {
    if (std::string failed = fresh_file_systems({{"/tmp", 01777}, {"/dev/shm", 01777}}); !failed.empty()) return failed;
    // Room on the heap for what the caller allocates, kept there, and not an
    // address more for anything else.
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
    void* room = std::malloc(16 << 20);
    if (!room) return "no room";
    std::memset(room, 0, 16 << 20);
    std::free(room);
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0) return "getrlimit";
    const rlimit before = limit;
    const std::string statm = read_file("/proc/self/statm");
    limit.rlim_cur = std::stoull(statm) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (64 << 10);
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return "setrlimit";
    const auto r = run_child(shell("echo ran"));
    ::setrlimit(RLIMIT_AS, &before);
    std::string found;
    if (r) {
      found += "ran: [" + r->out + "] " + r->err + "\n";
    } else if (r.error().display() !=
                   "could not have memory for the stacks of its supervisor and its program: " + errno_text(ENOMEM) ||
               r.error().code != ENOMEM) {
      found += "failed with: " + r.error().display() + "\n";
    }
    found += left_run_dirs();
    const auto again = run_child(shell("echo $PPID"));
    if (!again || again->out != "1\n")
      found += "the next run: " + (again ? again->out + again->err : again.error().display());
    return found;
  });
}

// Where any one allocation of a run finds no memory, each in turn, the run
// holds, or fails with a text (or throws std::bad_alloc, which the module
// shows as MemoryError): the process lives, and nothing of the run's own
// directories is left. Every thread of the run is joined on each way out;
// one destroyed while joinable ends the process. A run with input keeps its
// writer the longest, past the texts of a failed start too.
TEST(RunView, ARunShortOfMemoryAtAnyAllocationEndsNothingAndLeavesNothing) {
  if (const std::string why = cannot_run_here(); !why.empty()) GTEST_SKIP() << why;
  ChildSpec with_input = shell("cat");
  with_input.input = "ran\n";
  ChildSpec not_found = with_input;
  not_found.program = "sorv-no-such-program";
  const struct {
    std::string_view label;
    ChildSpec spec;
    bool runs;  // with room: it prints "ran"; else it fails with a text
  } cases[] = {
      {"without input", shell("echo ran"), true},
      {"with input", with_input, true},
      {"with input, its program not found", not_found, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    holds_in_a_child([&]() -> std::string {
      if (std::string failed = fresh_file_systems({{"/tmp", 01777}, {"/dev/shm", 01777}}); !failed.empty())
        return failed;
      static long at = 0;
      std::set_terminate([] {
        std::fprintf(stderr, "the process ended at allocation %ld of a run\n", at);
        std::abort();
      });
      std::string found;
      std::optional<Clock::time_point> wait_until;
      for (at = 1; at < 100'000; ++at) {
        // Nothing here allocates while the count runs but the run.
        bool whole = false, untold = false;
        testing::fail_allocation(at);
        try {
          const auto r = run_child(c.spec);
          whole = c.runs ? r && r->exit_code == 0 && r->out == "ran\n" : !r && !r.error().display().empty();
          untold = !r && r.error().display().empty();
        } catch (const std::bad_alloc&) {
        }
        const bool met = testing::allocation_failed();
        const std::string where = "allocation " + std::to_string(at) + ": ";
        if (!met && !whole) found += where + "the run with room did not hold\n";
        if (untold) found += where + "failed with no text\n";
        // What a supervisor handed to the late reaper left goes once it is
        // reaped: waited for, within one bound for the whole sweep. What
        // stays is reported, and cleared for the next.
        std::string left = left_run_dirs();
        if (!left.empty() && !wait_until) wait_until = Clock::now() + testing::kSlack;
        for (; !left.empty() && Clock::now() < *wait_until; left = left_run_dirs())
          std::this_thread::sleep_for(milliseconds(20));
        if (!left.empty()) {
          found += where + left;
          for (const std::string dir : {"/tmp/", "/dev/shm/"}) remove_tree(default_env(), dir + run_home_name(0));
        }
        if (!met) break;
      }
      return found;
    });
  }
}

// A supervisor whose end the caller stopped waiting for (a tracer holds it
// here, as load can hold it for longer than the caller waits) is reaped once
// it ends, and its run's directories removed with it: a caller that lives on
// keeps no zombie, and nothing waits for a later run's sweep.
TEST(RunView, ASupervisorThatEndsAfterItsCallerGaveUpIsReaped) {
  if (const std::string why = cannot_run_here(); !why.empty()) GTEST_SKIP() << why;
  const bool traced = holds_in_a_child([&]() -> std::string {
    if (std::string failed = fresh_file_systems({{"/tmp", 01777}, {"/dev/shm", 01777}}); !failed.empty()) return failed;
    const TempDir shared;
    const std::string traced = shared / "traced";
    int release[2], found_one[2];
    if (::pipe(release) != 0 || ::pipe(found_one) != 0) return std::string("pipe: ") + std::strerror(errno);
    // Seizes the caller's other child, the supervisor, once it is there; holds
    // its end until told to let it go.
    const pid_t tracer = ::fork();
    if (tracer == 0) {
      ::close(release[1]);
      ::close(found_one[0]);
      const pid_t supervisor = testing::callers_other_child();
      // Told or not, the run goes on.
      const bool seized = supervisor != 0 && ::ptrace(PTRACE_SEIZE, supervisor, nullptr, nullptr) == 0;
      write_file(traced, "");
      if (!seized) ::_exit(1);
      (void)!::write(found_one[1], &supervisor, sizeof supervisor);
      char byte;
      (void)!::read(release[0], &byte, 1);
      for (int status = 0; ::waitpid(supervisor, &status, __WALL) == supervisor;) {
        if (WIFEXITED(status) || WIFSIGNALED(status)) ::_exit(0);
      }
      ::_exit(2);
    }
    ::close(release[0]);
    ::close(found_one[1]);
    ChildSpec spec = shell("i=0; until [ -e \"$1\" ] || [ $i = 600 ]; do sleep 0.1; i=$((i+1)); done; echo ran");
    spec.args.insert(spec.args.end(), {"sh", traced});
    spec.shared_dirs = {shared.path()};
    const auto r = run_child(spec);
    pid_t held = 0;
    const bool seized = ::read(found_one[0], &held, sizeof held) == sizeof held;
    (void)!::write(release[1], "x", 1);
    int tracer_status = 0;
    ::waitpid(tracer, &tracer_status, 0);
    if (!seized) return std::string(kCannotRunHere);
    if (!r) return r.error().display();
    std::string found;
    if (r->out != "ran\n" || r->exit_code != 0) found += "the run: [" + r->out + "] " + r->err + "\n";
    const auto left = [] {
      std::string all = testing::own_children();
      for (const std::string dir : {"/tmp/", "/dev/shm/"}) {
        const std::string home = dir + run_home_name(0);
        if (::access(home.c_str(), F_OK) != 0) continue;
        for (const std::string& name : list_dir(home)) all += home + "/" + name + " ";
      }
      return all;
    };
    // Far past what load holds an ending process; a supervisor never reaped
    // stays a zombie for good.
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (!left().empty() && Clock::now() < until) std::this_thread::sleep_for(milliseconds(50));
    if (!left().empty()) found += "left after the supervisor ended: " + left() + "\n";
    return found;
  });
  if (!traced) GTEST_SKIP() << "this process may not trace its own child here (ptrace is refused)";
}

// A run that gets no namespace (an ordinary user's) makes no directory for
// one in its temporary directories: a caller killed outright would leave it
// there for good.
TEST(RunView, ARunWithoutANamespaceMakesNoDirectoryForOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  const TempDir tmpdir = temp_dir_elsewhere();
  ASSERT_EQ(::chown(tmpdir.path().c_str(), kNobody, kNobody), 0);
  holds_in_a_child([&]() -> std::string {
    if (::chdir("/") != 0 || !testing::become_nobody()) return "could not become nobody";
    ChildSpec spec = shell("ls -A \"$TMPDIR\"; echo $PPID");
    set_env(spec.env, "TMPDIR", tmpdir.path());
    const auto r = run_child(spec);
    if (!r) return r.error().display();
    if (r->out == "1\n") return "";  // a system that gives this user a namespace
    return r->out.find('\n') == r->out.size() - 1 ? "" : "made for the run: " + r->out;
  });
}

}  // namespace
}  // namespace sorv::platform
