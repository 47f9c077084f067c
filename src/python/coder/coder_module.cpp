// The `coder` submodule: prompt building and reply classification. The walk
// and the reads run without the interpreter lock; what they read of the
// arguments is copied first or belongs to objects the caller holds.
#include "python/boundary/bind.hpp"
#include "python/boundary/diagnostics.hpp"
#include "python/boundary/module.hpp"
#include "python/registration.hpp"

#include "coder/emission.hpp"
#include "coder/prompt.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace sorv::py {

namespace {

// Used both to raise the error and to publish the class as `CoderError`, so the two lookups ask
// for the same class.
constexpr const char* kCoderErrorName = "_sorv_agent.PyCoderError";

// Falls back to RuntimeError so that there is a class to raise even when the lookup fails. The
// lookup's own exception is cleared first, or it would still be pending when the real error is
// set. Callers do not drop a reference to the result.
PyObject* coder_error_class() noexcept {
  PyObject* cls = exception_class(kCoderErrorName);
  if (!cls) PyErr_Clear();
  return cls ? cls : PyExc_RuntimeError;
}

// Returns a new reference, or nullptr with an exception set, so callers must steal it. Invalid
// bytes do not fail: the bytes 61 FF become "a" followed by U+FFFD.
PyObject* lenient_str(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

}  // namespace

// The functions below return std::expected with a CoderError; this gives the exception class and
// the message that such an error becomes in Python.
template <>
struct ErrorException<coder::CoderError> {
  static PyObject* type() noexcept { return coder_error_class(); }
  static std::string text(const coder::CoderError& error) { return error.display(); }
};

namespace {

// ---------------------------------------------------------------------------
// Emission

struct EmissionObject {
  // The head must stay first, because a PyObject* is cast straight to this struct. Allocation
  // gives only raw zeroed memory for `emission`: it is constructed by ToPython and destroyed by
  // emission_dealloc, both by hand.
  PyObject_HEAD
  coder::Emission emission;
};

// Declared early because Receiver and ToPython need the type, while its definition needs the
// method table, which in turn needs Receiver.
PyTypeObject* emission_type() noexcept;

// Does not check the type: `self` must be an Emission. The reference is valid only while that
// object lives.
const coder::Emission& emission_of(PyObject* self) { return reinterpret_cast<EmissionObject*>(self)->emission; }

// The type is read before the memory holding it is freed. Each instance of a heap type owns a
// reference to its type, taken by tp_alloc, and it is dropped last because tp_free is still
// reached through the type.
void emission_dealloc(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  std::destroy_at(&reinterpret_cast<EmissionObject*>(obj)->emission);
  type->tp_free(obj);
  Py_DECREF(type);
}

PyObject* emission_kind(PyObject* self, void*) {
  return guard([&] { return to_python(emission_of(self).kind()).release(); }, nullptr);
}

PyObject* emission_repr(PyObject* self) {
  return guard(
      [&]() -> PyObject* {
        const coder::Emission& e = emission_of(self);
        std::string text;
        // The last branch uses std::get, not get_if: a fourth shape added to the variant would
        // throw here and be caught by guard, not be shown as prose. Sizes are std::string sizes,
        // so they count bytes: a diff of 120 bytes shows as "Emission.unified_diff(120 chars)".
        if (const auto* files = std::get_if<coder::Emission::WholeFiles>(&e.value))
          text = "Emission.whole_files(" + std::to_string(files->files.size()) + " files)";
        else if (const auto* diff = std::get_if<coder::Emission::UnifiedDiff>(&e.value))
          text = "Emission.unified_diff(" + std::to_string(diff->text.size()) + " chars)";
        else
          text = "Emission.prose(" + std::to_string(std::get<coder::Emission::Prose>(e.value).text.size()) + " chars)";
        return to_python(text).release();
      },
      nullptr);
}

}  // namespace

// The specialisations sit between two unnamed namespaces because they must be declared in the
// namespace of their primary templates.
template <>
struct Receiver<EmissionObject> {
  static constexpr std::string_view kName = "Emission";
  static PyTypeObject* type() noexcept { return emission_type(); }
  static EmissionObject& of(PyObject* self) noexcept { return *reinterpret_cast<EmissionObject*>(self); }
};

// The way an Emission reaches Python: normalize_emission's result and whole_files_emission both
// end up here.
template <>
struct ToPython<coder::Emission> {
  static Ref convert(coder::Emission emission) {
    PyTypeObject* type = emission_type();
    if (!type) return {};
    auto* object = alloc_instance<EmissionObject>(type);
    if (!object) return {};
    // Constructs in place, since assigning would treat raw memory as a live Emission. Only then
    // does a Ref own the object: dropping it earlier would run emission_dealloc on a value that
    // does not exist.
    std::construct_at(&object->emission, std::move(emission));
    return Ref::steal(reinterpret_cast<PyObject*>(object));
  }
};

namespace {

// One template serves the three `is_...` methods. For a diff, `is_unified_diff` gives True and the
// other two False.
template <typename Shape>
bool is_shape(const EmissionObject& self) {
  return std::holds_alternative<Shape>(self.emission.value);
}

// None means another shape; a whole-files emission without files gives an empty dict. An empty Ref
// means an exception is pending.
Ref as_whole_files(const EmissionObject& self) {
  const auto* files = std::get_if<coder::Emission::WholeFiles>(&self.emission.value);
  if (!files) return Ref::borrow(Py_None);
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return {};
  // PyDict_SetItem takes its own references, so `key` and `value` still drop theirs each round. If
  // two paths decode to the same str, the later contents replace the earlier.
  for (const auto& [path, contents] : files->files) {
    Ref key = Ref::steal(lenient_str(path));
    Ref value = Ref::steal(lenient_str(contents));
    if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return {};
  }
  return dict;
}

std::optional<std::string> as_unified_diff(const EmissionObject& self) {
  const auto* diff = std::get_if<coder::Emission::UnifiedDiff>(&self.emission.value);
  return diff ? std::optional<std::string>(diff->text) : std::nullopt;
}

std::optional<std::string> as_prose(const EmissionObject& self) {
  const auto* prose = std::get_if<coder::Emission::Prose>(&self.emission.value);
  return prose ? std::optional<std::string>(prose->text) : std::nullopt;
}

// Has no end row, as TypeBuilder::build appends one.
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

// Handed over through `slot`, not `properties`, so no copy is made and no end row added: the array
// must end in a null row and outlive the type. A null setter makes the attribute read-only.
PyGetSetDef kEmissionGetters[] = {
    {"kind", emission_kind, nullptr, "One of `\"whole_files\"`, `\"unified_diff\"`, `\"prose\"`.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Made only by the module's functions: without a constructor, Python cannot
// build one with nothing inside.
PyTypeObject* without_constructor(PyTypeObject* built) {
  if (built) {
    // The type inherited object's tp_new when it was built. With the field cleared, calling the
    // class raises TypeError; PyType_Modified then invalidates cached lookups.
    built->tp_new = nullptr;
    PyType_Modified(built);
  }
  return built;
}

PyTypeObject* emission_type() noexcept {
  static PyTypeObject* type = guard(
      [] {
        return without_constructor(
            TypeBuilder("Emission", sizeof(EmissionObject),
                        "The classified emission shape returned by `normalize_emission`.\n\n"
                        "`kind` tells the shapes apart; the payloads are read through\n"
                        "`as_whole_files` (a dict of str to str, or None), `as_unified_diff`\n"
                        "(a str or None) and `as_prose` (a str or None).")
                .module("sorv_agent._sorv_agent.coder")
                .slot(Py_tp_dealloc, reinterpret_cast<void*>(emission_dealloc))
                .slot(Py_tp_repr, reinterpret_cast<void*>(emission_repr))
                .slot(Py_tp_getset, kEmissionGetters)
                .methods(kEmissionMethods)
                .build());
      },
      static_cast<PyTypeObject*>(nullptr));
  return type;
}

// ---------------------------------------------------------------------------
// CoderPrompt

struct PromptObject {
  PyObject_HEAD
  coder::CoderPrompt prompt;
};

PyTypeObject* prompt_type() noexcept;

const coder::CoderPrompt& prompt_of(PyObject* self) { return reinterpret_cast<PromptObject*>(self)->prompt; }

void prompt_dealloc(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  std::destroy_at(&reinterpret_cast<PromptObject*>(obj)->prompt);
  type->tp_free(obj);
  Py_DECREF(type);
}

// Needs no guard: lenient_str only calls the C API, which reports failure by nullptr and does not
// throw.
PyObject* prompt_system(PyObject* self, void*) { return lenient_str(prompt_of(self).system); }
PyObject* prompt_user(PyObject* self, void*) { return lenient_str(prompt_of(self).user); }

PyObject* lenient_list(const std::vector<std::string>& items) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* item = lenient_str(items[i]);
    if (!item) return nullptr;
    // The list takes over the reference to `item`, so it must not be dropped here. If the second
    // of three items fails, the list is freed with one item and two null slots, which list
    // deallocation accepts.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// Builds a new list on each read, so changing it in Python leaves the prompt as it was.
PyObject* prompt_included(PyObject* self, void*) { return lenient_list(prompt_of(self).included_files); }

PyObject* prompt_repr(PyObject* self) {
  return guard(
      [&]() -> PyObject* {
        const coder::CoderPrompt& p = prompt_of(self);
        // Three included files with 80 and 900 bytes of text show as "CoderPrompt(system=80 chars,
        // user=900 chars, included=3)".
        return to_python("CoderPrompt(system=" + std::to_string(p.system.size()) + " chars, user=" +
                         std::to_string(p.user.size()) + " chars, included=" +
                         std::to_string(p.included_files.size()) + ")")
            .release();
      },
      nullptr);
}

PyGetSetDef kPromptGetters[] = {
    {"system", prompt_system, nullptr, nullptr, nullptr},
    {"user", prompt_user, nullptr, nullptr, nullptr},
    {"included_files", prompt_included, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* prompt_type() noexcept {
  static PyTypeObject* type = guard(
      [] {
        return without_constructor(
            TypeBuilder("CoderPrompt", sizeof(PromptObject),
                        "Built prompt: `system` + `user` strings ready for inference, plus\n"
                        "the list of files actually injected.")
                .module("sorv_agent._sorv_agent.coder")
                .slot(Py_tp_dealloc, reinterpret_cast<void*>(prompt_dealloc))
                .slot(Py_tp_repr, reinterpret_cast<void*>(prompt_repr))
                .slot(Py_tp_getset, kPromptGetters)
                .build());
      },
      static_cast<PyTypeObject*>(nullptr));
  return type;
}

// Same order as for Emission: allocate, construct in place, then own. An empty Ref means an
// exception is pending.
Ref new_prompt(coder::CoderPrompt prompt) {
  PyTypeObject* type = prompt_type();
  if (!type) return {};
  auto* object = alloc_instance<PromptObject>(type);
  if (!object) return {};
  std::construct_at(&object->prompt, std::move(prompt));
  return Ref::steal(reinterpret_cast<PyObject*>(object));
}

// ---------------------------------------------------------------------------
// Functions

constexpr Param kNormalizeParams[] = {{"raw"}};
constexpr Signature kNormalize{"normalize_emission", "", kNormalizeParams};

coder::Emission normalize_emission(std::string_view raw) { return coder::normalize_emission(raw); }

constexpr Param kWorkspaceTaskParams[] = {{"workspace"}, {"task"}};
constexpr Signature kBuildPrompt{"build_prompt", "", kWorkspaceTaskParams};
constexpr Signature kScan{"scan_workspace_for_files", "", kWorkspaceTaskParams};

std::expected<Ref, coder::CoderError> build_prompt(StrictFsPath workspace, std::string_view task) {
  // The lambda must not touch Python objects, since the lock is released while it runs. It is held
  // again afterwards, as new_prompt requires.
  auto prompt = without_interpreter_lock([&] { return coder::build_prompt(workspace.text, task); });
  if (!prompt) return std::unexpected(std::move(prompt.error()));
  // Reaching the cap is not an error: it is logged and the prompt is still returned. This must
  // come before the move below, because `cap` refers into `prompt`.
  if (const auto& cap = prompt->cap_reached)
    log_warning(coder::kPromptLogTarget, coder::kCapMessage,
                {{"included", cap->included}, {"total", cap->total}, {"cap", cap->cap}});
  return new_prompt(std::move(*prompt));
}

std::expected<Ref, coder::CoderError> scan_workspace_for_files(StrictFsPath workspace, std::string_view task) {
  auto files = without_interpreter_lock([&] { return coder::scan_workspace_for_files(workspace.text, task); });
  if (!files) return std::unexpected(std::move(files.error()));
  // If the list cannot be made, the result holds an empty Ref, not a CoderError. It passes through
  // to_python unchanged and is released as nullptr, so Python sees the exception already pending.
  return Ref::steal(lenient_list(*files));
}

constexpr Param kWholeFilesParams[] = {{"files"}};
constexpr Signature kWholeFiles{"whole_files_emission", "", kWholeFilesParams};

Ref whole_files_emission(Dict files) {
  std::vector<std::pair<std::string, std::string>> pairs;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  // PyDict_Next lends its references and needs the dict to keep its size during the loop. `pairs`
  // copies both strings, in insertion order. One entry that fails to convert ends the call with
  // that exception, and nothing is built from the earlier ones.
  while (PyDict_Next(files.dict, &pos, &key, &value)) {
    std::string_view path, contents;
    if (!convert(key, path) || !convert(value, contents)) return {};
    pairs.emplace_back(path, contents);
  }
  return to_python(coder::whole_files_emission(pairs));
}

constexpr FunctionDef kFunctions[] = {
    function<&normalize_emission, kNormalize>("Parse a raw model reply into an [`Emission`]."),
    function<&build_prompt, kBuildPrompt>(
        "Build a coder prompt for `task` against `workspace`. Scans for\n"
        "relevant files and injects them under `FILE:`/`END-FILE` markers."),
    function<&scan_workspace_for_files, kScan>(
        "Scan `workspace` for files relevant to `task`. Returns relative\npath strings."),
    function<&whole_files_emission, kWholeFiles>(
        "Build an `Emission::WholeFiles` from a `{path: contents}` dict.\n"
        "Useful for tests that want to assert apply behavior."),
};

}  // namespace

// Stops at the first failure. The submodule is attached to `parent` last, so a failed registration
// does not leave a half-filled `coder` there.
bool register_coder_module(PyObject* parent) noexcept {
  Ref coder = new_submodule("coder");
  if (!coder) return false;
  PyTypeObject* emission = emission_type();
  if (!emission || !add_object(coder.get(), "Emission", reinterpret_cast<PyObject*>(emission))) return false;
  PyTypeObject* prompt = prompt_type();
  if (!prompt || !add_object(coder.get(), "CoderPrompt", reinterpret_cast<PyObject*>(prompt))) return false;
  if (!add_functions(coder.get(), kFunctions)) return false;
  // Looked up directly, without the RuntimeError fallback: a missing class fails the registration,
  // and RuntimeError is not published under the name `CoderError`. The class must therefore be
  // available before this runs.
  PyObject* error = exception_class(kCoderErrorName);
  if (!error || !add_object(coder.get(), "CoderError", error)) return false;
  // `cap` and `system` drop their references on return, so the module has to hold its own.
  Ref cap = Ref::steal(PyLong_FromUnsignedLongLong(coder::kDefaultContextCapChars));
  if (!cap || !add_object(coder.get(), "DEFAULT_CONTEXT_CAP_CHARS", cap.get())) return false;
  Ref system = to_python(coder::kWholeFileSystemPrompt);
  if (!system || !add_object(coder.get(), "WHOLE_FILE_SYSTEM_PROMPT", system.get())) return false;
  return attach_submodule(parent, coder.get());
}

}  // namespace sorv::py
