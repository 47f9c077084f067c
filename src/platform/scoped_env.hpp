// One environment variable set (or, with nullptr, unset) for the life of the
// object, and put back as it was afterwards. For tests, which run one at a
// time: the environment is the process's, and nothing else may change it
// meanwhile.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace sorv::platform {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace sorv::platform
