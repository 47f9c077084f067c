/*
 * Renders the error held in the variant as one line of text, picking the wording by the held type
 * at compile time and filling in that type's own fields.
 */
#include "coder/error.hpp"

#include "platform/sys_error.hpp"

#include <type_traits>

namespace sorv::coder {

std::string CoderError::display() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        // Each branch is compiled only for its own type, so it may use fields the others lack. The
        // final else serves Io, and a new alternative with a detail field would also land there
        // unless it gets its own branch. Three emission failures share the prefix of FileWrite on
        // purpose of wording: all read as failed file writes.
        if constexpr (std::is_same_v<E, Workspace>) return "workspace error: " + e.detail;
        else if constexpr (std::is_same_v<E, PromptTooLarge>)
          return "prompt too large: " + std::to_string(e.size) + " chars > cap " + std::to_string(e.cap);
        else if constexpr (std::is_same_v<E, EmissionMalformed>) return "emission malformed: " + e.detail;
        else if constexpr (std::is_same_v<E, FileWrite>) return "file write failed: " + e.detail;
        else if constexpr (std::is_same_v<E, EmptyEmission>)
          return "file write failed: empty emission for '" + e.path + "'";
        else if constexpr (std::is_same_v<E, DiffNotWholeFile>)
          return "file write failed: emission for '" + e.path + "' looks like a diff, not a whole file";
        else if constexpr (std::is_same_v<E, LeakedFileMarker>)
          return "file write failed: emission for '" + e.path + "' still begins with a leaked FILE: marker";
        else if constexpr (std::is_same_v<E, Inference>) return "inference: " + e.detail;
        else if constexpr (std::is_same_v<E, CapabilityDenied>)
          return "capability denied: " + e.capability + " does not permit '" + e.action + "'";
        else return "io: " + e.detail;
      },
      value);
}

}  // namespace sorv::coder
