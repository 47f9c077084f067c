// The `acp_worker` submodule: the per-session settings record, the reply
// record with its JSON form, and diff capture. `git` runs without the
// interpreter lock.
#include "objects.hpp"

#include "python/boundary/bind.hpp"
#include "python/boundary/diagnostics.hpp"
#include "python/boundary/module.hpp"
#include "python/registration.hpp"

#include "base/text.hpp"
#include "coder/diff.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace sorv::py {

namespace {

constexpr const char* kModuleName = "sorv_agent._sorv_agent.acp_worker";

// The class this submodule raises, for a path argument that names no file as
// for a reply that cannot be made.
using Raised = Raises<&runtime_error_type>;

// Bytes that are not valid UTF-8 become U+FFFD instead of raising, so a path or a diff in another
// encoding can still be read from Python. The result is a new reference, or null with a Python
// error set.
PyObject* lenient_str(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// An absent text becomes None, while a text that is present but empty stays an empty str.
PyObject* optional_text(const std::optional<std::string>& text) {
  if (!text) Py_RETURN_NONE;
  return lenient_str(*text);
}

// None, or Some("…") with the text quoted the way a debug print shows it.
std::string optional_repr(const std::optional<std::string>& text) {
  return text ? "Some(" + base::debug_quoted(*text) + ")" : "None";
}

// Lower case, so the reprs below show true and false where Python itself would print True and
// False.
const char* flag(bool b) { return b ? "true" : "false"; }

// ---------------------------------------------------------------------------
// Session

struct SessionSettings {
  std::string workspace_path;
  bool coder_enabled = false;
  // Empty when the argument was left out and when it was None; the two cannot be told apart later.
  std::optional<std::string> model_override;
};

// PyObject_HEAD comes first so that a PyObject pointer and a SessionObject pointer can be cast to
// each other. Python's allocator knows nothing of the C++ member, so create_session constructs
// settings by hand and session_dealloc destroys it by hand.
struct SessionObject {
  PyObject_HEAD
  SessionSettings settings;
};

// Declared ahead because create_session needs the type, while the type's slots in turn name
// create_session.
PyTypeObject* session_type() noexcept;

// The cast is unchecked: self must be a Session. The reference is good for as long as the object
// lives.
const SessionSettings& settings_of(PyObject* self) { return reinterpret_cast<SessionObject*>(self)->settings; }

// The order is that of create_session's parameters. An entry with a second text is one the caller
// may leave out.
constexpr Param kSessionParams[] = {{"workspace_path"}, {"coder_enabled", "False"}, {"model_override", "None"}};
constexpr Signature kSessionNew{"__new__", "Session", kSessionParams};

Ref create_session(StrictFsPath workspace_path, Optional<bool> coder_enabled,
                   Optional<Nullable<std::string_view>> model_override) {
  PyTypeObject* type = session_type();
  if (!type) return {};
  // The settings are complete before the object is allocated. Copying a string can throw, and an
  // object dropped between its allocation and construct_at would have its dealloc destroy settings
  // that were never constructed; the later move into place does not throw.
  SessionSettings settings{std::move(workspace_path.text), coder_enabled.value.value_or(false), std::nullopt};
  // The outer optional says whether the argument was passed, the inner one whether it was
  // something other than None. An empty string passes both tests and is kept as an override.
  if (model_override.value && model_override.value->value) settings.model_override = std::string(*model_override.value->value);
  auto* self = alloc_instance<SessionObject>(type);
  if (!self) return {};
  std::construct_at(&self->settings, std::move(settings));
  // Hands on the one reference the allocation gave, without adding another.
  return Ref::steal(reinterpret_cast<PyObject*>(self));
}

// The type is read first because obj is gone after tp_free. An instance of a heap type owns a
// reference to its type, which is dropped last, once tp_free has been called through it.
void session_dealloc(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  std::destroy_at(&reinterpret_cast<SessionObject*>(obj)->settings);
  type->tp_free(obj);
  Py_DECREF(type);
}

PyObject* session_workspace(PyObject* self, void*) { return lenient_str(settings_of(self).workspace_path); }
PyObject* session_coder_enabled(PyObject* self, void*) { return PyBool_FromLong(settings_of(self).coder_enabled); }
PyObject* session_model_override(PyObject* self, void*) { return optional_text(settings_of(self).model_override); }

PyObject* session_repr(PyObject* self) {
  return guard(
      [&]() -> PyObject* {
        const SessionSettings& s = settings_of(self);
        // A session on /w with the defaults shows as Session(workspace_path='/w',
        // coder_enabled=false, model_override=None). The path goes between its quotes as it is,
        // with no escaping.
        const std::string text = "Session(workspace_path='" + s.workspace_path + "', coder_enabled=" +
                                 flag(s.coder_enabled) + ", model_override=" + optional_repr(s.model_override) + ")";
        return lenient_str(text);
      },
      nullptr);
}

// The null in each setter place makes the attributes read-only, and the entry of nulls ends the
// table. The type's descriptors point into this array, so it must live as long as the type does.
PyGetSetDef kSessionGetters[] = {
    {"workspace_path", session_workspace, nullptr, nullptr, nullptr},
    {"coder_enabled", session_coder_enabled, nullptr, nullptr, nullptr},
    {"model_override", session_model_override, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The type is built on the first call and the outcome is kept, a null included, so callers test
// the pointer before using it.
PyTypeObject* session_type() noexcept {
  static PyTypeObject* type = guard(
      [] {
        return TypeBuilder("Session", sizeof(SessionObject),
                           "Session(workspace_path, coder_enabled=False, model_override=None)\n--\n\n"
                           "Per-session ACP state.")
            .module(kModuleName)
            .slot(Py_tp_new, reinterpret_cast<void*>(new_object<&create_session, kSessionNew, Raised>))
            .slot(Py_tp_dealloc, reinterpret_cast<void*>(session_dealloc))
            .slot(Py_tp_repr, reinterpret_cast<void*>(session_repr))
            .slot(Py_tp_getset, kSessionGetters)
            .build();
      },
      static_cast<PyTypeObject*>(nullptr));
  return type;
}

// ---------------------------------------------------------------------------
// TaskReply

struct TaskReplyObject {
  // The header comes first for the same casts as in SessionObject; new_task_reply constructs the
  // reply and task_reply_dealloc destroys it.
  PyObject_HEAD
  coder::TaskReply reply;
};

const coder::TaskReply& reply_of(PyObject* self) { return reinterpret_cast<TaskReplyObject*>(self)->reply; }

constexpr Param kTaskReplyParams[] = {
    {"model_id"}, {"content"}, {"diff"}, {"diff_applied"}, {"emission_shape", "None"}};
constexpr Signature kTaskReplyNew{"__new__", "TaskReply", kTaskReplyParams};

// empty_diff is not a parameter: it is worked out from diff, so a reply made here cannot
// contradict its own diff. The texts arrive as views and are copied, since the reply outlives the
// call.
Result<Ref> create_task_reply(std::string_view model_id, std::string_view content, std::string_view diff,
                              bool diff_applied, Optional<Nullable<std::string_view>> emission_shape) {
  // Only the length is tested, so a model id of one space is accepted.
  if (model_id.empty())
    return std::unexpected(Error{&runtime_error_type, "TaskReply.model_id is mandatory and must not be empty"});
  // The initialisers go by position and must follow the field order of coder::TaskReply. The three
  // optional fields start absent, and emission_shape is filled in below when a text was given.
  coder::TaskReply reply{std::string(model_id), std::string(content), std::string(diff), coder::is_empty_diff(diff),
                         diff_applied, std::nullopt, std::nullopt, std::nullopt};
  if (emission_shape.value && emission_shape.value->value) reply.emission_shape = std::string(*emission_shape.value->value);
  return new_task_reply(std::move(reply));
}

// The same order as in session_dealloc: destroy the C++ part, free the memory, then let go of the
// type.
void task_reply_dealloc(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  std::destroy_at(&reinterpret_cast<TaskReplyObject*>(obj)->reply);
  type->tp_free(obj);
  Py_DECREF(type);
}

PyObject* reply_model_id(PyObject* self, void*) { return lenient_str(reply_of(self).model_id); }
PyObject* reply_content(PyObject* self, void*) { return lenient_str(reply_of(self).content); }
PyObject* reply_diff(PyObject* self, void*) { return lenient_str(reply_of(self).diff); }
PyObject* reply_empty_diff(PyObject* self, void*) { return PyBool_FromLong(reply_of(self).empty_diff); }
PyObject* reply_diff_applied(PyObject* self, void*) { return PyBool_FromLong(reply_of(self).diff_applied); }
PyObject* reply_emission_shape(PyObject* self, void*) { return optional_text(reply_of(self).emission_shape); }

PyObject* task_reply_repr(PyObject* self) {
  return guard(
      [&]() -> PyObject* {
        const coder::TaskReply& r = reply_of(self);
        // content and diff are left out of the text; empty_diff is the one thing it tells about
        // the diff.
        const std::string text = "TaskReply(model_id='" + r.model_id + "', empty_diff=" + flag(r.empty_diff) +
                                 ", diff_applied=" + flag(r.diff_applied) +
                                 ", emission_shape=" + optional_repr(r.emission_shape) + ")";
        return lenient_str(text);
      },
      nullptr);
}

// Six of the record's eight fields can be read from Python; the other two optional ones have no
// getter here.
PyGetSetDef kTaskReplyGetters[] = {
    {"model_id", reply_model_id, nullptr, nullptr, nullptr},
    {"content", reply_content, nullptr, nullptr, nullptr},
    {"diff", reply_diff, nullptr, nullptr, nullptr},
    {"empty_diff", reply_empty_diff, nullptr, nullptr, nullptr},
    {"diff_applied", reply_diff_applied, nullptr, nullptr, nullptr},
    {"emission_shape", reply_emission_shape, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Tells the method binding how to get from self to the C++ object: the name, the type and the
// cast. It must stand before kTaskReplyMethods, whose binding of to_json uses it, and outside the
// unnamed namespace, since a specialisation belongs to a namespace that encloses its template.
template <>
struct Receiver<TaskReplyObject> {
  static constexpr std::string_view kName = "TaskReply";
  static PyTypeObject* type() noexcept { return task_reply_type(); }
  static TaskReplyObject& of(PyObject* self) noexcept { return *reinterpret_cast<TaskReplyObject*>(self); }
};

namespace {

std::string to_json(const TaskReplyObject& self) { return coder::encode_task_reply(self.reply); }

constexpr Param kFromJsonParams[] = {{"s"}};
// from_json takes no class argument, so the class it is called on has no influence: new_task_reply
// makes a plain TaskReply.
constexpr Signature kFromJson{"from_json", "TaskReply", kFromJsonParams, "$cls"};

// The record is taken as decoded: neither the model id nor `empty_diff` is
// checked again.
Result<Ref> from_json(std::string_view s) {
  auto reply = coder::decode_task_reply(s);
  if (!reply) return std::unexpected(Error{&runtime_error_type, "decode: " + reply.error().display()});
  return new_task_reply(std::move(*reply));
}

constexpr MethodDef kTaskReplyMethods[] = {
    method<&to_json>("to_json", "Serialize to a JSON string (the ACP wire format)."),
    class_method<&from_json, kFromJson>("Parse a JSON string in ACP wire format back into a `TaskReply`."),
};

// ---------------------------------------------------------------------------
// Functions

constexpr Param kDiffParams[] = {{"diff"}};
constexpr Signature kIsEmptyDiff{"is_empty_diff", "", kDiffParams};

// The same test that sets empty_diff in create_task_reply, so the function and the attribute agree
// for the same text.
bool is_empty_diff(std::string_view diff) { return coder::is_empty_diff(diff); }

constexpr Param kWorkspaceParams[] = {{"workspace"}};
constexpr Signature kCaptureDiff{"capture_diff", "", kWorkspaceParams};

Ref capture_diff(StrictFsPath workspace) {
  // The lambda runs while other Python threads may run, so it must touch C++ values alone: it
  // reads the path owned by this call and returns a C++ record. The lock is held again before the
  // warning is logged and the str is made.
  coder::CapturedDiff captured = without_interpreter_lock([&] { return coder::capture_diff(workspace.text); });
  // A warning does not raise; it goes to the log with its one field, and the captured text is
  // still returned.
  if (const auto& w = captured.warning) log_warning(coder::kDiffLogTarget, w->message, {{w->field, w->value}});
  return Ref::steal(lenient_str(captured.text));
}

// capture_diff names Raised because it takes a path; is_empty_diff takes plain text and needs no
// error class of its own.
constexpr FunctionDef kFunctions[] = {
    function<&is_empty_diff, kIsEmptyDiff>("True if `diff` is empty per the worker's definition."),
    function<&capture_diff, kCaptureDiff, Raised>(
        "Capture `git diff --no-color` at `workspace`. Mirrors what the ACP\nworker does post-turn."),
};

}  // namespace

// Keeps the outcome of its first call as session_type does, so a null stays null.
PyTypeObject* task_reply_type() noexcept {
  static PyTypeObject* type = guard(
      [] {
        return TypeBuilder("TaskReply", sizeof(TaskReplyObject),
                           "TaskReply(model_id, content, diff, diff_applied, emission_shape=None)\n--\n\n"
                           "One ACP `prompt` reply. `model_id` is mandatory \u2014 the constructor\n"
                           "raises if it's empty.")
            .module(kModuleName)
            .slot(Py_tp_new, reinterpret_cast<void*>(new_object<&create_task_reply, kTaskReplyNew>))
            .slot(Py_tp_dealloc, reinterpret_cast<void*>(task_reply_dealloc))
            .slot(Py_tp_repr, reinterpret_cast<void*>(task_reply_repr))
            .slot(Py_tp_getset, kTaskReplyGetters)
            .methods(kTaskReplyMethods)
            .build();
      },
      static_cast<PyTypeObject*>(nullptr));
  return type;
}

// No type check is made, so the caller must know that obj is a TaskReply, and must keep it alive
// while using the reference.
const coder::TaskReply& task_reply_value(PyObject* obj) noexcept { return reply_of(obj); }

// Both the constructor and from_json end here. The record is taken by value and moved into the new
// object; an empty Ref means the type or the memory could not be had.
Ref new_task_reply(coder::TaskReply reply) {
  PyTypeObject* type = task_reply_type();
  if (!type) return {};
  auto* object = alloc_instance<TaskReplyObject>(type);
  if (!object) return {};
  std::construct_at(&object->reply, std::move(reply));
  return Ref::steal(reinterpret_cast<PyObject*>(object));
}

// Stops at the first step that fails. Attaching comes last, so a parent never receives a module
// that lacks a class or a function, and the Ref drops the unfinished one.
bool register_acp_worker_module(PyObject* parent) noexcept {
  Ref module = new_submodule("acp_worker");
  if (!module) return false;
  PyTypeObject* session = session_type();
  if (!session || !add_object(module.get(), "Session", reinterpret_cast<PyObject*>(session))) return false;
  PyTypeObject* reply = task_reply_type();
  if (!reply || !add_object(module.get(), "TaskReply", reinterpret_cast<PyObject*>(reply))) return false;
  if (!add_functions(module.get(), kFunctions)) return false;
  return attach_submodule(parent, module.get());
}

}  // namespace sorv::py
