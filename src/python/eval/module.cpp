// The `eval` submodule: cases, evaluation records, the evaluators by name and
// as classes, and scorecards. An evaluation runs without the interpreter
// lock: it reads only its own copy of the context and may wait on git, cargo
// or the case's program for a long time.
#include "python/boundary/module.hpp"
#include "python/acp_worker/reply_class.hpp"
#include "python/boundary/bind.hpp"
#include "python/boundary/diagnostics.hpp"
#include "python/boundary/value_class.hpp"
#include "python/registration.hpp"

#include "base/text.hpp"
#include "eval/case.hpp"
#include "eval/evaluation.hpp"
#include "eval/evaluators.hpp"
#include "eval/scorecard.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorv::py {
namespace {

// Each ClassDef built further down passes this as `.module`, so the classes all report the same
// home. It has to match the name the submodule is really imported under.
constexpr const char* kModule = "sorv_agent._sorv_agent.eval";

// The class this submodule raises, for a path argument that names no file as
// for a case that does not load.
using Raised = Raises<&runtime_error_type>;

// A score: a float, an int, or anything with __float__; never a str.
struct Score {
  double value = 0.0;
};

}  // namespace

namespace detail {

template <>
struct Slot<Score> {
  // Written only after a conversion has succeeded; on the two failing paths of convert it stays
  // 0.0 and a Python error is set instead.
  Score value;
  bool convert(PyObject* obj) noexcept {
    // The str test has to come first. PyFloat_AsDouble goes by `__float__`, so a str subclass that
    // defines it would otherwise be taken as a score. The message is built inside guard because
    // convert itself is noexcept.
    if (PyUnicode_Check(obj)) {
      guard([&] { return raise_type_error(not_an_instance(obj, "float")); }, nullptr);
      return false;
    }
    const double d = PyFloat_AsDouble(obj);
    // PyFloat_AsDouble returns -1.0 both for a failure and for a real -1.0, so the error indicator
    // decides. A score of -1.0 has no error pending and is stored; an int too large for a double
    // leaves OverflowError pending and fails. There is no range check, so negative numbers, nan
    // and infinity pass.
    if (d == -1.0 && PyErr_Occurred()) return false;
    value.value = d;
    return true;
  }
  Score& get() { return value; }
};

}  // namespace detail

// One class per record; an instance owns its own copy.
template <>
struct Class<eval::MockResponse> {
  static constexpr std::string_view kName = "MockResponse";
  // Only declared here, since the body needs the property and method tables that follow. The
  // specialization itself must be visible before the first code that would otherwise instantiate
  // the general Class template for this record.
  static ClassDef def();
};
template <>
struct Class<eval::TestCase> {
  static constexpr std::string_view kName = "TestCase";
  static ClassDef def();
};
template <>
struct Class<eval::EvalResult> {
  static constexpr std::string_view kName = "EvalResult";
  static ClassDef def();
};
template <>
struct Class<eval::CaseScorecard> {
  static constexpr std::string_view kName = "CaseScorecard";
  static ClassDef def();
};
// A scorecard grows through `push`, so its readers hold it shared.
template <>
struct Class<eval::Scorecard> {
  static constexpr std::string_view kName = "Scorecard";
  static constexpr bool kBorrowed = true;
  static ClassDef def();
};
template <>
struct Class<eval::EvalContext> {
  static constexpr std::string_view kName = "EvalContext";
  static ClassDef def();
};
template <>
struct Class<eval::RunnerConfig> {
  static constexpr std::string_view kName = "RunnerConfig";
  static ClassDef def();
};

namespace {

// Text from case files, programs and paths is shown leniently: bytes that are
// not UTF-8 become U+FFFD rather than an error.
LenientText path_text(const std::filesystem::path& p) { return lenient(eval::path_text(p)); }

// Copies each record out of its Python object, in list order and with duplicates kept. The vector
// shares nothing with the caller's list, so later changes to that list do not reach it. An empty
// list gives an empty vector.
std::vector<eval::EvalResult> results_of(const std::vector<InstanceOf<eval::EvalResult>>& items) {
  std::vector<eval::EvalResult> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(value_of<eval::EvalResult>(item.obj));
  return out;
}

// ---------------------------------------------------------------------------
// MockResponse

constexpr Param kContentParams[] = {{"content"}};
constexpr Signature kMockResponseNew{"MockResponse", "", kContentParams};
// A string_view does not own its characters, so the record takes its own copy; the same holds for
// the other constructors here that receive text.
eval::MockResponse new_mock_response(std::string_view content) { return {std::string(content)}; }

constexpr PyGetSetDef kMockResponseProperties[] = {
    property<[](const eval::MockResponse& m) { return lenient(m.content); }>("content"),
};

// ---------------------------------------------------------------------------
// TestCase

constexpr Param kDirParams[] = {{"dir"}};
constexpr Signature kLoadDir{"load_dir", "TestCase", kDirParams, "$cls"};
// A failure becomes a RuntimeError whose text starts with the Python method's name: a loader
// message "bad key" arrives as "load_dir: bad key". On success the case is moved out of the local
// result, which is not used again.
Result<eval::TestCase> load_dir(StrictFsPath dir) {
  auto loaded = eval::load_dir(dir.text);
  if (!loaded) return std::unexpected(Error{&runtime_error_type, "load_dir: " + loaded.error()});
  return std::move(*loaded);
}

constexpr Param kCasesDirParams[] = {{"cases_dir"}};
constexpr Signature kLoadAll{"load_all", "TestCase", kCasesDirParams, "$cls"};
// Gives either the whole vector or one error. When the loader reports an error, no list of the
// cases that did load is handed back.
Result<std::vector<eval::TestCase>> load_all(StrictFsPath cases_dir) {
  auto loaded = eval::load_all(cases_dir.text);
  if (!loaded) return std::unexpected(Error{&runtime_error_type, "load_all: " + loaded.error()});
  return std::move(*loaded);
}

constexpr Signature kDefaultCasesDir{"default_cases_dir", "TestCase", {}, "$cls"};
std::string default_cases_dir() { return eval::path_text(eval::default_cases_dir()); }

// Qualified with eval::, so this yields the plain std::string and not the LenientText of the
// unqualified wrapper defined above.
std::string workspace_fixture(const eval::TestCase& c) { return eval::path_text(c.workspace_fixture()); }
bool is_rust(const eval::TestCase& c) { return c.is_rust(); }

// The two loaders take a path and can fail, so they name Raised as their error class. The
// remaining entries return plain values and name none.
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

// Text and path fields go through a lambda that wraps them leniently, while fields named by member
// pointer are converted as they are. A new field that can hold bytes from a case file belongs in
// the first form.
constexpr PyGetSetDef kTestCaseProperties[] = {
    property<[](const eval::TestCase& c) { return lenient(c.name); }>("name"),
    property<[](const eval::TestCase& c) { return lenient(c.description); }>("description"),
    property<[](const eval::TestCase& c) { return lenient(c.language); }>("language"),
    property<[](const eval::TestCase& c) { return lenient(c.prompt); }>("prompt"),
    property<&eval::TestCase::evaluators>("evaluators"),
    property<&eval::TestCase::expected_patterns>("expected_patterns"),
    property<[](const eval::TestCase& c) { return lenient(c.expected_output); }>(
        "expected_output", "The `output_matches` expected stdout (#957), if the case declares one."),
    property<&eval::TestCase::mock_response>("mock_response"),
    property<[](const eval::TestCase& c) { return path_text(c.case_dir); }>("case_dir"),
};

// A separator is written before each evaluator except the first, so no evaluators gives
// `evaluators=[])`. Name and language are placed between the single quotes unchanged, whereas
// evaluator names go through debug_quoted. The prompt and the other fields are left out.
LenientText test_case_repr(const eval::TestCase& c) {
  std::string out = "TestCase(name='" + c.name + "', language='" + c.language + "', evaluators=[";
  for (std::size_t i = 0; i < c.evaluators.size(); ++i) out += (i ? ", " : "") + base::debug_quoted(c.evaluators[i]);
  out += "])";
  return {std::move(out)};
}

// ---------------------------------------------------------------------------
// EvalResult

constexpr Param kEvalResultParams[] = {{"evaluator"}, {"passed"}, {"score"}, {"details"}};
constexpr Signature kEvalResultNew{"EvalResult", "", kEvalResultParams};
// The fields are filled by position, so their order here must follow the struct. The closing false
// sets a fifth field that has neither a constructor argument nor a property in this module.
// Nothing compares passed with score: passed=True with a score of 0.0 is accepted.
eval::EvalResult new_eval_result(std::string_view evaluator, bool passed, Score score, std::string_view details) {
  return {std::string(evaluator), passed, score.value, std::string(details), false};
}

constexpr Param kPassFailParams[] = {{"evaluator"}, {"details"}};
// The trailing underscore is needed because `pass` is a Python keyword, so `EvalResult.pass(...)`
// would be a syntax error. `fail` is an ordinary name and needs none.
constexpr Signature kPass{"pass_", "EvalResult", kPassFailParams, "$cls"};
constexpr Signature kFail{"fail", "EvalResult", kPassFailParams, "$cls"};
// The caller gives no score; EvalResult::pass, and EvalResult::fail for its counterpart, settle
// it, so the rule stays in one place.
eval::EvalResult result_pass(std::string_view evaluator, std::string_view details) {
  return eval::EvalResult::pass(evaluator, std::string(details));
}
eval::EvalResult result_fail(std::string_view evaluator, std::string_view details) {
  return eval::EvalResult::fail(evaluator, std::string(details));
}

constexpr MethodDef kEvalResultMethods[] = {
    class_method<&result_pass, kPass>(""),
    class_method<&result_fail, kFail>(""),
};

constexpr PyGetSetDef kEvalResultProperties[] = {
    property<[](const eval::EvalResult& r) { return lenient(r.evaluator); }>("evaluator"),
    property<&eval::EvalResult::passed>("passed"),
    property<&eval::EvalResult::score>("score"),
    property<[](const eval::EvalResult& r) { return lenient(r.details); }>("details"),
};

// The boolean is written as `true` or `false`, not in Python's capitalised spelling, and details
// are omitted. The whole string is made lenient since the evaluator name may hold any bytes.
LenientText eval_result_repr(const eval::EvalResult& r) {
  return lenient("EvalResult(evaluator='" + r.evaluator + "', passed=" + (r.passed ? "true" : "false") +
                 ", score=" + eval::format_score(r.score) + ")");
}

// ---------------------------------------------------------------------------
// CaseScorecard and Scorecard

constexpr Param kCaseScorecardParams[] = {{"case_name"}, {"results"}};
constexpr Signature kCaseScorecardNew{"CaseScorecard", "", kCaseScorecardParams};
// The card owns copies of the results, so it stays valid after the Python objects given here are
// gone.
eval::CaseScorecard new_case_scorecard(std::string_view case_name,
                                       const std::vector<InstanceOf<eval::EvalResult>>& results) {
  return {std::string(case_name), results_of(results)};
}
bool case_all_passed(const eval::CaseScorecard& c) { return c.all_passed(); }
double case_mean_score(const eval::CaseScorecard& c) { return c.mean_score(); }

constexpr MethodDef kCaseScorecardMethods[] = {
    method<&case_all_passed>("all_passed", ""),
    method<&case_mean_score>("mean_score", ""),
};

constexpr PyGetSetDef kCaseScorecardProperties[] = {
    property<[](const eval::CaseScorecard& c) { return lenient(c.case_name); }>("case_name"),
    property<&eval::CaseScorecard::results>("results"),
};

constexpr Signature kScorecardNew{"Scorecard", "", {}};
eval::Scorecard new_scorecard() { return {}; }

// Shares the parameter list of the CaseScorecard constructor, so both take case_name and results;
// a change to that list alters both signatures.
constexpr Signature kPush{"push", "Scorecard", kCaseScorecardParams};
// The one method in this table that takes the scorecard as non-const. Both arguments are fully
// copied before s.push is entered, so a failure while copying leaves the scorecard as it was.
void push(eval::Scorecard& s, std::string_view case_name, const std::vector<InstanceOf<eval::EvalResult>>& results) {
  s.push(std::string(case_name), results_of(results));
}
bool scorecard_all_passed(const eval::Scorecard& s) { return s.all_passed(); }
std::string render_table(const eval::Scorecard& s) { return s.table(); }

constexpr MethodDef kScorecardMethods[] = {
    method<&push, kPush>(""),
    method<&scorecard_all_passed>("all_passed", ""),
    method<&render_table>("render_table", "Return exactly the scorecard's display text."),
};

// The lambda returns by value, so a reader gets the cases as they stand at that moment; a later
// push does not show up in a list obtained earlier.
constexpr PyGetSetDef kScorecardProperties[] = {
    property<[](const eval::Scorecard& s) { return s.cases(); }>("cases"),
};

// ---------------------------------------------------------------------------
// EvalContext

constexpr Param kEvalContextParams[] = {{"case"}, {"workspace"}, {"baseline"}, {"reply"}};
constexpr Signature kEvalContextNew{"EvalContext", "", kEvalContextParams};
// The Python argument is called `case`, which is a reserved word in C++, hence test_case here.
// Case and reply are copied, so the context does not depend on the Python objects it was built
// from. The class offers no method that changes it, and evaluate relies on that when it reads the
// context without the lock.
eval::EvalContext new_eval_context(InstanceOf<eval::TestCase> test_case, StrictFsPath workspace, StrictFsPath baseline,
                                   InstanceOf<coder::TaskReply> reply) {
  return {value_of<eval::TestCase>(test_case.obj), workspace.text, baseline.text,
          value_of<coder::TaskReply>(reply.obj)};
}

constexpr PyGetSetDef kEvalContextProperties[] = {
    property<&eval::EvalContext::test_case>("case"),
    property<[](const eval::EvalContext& c) { return path_text(c.workspace); }>("workspace"),
    property<[](const eval::EvalContext& c) { return path_text(c.baseline); }>("baseline"),
    property<&eval::EvalContext::reply>("reply"),
};

// ---------------------------------------------------------------------------
// RunnerConfig: its builders change the object and hand it back.

constexpr Param kWorkerBinParams[] = {{"worker_bin"}};
constexpr Signature kRunnerConfigNew{"RunnerConfig", "", kWorkerBinParams};
// Only worker_bin is set; the other settings keep the defaults that RunnerConfig gives itself
// until a builder below replaces them.
eval::RunnerConfig new_runner_config(StrictFsPath worker_bin) {
  eval::RunnerConfig config;
  config.worker_bin = worker_bin.text;
  return config;
}

constexpr Param kModelParams[] = {{"model"}};
constexpr Signature kWithModel{"with_model", "RunnerConfig", kModelParams};
// Takes the enclosing Object, not just the record, because ref() must return the same Python
// object. After `b = a.with_model("m")`, b is a, so two different setups need two RunnerConfig
// objects. Calls can be chained in any order, and repeating one replaces its earlier value.
Ref with_model(Object<eval::RunnerConfig>& self, std::string_view model) {
  self.value.model_override = std::string(model);
  return self.ref();
}
constexpr Param kOnParams[] = {{"on"}};
constexpr Signature kWithCoderMode{"with_coder_mode", "RunnerConfig", kOnParams};
Ref with_coder_mode(Object<eval::RunnerConfig>& self, bool on) {
  self.value.coder_mode = on;
  return self.ref();
}
constexpr Param kTimeoutParams[] = {{"timeout_ms"}};
constexpr Signature kWithTimeoutMs{"with_timeout_ms", "RunnerConfig", kTimeoutParams};
Ref with_timeout_ms(Object<eval::RunnerConfig>& self, std::uint64_t timeout_ms) {
  // Milliseconds are kept as a signed count; beyond it the value does not fit.
  if (timeout_ms > static_cast<std::uint64_t>(std::chrono::milliseconds::max().count())) {
    // The error is set before the empty Ref is returned, which is how the failure reaches Python.
    // The config has not been touched yet, so its earlier timeout still holds.
    PyErr_SetString(PyExc_OverflowError, "timeout_ms is too large");
    return {};
  }
  // The check above guarantees that this cast keeps the value; without it a large number would
  // turn negative.
  self.value.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(timeout_ms));
  return self.ref();
}
constexpr Param kUrlParams[] = {{"url"}};
constexpr Signature kWithMockEndpoint{"with_mock_endpoint", "RunnerConfig", kUrlParams};
Ref with_mock_endpoint(Object<eval::RunnerConfig>& self, std::string_view url) {
  self.value.mock_endpoint = std::string(url);
  return self.ref();
}

constexpr MethodDef kRunnerConfigMethods[] = {
    method<&with_model, kWithModel>(""),
    method<&with_coder_mode, kWithCoderMode>(""),
    method<&with_timeout_ms, kWithTimeoutMs>(""),
    method<&with_mock_endpoint, kWithMockEndpoint>(""),
};

// timeout_ms hands out the raw count of the stored duration, so its name is right only while that
// field is kept in milliseconds.
constexpr PyGetSetDef kRunnerConfigProperties[] = {
    property<[](const eval::RunnerConfig& c) { return path_text(c.worker_bin); }>("worker_bin"),
    property<[](const eval::RunnerConfig& c) { return lenient(c.model_override); }>("model_override"),
    property<[](const eval::RunnerConfig& c) { return c.timeout.count(); }>("timeout_ms"),
    property<&eval::RunnerConfig::coder_mode>("coder_mode"),
    property<[](const eval::RunnerConfig& c) { return lenient(c.mock_endpoint); }>("mock_endpoint"),
};

// ---------------------------------------------------------------------------
// The five evaluator classes: each holds the registry's evaluator of its name.

template <const std::string_view& Name>
struct Evaluator {
  eval::EvaluatorHandle handle;
};

// These are the Python class names and also the template arguments. What tells the types apart is
// the address of the constant, not its text, so refer to these objects and do not pass a copy.
constexpr std::string_view kDiffNonemptyClass = "DiffNonemptyEvaluator";
constexpr std::string_view kDiffAppliesClass = "DiffAppliesEvaluator";
constexpr std::string_view kRustCompilesClass = "RustCompilesEvaluator";
constexpr std::string_view kTestsPassClass = "TestsPassEvaluator";
constexpr std::string_view kPatternMatchClass = "PatternMatchEvaluator";

}  // namespace

// A specialization must stand in a namespace that encloses the general template, so the unnamed
// namespace is closed before it and reopened after it.
template <const std::string_view& Name>
struct Class<Evaluator<Name>> {
  static constexpr std::string_view kName = Name;
  static ClassDef def();
};

namespace {

// Maps a class constant to its registry name by comparing addresses at compile time: for
// kTestsPassClass the fourth test holds and the result is eval::kTestsPass. The last return serves
// kPatternMatchClass but also anything unmatched, so a further evaluator class needs its own test
// here or it would quietly run the pattern matcher.
template <const std::string_view& Name>
std::string_view registry_name() {
  if constexpr (&Name == &kDiffNonemptyClass) return eval::kDiffNonempty;
  if constexpr (&Name == &kDiffAppliesClass) return eval::kDiffApplies;
  if constexpr (&Name == &kRustCompilesClass) return eval::kRustCompiles;
  if constexpr (&Name == &kTestsPassClass) return eval::kTestsPass;
  return eval::kPatternMatch;
}

// The lookup gives a null handle for a name it does not know, as evaluator_known shows, and the
// methods below dereference the handle without a test. Each name returned by registry_name must
// therefore be registered.
template <const std::string_view& Name>
Evaluator<Name> new_evaluator() {
  return {eval::evaluator_by_name(registry_name<Name>())};
}

// Returns the name the evaluator itself reports, which is the registry's kind of name and not that
// of the Python class.
template <const std::string_view& Name>
std::string evaluator_name(const Evaluator<Name>& self) {
  return std::string(self.handle->name());
}

constexpr Param kCtxParams[] = {{"ctx"}};
template <const std::string_view& Name>
constexpr Signature kEvaluate{"evaluate", Name, kCtxParams};

template <const std::string_view& Name>
eval::EvalResult evaluate(const Evaluator<Name>& self, InstanceOf<eval::EvalContext> ctx) {
  // The context never changes after construction and the caller holds it
  // for the call, so the evaluation may read it without the lock.
  const eval::EvalContext& context = value_of<eval::EvalContext>(ctx.obj);
  // The lambda works on this local handle and the context, not on self. No Python object may be
  // touched inside it, since another thread can hold the interpreter then. It returns a plain C++
  // result, which is turned into a Python object only after the call has ended.
  const eval::EvaluatorHandle handle = self.handle;
  return without_interpreter_lock([&] { return handle->evaluate(context); });
}

template <const std::string_view& Name>
constexpr Signature kEvaluatorNew{Name, "", {}};

// A variable template, so each evaluator class gets its own table with functions bound to its own
// type.
template <const std::string_view& Name>
constexpr MethodDef kEvaluatorMethods[] = {
    method<&evaluator_name<Name>>("name", ""),
    method<&evaluate<Name>, kEvaluate<Name>>(""),
};

}  // namespace

template <const std::string_view& Name>
ClassDef Class<Evaluator<Name>>::def() {
  return {.module = kModule,
          .doc = kEvaluatorNew<Name>.doc("Python wrapper for `" + std::string(Name) + "`."),
          .new_slot = new_object<&new_evaluator<Name>, kEvaluatorNew<Name>>,
          .methods = kEvaluatorMethods<Name>};
}

// Designated initializers must keep the order in which ClassDef declares its members, here and in
// the definitions below; members not named take their defaults.
ClassDef Class<eval::MockResponse>::def() {
  return {.module = kModule,
          .doc = kMockResponseNew.doc(""),
          .new_slot = new_object<&new_mock_response, kMockResponseNew>,
          .properties = kMockResponseProperties};
}

// Sets no new_slot, unlike the other classes here: a case is meant to come from load_dir or
// load_all.
ClassDef Class<eval::TestCase>::def() {
  return {.module = kModule,
          .properties = kTestCaseProperties,
          .methods = kTestCaseMethods,
          .slots = {slot(Py_tp_repr, text_slot<&test_case_repr>)}};
}

ClassDef Class<eval::EvalResult>::def() {
  return {.module = kModule,
          .doc = kEvalResultNew.doc(""),
          .new_slot = new_object<&new_eval_result, kEvalResultNew>,
          .properties = kEvalResultProperties,
          .methods = kEvalResultMethods,
          .slots = {slot(Py_tp_repr, text_slot<&eval_result_repr>)}};
}

ClassDef Class<eval::CaseScorecard>::def() {
  return {.module = kModule,
          .doc = kCaseScorecardNew.doc(""),
          .new_slot = new_object<&new_case_scorecard, kCaseScorecardNew>,
          .properties = kCaseScorecardProperties,
          .methods = kCaseScorecardMethods};
}

ClassDef Class<eval::Scorecard>::def() {
  return {.module = kModule,
          .doc = kScorecardNew.doc(""),
          .new_slot = new_object<&new_scorecard, kScorecardNew>,
          .properties = kScorecardProperties,
          .methods = kScorecardMethods};
}

// Raised is named because workspace and baseline are path arguments; RunnerConfig does the same
// for worker_bin, while constructors without a path leave it out.
ClassDef Class<eval::EvalContext>::def() {
  return {.module = kModule,
          .doc = kEvalContextNew.doc(""),
          .new_slot = new_object<&new_eval_context, kEvalContextNew, Raised>,
          .properties = kEvalContextProperties};
}

ClassDef Class<eval::RunnerConfig>::def() {
  return {.module = kModule,
          .doc = kRunnerConfigNew.doc(""),
          .new_slot = new_object<&new_runner_config, kRunnerConfigNew, Raised>,
          .properties = kRunnerConfigProperties,
          .methods = kRunnerConfigMethods};
}

namespace {

constexpr Param kNameParams[] = {{"name"}};
constexpr Signature kEvaluatorKnown{"evaluator_known", "", kNameParams};
// An unknown name gives False and raises nothing, so callers can check a case's evaluator list
// before running it. The handle found is dropped at once.
bool evaluator_known(std::string_view name) { return eval::evaluator_by_name(name) != nullptr; }

constexpr Signature kDefaultEvaluatorNames{"default_evaluator_names", "", {}};
// Keeps the order of default_evaluators(). Each name is copied into a string because the handles
// may be released when the loop ends.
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

// Classes are added first, and if that fails the functions are skipped and false is returned. A
// new class needs both its Class specialization and an entry in this list to become visible in
// Python.
bool fill_eval_module(PyObject* module) noexcept {
  return add_classes<eval::MockResponse, eval::TestCase, eval::EvalResult, eval::CaseScorecard, eval::Scorecard,
                     eval::EvalContext, Evaluator<kDiffNonemptyClass>, Evaluator<kDiffAppliesClass>,
                     Evaluator<kRustCompilesClass>, Evaluator<kTestsPassClass>, Evaluator<kPatternMatchClass>,
                     eval::RunnerConfig>(module) &&
         add_functions(module, kFunctions);
}

}  // namespace sorv::py
