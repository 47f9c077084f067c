// Structured log events: a level, a target, a message and named fields. A
// subsystem that emits them keeps one EventChannel; whoever hosts the module
// (the Python layer, a test) installs the sink that shows or collects them.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorv::base {

struct Event {
  std::string_view target;  // a static text naming the emitting module
  std::string_view level;   // "WARN", "INFO", ...
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;  // in order
};

using EventSink = std::function<void(const Event&)>;

// One sink slot. Setting and emitting may race from any threads: the sink is
// called outside the lock, so a sink may itself emit or replace the sink.
class EventChannel {
 public:
  void set(EventSink sink) {
    auto next = std::make_shared<const EventSink>(std::move(sink));
    std::lock_guard lock(mutex_);
    sink_ = std::move(next);
  }

  void emit(const Event& event) const {
    std::shared_ptr<const EventSink> current;
    {
      std::lock_guard lock(mutex_);
      current = sink_;
    }
    if (current && *current) (*current)(event);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const EventSink> sink_;
};

}  // namespace sorv::base
