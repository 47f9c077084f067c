// The `coder` submodule: prompt building and reply classification. The walk
// and the reads run without the interpreter lock; what they read of the
// arguments is copied first or belongs to objects the caller holds.
#include "python/boundary/module.hpp"
#include "python/boundary/bind.hpp"
#include "python/boundary/diagnostics.hpp"
#include "python/boundary/value_class.hpp"
#include "python/registration.hpp"

#include "coder/emission.hpp"
#include "coder/prompt.hpp"

#include <string>
#include <utility>
#include <vector>

namespace sorv::py {

namespace {

// Binds prompt building and reply classification to Python. The functions near the end take
// converted arguments, call the coder library and hand back an Emission, a CoderPrompt or a list
// of paths, while the class definitions above them supply the read access and repr text. Building
// a prompt and scanning a workspace both release the interpreter lock, so Python conversion and
// logging wait until it is held again. A CoderError coming back from the library turns into a
// Python exception through the ErrorException specialization. At import, fill_coder_module puts
// the classes, functions, exception and two constants on the module object.
constexpr const char* kCoderErrorName = "_sorv_agent.PyCoderError";

// A failed lookup falls back to RuntimeError, so there is always a class to raise. The lookup's
// own exception is cleared first, or it would still be pending when the coder error is raised.
PyObject* coder_error_class() noexcept {
  PyObject* cls = exception_class(kCoderErrorName);
  if (!cls) PyErr_Clear();
  return cls ? cls : PyExc_RuntimeError;
}

}  // namespace

// Lets a bound function return std::expected with a CoderError: the class comes from type() and
// the message is the error's display() text.
template <>
struct ErrorException<coder::CoderError> {
  static PyObject* type() noexcept { return coder_error_class(); }
  static std::string text(const coder::CoderError& error) { return error.display(); }
};

// Both made only by the module's functions: without a constructor, Python
// cannot build one with nothing inside.
template <>
struct Class<coder::Emission> {
  static constexpr std::string_view kName = "Emission";
  static ClassDef def();
};

template <>
struct Class<coder::CoderPrompt> {
  static constexpr std::string_view kName = "CoderPrompt";
  static ClassDef def();
};

namespace {

constexpr const char* kModule = "sorv_agent._sorv_agent.coder";

// ---------------------------------------------------------------------------
// Emission

std::string emission_repr(const coder::Emission& e) {
  // Tests the shapes in turn and leaves prose for last. The final std::get throws if the value
  // holds anything else, so a new shape needs its own branch here. Two whole files give
  // "Emission.whole_files(2 files)".
  if (const auto* files = std::get_if<coder::Emission::WholeFiles>(&e.value))
    return "Emission.whole_files(" + std::to_string(files->files.size()) + " files)";
  if (const auto* diff = std::get_if<coder::Emission::UnifiedDiff>(&e.value))
    return "Emission.unified_diff(" + std::to_string(diff->text.size()) + " chars)";
  return "Emission.prose(" + std::to_string(std::get<coder::Emission::Prose>(e.value).text.size()) + " chars)";
}

// One template backs the three is_ methods; each instantiation is a separate function whose
// address can be a template argument in the table below.
template <typename Shape>
bool is_shape(const coder::Emission& e) {
  return std::holds_alternative<Shape>(e.value);
}

// Has three outcomes: None for another shape, a new dict for whole files, or an empty Ref when a
// Python call failed and left its exception set.
Ref as_whole_files(const coder::Emission& e) {
  const auto* files = std::get_if<coder::Emission::WholeFiles>(&e.value);
  if (!files) return Ref::borrow(Py_None);
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return {};
  for (const auto& [path, contents] : files->files) {
    Ref key = to_python(lenient(path));
    Ref value = to_python(lenient(contents));
    // PyDict_SetItem takes its own references, so key and value can drop theirs at the end of each
    // pass. On failure the partly filled dict is released with its Ref.
    if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return {};
  }
  return dict;
}

// Returns a copy of the diff. A diff that is present but empty comes back as an empty string, not
// None, so callers can tell it from another shape.
std::optional<std::string> as_unified_diff(const coder::Emission& e) {
  const auto* diff = std::get_if<coder::Emission::UnifiedDiff>(&e.value);
  return diff ? std::optional<std::string>(diff->text) : std::nullopt;
}

std::optional<std::string> as_prose(const coder::Emission& e) {
  const auto* prose = std::get_if<coder::Emission::Prose>(&e.value);
  return prose ? std::optional<std::string>(prose->text) : std::nullopt;
}

constexpr MethodDef kEmissionMethods[] = {
    method<&is_shape<coder::Emission::WholeFiles>>("is_whole_files", "True iff this is `Emission::WholeFiles`."),
    method<&is_shape<coder::Emission::UnifiedDiff>>("is_unified_diff", "True iff this is `Emission::UnifiedDiff`."),
    method<&is_shape<coder::Emission::Prose>>("is_prose", "True iff this is `Emission::Prose`."),
    method<&as_whole_files>("as_whole_files",
                            "Return the `{relative_path: contents}` map for a whole-files\n"
                            "emission, or `None` for the other shapes."),
    method<&as_unified_diff>("as_unified_diff", "Return the diff text for a unified-diff emission, or `None`."),
    method<&as_prose>("as_prose", "Return the prose text for a prose emission, or `None`."),
};

// A lambda without captures can be a template argument, which gives the getter its own function
// without a named helper.
constexpr PyGetSetDef kEmissionProperties[] = {
    property<[](const coder::Emission& e) { return e.kind(); }>(
        "kind", "One of `\"whole_files\"`, `\"unified_diff\"`, `\"prose\"`."),
};

// ---------------------------------------------------------------------------
// CoderPrompt

std::string prompt_repr(const coder::CoderPrompt& p) {
  // Gives sizes in place of the text: a system part of 1200, a user part of 5400 and 3 files read
  // "CoderPrompt(system=1200 chars, user=5400 chars, included=3)".
  return "CoderPrompt(system=" + std::to_string(p.system.size()) + " chars, user=" + std::to_string(p.user.size()) +
         " chars, included=" + std::to_string(p.included_files.size()) + ")";
}

constexpr PyGetSetDef kPromptProperties[] = {
    property<[](const coder::CoderPrompt& p) { return lenient(p.system); }>("system"),
    property<[](const coder::CoderPrompt& p) { return lenient(p.user); }>("user"),
    property<[](const coder::CoderPrompt& p) { return lenient(p.included_files); }>("included_files"),
};

}  // namespace

ClassDef Class<coder::Emission>::def() {
  // Designated initializers must follow the order in which ClassDef declares its members; those
  // left out keep their defaults.
  return {.module = kModule,
          .bare_name = true,
          .doc =
              "The classified emission shape returned by `normalize_emission`.\n\n"
              "`kind` tells the shapes apart; the payloads are read through\n"
              "`as_whole_files` (a dict of str to str, or None), `as_unified_diff`\n"
              "(a str or None) and `as_prose` (a str or None).",
          .properties = kEmissionProperties,
          .methods = kEmissionMethods,
          .slots = {slot(Py_tp_repr, text_slot<&emission_repr>)}};
}

ClassDef Class<coder::CoderPrompt>::def() {
  return {.module = kModule,
          .bare_name = true,
          .doc =
              "Built prompt: `system` + `user` strings ready for inference, plus\n"
              "the list of files actually injected.",
          .properties = kPromptProperties,
          .slots = {slot(Py_tp_repr, text_slot<&prompt_repr>)}};
}

namespace {

// ---------------------------------------------------------------------------
// Functions

constexpr Param kNormalizeParams[] = {{"raw"}};
// The middle string is empty for module functions; signatures of class constructors and class
// methods carry the class name there.
constexpr Signature kNormalize{"normalize_emission", "", kNormalizeParams};

// The coder:: prefix matters: without it the call would find this wrapper and recurse. There is no
// error result, and the lock stays held throughout.
coder::Emission normalize_emission(std::string_view raw) { return coder::normalize_emission(raw); }

constexpr Param kWorkspaceTaskParams[] = {{"workspace"}, {"task"}};
constexpr Signature kBuildPrompt{"build_prompt", "", kWorkspaceTaskParams};
constexpr Signature kScan{"scan_workspace_for_files", "", kWorkspaceTaskParams};

// The lambda runs without the interpreter lock, so it must not touch Python objects or call the
// Python API. Errors are passed on only after the lock is back.
std::expected<Ref, coder::CoderError> build_prompt(StrictFsPath workspace, std::string_view task) {
  auto prompt = without_interpreter_lock([&] { return coder::build_prompt(workspace.text, task); });
  if (!prompt) return std::unexpected(std::move(prompt.error()));
  // Reaching the cap does not fail the call: the prompt is still returned, with a warning beside
  // it. This has to come before the return, which moves the prompt that cap refers into.
  if (const auto& cap = prompt->cap_reached)
    log_warning(coder::kPromptLogTarget, coder::kCapMessage,
                {{"included", cap->included}, {"total", cap->total}, {"cap", cap->cap}});
  return to_python(std::move(*prompt));
}

// Follows the same lock pattern as build_prompt but returns just the paths. The Python result is
// built from files while that local is still alive.
std::expected<Ref, coder::CoderError> scan_workspace_for_files(StrictFsPath workspace, std::string_view task) {
  auto files = without_interpreter_lock([&] { return coder::scan_workspace_for_files(workspace.text, task); });
  if (!files) return std::unexpected(std::move(files.error()));
  return to_python(lenient(*files));
}

constexpr Param kWholeFilesParams[] = {{"files"}};
constexpr Signature kWholeFiles{"whole_files_emission", "", kWholeFilesParams};

// Copies the dict into owned pairs, in the dict's order, before calling the library. The first key
// or value that does not convert ends the call with an empty Ref, so no partial emission is made.
Ref whole_files_emission(Dict files) {
  std::vector<std::pair<std::string, std::string>> pairs;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  // PyDict_Next lends key and value without adding references and keeps its place in pos, which
  // must start at 0 and not be changed here. The dict must not gain or lose keys during the loop.
  while (PyDict_Next(files.dict, &pos, &key, &value)) {
    std::string_view path, contents;
    if (!convert(key, path) || !convert(value, contents)) return {};
    pairs.emplace_back(path, contents);
  }
  return to_python(coder::whole_files_emission(pairs));
}

constexpr FunctionDef kFunctions[] = {
    function<&normalize_emission, kNormalize>("Parse a raw model reply into an [`Emission`]."),
    function<&build_prompt, kBuildPrompt>("Build a coder prompt for `task` against `workspace`. Scans for\n"
                                          "relevant files and injects them under `FILE:`/`END-FILE` markers."),
    function<&scan_workspace_for_files, kScan>(
        "Scan `workspace` for files relevant to `task`. Returns relative\npath strings."),
    function<&whole_files_emission, kWholeFiles>("Build an `Emission::WholeFiles` from a `{path: contents}` dict.\n"
                                                 "Useful for tests that want to assert apply behavior."),
};

}  // namespace

// Stops at the first failing step and returns false; whatever was added before stays on the module
// object.
bool fill_coder_module(PyObject* coder) noexcept {
  if (!add_classes<coder::Emission, coder::CoderPrompt>(coder) || !add_functions(coder, kFunctions)) return false;
  // Unlike coder_error_class there is no fallback: if the class cannot be had, filling the module
  // fails rather than exposing RuntimeError as CoderError.
  PyObject* error = exception_class(kCoderErrorName);
  if (!error || !add_object(coder, "CoderError", error)) return false;
  Ref cap = Ref::steal(PyLong_FromUnsignedLongLong(coder::kDefaultContextCapChars));
  if (!cap || !add_object(coder, "DEFAULT_CONTEXT_CAP_CHARS", cap.get())) return false;
  Ref system = to_python(coder::kWholeFileSystemPrompt);
  return system && add_object(coder, "WHOLE_FILE_SYSTEM_PROMPT", system.get());
}

}  // namespace sorv::py
