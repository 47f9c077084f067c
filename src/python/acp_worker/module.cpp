// The `acp_worker` submodule: the per-session settings record, the reply
// record with its JSON form, and diff capture. `git` runs without the
// interpreter lock.
#include "reply_class.hpp"

#include "python/boundary/bind.hpp"
#include "python/boundary/diagnostics.hpp"
#include "python/boundary/module.hpp"
#include "python/registration.hpp"

#include "base/text.hpp"
#include "coder/diff.hpp"

#include <optional>
#include <string>
#include <utility>

namespace sorv::py {

namespace {

constexpr const char* kModuleName = "sorv_agent._sorv_agent.acp_worker";

// The class this submodule raises, for a path argument that names no file as
// for a reply that cannot be made.
using Raised = Raises<&runtime_error_type>;

// None, or Some("…") with the text quoted the way a debug print shows it.
std::string optional_repr(const std::optional<std::string>& text) {
  return text ? "Some(" + base::debug_quoted(*text) + ")" : "None";
}

// Lower case in both reprs, unlike Python's own True and False.
const char* flag(bool b) { return b ? "true" : "false"; }

// ---------------------------------------------------------------------------
// Session

struct SessionSettings {
  std::string workspace_path;
  bool coder_enabled = false;
  // Stays empty both for an argument left out and for None.
  std::optional<std::string> model_override;
};

}  // namespace

// Declared before the tables because the bindings below work on SessionSettings and must find this
// specialisation; def is defined after them, since it refers to those tables. It stands outside
// the unnamed namespace because a specialisation must be in a namespace that encloses its
// template.
template <>
struct Class<SessionSettings> {
  static constexpr std::string_view kName = "Session";
  static ClassDef def();
};

namespace {

// In the order of create_session's parameters; a second text marks an argument that may be left
// out.
constexpr Param kSessionParams[] = {{"workspace_path"}, {"coder_enabled", "False"}, {"model_override", "None"}};
constexpr Signature kSessionNew{"__new__", "Session", kSessionParams};

// Returns a plain C++ value and touches no Python object; making the instance is left to
// new_object, which def names.
SessionSettings create_session(StrictFsPath workspace_path, Optional<bool> coder_enabled,
                               Optional<Nullable<std::string_view>> model_override) {
  SessionSettings settings{std::move(workspace_path.text), coder_enabled.value.value_or(false), std::nullopt};
  // Two layers are tested: whether the argument was passed, then whether it was not None. An empty
  // string counts as an override.
  if (model_override.value && model_override.value->value)
    settings.model_override = std::string(*model_override.value->value);
  return settings;
}

// With /w and the defaults this gives Session(workspace_path='/w', coder_enabled=false,
// model_override=None). The path is not escaped.
LenientText session_repr(const SessionSettings& s) {
  return lenient("Session(workspace_path='" + s.workspace_path + "', coder_enabled=" + flag(s.coder_enabled) +
                 ", model_override=" + optional_repr(s.model_override) + ")");
}

// The flag is bound by its member pointer, while the texts go through lenient, as they may hold
// bytes that are not UTF-8. No entry of nulls ends the table, so it cannot be given to
// Py_tp_getset as it stands.
constexpr PyGetSetDef kSessionProperties[] = {
    property<[](const SessionSettings& s) { return lenient(s.workspace_path); }>("workspace_path"),
    property<&SessionSettings::coder_enabled>("coder_enabled"),
    property<[](const SessionSettings& s) { return lenient(s.model_override); }>("model_override"),
};

// ---------------------------------------------------------------------------
// TaskReply

constexpr Param kTaskReplyParams[] = {
    {"model_id"}, {"content"}, {"diff"}, {"diff_applied"}, {"emission_shape", "None"}};
constexpr Signature kTaskReplyNew{"__new__", "TaskReply", kTaskReplyParams};

// empty_diff is computed from diff instead of being asked for, so the two agree in a reply made
// here. An error comes back as a value, and no record is built then.
Result<coder::TaskReply> create_task_reply(std::string_view model_id, std::string_view content, std::string_view diff,
                                           bool diff_applied, Optional<Nullable<std::string_view>> emission_shape) {
  // Tests the length alone: a single space passes as a model id.
  if (model_id.empty())
    return std::unexpected(Error{&runtime_error_type, "TaskReply.model_id is mandatory and must not be empty"});
  // Filled by position, so a change in the field order of coder::TaskReply must be followed here.
  // emission_shape is among the three left absent and is set just below when given.
  coder::TaskReply reply{std::string(model_id), std::string(content), std::string(diff), coder::is_empty_diff(diff),
                         diff_applied,          std::nullopt,         std::nullopt,      std::nullopt};
  if (emission_shape.value && emission_shape.value->value)
    reply.emission_shape = std::string(*emission_shape.value->value);
  return reply;
}

// Leaves out content and diff, so the text says of the diff only whether it is empty.
LenientText task_reply_repr(const coder::TaskReply& r) {
  return lenient("TaskReply(model_id='" + r.model_id + "', empty_diff=" + flag(r.empty_diff) + ", diff_applied=" +
                 flag(r.diff_applied) + ", emission_shape=" + optional_repr(r.emission_shape) + ")");
}

// Covers six of the eight fields that create_task_reply fills; the remaining two are optional ones
// with no property.
constexpr PyGetSetDef kTaskReplyProperties[] = {
    property<[](const coder::TaskReply& r) { return lenient(r.model_id); }>("model_id"),
    property<[](const coder::TaskReply& r) { return lenient(r.content); }>("content"),
    property<[](const coder::TaskReply& r) { return lenient(r.diff); }>("diff"),
    property<&coder::TaskReply::empty_diff>("empty_diff"),
    property<&coder::TaskReply::diff_applied>("diff_applied"),
    property<[](const coder::TaskReply& r) { return lenient(r.emission_shape); }>("emission_shape"),
};

std::string to_json(const coder::TaskReply& reply) { return coder::encode_task_reply(reply); }

constexpr Param kFromJsonParams[] = {{"s"}};
// The class is named in the signature but is not handed to from_json, which returns a plain record
// whatever it was called on.
constexpr Signature kFromJson{"from_json", "TaskReply", kFromJsonParams, "$cls"};

// The record is taken as decoded: neither the model id nor `empty_diff` is
// checked again.
Result<coder::TaskReply> from_json(std::string_view s) {
  auto reply = coder::decode_task_reply(s);
  if (!reply) return std::unexpected(Error{&runtime_error_type, "decode: " + reply.error().display()});
  // The decoder's result carries another error type, so the record is moved out of it into a new
  // Result, which spares copying its strings.
  return std::move(*reply);
}

constexpr MethodDef kTaskReplyMethods[] = {
    method<&to_json>("to_json", "Serialize to a JSON string (the ACP wire format)."),
    class_method<&from_json, kFromJson>("Parse a JSON string in ACP wire format back into a `TaskReply`."),
};

// ---------------------------------------------------------------------------
// Functions

constexpr Param kDiffParams[] = {{"diff"}};
constexpr Signature kIsEmptyDiff{"is_empty_diff", "", kDiffParams};

// Shares its test with create_task_reply, so it gives the same answer as empty_diff for the same
// text.
bool is_empty_diff(std::string_view diff) { return coder::is_empty_diff(diff); }

constexpr Param kWorkspaceParams[] = {{"workspace"}};
constexpr Signature kCaptureDiff{"capture_diff", "", kWorkspaceParams};

Ref capture_diff(StrictFsPath workspace) {
  // No Python object may be touched inside the lambda, since the lock is not held there. It reads
  // the path this call owns and returns C++ values; logging and conversion wait until the lock is
  // back.
  coder::CapturedDiff captured = without_interpreter_lock([&] { return coder::capture_diff(workspace.text); });
  // A warning is logged and not raised, and the caller still gets the text that was captured.
  if (const auto& w = captured.warning) log_warning(coder::kDiffLogTarget, w->message, {{w->field, w->value}});
  return to_python(lenient(captured.text));
}

// Raised is given for the function that takes a path; the other takes text alone.
constexpr FunctionDef kFunctions[] = {
    function<&is_empty_diff, kIsEmptyDiff>("True if `diff` is empty per the worker's definition."),
    function<&capture_diff, kCaptureDiff, Raised>(
        "Capture `git diff --no-color` at `workspace`. Mirrors what the ACP\nworker does post-turn."),
};

}  // namespace

// The initialisers must keep the order in which ClassDef declares its members. Raised goes with
// the constructor because workspace_path may be refused as a path.
ClassDef Class<SessionSettings>::def() {
  return {.module = kModuleName,
          .bare_name = true,
          .doc = "Session(workspace_path, coder_enabled=False, model_override=None)\n--\n\nPer-session ACP state.",
          .new_slot = new_object<&create_session, kSessionNew, Raised>,
          .properties = kSessionProperties,
          .slots = {slot(Py_tp_repr, text_slot<&session_repr>)}};
}

// The constructor takes no path, so new_object has no Raised here; an empty model id brings its
// own error class from create_task_reply.
ClassDef Class<coder::TaskReply>::def() {
  return {.module = kModuleName,
          .bare_name = true,
          .doc =
              "TaskReply(model_id, content, diff, diff_applied, emission_shape=None)\n--\n\n"
              "One ACP `prompt` reply. `model_id` is mandatory \u2014 the constructor\n"
              "raises if it's empty.",
          .new_slot = new_object<&create_task_reply, kTaskReplyNew>,
          .properties = kTaskReplyProperties,
          .methods = kTaskReplyMethods,
          .slots = {slot(Py_tp_repr, text_slot<&task_reply_repr>)}};
}

// The functions are added only after both classes are in, and false from either step is the
// result. The module is passed in already made, so a failure can leave it partly filled.
bool fill_acp_worker_module(PyObject* module) noexcept {
  return add_classes<SessionSettings, coder::TaskReply>(module) && add_functions(module, kFunctions);
}

}  // namespace sorv::py
