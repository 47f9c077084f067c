// What a run with temporary directories of its own costs per call, with
// /tmp and /dev/shm as they are and with what other users, or a killed
// caller of the same user, left there.
//
//   run_view_bench [CALLS]   CALLS: timed calls per figure, a positive count (default 100)
//
// Each call is run_child of `true` with the caller's environment, timed
// around the call; every call must exit 0 with no output, or the benchmark
// stops before printing. Needs root: the plants are made by user nobody. For
// each situation, made anew and removed once measured, prints the line
// "situation<TAB>median ms<TAB>90th percentile ms<TAB>median over the
// median of an untouched /tmp measured just before", and whether the runs
// went in a namespace of their own:
//   untouched           /tmp and /dev/shm as they are
//   names_280000        280,000 empty files of nobody's in /tmp and in /dev/shm each
//   plants              nobody's directories named as runs once named theirs,
//                       `.sorv-run-` and six characters, in /tmp: a chain 10,000
//                       deep, 100,000 files, and one of mode 0 holding a file
//   abandoned_100000    this user's run directory left by a killed caller,
//                       holding 100,000 files: also how many calls went by
//                       until it was gone
#include "platform/child_process.hpp"
#include "platform/run_view.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "calls_argument.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace sorv::platform;
using Clock = std::chrono::steady_clock;

constexpr uid_t kNobody = 65534;
constexpr const char* kUsage =
    "usage: run_view_bench [CALLS]\n  CALLS  timed calls per figure, a positive count (default 100)\n";

using sorv::bench::parse_calls;

// Runs `work` in a child process as `uid`; whether it returned true.
bool as_user(uid_t uid, const std::function<bool()>& work) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (uid != ::geteuid() && (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)) ::_exit(2);
    ::_exit(work() ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool make_files(const std::string& dir, const std::string& prefix, int count) {
  for (int i = 0; i < count; ++i) {
    const int fd =
        ::open((dir + "/" + prefix + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ::close(fd);
  }
  return true;
}

// A chain of `depth` directories below `top`, made by relative names.
bool make_chain(const std::string& top, int depth) {
  if (::mkdir(top.c_str(), 0755) != 0 || ::chdir(top.c_str()) != 0) return false;
  for (int i = 0; i < depth; ++i) {
    if (::mkdir("d", 0755) != 0 || ::chdir("d") != 0) return false;
  }
  return true;
}

bool remove_all(uid_t uid, const std::vector<std::string>& paths) {
  return as_user(uid, [&] {
    std::vector<const char*> argv{"rm", "-rf", "--"};
    for (const std::string& p : paths) argv.push_back(p.c_str());
    argv.push_back(nullptr);
    const pid_t rm = ::fork();
    if (rm == 0) {
      ::execvp("rm", const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
    int status = 0;
    return ::waitpid(rm, &status, 0) == rm && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  });
}

struct Figures {
  double median_ms, p90_ms;
  bool in_namespace;
};

// Times `calls` runs; none where a run went wrong.
std::optional<Figures> time_calls(int calls, const std::function<void(int)>& after_each = nullptr) {
  ChildSpec spec;
  spec.program = "sh";
  spec.args = {"-c", "[ $PPID = 1 ] && echo ns || true"};
  spec.env = current_environment();
  std::vector<double> ms;
  bool in_namespace = false;
  for (int i = 0; i < calls; ++i) {
    const auto start = Clock::now();
    const auto r = run_child(spec);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!r || r->exit_code != 0 || !r->err.empty() || (r->out != "" && r->out != "ns\n")) {
      std::fprintf(stderr, "run_view_bench: call %d went wrong: %s\n", i,
                   r ? (r->out + r->err).c_str() : r.error().display().c_str());
      return std::nullopt;
    }
    in_namespace = r->out == "ns\n";
    if (after_each) after_each(i);
  }
  std::sort(ms.begin(), ms.end());
  return Figures{ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 9 / 10)], in_namespace};
}

bool report(const char* situation, const std::optional<Figures>& f, const std::optional<Figures>& untouched) {
  if (!f || !untouched) return false;
  std::printf("%s\t%.2f\t%.2f\t%.2fx\t%s\n", situation, f->median_ms, f->p90_ms, f->median_ms / untouched->median_ms,
              f->in_namespace ? "namespace" : "no namespace");
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 100;
  if (argc > 1) {
    if (std::string_view(argv[1]) == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    const auto parsed = parse_calls(argv[1]);
    if (!parsed) {
      std::fprintf(stderr, "run_view_bench: CALLS must be a positive count\n%s", kUsage);
      return 2;
    }
    calls = *parsed;
  }
  if (::geteuid() != 0) {
    std::fputs("run_view_bench: needs root, to make other users' files\n", stderr);
    return 2;
  }
  const std::string tag = std::to_string(::getpid());
  // Warm: the first runs of a process load what later ones reuse.
  if (!time_calls(5)) return 1;
  std::puts("situation\tmedian_ms\tp90_ms\tover_untouched\tisolation");

  if (!report("untouched", time_calls(calls), time_calls(calls))) return 1;

  {
    const auto untouched = time_calls(calls);
    const std::string prefix = "sorv-bench-" + tag + "-";
    if (!as_user(kNobody,
                 [&] { return make_files("/tmp", prefix, 280'000) && make_files("/dev/shm", prefix, 280'000); }))
      return 1;
    const bool ok = report("names_280000", time_calls(calls), untouched);
    // Removed by their names, through a shell glob would pass the argument limit.
    as_user(kNobody, [&] {
      for (const char* dir : {"/tmp", "/dev/shm"}) {
        for (int i = 0; i < 280'000; ++i) ::unlink((std::string(dir) + "/" + prefix + std::to_string(i)).c_str());
      }
      return true;
    });
    if (!ok) return 1;
  }

  {
    const auto untouched = time_calls(calls);
    const std::string deep = "/tmp/.sorv-run-bd" + tag.substr(tag.size() - std::min<std::size_t>(tag.size(), 4));
    const std::string wide = "/tmp/.sorv-run-bw" + tag.substr(tag.size() - std::min<std::size_t>(tag.size(), 4));
    const std::string shut = "/tmp/.sorv-run-bs" + tag.substr(tag.size() - std::min<std::size_t>(tag.size(), 4));
    const auto six = [](const std::string& path) { return path.size() == std::string("/tmp/.sorv-run-").size() + 6; };
    if (!six(deep)) {
      std::fputs("run_view_bench: this process's id is too short for a plant's name\n", stderr);
      return 1;
    }
    if (!as_user(kNobody, [&] {
          if (::mkdir(wide.c_str(), 0755) != 0 || !make_files(wide, "f", 100'000)) return false;
          if (::mkdir(shut.c_str(), 0755) != 0 || !make_files(shut, "f", 1) || ::chmod(shut.c_str(), 0) != 0)
            return false;
          return make_chain(deep, 10'000);
        })) {
      return 1;
    }
    const bool ok = report("plants", time_calls(calls), untouched);
    as_user(kNobody, [&] { return ::chmod(shut.c_str(), 0755) == 0; });
    remove_all(kNobody, {deep, wide, shut});
    if (!ok) return 1;
  }

  {
    const auto untouched = time_calls(calls);
    const std::string home = "/tmp/" + run_home_name(0);
    const std::string left = home + "/run-bench" + tag.substr(tag.size() - 1);
    ::mkdir(home.c_str(), 0700);
    if (::mkdir(left.c_str(), 0700) != 0 || !make_files(left, "f", 100'000)) return 1;
    int gone_after = -1;
    const auto figures = time_calls(calls, [&](int i) {
      if (gone_after < 0 && ::access(left.c_str(), F_OK) != 0) gone_after = i + 1;
    });
    const bool ok = report("abandoned_100000", figures, untouched);
    std::printf("abandoned_100000_gone_after_calls\t%d\n", gone_after);
    remove_all(0, {left});
    if (!ok) return 1;
  }
  return 0;
}
