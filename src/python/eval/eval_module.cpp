// The `eval` submodule: cases, evaluation records, the evaluators by name and
// as classes, and scorecards. An evaluation runs without the interpreter
// lock: it reads only its own copy of the context and may wait on git, cargo
// or the case's program for a long time.
#include "python/acp_worker/objects.hpp"
#include "python/boundary/bind.hpp"
#include "python/boundary/module.hpp"
#include "python/registration.hpp"

#include "base/text.hpp"
#include "eval/case.hpp"
#include "eval/evaluation.hpp"
#include "eval/evaluators.hpp"
#include "eval/scorecard.hpp"

#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorv::py {
namespace {

// Binds the C++ evaluation library to Python: each record class is a Python object with one C++
// value stored inside it, and each evaluator class holds a handle found by registry name.
// Constructors and loaders turn arguments into C++ values, and attribute reads convert a field
// back into a new Python object. A typical run goes from a loaded TestCase to an EvalContext,
// through an evaluator to an EvalResult, and into a Scorecard. Type objects are built on first
// request by a class's type() and then kept in a static pointer, which registration, instance
// creation and argument checks share.
constexpr const char* kModule = "sorv_agent._sorv_agent.eval";

// The class this submodule raises, for a path argument that names no file as
// for a case that does not load.
using Raised = Raises<&runtime_error_type>;

// A score: a float, an int, or anything with __float__; never a str.
struct Score {
  double value = 0.0;
};

// The acp_worker submodule's reply class; subclasses are taken too.
struct TaskReplyClass {
  static constexpr std::string_view kName = "TaskReply";
  static PyTypeObject* type() noexcept { return task_reply_type(); }
};

}  // namespace

namespace detail {

template <>
struct Slot<Score> {
  Score value;
  // Returns false with a Python exception set when the object is no score. There is no range
  // check: negative numbers, infinities and NaN are stored as they come.
  bool convert(PyObject* obj) noexcept {
    // PyFloat_AsDouble would accept a str subclass that defines __float__, so strings have to be
    // turned away before it is called.
    if (PyUnicode_Check(obj)) {
      // Building the message can throw, and an exception leaving this noexcept function would end
      // the process, hence the guard around it.
      guard([&] { return raise_type_error(not_an_instance(obj, "float")); }, nullptr);
      return false;
    }
    const double d = PyFloat_AsDouble(obj);
    // PyFloat_AsDouble reports failure as -1.0, which is also a legal score. For score=-1 the
    // comparison holds but no exception is pending, so -1.0 is stored; for an object without
    // __float__ a TypeError is pending and the conversion fails.
    if (d == -1.0 && PyErr_Occurred()) return false;
    value.value = d;
    return true;
  }
  Score& get() { return value; }
};


}  // namespace detail

namespace {

// The value lies inside the Python object, in memory that the Python allocator hands out. C++
// therefore runs neither its constructor nor its destructor by itself: wrap() constructs it in
// place and dealloc_value() destroys it.
template <typename Class>
struct ValueObject {
  PyObject_HEAD
  typename Class::value_type value;
};

// Has a layout of its own, because push() changes a scorecard after construction and the bindings
// need a borrow flag beside the value.
struct ScorecardObject {
  PyObject_HEAD
  eval::Scorecard value;
  BorrowFlag flag;
};

// The type pointer is read first because obj is gone after tp_free. An instance of a heap type
// owns a reference to its type, so that reference is dropped last; without the decref the type's
// count would grow with each instance made.
template <typename Object>
void dealloc_value(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  std::destroy_at(reinterpret_cast<Object*>(obj));
  type->tp_free(obj);
  Py_DECREF(type);
}

// One built class per record; `Tag` tells them apart.
template <typename Tag>
struct ClassSlot {
  // Null until class_once() has built the type. The pointer keeps the type for the rest of the
  // process; nothing here releases it.
  static inline PyTypeObject* type = nullptr;
};

// type() is only declared here. Its body names the method and attribute tables, which come much
// later, while wrap() and the receivers already need to call it.
#define SORV_EVAL_CLASS(Tag, T, Name)                                                         \
  struct Tag {                                                                                \
    using value_type = T;                                                                     \
    [[maybe_unused]] static constexpr const char* kName = Name;                               \
    static PyTypeObject* type() noexcept;                                                     \
  };

SORV_EVAL_CLASS(MockResponseClass, eval::MockResponse, "MockResponse")
SORV_EVAL_CLASS(TestCaseClass, eval::TestCase, "TestCase")
SORV_EVAL_CLASS(EvalResultClass, eval::EvalResult, "EvalResult")
SORV_EVAL_CLASS(CaseScorecardClass, eval::CaseScorecard, "CaseScorecard")
SORV_EVAL_CLASS(EvalContextClass, eval::EvalContext, "EvalContext")
SORV_EVAL_CLASS(RunnerConfigClass, eval::RunnerConfig, "RunnerConfig")
#undef SORV_EVAL_CLASS

struct ScorecardClass {
  // This tag has no value_type, so value_of(), wrap() and getter() cannot be used with it.
  // new_scorecard() and scorecard_cases_get() do that work by hand.
  [[maybe_unused]] static constexpr const char* kName = "Scorecard";
  static PyTypeObject* type() noexcept;
};

template <typename Class>
using ObjectOf = ValueObject<Class>;

// An unchecked cast: the caller must already know that obj is an instance of Class, as it does for
// a converted Instance argument or the self of an attribute getter. The reference is valid only
// while obj is alive.
template <typename Class>
const typename Class::value_type& value_of(PyObject* obj) {
  return reinterpret_cast<ObjectOf<Class>*>(obj)->value;
}

// Makes a new Python instance around a value. An empty result means that the type or the instance
// could not be made, and callers pass it on as their own failure.
template <typename Class>
Ref wrap(typename Class::value_type value) {
  PyTypeObject* type = Class::type();
  if (!type) return {};
  auto* self = alloc_instance<ObjectOf<Class>>(type);
  if (!self) return {};
  // Placement new, because the storage holds no C++ object yet. Assigning to the member instead
  // would run an assignment operator on an unconstructed value.
  new (&self->value) typename Class::value_type(std::move(value));
  return Ref::steal(reinterpret_cast<PyObject*>(self));
}

// Bytes that are not valid UTF-8 become U+FFFD instead of raising UnicodeDecodeError, so a record
// with odd text in it can still be read. The length is passed along, so embedded NUL characters
// survive.
PyObject* text(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}
// An absent value becomes None, while a present but empty string stays an empty str, so Python
// code can tell the two apart.
PyObject* text_or_none(const std::optional<std::string>& s) {
  if (!s) Py_RETURN_NONE;
  return text(*s);
}
PyObject* path_text(const std::filesystem::path& p) { return text(eval::path_text(p)); }
// release() hands the list's reference to the caller, as a C getter has to return an owned
// reference.
PyObject* text_list(const std::vector<std::string>& items) {
  return guard([&] { return list_of(items).release(); }, nullptr);
}

// Get is a captureless lambda passed as a template argument, so each field gets its own plain
// function that fits a PyGetSetDef row, and the closure pointer stays unused. Get must return a
// new reference or null with an exception set.
template <typename Class, auto Get>
PyObject* getter(PyObject* self, void*) {
  return guard([&] { return Get(value_of<Class>(self)); }, static_cast<PyObject*>(nullptr));
}

}  // namespace

// Lets a bound function take the object struct itself as its self parameter: the binding layer
// finds the type to check against, the name and the cast here.
template <typename Class>
struct Receiver<ValueObject<Class>> {
  static constexpr std::string_view kName = Class::kName;
  static PyTypeObject* type() noexcept { return Class::type(); }
  static ObjectOf<Class>& of(PyObject* self) noexcept { return *reinterpret_cast<ObjectOf<Class>*>(self); }
};

template <>
struct Receiver<ScorecardObject> {
  static constexpr std::string_view kName = "Scorecard";
  static PyTypeObject* type() noexcept { return ScorecardClass::type(); }
  static ScorecardObject& of(PyObject* self) noexcept { return *reinterpret_cast<ScorecardObject*>(self); }
  // The extra member that the other receivers lack: it exposes the flag stored in the object, so
  // that borrows are tracked per scorecard and not per class.
  static BorrowFlag& borrow(PyObject* self) noexcept { return of(self).flag; }
};

namespace {

using MockResponseObject = ObjectOf<MockResponseClass>;
using TestCaseObject = ObjectOf<TestCaseClass>;
using EvalResultObject = ObjectOf<EvalResultClass>;
using CaseScorecardObject = ObjectOf<CaseScorecardClass>;
using EvalContextObject = ObjectOf<EvalContextClass>;
using RunnerConfigObject = ObjectOf<RunnerConfigClass>;

// The object structs begin with PyObject_HEAD, so the address of the struct is also the address of
// the Python object. A struct with any member before the head would break this.
PyObject* self_of(const void* object) { return reinterpret_cast<PyObject*>(const_cast<void*>(object)); }

// Copies the C++ values out of the Python objects, keeping order and duplicates: the same result
// passed twice gives two entries. The copies keep no tie to the Python objects, which may be freed
// afterwards.
std::vector<eval::EvalResult> results_of(const std::vector<Instance<EvalResultClass>>& items) {
  std::vector<eval::EvalResult> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(value_of<EvalResultClass>(item.obj));
  return out;
}

std::string score_text(double score) { return eval::format_score(score); }

// ---------------------------------------------------------------------------
// MockResponse

constexpr Param kContentParams[] = {{"content"}};
constexpr Signature kMockResponseNew{"MockResponse", "", kContentParams};
Ref new_mock_response(std::string_view content) { return wrap<MockResponseClass>({std::string(content)}); }

// The null after each getter is the setter, which makes the attribute read-only, and the all-null
// row ends the table. The table must outlive the type, because the descriptors CPython creates
// point into it; the same holds for the other tables of this kind.
PyGetSetDef kMockResponseGetSet[] = {
    {"content", getter<MockResponseClass, [](const eval::MockResponse& m) { return text(m.content); }>, nullptr,
     nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------------------
// TestCase

constexpr Param kDirParams[] = {{"dir"}};
constexpr Signature kLoadDir{"load_dir", "TestCase", kDirParams, "$cls"};
// A failed load becomes a RuntimeError whose text starts with "load_dir: ", so the message tells
// which of the two loaders failed.
Ref load_dir(StrictFsPath dir) {
  auto loaded = eval::load_dir(dir.text);
  if (!loaded) {
    raise_runtime_error("load_dir: " + loaded.error());
    return {};
  }
  return wrap<TestCaseClass>(std::move(*loaded));
}

constexpr Param kCasesDirParams[] = {{"cases_dir"}};
constexpr Signature kLoadAll{"load_all", "TestCase", kCasesDirParams, "$cls"};
// All or nothing: one error from the loader raises, and no partial list reaches Python. If no
// cases are loaded and there is no error, the result is an empty list.
Ref load_all(StrictFsPath cases_dir) {
  auto loaded = eval::load_all(cases_dir.text);
  if (!loaded) {
    raise_runtime_error("load_all: " + loaded.error());
    return {};
  }
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return {};
  for (eval::TestCase& c : *loaded) {
    Ref item = wrap<TestCaseClass>(std::move(c));
    // PyList_Append takes its own reference, so item may drop its reference at the end of each
    // turn. On failure the list is released together with the cases already in it.
    if (!item || PyList_Append(list.get(), item.get()) < 0) return {};
  }
  return list;
}

constexpr Signature kDefaultCasesDir{"default_cases_dir", "TestCase", {}, "$cls"};
std::string default_cases_dir() { return eval::path_text(eval::default_cases_dir()); }

std::string workspace_fixture(const TestCaseObject& self) { return eval::path_text(self.value.workspace_fixture()); }
bool is_rust(const TestCaseObject& self) { return self.value.is_rust(); }

// Raised is given to the two loaders because they take a path, so a bad path argument and a failed
// load raise the same class. default_cases_dir takes no argument and goes without it.
constexpr MethodDef kTestCaseMethods[] = {
    class_method<&load_dir, kLoadDir, Raised>("Load a test case from `dir/case.toml`."),
    class_method<&load_all, kLoadAll, Raised>("Load every case under `cases_dir/`. Sorted by case name."),
    class_method<&default_cases_dir, kDefaultCasesDir>(
        "The conventional directory of cases: the build-time directory of the evaluation sources followed by "
        "\"cases\". Kept for parity with the native interface; in an installed package it points into the build "
        "tree and is of little use."),
    method<&workspace_fixture>("workspace_fixture", ""),
    method<&is_rust>("is_rust", ""),
};

// Lists and the mock response are built anew on each read. Appending to case.evaluators in Python
// therefore changes a temporary list and leaves the case as it was.
PyGetSetDef kTestCaseGetSet[] = {
    {"name", getter<TestCaseClass, [](const eval::TestCase& c) { return text(c.name); }>, nullptr, nullptr, nullptr},
    {"description", getter<TestCaseClass, [](const eval::TestCase& c) { return text(c.description); }>, nullptr,
     nullptr, nullptr},
    {"language", getter<TestCaseClass, [](const eval::TestCase& c) { return text(c.language); }>, nullptr, nullptr,
     nullptr},
    {"prompt", getter<TestCaseClass, [](const eval::TestCase& c) { return text(c.prompt); }>, nullptr, nullptr,
     nullptr},
    {"evaluators", getter<TestCaseClass, [](const eval::TestCase& c) { return text_list(c.evaluators); }>, nullptr,
     nullptr, nullptr},
    {"expected_patterns",
     getter<TestCaseClass, [](const eval::TestCase& c) { return text_list(c.expected_patterns); }>, nullptr, nullptr,
     nullptr},
    {"expected_output", getter<TestCaseClass, [](const eval::TestCase& c) { return text_or_none(c.expected_output); }>,
     nullptr, "The `output_matches` expected stdout (#957), if the case declares one.", nullptr},
    {"mock_response",
     getter<TestCaseClass, [](const eval::TestCase& c) { return wrap<MockResponseClass>(c.mock_response).release(); }>,
     nullptr, nullptr, nullptr},
    {"case_dir", getter<TestCaseClass, [](const eval::TestCase& c) { return path_text(c.case_dir); }>, nullptr,
     nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* test_case_repr(PyObject* self) {
  return guard(
      [&] {
        const eval::TestCase& c = value_of<TestCaseClass>(self);
        std::string out = "TestCase(name='" + c.name + "', language='" + c.language + "', evaluators=[";
        // The separator goes before each name except the first: one evaluator gives no comma, two
        // give one, and an empty list leaves the brackets empty.
        for (std::size_t i = 0; i < c.evaluators.size(); ++i) out += (i ? ", " : "") + base::debug_quoted(c.evaluators[i]);
        out += "])";
        return text(out);
      },
      static_cast<PyObject*>(nullptr));
}

// ---------------------------------------------------------------------------
// EvalResult

constexpr Param kEvalResultParams[] = {{"evaluator"}, {"passed"}, {"score"}, {"details"}};
constexpr Signature kEvalResultNew{"EvalResult", "", kEvalResultParams};
Ref new_eval_result(std::string_view evaluator, bool passed, Score score, std::string_view details) {
  return wrap<EvalResultClass>({std::string(evaluator), passed, score.value, std::string(details), false});
}

constexpr Param kPassFailParams[] = {{"evaluator"}, {"details"}};
// The underscore is needed because pass is a Python keyword, so a method of that name could not be
// called with ordinary syntax.
constexpr Signature kPass{"pass_", "EvalResult", kPassFailParams, "$cls"};
constexpr Signature kFail{"fail", "EvalResult", kPassFailParams, "$cls"};
// Takes no score: the C++ factory settles the flag and the score, so callers who want a partial
// score must use the constructor.
Ref result_pass(std::string_view evaluator, std::string_view details) {
  return wrap<EvalResultClass>(eval::EvalResult::pass(evaluator, std::string(details)));
}
Ref result_fail(std::string_view evaluator, std::string_view details) {
  return wrap<EvalResultClass>(eval::EvalResult::fail(evaluator, std::string(details)));
}

constexpr MethodDef kEvalResultMethods[] = {
    class_method<&result_pass, kPass>(""),
    class_method<&result_fail, kFail>(""),
};

PyGetSetDef kEvalResultGetSet[] = {
    {"evaluator", getter<EvalResultClass, [](const eval::EvalResult& r) { return text(r.evaluator); }>, nullptr,
     nullptr, nullptr},
    {"passed", getter<EvalResultClass, [](const eval::EvalResult& r) { return PyBool_FromLong(r.passed); }>, nullptr,
     nullptr, nullptr},
    {"score", getter<EvalResultClass, [](const eval::EvalResult& r) { return PyFloat_FromDouble(r.score); }>, nullptr,
     nullptr, nullptr},
    {"details", getter<EvalResultClass, [](const eval::EvalResult& r) { return text(r.details); }>, nullptr, nullptr,
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The flag is printed as lower-case true or false, unlike Python's own True and False, so the text
// cannot be evaluated back into a result. The details are left out.
PyObject* eval_result_repr(PyObject* self) {
  return guard(
      [&] {
        const eval::EvalResult& r = value_of<EvalResultClass>(self);
        return text("EvalResult(evaluator='" + r.evaluator + "', passed=" + (r.passed ? "true" : "false") +
                    ", score=" + score_text(r.score) + ")");
      },
      static_cast<PyObject*>(nullptr));
}

// ---------------------------------------------------------------------------
// CaseScorecard and Scorecard

constexpr Param kCaseScorecardParams[] = {{"case_name"}, {"results"}};
constexpr Signature kCaseScorecardNew{"CaseScorecard", "", kCaseScorecardParams};
// Stores copies of the results, so the scorecard does not keep the Python result objects alive.
Ref new_case_scorecard(std::string_view case_name, std::vector<Instance<EvalResultClass>>& results) {
  return wrap<CaseScorecardClass>({std::string(case_name), results_of(results)});
}
bool case_all_passed(const CaseScorecardObject& self) { return self.value.all_passed(); }
PyObject* case_mean_score_py(const CaseScorecardObject& self) { return PyFloat_FromDouble(self.value.mean_score()); }
// Ref::steal takes over the new reference that PyFloat_FromDouble returned; borrowing it instead
// would leak one float per call.
Ref case_mean_score(const CaseScorecardObject& self) { return Ref::steal(case_mean_score_py(self)); }

constexpr MethodDef kCaseScorecardMethods[] = {
    method<&case_all_passed>("all_passed", ""),
    method<&case_mean_score>("mean_score", ""),
};

// Wraps a copy of each result, so two reads of the attribute give different objects:
// card.results[0] is card.results[0] is False in Python, although both hold the same data.
Ref results_list(const std::vector<eval::EvalResult>& results) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return {};
  for (const eval::EvalResult& r : results) {
    Ref item = wrap<EvalResultClass>(r);
    if (!item || PyList_Append(list.get(), item.get()) < 0) return {};
  }
  return list;
}

PyGetSetDef kCaseScorecardGetSet[] = {
    {"case_name", getter<CaseScorecardClass, [](const eval::CaseScorecard& c) { return text(c.case_name); }>, nullptr,
     nullptr, nullptr},
    {"results",
     getter<CaseScorecardClass, [](const eval::CaseScorecard& c) { return results_list(c.results).release(); }>,
     nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr Signature kScorecardNew{"Scorecard", "", {}};
// Does by hand what wrap() does for the other records, since two members need constructing. Both
// must be in place before the object is returned, because dealloc_value() destroys the whole
// struct.
Ref new_scorecard() {
  PyTypeObject* type = ScorecardClass::type();
  if (!type) return {};
  auto* self = alloc_instance<ScorecardObject>(type);
  if (!self) return {};
  new (&self->value) eval::Scorecard();
  new (&self->flag) BorrowFlag();
  return Ref::steal(reinterpret_cast<PyObject*>(self));
}

// Shares its parameter list with the CaseScorecard constructor, so renaming a keyword there
// changes both calls.
constexpr Signature kPush{"push", "Scorecard", kCaseScorecardParams};
// The non-const self marks this as a changing call, in contrast to the readers below that take a
// const one.
void push(ScorecardObject& self, std::string_view case_name, std::vector<Instance<EvalResultClass>>& results) {
  self.value.push(std::string(case_name), results_of(results));
}
bool scorecard_all_passed(const ScorecardObject& self) { return self.value.all_passed(); }
std::string render_table(const ScorecardObject& self) { return self.value.table(); }
std::vector<std::string> scorecard_cases(const ScorecardObject& self) { return self.value.cases(); }

constexpr MethodDef kScorecardMethods[] = {
    method<&push, kPush>(""),
    method<&scorecard_all_passed>("all_passed", ""),
    method<&render_table>("render_table", "Return exactly the scorecard's display text."),
};

// getter() would read the value without looking at the borrow flag. This attribute depends on
// state that push() changes, so it goes through the receiver machinery as the methods do.
PyObject* scorecard_cases_get(PyObject* self, void*) {
  return detail::with_receiver<true, ScorecardObject>(
      self, [](const ScorecardObject& s) { return guard([&] { return list_of(scorecard_cases(s)).release(); }, nullptr); });
}

PyGetSetDef kScorecardGetSet[] = {
    {"cases", scorecard_cases_get, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------------------
// EvalContext

constexpr Param kEvalContextParams[] = {{"case"}, {"workspace"}, {"baseline"}, {"reply"}};
constexpr Signature kEvalContextNew{"EvalContext", "", kEvalContextParams};
// Collects the four parts into one C++ value, so that an evaluation needs no Python object other
// than the context. Nothing is checked here about the two directories beyond the conversion of the
// path arguments.
Ref new_eval_context(Instance<TestCaseClass> test_case, StrictFsPath workspace, StrictFsPath baseline,
                     Instance<TaskReplyClass> reply) {
  return wrap<EvalContextClass>(
      {value_of<TestCaseClass>(test_case.obj), workspace.text, baseline.text, task_reply_value(reply.obj)});
}

// case and reply are new wrappers made from the stored values, not the objects given to the
// constructor, so ctx.case is case is False in Python.
PyGetSetDef kEvalContextGetSet[] = {
    {"case",
     getter<EvalContextClass, [](const eval::EvalContext& c) { return wrap<TestCaseClass>(c.test_case).release(); }>,
     nullptr, nullptr, nullptr},
    {"workspace", getter<EvalContextClass, [](const eval::EvalContext& c) { return path_text(c.workspace); }>, nullptr,
     nullptr, nullptr},
    {"baseline", getter<EvalContextClass, [](const eval::EvalContext& c) { return path_text(c.baseline); }>, nullptr,
     nullptr, nullptr},
    {"reply", getter<EvalContextClass, [](const eval::EvalContext& c) { return new_task_reply(c.reply).release(); }>,
     nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------------------
// RunnerConfig

constexpr Param kWorkerBinParams[] = {{"worker_bin"}};
constexpr Signature kRunnerConfigNew{"RunnerConfig", "", kWorkerBinParams};
// Only the path is required; the other settings keep the defaults of eval::RunnerConfig until one
// of the with_ methods replaces them.
Ref new_runner_config(StrictFsPath worker_bin) {
  eval::RunnerConfig config;
  config.worker_bin = worker_bin.text;
  return wrap<RunnerConfigClass>(std::move(config));
}

constexpr Param kModelParams[] = {{"model"}};
constexpr Signature kWithModel{"with_model", "RunnerConfig", kModelParams};
// Changes the configuration in place and returns the same object, which allows chaining. After b =
// a.with_model("m"), a and b are one object and both show the new model. The other with_ methods
// work alike.
Ref with_model(RunnerConfigObject& self, std::string_view model) {
  self.value.model_override = std::string(model);
  // The reference to self belongs to the caller, so it must be borrowed; stealing it would give
  // away a count that this function does not own.
  return Ref::borrow(self_of(&self));
}
constexpr Param kOnParams[] = {{"on"}};
constexpr Signature kWithCoderMode{"with_coder_mode", "RunnerConfig", kOnParams};
Ref with_coder_mode(RunnerConfigObject& self, bool on) {
  self.value.coder_mode = on;
  return Ref::borrow(self_of(&self));
}
constexpr Param kTimeoutParams[] = {{"timeout_ms"}};
constexpr Signature kWithTimeoutMs{"with_timeout_ms", "RunnerConfig", kTimeoutParams};
Ref with_timeout_ms(RunnerConfigObject& self, std::uint64_t timeout_ms) {
  // Milliseconds are kept as a signed count; beyond it the value does not fit.
  if (timeout_ms > static_cast<std::uint64_t>(std::chrono::milliseconds::max().count())) {
    // The test comes before the signed cast, which would otherwise turn a huge value into a
    // negative timeout. With a 64-bit count, 9223372036854775807 is accepted and one more raises
    // OverflowError, leaving the earlier timeout in place.
    PyErr_SetString(PyExc_OverflowError, "timeout_ms is too large");
    return {};
  }
  self.value.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(timeout_ms));
  return Ref::borrow(self_of(&self));
}
constexpr Param kUrlParams[] = {{"url"}};
constexpr Signature kWithMockEndpoint{"with_mock_endpoint", "RunnerConfig", kUrlParams};
Ref with_mock_endpoint(RunnerConfigObject& self, std::string_view url) {
  self.value.mock_endpoint = std::string(url);
  return Ref::borrow(self_of(&self));
}

constexpr MethodDef kRunnerConfigMethods[] = {
    method<&with_model, kWithModel>(""),
    method<&with_coder_mode, kWithCoderMode>(""),
    method<&with_timeout_ms, kWithTimeoutMs>(""),
    method<&with_mock_endpoint, kWithMockEndpoint>(""),
};

// An override that was never set reads as None, and the timeout comes back as an int in the same
// unit that with_timeout_ms() takes.
PyGetSetDef kRunnerConfigGetSet[] = {
    {"worker_bin", getter<RunnerConfigClass, [](const eval::RunnerConfig& c) { return path_text(c.worker_bin); }>,
     nullptr, nullptr, nullptr},
    {"model_override",
     getter<RunnerConfigClass, [](const eval::RunnerConfig& c) { return text_or_none(c.model_override); }>, nullptr,
     nullptr, nullptr},
    {"timeout_ms",
     getter<RunnerConfigClass,
            [](const eval::RunnerConfig& c) { return PyLong_FromLongLong(static_cast<long long>(c.timeout.count())); }>,
     nullptr, nullptr, nullptr},
    {"coder_mode",
     getter<RunnerConfigClass, [](const eval::RunnerConfig& c) { return PyBool_FromLong(c.coder_mode); }>, nullptr,
     nullptr, nullptr},
    {"mock_endpoint",
     getter<RunnerConfigClass, [](const eval::RunnerConfig& c) { return text_or_none(c.mock_endpoint); }>, nullptr,
     nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------------------
// The five evaluator classes

template <const std::string_view& Name>
struct EvaluatorClass {
  // A string_view need not end in NUL, so data() serves as a C string only because the names below
  // are made from whole string literals. Keep that true for new names.
  static constexpr const char* kName = Name.data();
  // One pointer per evaluator name, playing the part that ClassSlot has for the record classes.
  static inline PyTypeObject* built = nullptr;
  static PyTypeObject* type() noexcept;
};

// Holds a handle in place of a value, so it needs its own construction and deallocation code.
template <const std::string_view& Name>
struct EvaluatorObject {
  PyObject_HEAD
  eval::EvaluatorHandle handle;
};

}  // namespace

template <const std::string_view& Name>
struct Receiver<EvaluatorObject<Name>> {
  static constexpr std::string_view kName = Name;
  static PyTypeObject* type() noexcept { return EvaluatorClass<Name>::type(); }
  static EvaluatorObject<Name>& of(PyObject* self) noexcept { return *reinterpret_cast<EvaluatorObject<Name>*>(self); }
};

namespace {

// These constants are also template arguments by reference, so the address of each one, not its
// text, identifies its class. They must be distinct objects with static storage.
constexpr std::string_view kDiffNonemptyClass = "DiffNonemptyEvaluator";
constexpr std::string_view kDiffAppliesClass = "DiffAppliesEvaluator";
constexpr std::string_view kRustCompilesClass = "RustCompilesEvaluator";
constexpr std::string_view kTestsPassClass = "TestsPassEvaluator";
constexpr std::string_view kPatternMatchClass = "PatternMatchEvaluator";

// Maps a Python class to the name the C++ registry uses, decided at compile time by comparing
// addresses. The last return is the fallback, so another evaluator class needs its own branch here
// or it would resolve to kPatternMatch.
template <const std::string_view& Name>
std::string_view registry_name() {
  if constexpr (&Name == &kDiffNonemptyClass) return eval::kDiffNonempty;
  if constexpr (&Name == &kDiffAppliesClass) return eval::kDiffApplies;
  if constexpr (&Name == &kRustCompilesClass) return eval::kRustCompiles;
  if constexpr (&Name == &kTestsPassClass) return eval::kTestsPass;
  return eval::kPatternMatch;
}

// Looks the evaluator up for each new instance. The registry name has to be one that
// evaluator_by_name() knows, since evaluator_name() and evaluate() go straight through the handle.
template <const std::string_view& Name>
Ref new_evaluator() {
  PyTypeObject* type = EvaluatorClass<Name>::type();
  if (!type) return {};
  auto* self = alloc_instance<EvaluatorObject<Name>>(type);
  if (!self) return {};
  new (&self->handle) eval::EvaluatorHandle(eval::evaluator_by_name(registry_name<Name>()));
  return Ref::steal(reinterpret_cast<PyObject*>(self));
}

// Returns the name the evaluator itself reports through its handle, not the Python class name such
// as DiffNonemptyEvaluator.
template <const std::string_view& Name>
std::string evaluator_name(const EvaluatorObject<Name>& self) {
  return std::string(self.handle->name());
}

constexpr Param kCtxParams[] = {{"ctx"}};
template <const std::string_view& Name>
constexpr Signature kEvaluate{"evaluate", Name, kCtxParams};

template <const std::string_view& Name>
Ref evaluate(const EvaluatorObject<Name>& self, Instance<EvalContextClass> ctx) {
  // The context never changes after construction and the caller holds it
  // for the call, so the evaluation may read it without the lock.
  const eval::EvalContext& context = value_of<EvalContextClass>(ctx.obj);
  // The handle is copied while the lock is still held, so the unlocked section does not go through
  // self.
  const eval::EvaluatorHandle handle = self.handle;
  // Declared outside because the two thread macros open and close a block of their own, and
  // anything declared between them would be gone afterwards. The optional avoids the need for a
  // placeholder result.
  std::optional<eval::EvalResult> result;
  Py_BEGIN_ALLOW_THREADS;
  result = handle->evaluate(context);
  Py_END_ALLOW_THREADS;
  // Creating a Python object needs the interpreter lock, so wrapping must wait until the lock has
  // been taken back.
  return wrap<EvalResultClass>(std::move(*result));
}

template <const std::string_view& Name>
constexpr Signature kEvaluatorNew{Name, "", {}};

template <const std::string_view& Name>
constexpr MethodDef kEvaluatorMethods[] = {
    method<&evaluator_name<Name>>("name", ""),
    method<&evaluate<Name>, kEvaluate<Name>>(""),
};

// Follows the same order as dealloc_value(), with the handle as the one member to destroy.
template <const std::string_view& Name>
void evaluator_dealloc(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  std::destroy_at(&reinterpret_cast<EvaluatorObject<Name>*>(obj)->handle);
  type->tp_free(obj);
  Py_DECREF(type);
}

// Builds the type on the first call and returns the stored pointer later. A failed build leaves
// the pointer null, so the next call tries again.
template <const std::string_view& Name>
PyTypeObject* EvaluatorClass<Name>::type() noexcept {
  if (!built) {
    built = guard(
        [] {
          const std::string qualified = std::string(kModule) + "." + std::string(Name);
          return TypeBuilder(qualified.c_str(), sizeof(EvaluatorObject<Name>),
                             kEvaluatorNew<Name>.doc("Python wrapper for `" + std::string(Name) + "`."))
              .slot(Py_tp_new, reinterpret_cast<void*>(new_object<&new_evaluator<Name>, kEvaluatorNew<Name>>))
              .slot(Py_tp_dealloc, reinterpret_cast<void*>(evaluator_dealloc<Name>))
              .methods(kEvaluatorMethods<Name>)
              .build();
        },
        static_cast<PyTypeObject*>(nullptr));
  }
  return built;
}

// ---------------------------------------------------------------------------
// Class construction

struct ClassSpec {
  std::string_view name;
  std::size_t size;
  std::string doc;
  // Null means that Python code cannot create instances by calling the class.
  void* new_slot;
  void* dealloc;
  // May be null, in which case the class keeps the repr it inherits from object.
  void* repr;
  PyGetSetDef* getset;
  // Only a view, so the method table behind it has to be a static array and not a temporary.
  std::span<const MethodDef> methods;
};

// Turns a spec into a heap type, or returns null on failure. The optional slots are added only
// when they are set, so a spec can leave out the parts a class does not have.
PyTypeObject* build_class(const ClassSpec& spec) noexcept {
  return guard(
      [&] {
        const std::string qualified = std::string(kModule) + "." + std::string(spec.name);
        TypeBuilder builder(qualified.c_str(), spec.size, spec.doc);
        if (spec.new_slot) {
          builder.slot(Py_tp_new, spec.new_slot);
        } else {
          // Without this flag the type would inherit object's constructor, and calling the class
          // would yield an instance whose C++ value was never constructed, which the getters would
          // then read and the deallocator destroy.
          builder.flags(Py_TPFLAGS_DISALLOW_INSTANTIATION);
        }
        builder.slot(Py_tp_dealloc, spec.dealloc);
        if (spec.repr) builder.slot(Py_tp_repr, spec.repr);
        if (spec.getset) builder.slot(Py_tp_getset, spec.getset);
        builder.methods(spec.methods);
        return builder.build();
      },
      static_cast<PyTypeObject*>(nullptr));
}

// spec is a function and not a finished ClassSpec, so its doc text is put together only when the
// type has to be built. Null is not remembered as a result, so a later call retries.
template <typename Class>
PyTypeObject* class_once(ClassSpec (*spec)()) noexcept {
  PyTypeObject*& type = ClassSlot<Class>::type;
  if (!type) type = build_class(spec());
  return type;
}

template <typename Class>
void* dealloc_of() {
  return reinterpret_cast<void*>(dealloc_value<ObjectOf<Class>>);
}

}  // namespace

PyTypeObject* MockResponseClass::type() noexcept {
  return class_once<MockResponseClass>([] {
    return ClassSpec{"MockResponse", sizeof(MockResponseObject), kMockResponseNew.doc(""),
                     reinterpret_cast<void*>(new_object<&new_mock_response, kMockResponseNew>),
                     dealloc_of<MockResponseClass>(), nullptr, kMockResponseGetSet, {}};
  });
}

// The null after the empty doc is the missing constructor: Python gets cases from load_dir,
// load_all or the case attribute of a context, never by calling TestCase().
PyTypeObject* TestCaseClass::type() noexcept {
  return class_once<TestCaseClass>([] {
    return ClassSpec{"TestCase", sizeof(TestCaseObject), "", nullptr, dealloc_of<TestCaseClass>(),
                     reinterpret_cast<void*>(test_case_repr), kTestCaseGetSet, kTestCaseMethods};
  });
}

PyTypeObject* EvalResultClass::type() noexcept {
  return class_once<EvalResultClass>([] {
    return ClassSpec{"EvalResult", sizeof(EvalResultObject), kEvalResultNew.doc(""),
                     reinterpret_cast<void*>(new_object<&new_eval_result, kEvalResultNew>),
                     dealloc_of<EvalResultClass>(), reinterpret_cast<void*>(eval_result_repr), kEvalResultGetSet,
                     kEvalResultMethods};
  });
}

PyTypeObject* CaseScorecardClass::type() noexcept {
  return class_once<CaseScorecardClass>([] {
    return ClassSpec{"CaseScorecard", sizeof(CaseScorecardObject), kCaseScorecardNew.doc(""),
                     reinterpret_cast<void*>(new_object<&new_case_scorecard, kCaseScorecardNew>),
                     dealloc_of<CaseScorecardClass>(), nullptr, kCaseScorecardGetSet, kCaseScorecardMethods};
  });
}

// Names dealloc_value directly, because dealloc_of() works through value_type, which
// ScorecardClass does not have.
PyTypeObject* ScorecardClass::type() noexcept {
  return class_once<ScorecardClass>([] {
    return ClassSpec{"Scorecard", sizeof(ScorecardObject), kScorecardNew.doc(""),
                     reinterpret_cast<void*>(new_object<&new_scorecard, kScorecardNew>),
                     reinterpret_cast<void*>(dealloc_value<ScorecardObject>), nullptr, kScorecardGetSet,
                     kScorecardMethods};
  });
}

// Raised is passed because the constructor takes two paths; RunnerConfig does the same for its
// single one, while the constructors without paths leave it out.
PyTypeObject* EvalContextClass::type() noexcept {
  return class_once<EvalContextClass>([] {
    return ClassSpec{"EvalContext", sizeof(EvalContextObject), kEvalContextNew.doc(""),
                     reinterpret_cast<void*>(new_object<&new_eval_context, kEvalContextNew, Raised>),
                     dealloc_of<EvalContextClass>(), nullptr, kEvalContextGetSet, {}};
  });
}

PyTypeObject* RunnerConfigClass::type() noexcept {
  return class_once<RunnerConfigClass>([] {
    return ClassSpec{"RunnerConfig", sizeof(RunnerConfigObject), kRunnerConfigNew.doc(""),
                     reinterpret_cast<void*>(new_object<&new_runner_config, kRunnerConfigNew, Raised>),
                     dealloc_of<RunnerConfigClass>(), nullptr, kRunnerConfigGetSet, kRunnerConfigMethods};
  });
}

namespace {

constexpr Param kNameParams[] = {{"name"}};
constexpr Signature kEvaluatorKnown{"evaluator_known", "", kNameParams};
// The registry answers an unknown name with a null handle, so this test lets callers check a name
// without causing an exception.
bool evaluator_known(std::string_view name) { return eval::evaluator_by_name(name) != nullptr; }

constexpr Signature kDefaultEvaluatorNames{"default_evaluator_names", "", {}};
// Keeps the order in which default_evaluators() lists them and returns copies of the names.
std::vector<std::string> default_evaluator_names() {
  std::vector<std::string> out;
  for (const auto& e : eval::default_evaluators()) out.emplace_back(e->name());
  return out;
}

constexpr FunctionDef kFunctions[] = {
    function<&default_evaluator_names, kDefaultEvaluatorNames>(""),
    function<&evaluator_known, kEvaluatorKnown>(""),
};

}  // namespace

// Returns false as soon as one step fails. The submodule is attached to its parent last, so a
// failure on the way does not leave a half-filled eval module there.
bool register_eval_module(PyObject* parent) noexcept {
  Ref module = new_submodule("eval");
  if (!module) return false;
  struct Entry {
    const char* name;
    PyTypeObject* (*type)() noexcept;
  };
  // The order here is free, since a type that needs another one asks for it through type(). Each
  // name should equal the one used to build its type, or the attribute and the class's __name__
  // would differ.
  constexpr Entry kClasses[] = {
      {"MockResponse", MockResponseClass::type},
      {"TestCase", TestCaseClass::type},
      {"EvalResult", EvalResultClass::type},
      {"CaseScorecard", CaseScorecardClass::type},
      {"Scorecard", ScorecardClass::type},
      {"EvalContext", EvalContextClass::type},
      {"DiffNonemptyEvaluator", EvaluatorClass<kDiffNonemptyClass>::type},
      {"DiffAppliesEvaluator", EvaluatorClass<kDiffAppliesClass>::type},
      {"RustCompilesEvaluator", EvaluatorClass<kRustCompilesClass>::type},
      {"TestsPassEvaluator", EvaluatorClass<kTestsPassClass>::type},
      {"PatternMatchEvaluator", EvaluatorClass<kPatternMatchClass>::type},
      {"RunnerConfig", RunnerConfigClass::type},
  };
  // Asking for each type here builds them all during registration, so a build error shows up at
  // import and later calls find the stored pointers.
  for (const Entry& entry : kClasses) {
    PyTypeObject* type = entry.type();
    if (!type || !add_object(module.get(), entry.name, reinterpret_cast<PyObject*>(type))) return false;
  }
  return add_functions(module.get(), kFunctions) && attach_submodule(parent, module.get());
}

}  // namespace sorv::py
