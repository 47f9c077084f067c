/*
 * Gives tests a directory of their own and small functions that build, age, measure and remove
 * real files below it. TempDir holds the root as one canonical string, and the other helpers take
 * paths or open descriptors and share no state. Setup steps that cannot be done throw
 * std::runtime_error in most helpers, while mode_of and in_child report failure through their
 * return value.
 */
#include "platform/temp_dir.hpp"

#include "platform/env.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace sorv::platform {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset and an empty TMPDIR both fall back to /tmp. mkdtemp writes the chosen name over the
  // six X in place, so the template must be a mutable string.
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/sorv-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = fs::canonical(tmpl).string();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only directories behind; give the owner access back
  // so that everything can be removed.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // is_directory follows links, so without the second test a link to a directory would change
    // permissions outside the tree. The iterator hands out a directory before it descends, so the
    // access added here is in force when increment opens it.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(path_, ec);
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

void write_sparse(const std::string& path, const std::string& head, std::uint64_t size) {
  write_file(path, head);
  // A size below the length of head cuts it: ten bytes with size 4 leave four.
  fs::resize_file(path, size);
}

void age_file(const std::string& path, std::chrono::seconds age) {
  struct timeval times[2];
  ::gettimeofday(&times[0], nullptr);
  times[0].tv_sec -= static_cast<time_t>(age.count());
  times[1] = times[0];
  if (::utimes(path.c_str(), times) != 0) throw std::runtime_error("cannot set the times of " + path);
}

void wait_until_unchanged_for(const std::string& path, std::chrono::milliseconds age) {
  for (;;) {
    auto info = default_env().stat(path);
    if (!info) throw std::runtime_error("cannot stat " + path);
    // A change 200 ms ago with an age of 1000 ms leaves 800, so it sleeps 801 and looks again,
    // since the file may have changed meanwhile.
    const auto left = info->changed + age - std::chrono::system_clock::now();
    if (left < std::chrono::system_clock::duration::zero()) return;
    std::this_thread::sleep_for(left + std::chrono::milliseconds(1));
  }
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

unsigned mode_of(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

DeepDir make_deep_dir(const std::string& root) {
  const std::string name(250, 'd');
  DeepDir deep{"", UniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))};
  // Each level after the first adds 251 characters, so a PATH_MAX of 4096 takes 17 levels, for
  // 4266 characters.
  while (deep.fd && deep.rel.size() <= PATH_MAX) {
    if (::mkdirat(deep.fd.get(), name.c_str(), 0755) != 0) break;
    // The argument is evaluated before reset closes the parent, so openat still has it open.
    deep.fd.reset(::openat(deep.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    deep.rel += (deep.rel.empty() ? "" : "/") + name;
  }
  if (!deep.fd || deep.rel.size() <= PATH_MAX) throw std::runtime_error("cannot make a deep directory below " + root);
  return deep;
}

void write_file_at(int dir, const std::string& name, const std::string& content) {
  const UniqueFd file(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!file || ::write(file.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size()))
    throw std::runtime_error("cannot write " + name);
}

int in_child(const std::function<int()>& child) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(child());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

void release_fifo_readers(const std::string& path) {
  // Opening for reading and writing never waits; the reader sees a writer
  // come and go.
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

}  // namespace sorv::platform
