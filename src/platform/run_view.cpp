#include "platform/run_view.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "base/expected.hpp"
#include "platform/child_process.hpp"
#include "platform/file_util.hpp"

namespace sorv::platform {
namespace {

// --- planned by the caller ------------------------------------------------------

// `path` resolved, when it names a directory.
std::optional<std::string> real_dir(Env& env, const std::string& path) {
  auto resolved = env.canonical_path(path);
  if (!resolved) return std::nullopt;
  auto info = env.stat(*resolved);
  if (!info || info->type != FileType::Directory) return std::nullopt;
  return std::move(*resolved);
}

constexpr TempNaming kRunDirNaming{kRunDirPrefix, "", false};

// What one run's planning may spend on what abandoned runs left: a run
// killed with its caller may leave a tree of any size, which later runs
// remove this much at a time.
constexpr std::size_t kSweepEntries = 1024;

// Whether the directory `info` describes is this user's, and no one else
// may enter it.
bool is_own_dir(const FileInfo& info) { return info.owner == ::geteuid() && (info.mode & 077) == 0; }

// Opens `name` in `dir` where it is a directory of this user's that no one
// else may enter; none where it is not (another user made it, a link stands
// there), judged on the open descriptor.
std::optional<File> open_own_dir(Env& env, const File& dir, const std::string& name) {
  auto opened = env.open_at(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
  if (!opened) return std::nullopt;
  auto info = env.fstat(*opened);
  if (!info || !is_own_dir(*info)) return std::nullopt;
  return std::move(*opened);
}

// The user's directory for runs in the open directory `dir`, made where
// missing; none where that name is not the user's own.
std::optional<File> open_run_home(Env& env, const File& dir) {
  const std::string name = run_home_name(::geteuid());
  (void)env.create_dir_at(dir, name, 0700);  // or there already: checked below as any other
  return open_own_dir(env, dir, name);
}

// Where another user took that name, the run's directory goes in the
// temporary directory itself, under a name no one can guess, as systemd's
// PrivateTmp= makes its own: nobody can take it before it is drawn, and in a
// sticky directory nobody else can move or remove it once made. No later run
// could tell one that a killed caller left from another user's, so nothing
// sweeps these.
std::string lone_run_dir_prefix(uid_t uid) { return std::string(kLoneRunDirPrefix) + std::to_string(uid) + "-"; }

// Removes, within `budget`, the directories of runs gone without removing
// them (their caller was killed): each whose lock this process can take. A
// live run's caller and supervisor hold its lock.
void sweep_abandoned_run_dirs(Env& env, const File& home, RemovalBudget& budget) {
  auto names = env.list_dir_at(home, kRunDirPrefix, budget.entries);
  if (!names) return;
  for (const std::string& name : *names) {
    if (budget.entries == 0) return;
    if (!is_temp_name(name, kRunDirNaming)) continue;
    auto own = env.open_at(home, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
    if (!own || !env.lock(*own)) continue;
    // No name left: another sweep removed it after this one opened it.
    auto info = env.fstat(*own);
    if (!info || info->links == 0) continue;
    (void)remove_tree_at(env, home, name, &budget);
  }
}

// Opens `name`, just made by this process in `parent`, where it is still as
// made: the user's own, no one else may enter it, on the file system of
// `parent`, and empty. None where anything else took its place (a link, a
// file, another's directory), which is not the run's. The system's failure
// where it could not tell (no memory, no descriptor left), which says
// nothing of what stands there; NotFound where nothing does.
std::expected<std::optional<File>, SysError> open_made_dir(Env& env, const File& parent, const std::string& name) {
  auto made = env.open_at(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
  if (!made) {
    const int code = made.error().code;
    if (code == ELOOP || code == ENOTDIR || code == EACCES) return std::nullopt;
    return std::unexpected(std::move(made.error()));
  }
  auto info = env.fstat(*made);
  if (!info) return std::unexpected(std::move(info.error()));
  auto parent_info = env.fstat(parent);
  if (!parent_info) return std::unexpected(std::move(parent_info.error()));
  if (!is_own_dir(*info) || info->device != parent_info->device) return std::nullopt;
  auto entries = env.list_dir_at(*made, "", 1);
  if (!entries) return std::unexpected(std::move(entries.error()));
  if (!entries->empty()) return std::nullopt;
  return std::move(*made);
}

// The overlay's two directories for `layer`, named `upper` and `work` in the
// run's own directory `own`. The upper layer's root is the overlay's root:
// it takes the mode of the directory it stands for (a sticky /tmp stays
// sticky).
bool make_layers_room(Env& env, const RunView::Own& own, RunView::Layer& layer, const std::string& upper,
                      const std::string& work, mode_t mode) {
  constexpr int kDir = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
  layer.upper = join_path(own.path, upper);
  layer.work = join_path(own.path, work);
  if (!env.create_dir_at(own.lock, upper, 0700) || !env.create_dir_at(own.lock, work, 0700)) return false;
  auto upper_dir = env.open_at(own.lock, upper, kDir, 0);
  auto work_dir = env.open_at(own.lock, work, kDir, 0);
  if (!upper_dir || !work_dir || !env.chmod(*upper_dir, mode)) return false;
  auto upper_info = env.fstat(*upper_dir);
  auto work_info = env.fstat(*work_dir);
  if (!upper_info || !work_info) return false;
  layer.upper_id = upper_info->id();
  layer.work_id = work_info->id();
  return true;
}

// Removes the directory `own` holds open, `name` in `parent`, while that
// name still leads to it: where others may rename what lies beside it,
// another may stand there by now.
void remove_own_dir(Env& env, const File& parent, const std::string& name, const File& own) {
  auto named = env.stat_at(parent, name, false);
  auto held = env.fstat(own);
  if (named && held && named->id() == held->id()) (void)remove_tree_at(env, parent, name);
}

SysError planning_error(const std::string& dir, std::string_view why, ErrorKind kind = ErrorKind::Other, int code = 0) {
  return SysError{kind, code, "a run's temporary directory '" + dir + "' " + std::string(why)};
}

// The temporary directory `asked` names, opened by a walk where no other
// user may change a name on the way and every name means one file to every
// process. Where another user could change one, the name of a directory on
// the way to the run's files could be replaced at any time, even once the
// namespace is made; where a name means another file in each process, the
// run's programs would each find another directory than the one judged, or
// none: the run fails, naming where.
std::expected<HeldWalk, SysError> open_temp_dir(Env& env, const std::string& asked) {
  auto walked = walk_where_names_hold(env, asked);
  if (!walked) {
    // Of the system's kind, which callers may tell apart.
    return std::unexpected(planning_error(asked, "cannot be opened: " + walked.error().display(), walked.error().kind,
                                          walked.error().code));
  }
  if (walked->stopped_at.empty()) return std::move(*walked);
  const std::string_view so =
      walked->per_process
          ? ", so the run's programs would not find there the directory judged for them"
          : ", so a name on the way to the run's files could be replaced at any time, even once the run's namespace "
            "is made";
  return std::unexpected(
      planning_error(asked, "is reached through '" + walked->stopped_at + "', which " + walked->why + std::string(so)));
}

// One of the run's temporary directories whose new names are its own, as
// the walk found it, or why it could not.
struct Walked {
  std::expected<HeldWalk, SysError> walked;
  bool tmpdir;  // $TMPDIR, rather than /tmp or /dev/shm
};

// /tmp and /dev/shm where the system has them, and `asked` for $TMPDIR,
// even where it lies in one of the others: the run's programs take it by its
// name. One that cannot be opened or judged is kept with why: dropped, the
// run would make its files in the caller's directory, or another user's. An
// empty one is none, as programs take it. A relative one each of them would
// take from wherever it stands, which no plan made before the run can judge.
std::vector<Walked> walk_temp_dirs(Env& env, const std::string& asked) {
  std::vector<Walked> temps;
  for (const char* shared_by_all : {"/tmp", "/dev/shm"}) {
    auto dir = open_temp_dir(env, shared_by_all);
    // A system without one gives the run none either.
    if (dir || !dir.error().is(ErrorKind::NotFound)) temps.push_back({std::move(dir), false});
  }
  if (asked.empty()) return temps;
  if (!asked.starts_with('/')) {
    temps.push_back({std::unexpected(planning_error(asked,
                                                    "is not an absolute path, so each of the run's programs would "
                                                    "take it from the directory it stands in, and no overlay could "
                                                    "be planned for it",
                                                    ErrorKind::InvalidInput, EINVAL)),
                     true});
  } else {
    temps.push_back({open_temp_dir(env, asked), true});
  }
  return temps;
}

// The run's own directory, named `prefix` and random characters in
// `parent` (whose path is `parent_path`), locked, in the temporary
// directory `dir`.
std::expected<RunView::Own, SysError> make_own(Env& env, const std::string& dir, File parent,
                                               const std::string& parent_path, std::string_view prefix) {
  for (int attempt = 0; attempt < kMaxTempAttempts; ++attempt) {
    auto made = create_temp_dir_at(env, parent, prefix, 0700);
    if (!made)
      return std::unexpected(planning_error(dir, "holds no directory of the run's own: " + made.error().display()));
    const std::string& name = *made;
    // What the run made goes on every way out but the one that hands it on,
    // a shortage of memory thrown at any step among them; not where it is
    // gone, or not as made. Only by rmdir, which removes nothing but an
    // empty directory and follows no link: where names hold, no other user
    // can have put one of theirs at this name.
    struct RemovedUnlessHandedOn {
      Env& env;
      const File& parent;
      const std::string& name;
      bool remove = true;
      ~RemovedUnlessHandedOn() {
        try {
          if (remove) (void)env.remove_dir_at(parent, name);
        } catch (const std::bad_alloc&) {
          // Its text found no memory; the directory is gone all the same.
        }
      }
    } made_dir{env, parent, name};
    // Between the creation and the lock a sweep may take it for an abandoned
    // run's and remove it: its name is not this run's to use then. Where it
    // is there and not as made, it is not this run's either, and stays as
    // it is. A failure that says nothing of what stands there (no memory, no
    // descriptor left) is the run's, with what the system said.
    auto opened = open_made_dir(env, parent, name);
    if (!opened && opened.error().is(ErrorKind::NotFound)) {
      made_dir.remove = false;
      continue;
    }
    if (!opened) {
      return std::unexpected(
          planning_error(dir, "holds a directory of the run's own it cannot open: " + opened.error().display(),
                         opened.error().kind, opened.error().code));
    }
    if (!*opened) {
      made_dir.remove = false;
      if (!env.stat_at(parent, name, false)) continue;
      return std::unexpected(planning_error(dir, "holds, where the run made its own directory, one that is not"));
    }
    File& lock = **opened;
    if (auto locked = env.lock(lock); !locked) {
      if (locked.error().is(ErrorKind::WouldBlock)) {
        made_dir.remove = false;
        continue;
      }
      return std::unexpected(
          planning_error(dir, "holds a directory of the run's own it cannot lock: " + locked.error().display()));
    }
    auto info = env.fstat(lock);
    if (!info)
      return std::unexpected(
          planning_error(dir, "holds a directory of the run's own it cannot read: " + info.error().display()));
    if (info->links == 0) {
      made_dir.remove = false;
      continue;
    }
    // A copy of this process made by fork() must not keep the lock.
    lock.close_in_forked_children();
    // Whatever allocates first: handed on, the directory is the view's.
    std::string path = join_path(parent_path, name);
    std::string own_name = name;
    made_dir.remove = false;
    return RunView::Own{std::move(parent), std::move(own_name), std::move(lock), std::move(path)};
  }
  return std::unexpected(planning_error(dir, "holds no free name for a directory of the run's own"));
}

// --- made by the supervisor ------------------------------------------------------
//
// Only system calls from here on: the supervisor shares the caller's memory
// while other threads of the caller go on.

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Writes "/proc/self/fd/N" into `out`, which has room for it.
void fd_name(int fd, char* out) {
  static constexpr char kPrefix[] = "/proc/self/fd/";
  std::memcpy(out, kPrefix, sizeof kPrefix - 1);
  char* digits = out + sizeof kPrefix - 1;
  char reversed[12];
  std::size_t count = 0;
  for (unsigned n = static_cast<unsigned>(fd); count == 0 || n > 0; n /= 10)
    reversed[count++] = static_cast<char>('0' + n % 10);
  while (count > 0) *digits++ = reversed[--count];
  *digits = '\0';
}

// Appends `text` at `at`, which has room for it; the end.
char* put(char* at, const char* text) {
  const std::size_t n = std::strlen(text);
  std::memcpy(at, text, n + 1);
  return at + n;
}

// Shows at `path` the directory `fd` holds, with everything mounted below
// it, unless `path` already leads there.
bool bind_back(const std::string& path, int fd) {
  struct stat wanted{}, found{};
  if (::fstat(fd, &wanted) != 0) return false;
  if (::stat(path.c_str(), &found) == 0 && same_file(found, wanted)) return true;
  // The descriptor's own name, reached whatever now hides its path.
  char source[32];
  fd_name(fd, source);
  return ::mount(source, path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0 && ::stat(path.c_str(), &found) == 0 &&
         same_file(found, wanted);
}

// Gives the namespace a /proc of its own, as its first process sees it.
// Mounts made here must not reach the caller's namespace, whatever the
// propagation of the mounts it copied.
bool mount_own_proc() {
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
}

RunView::Made refused_or_failed(int error) {
  return error == EPERM || error == ENODEV || error == EACCES ? RunView::Made::kRefused : RunView::Made::kFailed;
}

// Reads the decimal number in the file `path`; 0 where it holds none.
long read_number(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[24];
  const ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  long value = 0;
  for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9' && value < (1L << 40); ++i)
    value = value * 10 + (text[i] - '0');
  return value;
}

// The kernel's own floor for ids handed out after a wrap.
constexpr long kReservedIds = 300;

// Makes the namespace's ids start at random, as hard to guess as the
// machine's: a program of another user could otherwise foresee every name
// a run makes from them and take it first. Needs the namespace's own /proc.
bool start_ids_at_random() {
  const long max = read_number("/proc/sys/kernel/pid_max");
  if (max <= kReservedIds + 2) return false;
  unsigned long random = 0;
  if (::syscall(SYS_getrandom, &random, sizeof random, 0) != static_cast<long>(sizeof random)) return false;
  // The last id handed out; the program's is the next.
  const long last = kReservedIds + static_cast<long>(random % static_cast<unsigned long>(max - kReservedIds - 1));
  char text[24];
  char* end = text + sizeof text;
  char* at = end;
  for (long n = last; at == end || n > 0; n /= 10) *--at = static_cast<char>('0' + n % 10);
  const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t written = ::write(fd, at, static_cast<std::size_t>(end - at));
  ::close(fd);
  return written == end - at;
}

// Opens the directory at `path` (in this namespace: the kernel takes layers
// only from its own mounts) when it is the one `id` names; else -1.
int open_checked(const std::string& path, FileId id) {
  const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st{};
  if (fd >= 0 && ::fstat(fd, &st) == 0 && FileId{st.st_dev, st.st_ino} == id) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// The three directories of one overlay, opened and checked.
struct LayerFds {
  int lower = -1, upper = -1, work = -1;
};

void close_all(const LayerFds* fds, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    for (const int fd : {fds[i].lower, fds[i].upper, fds[i].work}) {
      if (fd >= 0) ::close(fd);
    }
  }
}

// The overlay of one temporary directory, over the very directory the
// caller held there. Its layers are named by descriptors, so no character of
// a path can be taken for a separator of the options.
RunView::Made mount_layer(const LayerFds& fds) {
  char options[192], name[32], target[32];
  char* at = options;
  fd_name(fds.lower, name);
  at = put(put(at, "lowerdir="), name);
  fd_name(fds.upper, name);
  at = put(put(at, ",upperdir="), name);
  fd_name(fds.work, name);
  at = put(put(at, ",workdir="), name);
  fd_name(fds.lower, target);
  // Volatile: the upper layer goes with the run, so nothing of it need
  // reach the disk, and the overlay's unmount, as the run's last process
  // goes, does not sync the whole file system below it (which, on a busy
  // disk, held the supervisor's end for seconds). A kernel without the
  // option (before 5.10) mounts it without.
  put(at, ",volatile");
  int mounted = ::mount("overlay", target, "overlay", MS_NOSUID | MS_NODEV, options);
  if (mounted != 0 && errno == EINVAL) {
    *at = '\0';
    mounted = ::mount("overlay", target, "overlay", MS_NOSUID | MS_NODEV, options);
  }
  return mounted == 0 ? RunView::Made::kMade : refused_or_failed(errno);
}

}  // namespace

std::expected<RunView, SysError> RunView::plan(const ChildSpec& spec, const std::string& tmpdir, Env& env) {
  RunView view;
  // Seen whole, wherever they lie.
  std::vector<std::string> whole;
  if (!spec.cwd.empty()) {
    if (auto cwd = real_dir(env, spec.cwd)) {
      view.cwd_ = *cwd;
      whole.push_back(std::move(*cwd));
    }
  }
  for (const std::string& shared : spec.shared_dirs) {
    if (auto dir = real_dir(env, shared)) whole.push_back(std::move(*dir));
  }
  // Each temporary directory as the walk resolved it, kept open as it found
  // it; an overlay for each that lies in no other's.
  std::vector<Walked> temps = walk_temp_dirs(env, tmpdir);
  // A run that cannot have its namespace makes nothing for one, and takes
  // /tmp and /dev/shm as any program would, judged or not; but its programs
  // take $TMPDIR by its name all the same: judged, it is theirs as judged,
  // and where the walk refused it, the run fails as it would in the
  // namespace.
  const auto without_namespace = [&temps]() -> std::expected<RunView, SysError> {
    RunView without;
    without.in_namespace_ = false;
    for (Walked& temp : temps) {
      if (!temp.tmpdir) continue;
      if (!temp.walked) return std::unexpected(std::move(temp.walked.error()));
      without.tmpdir_ = temp.walked->path;
    }
    return without;
  };
  std::vector<HeldWalk*> layered;
  std::vector<std::string> own;  // every directory whose new names are the run's own
  for (Walked& temp : temps) {
    if (!temp.walked) continue;
    const std::string& path = temp.walked->path;
    const bool inside =
        std::any_of(layered.begin(), layered.end(), [&](const HeldWalk* l) { return lies_within(path, l->path); });
    if (inside && !temp.tmpdir) continue;
    // An overlay of $TMPDIR would hide those of the directories it holds.
    const auto holds = [&](const HeldWalk* l) { return lies_within(l->path, path); };
    if (temp.tmpdir && !inside && std::any_of(layered.begin(), layered.end(), holds)) return without_namespace();
    own.push_back(path);
    if (temp.tmpdir) view.tmpdir_ = path;
    if (!inside) layered.push_back(&*temp.walked);
  }
  // The caller's own working directory, which the run starts in, need not be
  // whole; only the caller's, where the run writes, bound back.
  std::vector<std::string> seen = whole;
  if (spec.cwd.empty()) {
    if (auto cwd = env.current_dir()) {
      view.inherited_cwd_ = *cwd;
      seen.push_back(std::move(*cwd));
    }
  }
  for (const std::string& dir : seen) {
    const auto below = [&](const HeldWalk* l) { return dir != l->path && lies_within(dir, l->path); };
    if (std::any_of(layered.begin(), layered.end(), below)) view.kept_.push_back(dir);
  }
  // A directory seen whole, or bound back, that holds a directory whose new
  // names must be the run's own would show the caller's in its place.
  for (const std::vector<std::string>* shown : {&whole, &view.kept_}) {
    for (const std::string& dir : *shown) {
      const auto held = [&](std::string_view place) { return lies_within(place, dir); };
      if (std::any_of(own.begin(), own.end(), held)) return without_namespace();
    }
  }
  // Only now is it known that the run has its namespace.
  for (Walked& temp : temps) {
    if (!temp.walked) return std::unexpected(std::move(temp.walked.error()));
  }
  std::sort(view.kept_.begin(), view.kept_.end(),
            [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  view.kept_fds_.resize(view.kept_.size(), -1);

  // From here on, what a failed plan made goes with it.
  struct RemovedUnlessKept {
    RunView* view;
    ~RemovedUnlessKept() {
      if (view) view->remove();
    }
  } made_so_far{&view};
  // Each temporary directory is judged on what this process holds open, not
  // on its name; the run's own directory goes in each where names hold.
  RemovalBudget sweep{kSweepEntries};
  const uid_t uid = ::geteuid();
  view.owns_.reserve(layered.size());
  std::vector<std::optional<std::size_t>> own_of(layered.size());  // in owns_
  for (std::size_t i = 0; i < layered.size(); ++i) {
    HeldWalk& dir = *layered[i];
    view.layers_.push_back(Layer{dir.path, dir.info.id(), {}, {}, {}, {}});
    if (!names_hold(dir.info)) continue;
    auto home = open_run_home(env, dir.dir);
    auto made = home ? make_own(env, dir.path, std::move(*home), join_path(dir.path, run_home_name(uid)), kRunDirPrefix)
                     : make_own(env, dir.path, std::move(dir.dir), dir.path, lone_run_dir_prefix(uid));
    if (!made) return std::unexpected(std::move(made.error()));
    // With room for it made before: taken in by the view, which removes it
    // on every way out, before anything else allocates.
    own_of[i] = view.owns_.size();
    view.owns_.push_back(std::move(*made));
    if (home) sweep_abandoned_run_dirs(env, view.owns_.back().parent, sweep);
  }
  for (std::size_t i = 0; i < layered.size(); ++i) {
    const HeldWalk& dir = *layered[i];
    // Where names do not hold, the layers lie in the first directory of the
    // run's own, under names of their own.
    const bool borrowed = !own_of[i];
    if (borrowed && view.owns_.empty()) {
      return std::unexpected(planning_error(
          dir.path,
          "may be written by other users and is not sticky, so a name the run made there could be moved, and no "
          "temporary directory where names hold can keep the run's own files instead"));
    }
    const Own& host = view.owns_[borrowed ? 0 : *own_of[i]];
    const std::string suffix = borrowed ? "-" + std::to_string(i) : "";
    Layer& layer = view.layers_[i];
    if (!make_layers_room(env, host, layer, "upper" + suffix, "work" + suffix, dir.info.mode)) {
      return std::unexpected(planning_error(dir.path, "could not be given its layers in '" + host.path + "'"));
    }
    // The supervisor takes each again by its path.
    if (std::max({layer.dir.size(), layer.upper.size(), layer.work.size()}) >= PATH_MAX) {
      return std::unexpected(
          planning_error(dir.path, "cannot be given its layers in '" + host.path + "': " + errno_text(ENAMETOOLONG),
                         kind_of_errno(ENAMETOOLONG), ENAMETOOLONG));
    }
  }
  made_so_far.view = nullptr;
  return view;
}

void RunView::remove() noexcept {
  Env& env = default_env();
  for (Own& own : owns_) {
    // A removal that finds no memory is tried once more: what its failed
    // step held is free again by then. Where the shortage holds on, what is
    // left is a later run's to sweep, as after a caller that was killed;
    // its lock goes all the same.
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        remove_own_dir(env, own.parent, own.name, own.lock);
        break;
      } catch (const std::bad_alloc&) {
      }
    }
    own.lock.close();
  }
  owns_.clear();
  layers_.clear();
}

SysError RunView::moved_error(const std::string& dir) {
  return planning_error(dir, "or the run's own directory for it moved while the run's namespace was made");
}

std::string run_home_name(uid_t uid) { return std::string(kRunHomePrefix) + std::to_string(uid); }

RunView::Made RunView::make(const std::string** moved) const {
  if (!mount_own_proc() || !start_ids_at_random()) return Made::kRefused;
  // Everything is opened before anything is mounted over it: the directories
  // bound back, and every layer (one's own may lie in another's directory).
  std::size_t opened = 0;
  for (; opened < kept_.size(); ++opened) {
    const std::string& dir = kept_[opened];
    kept_fds_[opened] = ::open(dir == inherited_cwd_ ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (kept_fds_[opened] < 0) break;
  }
  Made made = opened == kept_.size() ? Made::kMade : Made::kFailed;
  LayerFds fds[kMaxRunLayers];
  const std::size_t layers = std::min(layers_.size(), kMaxRunLayers);
  for (std::size_t i = 0; i < layers && made == Made::kMade; ++i) {
    const Layer& layer = layers_[i];
    fds[i] = {open_checked(layer.dir, layer.dir_id), open_checked(layer.upper, layer.upper_id),
              open_checked(layer.work, layer.work_id)};
    if (fds[i].lower < 0 || fds[i].upper < 0 || fds[i].work < 0) {
      *moved = &layer.dir;
      made = Made::kMoved;
    }
  }
  for (std::size_t i = 0; i < layers && made == Made::kMade; ++i) made = mount_layer(fds[i]);
  close_all(fds, layers);
  // The caller's working directory the run inherits, not looked up by its
  // path, may lie where neither the caller nor the run may search: the run
  // starts in it all the same, and reaches it by its path no more than the
  // caller does.
  for (std::size_t i = 0; i < kept_.size(); ++i) {
    if (made == Made::kMade && !bind_back(kept_[i], kept_fds_[i]) && kept_[i] != inherited_cwd_) made = Made::kFailed;
  }
  for (std::size_t i = 0; i < opened; ++i) ::close(kept_fds_[i]);
  // Inherited in one of the temporary directories themselves, the caller's
  // working directory is entered again through its overlay, or a name the
  // run gives relative to it would reach the caller's directory, and the
  // same name given whole the run's.
  for (const Layer& layer : layers_) {
    if (made == Made::kMade && layer.dir == inherited_cwd_ && ::chdir(layer.dir.c_str()) != 0) made = Made::kFailed;
  }
  return made;
}

}  // namespace sorv::platform
