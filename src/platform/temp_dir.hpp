// A fresh directory for one test, removed with everything in it on
// destruction.
#pragma once

#include <functional>
#include <string>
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
// Entry names of a directory, sorted.
std::vector<std::string> list_dir(const std::string& path);
// Permission bits of a path, not following a final link.
unsigned mode_of(const std::string& path);

// Runs `child` in a forked process and returns its exit status (100 when it
// did not exit normally). The child leaves with _exit, so nothing of this
// process (a TempDir included) is torn down twice.
int in_child(const std::function<int()>& child);

}  // namespace sorv::platform
