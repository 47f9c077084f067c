// The `tools` submodule: workspace reads, searches and writes, and the diff
// applier. File-tree work runs without the interpreter lock; the arguments it
// reads are copied first or belong to objects the caller holds for the call.
#include "python/boundary/bind.hpp"
#include "python/boundary/diagnostics.hpp"
#include "python/boundary/module.hpp"
#include "python/registration.hpp"

#include "base/text.hpp"
#include "tools/applier.hpp"
#include "tools/workspace.hpp"

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorv::py {

// ---------------------------------------------------------------------------
// Errors: every failure is a ToolsError carrying the display text.

namespace {

// Both lookups of the exception class use this name, the one for raising an error and the one that
// exports `ToolsError`, so `except tools.ToolsError` catches what the functions here raise.
constexpr const char* kToolsErrorName = "_sorv_agent.PyToolsError";

// Falls back to RuntimeError when the class cannot be found. The failed lookup's own exception is
// cleared first, so the caller sees the tool's message under RuntimeError and not the lookup
// failure.
PyObject* tools_error_class() noexcept {
  PyObject* cls = exception_class(kToolsErrorName);
  if (!cls) PyErr_Clear();
  return cls ? cls : PyExc_RuntimeError;
}

}  // namespace

// Ties the C++ error to its Python exception: a function here only returns std::unexpected, and
// the class and message to raise are taken from this specialization.
template <>
struct ErrorException<tools::ToolsError> {
  static PyObject* type() noexcept { return tools_error_class(); }
  static std::string text(const tools::ToolsError& error) { return error.message; }
};

// ---------------------------------------------------------------------------
// Hit

namespace {

// The Python object that wraps one search hit. PyObject_HEAD has to stay first, because the code
// casts between PyObject* and HitObject*. The C++ member lives by hand: ToPython constructs it and
// hit_dealloc destroys it.
struct HitObject {
  PyObject_HEAD
  tools::Hit hit;
};

PyTypeObject* hit_type() noexcept;

// The order matters. The type is read first, since tp_free gives up the memory it is read from,
// and the hit is destroyed while its storage still exists. An instance of a heap type owns a
// reference to that type, which is dropped last because tp_free is reached through it.
void hit_dealloc(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  std::destroy_at(&reinterpret_cast<HitObject*>(obj)->hit);
  type->tp_free(obj);
  Py_DECREF(type);
}

const tools::Hit& hit_of(PyObject* obj) { return reinterpret_cast<HitObject*>(obj)->hit; }

// Bytes that are not valid UTF-8 become U+FFFD instead of raising, so a path holding `a`, 0xFF,
// `b` reads as three characters. Such a string no longer spells the name on disk.
PyObject* lenient_str(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

PyObject* hit_path(PyObject* self, void*) { return lenient_str(hit_of(self).path); }
PyObject* hit_line(PyObject* self, void*) { return lenient_str(hit_of(self).line); }
PyObject* hit_line_number(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(hit_of(self).line_number));
}

// Building the text allocates and may throw; guard keeps a C++ exception from crossing into the
// interpreter's C code and returns null instead.
PyObject* hit_repr(PyObject* self) {
  return guard(
      [&]() -> PyObject* {
        const tools::Hit& hit = hit_of(self);
        const std::string text = "Hit(path='" + hit.path + "', line_number=" + std::to_string(hit.line_number) +
                                 ", line='" + base::repr_escaped(hit.line) + "')";
        return lenient_str(text);
      },
      nullptr);
}

// The null setters make the attributes read-only, and the all-null row ends the table.
PyGetSetDef kHitGetters[] = {
    {"path", hit_path, nullptr, nullptr, nullptr},
    {"line_number", hit_line_number, nullptr, nullptr, nullptr},
    {"line", hit_line, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* hit_type() noexcept {
  // Built on the first call and kept for the life of the process, so all hits share one type. The
  // result may be null, which both callers check.
  static PyTypeObject* type = [] {
    PyTypeObject* built = TypeBuilder("Hit", sizeof(HitObject), "One search result row.")
                              .module("sorv_agent._sorv_agent.tools")
                              .slot(Py_tp_dealloc, reinterpret_cast<void*>(hit_dealloc))
                              .slot(Py_tp_repr, reinterpret_cast<void*>(hit_repr))
                              .slot(Py_tp_getset, kHitGetters)
                              .build();
    // Made only by `search`: without a constructor, Python cannot build one
    // with an unset hit inside.
    if (built) {
      // A heap type inherits tp_new from `object`, so it can only be cleared after the build.
      // PyType_Modified then drops what the interpreter has cached about the type.
      built->tp_new = nullptr;
      PyType_Modified(built);
    }
    return built;
  }();
  return type;
}

}  // namespace

template <>
struct ToPython<tools::Hit> {
  // Needs the interpreter lock. An empty Ref reports failure. Nothing that can fail may come
  // between allocation and construct_at, since releasing the object would run hit_dealloc on a hit
  // that was never constructed.
  static Ref convert(tools::Hit hit) {
    PyTypeObject* type = hit_type();
    if (!type) return {};
    auto* object = alloc_instance<HitObject>(type);
    if (!object) return {};
    std::construct_at(&object->hit, std::move(hit));
    return Ref::steal(reinterpret_cast<PyObject*>(object));
  }
};

// ---------------------------------------------------------------------------
// Functions

namespace {

// Chooses the applier afresh, and reports a questionable choice as a warning
// of the logger named after the target, with the value asked for attached.
const tools::PatchApplier& chosen_applier() {
  // The temporary string supplies the terminating null and lasts until getenv returns. An unset
  // variable becomes nullopt, while one set to nothing becomes an empty view, so the selection can
  // tell them apart.
  const char* raw = std::getenv(std::string(tools::kPatchApplierVariable).c_str());
  const tools::ApplierChoice choice =
      tools::select_patch_applier(raw ? std::optional<std::string_view>(raw) : std::nullopt);
  if (!choice.warning) return choice.applier;
  if (choice.warning->applier)
    log_warning(tools::kPatchLogTarget, choice.warning->message, {{"applier", *choice.warning->applier}});
  else
    log_warning(tools::kPatchLogTarget, choice.warning->message, {});
  return choice.applier;
}

// The directory of `path`: "." when it has none, "" (the current directory)
// for a bare name.
std::string parent_directory(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  // Only slashes remain as `/` after the loop above, so `///` also gives `.`.
  if (path.empty() || path == "/") return ".";
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  // For `a//b` the last slash leaves `a/`, which the loop trims to `a`.
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.ends_with('/')) parent.remove_suffix(1);
  // An empty parent means the only slash was the leading one: `/a` gives `/`, while `/a/b//` gives
  // `/a`.
  return parent.empty() ? "/" : std::string(parent);
}

constexpr Param kReadParams[] = {{"path"}};
constexpr Signature kRead{"read", "", kReadParams};

std::expected<std::string, tools::ToolsError> read(StrictFsPath path) {
  return without_interpreter_lock([&] { return tools::read_text_file(path.text); });
}

constexpr Param kEditParams[] = {{"path"}, {"patch"}};
constexpr Signature kEdit{"edit", "", kEditParams};

// The applier is chosen before the lock is let go, because a warning goes to a Python logger. For
// `src/a.py` the applier gets the root `src`.
std::expected<void, tools::ToolsError> edit(StrictFsPath path, std::string_view patch) {
  const tools::PatchApplier& applier = chosen_applier();
  const std::string root = parent_directory(path.text);
  return without_interpreter_lock([&] { return applier.apply(root, patch); });
}

constexpr Param kSearchParams[] = {{"pattern"}, {"root"}};
constexpr Signature kSearch{"search", "", kSearchParams};

// The search yields plain C++ hits; their Python objects are made through ToPython only after the
// lock is held again.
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
  // PyDict_Next lends its references and needs the dict unchanged during the loop. All entries are
  // converted before any write, so one bad entry leaves the workspace untouched.
  while (PyDict_Next(files.dict, &pos, &key, &value)) {
    std::string_view rel, contents;
    if (!convert(key, rel)) {
      LoneSurrogate lone;
      // Any other failure, such as a key that is not a str, keeps its Python exception, and the
      // empty Ref signals it.
      if (!take_lone_surrogate(lone)) return Ref();
      return std::unexpected(tools::ToolsError::refusal(
          lone.shown, "path contains a lone surrogate at position " + std::to_string(lone.position)));
    }
    if (!convert(value, contents)) return Ref();
    // The views point into the dict's strings, so the pair takes its own copies here.
    entries.emplace_back(rel, contents);
  }
  auto written = without_interpreter_lock([&] { return tools::apply_whole_files(workspace.text, entries); });
  if (!written) return std::unexpected(std::move(written.error()));
  return to_python(std::move(*written));
}

constexpr FunctionDef kFunctions[] = {
    function<&read, kRead>("Read a UTF-8 file from disk with size + encoding validation."),
    function<&edit, kEdit>("Apply a single-file unified diff to `path`."),
    function<&search, kSearch>(
        "Regex-search every text file under `root`. Returns the list of\n"
        "hits (capped at the internal `MAX_HITS` limit)."),
    function<&apply_patch, kApplyPatch>("Apply a multi-file unified diff under `root`."),
    function<&apply_whole_files, kApplyWholeFiles>(
        "Atomically write a set of `(relative_path -> contents)` pairs into\n"
        "`workspace`. Returns the list of relative paths written."),
};

}  // namespace

// Fills the submodule while it is detached and attaches it last, so a failure at any step leaves
// the parent without a half-filled `tools`.
bool register_tools_module(PyObject* parent) noexcept {
  Ref tools = new_submodule("tools");
  if (!tools) return false;
  PyTypeObject* hit = hit_type();
  if (!hit || !add_object(tools.get(), "Hit", reinterpret_cast<PyObject*>(hit))) return false;
  if (!add_functions(tools.get(), kFunctions)) return false;
  // Unlike tools_error_class, this has no fallback: if the class is not found, registration fails.
  PyObject* error = exception_class(kToolsErrorName);
  if (!error || !add_object(tools.get(), "ToolsError", error)) return false;
  return attach_submodule(parent, tools.get());
}

}  // namespace sorv::py
