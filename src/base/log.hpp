// Structured log records: a level, a target, a message and named fields. A
// subsystem that emits them keeps one LogChannel; whoever hosts the module
// (the Python layer, a test) installs the sink that shows or collects them.
// They are diagnostics only, never part of a run's journal.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorv::base {

struct LogRecord {
  std::string_view target;  // a static text naming the emitting module
  std::string_view level;   // "WARN", "INFO", ...
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;  // in order
};

using LogSink = std::function<void(const LogRecord&)>;

// One sink slot. Setting and emitting may race from any threads: the sink is
// called outside the lock, so a sink may itself emit or replace the sink.
class LogChannel {
 public:
  void set(LogSink sink) {
    auto next = std::make_shared<const LogSink>(std::move(sink));
    std::lock_guard lock(mutex_);
    sink_ = std::move(next);
  }

  void emit(const LogRecord& record) const {
    std::shared_ptr<const LogSink> current;
    {
      std::lock_guard lock(mutex_);
      current = sink_;
    }
    if (current && *current) (*current)(record);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const LogSink> sink_;
};

}  // namespace sorv::base
