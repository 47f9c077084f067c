#include "platform/process_probe.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace sorv::platform::testing {
namespace {

// Children enough that some are reaped between a read's open and its first
// read: one in ten or more was here, beside busy loops or not, and each
// costs a wait for its reaping.
constexpr int kChildren = 100;

// A child that ends at once, reaped by a thread of its own as soon as it has
// ended: whatever looks at it meanwhile finds it at any stage of its going,
// down to gone between opening one of its /proc files and reading it.
class ShortLivedChild {
 public:
  ShortLivedChild() : pid_(::fork()) {
    if (pid_ == 0) ::_exit(0);
    reaper_ = std::jthread([this] {
      while (pid_ > 0 && ::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
    });
  }
  ShortLivedChild(const ShortLivedChild&) = delete;
  ShortLivedChild& operator=(const ShortLivedChild&) = delete;

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }

 private:
  pid_t pid_;
  std::atomic<bool> reaped_{false};
  std::jthread reaper_;
};

// A process that goes while its /proc file is read is found gone (nothing),
// never a failure that ends the reading thread and all the tests after it.
TEST(ProcessProbe, AProcessGoneMidReadIsFoundGone) {
  const struct {
    std::string_view file;
    // Whether `text` is a whole answer about process `pid`.
    bool (*whole)(pid_t pid, const std::string& text);
  } cases[] = {
      {"stat",
       [](pid_t pid, const std::string& text) {
         return text.starts_with(std::to_string(pid) + " (") && text.ends_with('\n');
       }},
      {"status", [](pid_t, const std::string& text) { return text.starts_with("Name:\t") && text.ends_with('\n'); }},
      // A zombie's memory is gone, and with it its command line.
      {"cmdline", [](pid_t, const std::string& text) { return text.empty() || text.ends_with('\0'); }},
  };
  for (const auto& c : cases) {
    int found_gone = 0;
    for (int i = 0; i < kChildren; ++i) {
      ShortLivedChild child;
      ASSERT_GT(child.pid(), 0) << c.file;
      const std::string path = "/proc/" + std::to_string(child.pid()) + "/" + std::string(c.file);
      std::string text;
      for (bool reaped = false; !reaped;) {
        reaped = child.reaped();
        text = read_proc_file(path);
        if (!text.empty()) {
          EXPECT_TRUE(c.whole(child.pid(), text)) << c.file << ": " << text;
        }
      }
      // The last read began once the child was reaped.
      if (text.empty()) ++found_gone;
    }
    EXPECT_EQ(found_gone, kChildren) << c.file;
  }
}

// This process's children, listed while they come and go and threads that
// reap them end, are each listed or not: never a failure.
TEST(ProcessProbe, ChildrenAreListedWhileTheyComeAndGo) {
  std::atomic<bool> done{false};
  // Joined however the test ends.
  std::jthread maker([&] {
    for (int i = 0; i < kChildren; ++i) ShortLivedChild child;
    done = true;
  });
  int looks = 0;
  while (!done) {
    const std::string listed = own_children();
    ++looks;
    // Each entry is "pid (name) state parent group; " or "pid (gone); ".
    EXPECT_TRUE(listed.empty() || listed.ends_with("; ")) << listed;
  }
  maker.join();
  EXPECT_EQ(own_children(), "") << "after " << looks << " looks";
  // Nor is one that is gone a failure: it has none.
  pid_t gone = 0;
  {
    const ShortLivedChild child;
    gone = child.pid();
  }
  EXPECT_EQ(children_of(gone), std::vector<pid_t>{});
}

// A process killed counts as gone from the moment it was killed: on a busy
// machine it may wait a while for a CPU before it goes, and a test that
// looks at once must not take it for one left behind. Here it is looked at
// before this process reaps it.
TEST(ProcessProbe, AProcessKilledCountsAsGoneAtOnce) {
  for (int i = 0; i < kChildren; ++i) {
    const std::string entry = "SORV_PROBE_KILLED=" + std::to_string(::getpid()) + "-" + std::to_string(i);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
      char* const envp[] = {const_cast<char*>(entry.c_str()), nullptr};
      ::execve("/bin/sleep", argv, envp);
      ::_exit(127);
    }
    // Seen once its program has started: before, and while the program
    // changes, the environment may read as empty. The bound is for a
    // machine however busy.
    std::vector<pid_t> seen;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         seen != std::vector<pid_t>{child} && std::chrono::steady_clock::now() < until;) {
      ::usleep(1000);
      seen = processes_with(entry);
    }
    ASSERT_EQ(seen, std::vector<pid_t>{child});
    ::kill(child, SIGKILL);
    EXPECT_EQ(processes_with(entry), std::vector<pid_t>{}) << i;
    ::waitpid(child, nullptr, 0);
  }
}

}  // namespace
}  // namespace sorv::platform::testing
