// The ACP worker's reply record as a Python class, for the submodules that
// hand records to Python (the evaluation harness builds them too).
#pragma once

#include "python/boundary/value_class.hpp"

#include "coder/task_reply.hpp"

namespace sorv::py {

template <>
struct Class<coder::TaskReply> {
  static constexpr std::string_view kName = "TaskReply";
  static ClassDef def();
};

}  // namespace sorv::py
