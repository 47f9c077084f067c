// Warnings of the module's subsystems, delivered to Python's `logging`: the
// logger named after the event's target gets the message, and the event's
// fields go into the record's `extra`, so handlers can read them as
// attributes; or, for the data store, whose readers look only at the text,
// after the message as " field=value" (the record's args). Blocking work
// releases the interpreter lock meanwhile.
#pragma once

#include "ref.hpp"

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

namespace sorv::py {

using LogField = std::pair<std::string_view, std::variant<std::string_view, std::uint64_t>>;

// Where a warning's fields go: the record's attributes, or its text.
enum class FieldsIn { Extra, Message };

// A warning that cannot be delivered is reported as unraisable and never
// fails the caller; a pending exception is kept.
void log_warning(std::string_view target, std::string_view message, std::span<const LogField> fields,
                 FieldsIn where = FieldsIn::Extra) noexcept;
inline void log_warning(std::string_view target, std::string_view message, std::initializer_list<LogField> fields,
                        FieldsIn where = FieldsIn::Extra) noexcept {
  log_warning(target, message, std::span<const LogField>(fields.begin(), fields.size()), where);
}

// Runs `work` with the interpreter lock released; `work` must touch no
// Python object.
template <typename Work>
auto without_interpreter_lock(Work&& work) {
  struct Released {
    PyThreadState* state = PyEval_SaveThread();
    ~Released() { PyEval_RestoreThread(state); }
  } released;
  return work();
}

}  // namespace sorv::py
