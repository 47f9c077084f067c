#include "platform/run_view.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/child_process.hpp"
#include "platform/file_util.hpp"

namespace sorv::platform {
namespace {

// --- planned by the caller ------------------------------------------------------

// A directory by its resolved path, with its permission bits.
struct RealDir {
  std::string path;
  mode_t mode;
};

// `path` resolved, when it names a directory.
std::optional<RealDir> real_dir(const std::string& path) {
  Env& env = default_env();
  auto resolved = env.canonical_path(path);
  if (!resolved) return std::nullopt;
  auto info = env.stat(*resolved);
  if (!info || info->type != FileType::Directory) return std::nullopt;
  return RealDir{std::move(*resolved), info->mode};
}

constexpr TempNaming kRunDirNaming{kRunDirPrefix, "", false};

// What one run's planning may spend on what abandoned runs left: a run
// killed with its caller may leave a tree of any size, which later runs
// remove this much at a time.
constexpr std::size_t kSweepEntries = 1024;

// Opens `name` in `dir` where it is a directory of this user's that no one
// else may enter; none where it is not (another user made it, a link stands
// there), judged on the open descriptor.
std::optional<File> open_own_dir(Env& env, const File& dir, const std::string& name) {
  auto opened = env.open_at(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
  if (!opened) return std::nullopt;
  auto info = env.fstat(*opened);
  if (!info || info->owner != ::geteuid() || (info->mode & 077) != 0) return std::nullopt;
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

// The overlay's two directories in the run's own, which lies at `path`. The
// upper layer's root is the overlay's root: it takes the mode of the
// directory it stands for (a sticky /tmp stays sticky).
bool make_layers_room(Env& env, RunView::Layer& layer, const std::string& path, mode_t mode) {
  constexpr int kDir = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
  layer.upper = join_path(path, "upper");
  layer.work = join_path(path, "work");
  if (!env.create_dir_at(layer.lock, "upper", 0700) || !env.create_dir_at(layer.lock, "work", 0700)) return false;
  auto upper = env.open_at(layer.lock, "upper", kDir, 0);
  auto work = env.open_at(layer.lock, "work", kDir, 0);
  if (!upper || !work || !env.chmod(*upper, mode)) return false;
  auto upper_info = env.fstat(*upper);
  auto work_info = env.fstat(*work);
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

// The run's own directory, named `prefix` and random characters in
// `parent` (whose path is `parent_path`), locked; none where it cannot be
// made.
std::optional<RunView::Layer> make_layer(Env& env, const RealDir& dir, File parent, const std::string& parent_path,
                                         std::string_view prefix) {
  for (int attempt = 0; attempt < kMaxTempAttempts; ++attempt) {
    auto made = create_temp_dir_at(env, parent, prefix, 0700);
    if (!made) return std::nullopt;
    const std::string& name = *made;
    // Between the creation and the lock a sweep may take it for an abandoned
    // run's and remove it: its name is not this run's to use then. Where it
    // is there and not the user's own, it is not this run's either, and
    // stays as it is.
    auto lock = open_own_dir(env, parent, name);
    if (!lock) {
      if (!env.stat_at(parent, name, false)) continue;
      return std::nullopt;
    }
    const auto give_up = [&] {
      remove_own_dir(env, parent, name, *lock);
      return std::nullopt;
    };
    if (auto locked = env.lock(*lock); !locked) {
      if (locked.error().is(ErrorKind::WouldBlock)) continue;
      return give_up();
    }
    auto info = env.fstat(*lock);
    if (!info) return give_up();
    if (info->links == 0) continue;
    // A copy of this process made by fork() must not keep the lock.
    lock->close_in_forked_children();
    RunView::Layer layer{dir.path, std::move(parent), name, std::move(*lock), {}, {}, {}, {}};
    if (!make_layers_room(env, layer, join_path(parent_path, name), dir.mode)) {
      remove_own_dir(env, layer.parent, name, layer.lock);
      return std::nullopt;
    }
    return layer;
  }
  return std::nullopt;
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

// The overlay of one temporary directory. Its layers are named by
// descriptors, so no character of a path can be taken for a separator of
// the options; the run's own two must be the very directories its caller
// made, whatever was renamed on the way to them meanwhile.
RunView::Made mount_layer(const RunView::Layer& layer) {
  const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  const int lower = ::open(layer.dir.c_str(), flags);
  const int upper = open_checked(layer.upper, layer.upper_id);
  const int work = open_checked(layer.work, layer.work_id);
  RunView::Made made = RunView::Made::kFailed;
  if (lower >= 0 && upper >= 0 && work >= 0) {
    char options[192], name[32];
    char* at = options;
    fd_name(lower, name);
    at = put(put(at, "lowerdir="), name);
    fd_name(upper, name);
    at = put(put(at, ",upperdir="), name);
    fd_name(work, name);
    at = put(put(at, ",workdir="), name);
    // Volatile: the upper layer goes with the run, so nothing of it need
    // reach the disk, and the overlay's unmount, as the run's last process
    // goes, does not sync the whole file system below it (which, on a busy
    // disk, held the supervisor's end for seconds). A kernel without the
    // option (before 5.10) mounts it without.
    put(at, ",volatile");
    int mounted = ::mount("overlay", layer.dir.c_str(), "overlay", MS_NOSUID | MS_NODEV, options);
    if (mounted != 0 && errno == EINVAL) {
      *at = '\0';
      mounted = ::mount("overlay", layer.dir.c_str(), "overlay", MS_NOSUID | MS_NODEV, options);
    }
    made = mounted == 0 ? RunView::Made::kMade : refused_or_failed(errno);
  }
  for (const int fd : {lower, upper, work}) {
    if (fd >= 0) ::close(fd);
  }
  return made;
}

}  // namespace

std::optional<RunView> RunView::plan(const ChildSpec& spec) {
  Env& env = default_env();
  RunView view;
  // Seen whole, wherever they lie.
  std::vector<std::string> whole;
  if (!spec.cwd.empty()) {
    if (auto cwd = real_dir(spec.cwd)) {
      view.cwd_ = cwd->path;
      whole.push_back(std::move(cwd->path));
    }
  }
  for (const std::string& shared : spec.shared_dirs) {
    if (auto dir = real_dir(shared)) whole.push_back(std::move(dir->path));
  }
  // The temporary directories whose new names are the run's own: /tmp,
  // /dev/shm, and $TMPDIR as the run's programs take it where it lies in
  // neither.
  std::vector<RealDir> layered;
  std::vector<std::string> own;
  const auto in_layer = [&](const std::string& dir) {
    return std::any_of(layered.begin(), layered.end(), [&](const RealDir& l) { return lies_within(dir, l.path); });
  };
  for (const char* shared_by_all : {"/tmp", "/dev/shm"}) {
    auto dir = real_dir(shared_by_all);
    if (!dir || in_layer(dir->path)) continue;
    own.push_back(dir->path);
    layered.push_back(std::move(*dir));
  }
  const auto tmpdir =
      std::find_if(spec.env.begin(), spec.env.end(), [](const auto& kv) { return kv.first == "TMPDIR"; });
  if (tmpdir != spec.env.end() && tmpdir->second.starts_with('/')) {
    if (auto dir = real_dir(tmpdir->second)) {
      const auto held = [&](const RealDir& l) { return lies_within(l.path, dir->path); };
      const bool inside = in_layer(dir->path);
      if (!inside && std::any_of(layered.begin(), layered.end(), held)) return std::nullopt;
      own.push_back(dir->path);
      if (!inside) layered.push_back(std::move(*dir));
    }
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
    const auto below = [&](const RealDir& l) { return dir != l.path && lies_within(dir, l.path); };
    if (std::any_of(layered.begin(), layered.end(), below)) view.kept_.push_back(dir);
  }
  // A directory seen whole, or bound back, that holds a directory whose new
  // names must be the run's own would show the caller's in its place.
  for (const std::vector<std::string>* shown : {&whole, &view.kept_}) {
    for (const std::string& dir : *shown) {
      const auto held = [&](std::string_view place) { return lies_within(place, dir); };
      if (std::any_of(own.begin(), own.end(), held)) return std::nullopt;
    }
  }
  std::sort(view.kept_.begin(), view.kept_.end(),
            [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  view.kept_fds_.resize(view.kept_.size(), -1);
  RemovalBudget sweep{kSweepEntries};
  const uid_t uid = ::geteuid();
  for (const RealDir& dir : layered) {
    auto held = env.open(dir.path, O_RDONLY | O_DIRECTORY, 0);
    auto home = held ? open_run_home(env, *held) : std::nullopt;
    std::optional<Layer> layer;
    if (home) {
      sweep_abandoned_run_dirs(env, *home, sweep);
      layer = make_layer(env, dir, std::move(*home), join_path(dir.path, run_home_name(uid)), kRunDirPrefix);
    } else if (held) {
      layer = make_layer(env, dir, std::move(*held), dir.path, lone_run_dir_prefix(uid));
    }
    if (!layer) {
      view.remove();
      return std::nullopt;
    }
    view.layers_.push_back(std::move(*layer));
  }
  return view;
}

void RunView::remove() {
  Env& env = default_env();
  for (Layer& layer : layers_) {
    remove_own_dir(env, layer.parent, layer.own, layer.lock);
    layer.lock.close();
  }
  layers_.clear();
}

std::string run_home_name(uid_t uid) { return std::string(kRunHomePrefix) + std::to_string(uid); }

RunView::Made RunView::make() const {
  if (!mount_own_proc() || !start_ids_at_random()) return Made::kRefused;
  // The directories bound back are opened before anything is mounted over
  // them.
  std::size_t opened = 0;
  for (; opened < kept_.size(); ++opened) {
    const std::string& dir = kept_[opened];
    kept_fds_[opened] = ::open(dir == inherited_cwd_ ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (kept_fds_[opened] < 0) break;
  }
  Made made = opened == kept_.size() ? Made::kMade : Made::kFailed;
  for (const Layer& layer : layers_) {
    if (made == Made::kMade) made = mount_layer(layer);
  }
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
