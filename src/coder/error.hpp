// The coder's error: one variant per way a coding turn can fail, each with its
// display text. Prompt building produces `Workspace` and `Io`; the others name
// failures of the turn around it and are carried, not produced, here.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "platform/sys_error.hpp"

namespace sorv::coder {

struct CoderError {
  struct Workspace {
    std::string detail;
  };
  struct PromptTooLarge {
    std::uint64_t size;
    std::uint64_t cap;
  };
  struct EmissionMalformed {
    std::string detail;
  };
  struct FileWrite {
    std::string detail;
  };
  struct EmptyEmission {
    std::string path;
  };
  struct DiffNotWholeFile {
    std::string path;
  };
  struct LeakedFileMarker {
    std::string path;
  };
  struct Inference {
    std::string detail;
  };
  struct CapabilityDenied {
    std::string capability;
    std::string action;
  };
  // An operating-system error, already in its "{} (os error {})" text.
  struct Io {
    std::string detail;
  };

  std::variant<Workspace, PromptTooLarge, EmissionMalformed, FileWrite, EmptyEmission, DiffNotWholeFile,
               LeakedFileMarker, Inference, CapabilityDenied, Io>
      value;

  std::string display() const;
};

// "{description} (os error {number})".
using platform::os_error_text;

}  // namespace sorv::coder
