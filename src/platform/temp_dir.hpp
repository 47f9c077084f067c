// A fresh directory for one test, removed with everything in it on
// destruction.
#pragma once

#include "platform/process_probe.hpp"
#include "platform/unique_fd.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

namespace sorv::platform {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Canonical, so tests may compare it with what the code under test resolves.
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Test helpers over plain files.
void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);
// A file of `size` bytes that begins with `head`; the rest is a hole, which
// takes no room on the disk.
void write_sparse(const std::string& path, const std::string& head, std::uint64_t size);
// Moves a file's access and modification times `age` into the past, as an
// old file has them (its change time stays now: no call sets that back).
void age_file(const std::string& path, std::chrono::seconds age);
// Sleeps until the file's last change (ctime) lies `age` in the past, for
// code that judges it on the real clock (ClockAfterChange judges it at once).
void wait_until_unchanged_for(const std::string& path, std::chrono::milliseconds age);
// Entry names of a directory, sorted.
std::vector<std::string> list_dir(const std::string& path);
// Permission bits of a path, not following a final link.
unsigned mode_of(const std::string& path);

// Directories of 250-byte names made one inside the other below `root`
// until the path below it is longer than PATH_MAX, deeper than any one path
// the system takes names: that path, and a descriptor of the innermost
// directory, which reaches it where no path does.
struct DeepDir {
  std::string rel;
  UniqueFd fd;
};
DeepDir make_deep_dir(const std::string& root);
// A file of `content` named `name` in the open directory `dir`.
void write_file_at(int dir, const std::string& name, const std::string& content);

// Runs `child` in a forked process and returns its exit status (100 when it
// did not exit normally). The child leaves with _exit, so nothing of this
// process (a TempDir included) is torn down twice.
int in_child(const std::function<int()>& child);

// Gives the FIFO at `path` a writer for a moment, which lets a reader blocked
// in its open, or in a read, return (at the end of the file).
void release_fifo_readers(const std::string& path);

// Runs `call` on a thread of its own and returns its result, and whether it
// was late: still running after the shared slack (testing::kSlack), blocked
// on the FIFO at `fifo`, which is then released so that the test ends. The
// call is due at once: a fault would wait for good.
template <class F>
auto call_beside_fifo(const std::string& fifo, F call) {
  auto result = std::async(std::launch::async, std::move(call));
  const bool late = result.wait_for(testing::kSlack) == std::future_status::timeout;
  if (late) release_fifo_readers(fifo);
  return std::pair(result.get(), late);
}

}  // namespace sorv::platform
