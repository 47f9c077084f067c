// The `tools` submodule: workspace reads, searches and writes, and the diff
// applier. File-tree work runs without the interpreter lock; the arguments it
// reads are copied first or belong to objects the caller holds for the call.
#include "python/boundary/module.hpp"
#include "python/boundary/bind.hpp"
#include "python/boundary/diagnostics.hpp"
#include "python/boundary/value_class.hpp"
#include "python/registration.hpp"

#include "base/text.hpp"

#include "tools/applier.hpp"
#include "tools/workspace.hpp"

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorv::py {

// ---------------------------------------------------------------------------
// Errors: every failure is a ToolsError carrying the display text.

namespace {

constexpr const char* kToolsErrorName = "_sorv_agent.PyToolsError";

PyObject* tools_error_class() noexcept {
  PyObject* cls = exception_class(kToolsErrorName);
  if (!cls) PyErr_Clear();
  return cls ? cls : PyExc_RuntimeError;
}

}  // namespace

template <>
struct ErrorException<tools::ToolsError> {
  static PyObject* type() noexcept { return tools_error_class(); }
  static std::string text(const tools::ToolsError& error) { return error.message; }
};

// ---------------------------------------------------------------------------
// Hit: made only by `search`; without a constructor, Python cannot build one
// with an unset hit inside.

template <>
struct Class<tools::Hit> {
  static constexpr std::string_view kName = "Hit";
  static ClassDef def();
};

namespace {

LenientText hit_repr(const tools::Hit& hit) {
  return lenient("Hit(path='" + hit.path + "', line_number=" + std::to_string(hit.line_number) + ", line='" +
                 base::repr_escaped(hit.line) + "')");
}

constexpr PyGetSetDef kHitProperties[] = {
    property<[](const tools::Hit& h) { return lenient(h.path); }>("path"),
    property<&tools::Hit::line_number>("line_number"),
    property<[](const tools::Hit& h) { return lenient(h.line); }>("line"),
};

}  // namespace

ClassDef Class<tools::Hit>::def() {
  return {.module = "sorv_agent._sorv_agent.tools",
          .bare_name = true,
          .doc = "One search result row.",
          .properties = kHitProperties,
          .slots = {slot(Py_tp_repr, text_slot<&hit_repr>)}};
}

// ---------------------------------------------------------------------------
// Functions

namespace {

// Chooses the applier afresh, and reports a questionable choice as a warning
// of the logger named after the target, with the value asked for attached.
const tools::PatchApplier& chosen_applier() {
  const char* raw = std::getenv(std::string(tools::kPatchApplierVariable).c_str());
  const tools::ApplierChoice choice =
      tools::select_patch_applier(raw ? std::optional<std::string_view>(raw) : std::nullopt);
  if (!choice.warning) return choice.applier;
  if (choice.warning->applier)
    log_warning(tools::kPatchLogTarget, choice.warning->message, {{"applier", *choice.warning->applier}});
  else log_warning(tools::kPatchLogTarget, choice.warning->message, {});
  return choice.applier;
}

// The directory of `path`: "." when it has none, "" (the current directory)
// for a bare name.
std::string parent_directory(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  if (path.empty() || path == "/") return ".";
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.ends_with('/')) parent.remove_suffix(1);
  return parent.empty() ? "/" : std::string(parent);
}

constexpr Param kReadParams[] = {{"path"}};
constexpr Signature kRead{"read", "", kReadParams};

std::expected<std::string, tools::ToolsError> read(StrictFsPath path) {
  return without_interpreter_lock([&] { return tools::read_text_file(path.text); });
}

constexpr Param kEditParams[] = {{"path"}, {"patch"}};
constexpr Signature kEdit{"edit", "", kEditParams};

std::expected<void, tools::ToolsError> edit(StrictFsPath path, std::string_view patch) {
  const tools::PatchApplier& applier = chosen_applier();
  const std::string root = parent_directory(path.text);
  return without_interpreter_lock([&] { return applier.apply(root, patch); });
}

constexpr Param kSearchParams[] = {{"pattern"}, {"root"}};
constexpr Signature kSearch{"search", "", kSearchParams};

std::expected<std::vector<tools::Hit>, tools::ToolsError> search(std::string_view pattern, StrictFsPath root) {
  return without_interpreter_lock([&] { return tools::search_workspace(pattern, root.text); });
}

constexpr Param kApplyPatchParams[] = {{"diff"}, {"root"}};
constexpr Signature kApplyPatch{"apply_patch", "", kApplyPatchParams};

std::expected<void, tools::ToolsError> apply_patch(std::string_view diff, StrictFsPath root) {
  const tools::PatchApplier& applier = chosen_applier();
  return without_interpreter_lock([&] { return applier.apply(root.text, diff); });
}

constexpr Param kApplyWholeFilesParams[] = {{"workspace"}, {"files"}};
constexpr Signature kApplyWholeFiles{"apply_whole_files", "", kApplyWholeFilesParams};

// The items are copied before the lock is let go: another thread may change
// the dict meanwhile. A name with a lone surrogate names no file: it is
// refused as the tools refuse any name they cannot write.
std::expected<Ref, tools::ToolsError> apply_whole_files(StrictFsPath workspace, Dict files) {
  std::vector<std::pair<std::string, std::string>> entries;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(files.dict, &pos, &key, &value)) {
    std::string_view rel, contents;
    if (!convert(key, rel)) {
      LoneSurrogate lone;
      if (!take_lone_surrogate(lone)) return Ref();
      return std::unexpected(tools::ToolsError::refusal(
          lone.shown, "path contains a lone surrogate at position " + std::to_string(lone.position)));
    }
    if (!convert(value, contents)) return Ref();
    entries.emplace_back(rel, contents);
  }
  auto written = without_interpreter_lock([&] { return tools::apply_whole_files(workspace.text, entries); });
  if (!written) return std::unexpected(std::move(written.error()));
  return to_python(std::move(*written));
}

constexpr FunctionDef kFunctions[] = {
    function<&read, kRead>("Read a UTF-8 file from disk with size + encoding validation."),
    function<&edit, kEdit>("Apply a single-file unified diff to `path`."),
    function<&search, kSearch>("Regex-search every text file under `root`. Returns the list of\n"
                               "hits (capped at the internal `MAX_HITS` limit)."),
    function<&apply_patch, kApplyPatch>("Apply a multi-file unified diff under `root`."),
    function<&apply_whole_files, kApplyWholeFiles>(
        "Atomically write a set of `(relative_path -> contents)` pairs into\n"
        "`workspace`. Returns the list of relative paths written."),
};

}  // namespace

bool fill_tools_module(PyObject* tools) noexcept {
  if (!add_classes<tools::Hit>(tools) || !add_functions(tools, kFunctions)) return false;
  PyObject* error = exception_class(kToolsErrorName);
  return error && add_object(tools, "ToolsError", error);
}

}  // namespace sorv::py
