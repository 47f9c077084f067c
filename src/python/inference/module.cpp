// The `inference` submodule: chat records, the two local backends, the
// registry, duration_millis and SorvError, in their fixed order. The
// awaitable methods check and copy their arguments, then hand the work to
// the runtime (bridge.hpp).
#include "python/boundary/bind.hpp"
#include "python/boundary/results.hpp"
#include "python/boundary/value_class.hpp"
#include "python/core/classes.hpp"
#include "python/inference/bridge.hpp"
#include "python/registration.hpp"

#include "base/text.hpp"

#include "inference/local_backends.hpp"
#include "inference/wire_records.hpp"

#include <memory>
#include <utility>

namespace sorv::py {

namespace inf = sorv::inference;

namespace {

// The two backends are one C++ type; each class holds its own kind.
struct OllamaBackend {
  // Held by pointer, so copying this struct does not copy the settings. The field has the same
  // type as VllmBackend's, which means nothing here stops the wrong kind from being stored:
  // create_ollama and the two discover functions are what put an Ollama backend in it.
  inf::BackendPtr backend;
};
// The same single field under a second type, so that Class<>, InstanceOf<> and to_python can tell
// the two Python classes apart at compile time.
struct VllmBackend {
  inf::BackendPtr backend;
};
// Each operation holds the registry for as long as it runs.
struct BackendRegistry {
  std::shared_ptr<inf::Registry> registry;
};

}  // namespace

// These specialisations stand outside the unnamed namespace because a template can only be
// specialised in a namespace that encloses it. They come before the tables that use the classes;
// each def() is defined at the end of the file, since it refers to those tables.
template <>
struct Class<inf::Message> {
  static constexpr std::string_view kName = "Message";
  static ClassDef def();
};
// Its builders change it and hand it back, so its readers hold it shared.
template <>
struct Class<inf::ChatRequest> {
  static constexpr std::string_view kName = "ChatRequest";
  // Goes with the SharedBorrow taken in copy_request. The other classes here do not set it, and no
  // function in this file changes their values in place.
  static constexpr bool kBorrowed = true;
  static ClassDef def();
};
template <>
struct Class<inf::ChatReply> {
  static constexpr std::string_view kName = "ChatReply";
  static ClassDef def();
};
template <>
struct Class<inf::ModelInfo> {
  static constexpr std::string_view kName = "ModelInfo";
  static ClassDef def();
};
template <>
struct Class<OllamaBackend> {
  static constexpr std::string_view kName = "LocalOllamaBackend";
  static ClassDef def();
};
template <>
struct Class<VllmBackend> {
  static constexpr std::string_view kName = "LocalVllmBackend";
  static ClassDef def();
};
template <>
struct Class<BackendRegistry> {
  static constexpr std::string_view kName = "BackendRegistry";
  static ClassDef def();
};

namespace {

// ---------------------------------------------------------------------------
// duration_millis

constexpr Param kMsParams[] = {{"ms"}};
// The fields are the Python name, the owning class and the parameters. The class is empty for a
// function of the module itself.
constexpr Signature kDurationMillis{"duration_millis", "", kMsParams};
// Gives back the number it was given: duration_millis(1500) is 1500. There is no duration type on
// the Python side, only a count that must fit in 64 unsigned bits.
std::uint64_t duration_millis(std::uint64_t ms) { return ms; }

constexpr FunctionDef kFunctions[] = {
    function<&duration_millis, kDurationMillis>("`Duration` builder exported for tests that want to tweak timeouts."),
};

// ---------------------------------------------------------------------------
// Message

constexpr Param kRoleContent[] = {{"role"}, {"content"}};
constexpr Signature kMessageNew{"__new__", "Message", kRoleContent};
inf::Message create_message(std::string_view role, std::string_view content) {
  // The views do not own their text, so it is copied into strings the message keeps. The braces
  // fill the fields by position: role first, then content.
  return {std::string(role), std::string(content)};
}

constexpr Param kContent[] = {{"content"}};
// All three share kContent, because the role is fixed by the function called and is not an
// argument.
constexpr Signature kMessageSystem{"system", "Message", kContent};
constexpr Signature kMessageUser{"user", "Message", kContent};
constexpr Signature kMessageAssistant{"assistant", "Message", kContent};
// The role strings are spelled again in the ChatRequest builders below; a change to one place has
// to be made in the other.
inf::Message message_system(std::string_view c) { return {"system", std::string(c)}; }
inf::Message message_user(std::string_view c) { return {"user", std::string(c)}; }
inf::Message message_assistant(std::string_view c) { return {"assistant", std::string(c)}; }

constexpr MethodDef kMessageMethods[] = {
    class_method<&message_system, kMessageSystem>(""),
    class_method<&message_user, kMessageUser>(""),
    class_method<&message_assistant, kMessageAssistant>(""),
};

constexpr PyGetSetDef kMessageProperties[] = {
    property<&inf::Message::role>("role"),
    property<&inf::Message::content>("content"),
};

// Message("user", "hi") shows as Message(role='user', content='hi').
std::string message_repr(const inf::Message& m) {
  return "Message(role='" + m.role + "', content='" + base::repr_escaped(m.content) + "')";
}

// ---------------------------------------------------------------------------
// ChatRequest

constexpr Signature kRequestNew{"__new__", "ChatRequest", {}};
// Starts with the record's defaults; the builders below fill it in.
inf::ChatRequest create_request() { return {}; }

constexpr Signature kRequestSystem{"system", "ChatRequest", kContent};
constexpr Signature kRequestUser{"user", "ChatRequest", kContent};
constexpr Signature kRequestAssistant{"assistant", "ChatRequest", kContent};
// Changes the request in place and returns the same object, not a copy.
// ChatRequest().system("a").user("b") therefore leaves one request with two messages in that
// order, and a request that is kept and built on again goes on growing.
Ref request_system(Object<inf::ChatRequest>& self, std::string_view c) {
  self.value.messages.push_back({"system", std::string(c)});
  return self.ref();
}
Ref request_user(Object<inf::ChatRequest>& self, std::string_view c) {
  self.value.messages.push_back({"user", std::string(c)});
  return self.ref();
}
Ref request_assistant(Object<inf::ChatRequest>& self, std::string_view c) {
  self.value.messages.push_back({"assistant", std::string(c)});
  return self.ref();
}

// `n` as an unsigned 32-bit number, with the overflow texts of an integer
// conversion.
std::optional<std::uint32_t> to_u32(PyObject* n) {
  // Takes an int or anything with __index__, so True becomes 1, while a float such as 1.0 is
  // refused with TypeError instead of being cut to a whole number.
  Ref index = Ref::steal(PyNumber_Index(n));
  if (!index) return std::nullopt;
  const long long v = PyLong_AsLongLong(index.get());
  // PyLong_AsLongLong returns -1 both for a failure and for the number -1, so the pending error
  // has to be asked for. A real -1 goes on to the next check; a number beyond 64 bits, such as
  // 2**63, stops here with Python's own OverflowError.
  if (v == -1 && PyErr_Occurred()) return std::nullopt;
  if (v < 0) {
    PyErr_SetString(PyExc_OverflowError, "number too small to fit in target type");
    return std::nullopt;
  }
  // The largest number that passes is 4294967295; 4294967296 is refused. Without this check the
  // cast below would wrap it to 0.
  if (v > 0xFFFFFFFFLL) {
    PyErr_SetString(PyExc_OverflowError, "number too large to fit in target type");
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

constexpr Param kN[] = {{"n"}};
constexpr Signature kWithMaxTokens{"with_max_tokens", "ChatRequest", kN};
// Takes the raw object so that to_u32 does the conversion and words the errors. The field is
// written only after the conversion succeeded, so a refused number leaves the earlier limit as it
// was.
Ref with_max_tokens(Object<inf::ChatRequest>& self, PyObject* n) {
  auto value = to_u32(n);
  // An empty Ref means that a Python error is pending, here the one to_u32 left.
  if (!value) return {};
  self.value.max_tokens = *value;
  return self.ref();
}

constexpr MethodDef kRequestMethods[] = {
    method<&request_system, kRequestSystem>("Append a system message and return `self` for chaining."),
    method<&request_user, kRequestUser>("Append a user message and return `self` for chaining."),
    method<&request_assistant, kRequestAssistant>("Append an assistant message and return `self` for chaining."),
    method<&with_max_tokens, kWithMaxTokens>("Set `max_tokens` and return `self` for chaining."),
};

constexpr PyGetSetDef kRequestProperties[] = {
    property<&inf::ChatRequest::messages>("messages"),
    property<&inf::ChatRequest::max_tokens>("max_tokens"),
};

// A copy of the request for the work, taken under a shared hold.
std::optional<inf::ChatRequest> copy_request(InstanceOf<inf::ChatRequest> request) {
  // The hold lasts until the function returns, and the returned copy is built before it is let go,
  // so no builder can change the messages halfway through the copying.
  SharedBorrow hold(Receiver<inf::ChatRequest>::borrow(request.obj));
  if (!hold) return std::nullopt;
  return value_of<inf::ChatRequest>(request.obj);
}

// ---------------------------------------------------------------------------
// ChatReply and ModelInfo

constexpr Param kContentModel[] = {{"content"}, {"model_id"}};
constexpr Signature kReplyNew{"__new__", "ChatReply", kContentModel};
inf::ChatReply create_reply(std::string_view content, std::string_view model_id) {
  // The third field stays empty for a reply made from Python; the constructor has no argument for
  // it.
  return {std::string(content), std::string(model_id), std::nullopt};
}

constexpr Param kBackendName[] = {{"backend_name"}};
constexpr Signature kAudit{"audit_string", "ChatReply", kBackendName};
std::string audit(const inf::ChatReply& r, std::string_view name) { return inf::audit_string(r, name); }

constexpr MethodDef kReplyMethods[] = {
    method<&audit, kAudit>("\"backend=<name> model_id=<id>\" \xE2\x80\x94 audit-trail line."),
};

constexpr PyGetSetDef kReplyProperties[] = {
    property<&inf::ChatReply::content>("content"),
    property<&inf::ChatReply::model_id>("model_id"),
};

// The model comes first here although the constructor takes the content first: ChatReply("hi",
// "m1") shows as ChatReply(model_id='m1', content='hi').
std::string reply_repr(const inf::ChatReply& r) {
  return "ChatReply(model_id='" + r.model_id + "', content='" + base::repr_escaped(r.content) + "')";
}

constexpr PyGetSetDef kModelInfoProperties[] = {
    property<&inf::ModelInfo::id>("id"),
};

std::string model_info_repr(const inf::ModelInfo& m) { return "ModelInfo(id='" + m.id + "')"; }

// ---------------------------------------------------------------------------
// Backends

// Failures of the work surface as RuntimeError("{method}: {display}").
Ref runtime_error(std::string_view method, std::string_view display) {
  raise_runtime_error(std::string(method) + ": " + std::string(display));
  // The empty Ref tells the caller that an error is pending. When a converter returns it, Delivery
  // takes that error and sets it on the future, so the interpreter lock must be held here.
  return {};
}

// Shared by both constructors. `kind` and `Backend` are given separately and must agree, because
// complete() chooses the protocol by the stored kind and not by the Python class.
template <typename Backend>
Ref construct_backend(inf::BackendKind kind, std::string_view endpoint, std::string_view model,
                      std::optional<std::string> key) {
  auto backend = inf::build_local_backend(kind, std::string(endpoint), std::string(model), std::move(key));
  if (!backend) {
    // A failed build is raised at once from the constructor as a panic, unlike failures of the
    // awaitable work, which arrive later as RuntimeError.
    raise_panic(backend.error());
    return {};
  }
  return to_python(Backend{std::move(*backend)});
}

constexpr Param kEndpointModel[] = {{"endpoint"}, {"model"}};
constexpr Signature kOllamaNew{"__new__", "LocalOllamaBackend", kEndpointModel};
Ref create_ollama(std::string_view endpoint, std::string_view model) {
  // This class takes no key, so none is passed on.
  return construct_backend<OllamaBackend>(inf::BackendKind::Ollama, endpoint, model, std::nullopt);
}

constexpr Param kVllmParams[] = {{"endpoint"}, {"model"}, {"api_key", "None"}};
constexpr Signature kVllmNew{"__new__", "LocalVllmBackend", kVllmParams};
Ref create_vllm(std::string_view endpoint, std::string_view model, Optional<Nullable<std::string_view>> api_key) {
  std::optional<std::string> key;
  // There are two levels to look through: the outer one is empty when the argument was left out,
  // the inner one when None was passed. Both leave `key` unset; only a string given by the caller
  // sets it.
  if (api_key.value && api_key.value->value) key = std::string(*api_key.value->value);
  return construct_backend<VllmBackend>(inf::BackendKind::Vllm, endpoint, model, std::move(key));
}

template <typename Backend>
std::string backend_endpoint(const Backend& self) {
  return self.backend->endpoint;
}
template <typename Backend>
std::string backend_name(const Backend& self) {
  return std::string(self.backend->name());
}
template <typename Backend>
std::string backend_model(const Backend& self) {
  return self.backend->model;
}
template <typename Backend>
bool supports_tier(const Backend&, InstanceOf<core::Tier>) {
  return true;
}

constexpr Param kTierParam[] = {{"tier"}};
constexpr Signature kOllamaSupports{"supports_tier", "LocalOllamaBackend", kTierParam};
constexpr Signature kVllmSupports{"supports_tier", "LocalVllmBackend", kTierParam};

// Starts one chat call and returns its future. The request is copied first, with the interpreter
// lock held, because the work runs on a runtime thread and may not touch Python objects. Messages
// appended to the request after this call do not reach the call already started.
template <typename Backend>
Ref complete(const Backend& self, InstanceOf<inf::ChatRequest> request) {
  auto copy = copy_request(request);
  if (!copy) return {};
  const inf::BackendPtr& backend = self.backend;
  const bool ollama = backend->kind == inf::BackendKind::Ollama;
  // This only creates the coroutine; an Asio awaitable does not run until it is awaited. If
  // spawn_awaitable then fails, for example because no event loop is running, the work is
  // destroyed without having sent anything.
  auto work = ollama ? inf::ollama_chat(backend, std::move(*copy)) : inf::vllm_chat(backend, std::move(*copy));
  // A null result becomes an empty Ref with the error pending. The converter runs later, on a
  // runtime thread with the interpreter lock held, and captures nothing, so it keeps no reference
  // to `self` or the request.
  return Ref::steal(spawn_awaitable(std::move(work), [](std::expected<inf::ChatReply, core::ChainedError> r) {
    // Both returns must have the type Ref, since the lambda's return type is deduced from them.
    if (!r) return runtime_error("complete", r.error().display());
    return to_python(std::move(*r));
  }));
}

constexpr Param kRequestParam[] = {{"request"}};
constexpr Signature kOllamaComplete{"complete", "LocalOllamaBackend", kRequestParam};
constexpr Signature kVllmComplete{"complete", "LocalVllmBackend", kRequestParam};

// The same pattern as complete(), but the error is already plain text here, so there is no
// display() to call.
Ref list_models(const VllmBackend& self) {
  return Ref::steal(spawn_awaitable(inf::vllm_list_models(self.backend),
                                    [](std::expected<std::vector<inf::ModelInfo>, std::string> r) {
                                      if (!r) return runtime_error("list_models", r.error());
                                      return to_python(*r);
                                    }));
}

constexpr Signature kDefaultEndpoints{"default_endpoints", "LocalOllamaBackend", {}};
// Returns the list directly, without the runtime, so it is not awaitable and needs no running
// loop.
std::vector<std::string> default_endpoints() { return inf::default_ollama_endpoints(); }

constexpr Param kModelParam[] = {{"model"}};
constexpr Signature kDiscover{"discover", "LocalOllamaBackend", kModelParam};
constexpr Signature kDiscoverStrict{"discover_strict", "LocalOllamaBackend", kModelParam};

// The name is copied into a string because the search goes on after this function has returned,
// when the argument's text may be gone.
Ref discover(std::string_view model) {
  return Ref::steal(
      spawn_awaitable(inf::discover_ollama(std::string(model)), [](std::expected<inf::BackendPtr, std::string> r) {
        if (!r) return runtime_error("discover", r.error());
        // The search gives a bare backend pointer; wrapping it in OllamaBackend decides which
        // Python class the caller receives.
        return to_python(OllamaBackend{std::move(*r)});
      }));
}
// The strict search's own message already names it; the method's prefix is
// not doubled.
Ref discover_strict(std::string_view model) {
  return Ref::steal(spawn_awaitable(inf::discover_ollama_strict(std::string(model)),
                                    [](std::expected<inf::BackendPtr, std::string> r) {
                                      if (!r) {
                                        std::string_view e = r.error();
                                        // The prefix is 17 characters: 15 for the name, then the
                                        // colon and the space. "discover_strict: none answered" is
                                        // cut to "none answered", and runtime_error puts the
                                        // prefix back once. A message without it is left whole and
                                        // gains it there. If the method is renamed, the text and
                                        // the number must change together.
                                        if (e.starts_with("discover_strict: ")) e.remove_prefix(17);
                                        return runtime_error("discover_strict", e);
                                      }
                                      return to_python(OllamaBackend{std::move(*r)});
                                    }));
}

// Entries without a Signature take no arguments and give their Python name here instead.
// `endpoint`, `name` and `model_id` are methods, so Python code has to call them. The class_method
// entries work without an instance, which is how discovery can produce the first one.
constexpr MethodDef kOllamaMethods[] = {
    method<&backend_endpoint<OllamaBackend>>("endpoint", "Endpoint URL the backend is bound to."),
    class_method<&default_endpoints, kDefaultEndpoints>(
        "Built-in fallback endpoint list (in-cluster proxy + private\nnames + localhost). Use this as the candidate "
        "list for\n`discover_with_candidates`."),
    class_method<&discover, kDiscover>("Probe endpoints (env first, then defaults) and return a\nbackend bound to the "
                                       "first reachable one. Awaitable."),
    class_method<&discover_strict, kDiscoverStrict>(
        "Strict probe: every candidate (including any env override)\nmust respond to `/api/tags` for selection. "
        "Awaitable."),
    method<&complete<OllamaBackend>, kOllamaComplete>(
        "Issue one chat completion. Returns an awaitable yielding a\n`ChatReply`. Retries 5xx/connection errors "
        "transparently."),
    method<&supports_tier<OllamaBackend>, kOllamaSupports>(""),
    method<&backend_name<OllamaBackend>>("name", ""),
    method<&backend_model<OllamaBackend>>("model_id", ""),
};

// Has list_models, which the other class lacks, and no discovery: a backend of this class is made
// only from an endpoint the caller names.
constexpr MethodDef kVllmMethods[] = {
    method<&backend_endpoint<VllmBackend>>("endpoint", ""),
    method<&complete<VllmBackend>, kVllmComplete>(""),
    method<&list_models>("list_models", "`GET /v1/models`. Returns an awaitable yielding `list[ModelInfo]`."),
    method<&supports_tier<VllmBackend>, kVllmSupports>(""),
    method<&backend_name<VllmBackend>>("name", ""),
    method<&backend_model<VllmBackend>>("model_id", ""),
};

// ---------------------------------------------------------------------------
// BackendRegistry

constexpr Signature kRegistryNew{"__new__", "BackendRegistry", {}};
// Each BackendRegistry() gets a registry of its own; nothing is shared between two of them.
BackendRegistry create_registry() { return {std::make_shared<inf::Registry>()}; }

// The pointer is taken by value so that it lives in the coroutine's frame. The Python registry
// object may be collected while the work is still running, and a reference to its field would then
// dangle. The same holds for the two coroutines below.
asio::awaitable<void> registry_add(std::shared_ptr<inf::Registry> r, inf::BackendPtr b) {
  co_await r->add(std::move(b));
}
asio::awaitable<std::vector<std::string>> registry_names(std::shared_ptr<inf::Registry> r) {
  co_return co_await r->names();
}
asio::awaitable<std::uint64_t> registry_size(std::shared_ptr<inf::Registry> r) { co_return co_await r->size(); }

// The converter for work without a result. The void form of deliver_when_done calls it with no
// arguments, and it returns a reference of its own to None.
Ref none() { return Ref::borrow(Py_None); }

constexpr Param kBackendParam[] = {{"backend"}};
constexpr Signature kRegisterOllama{"register_ollama", "BackendRegistry", kBackendParam};
constexpr Signature kRegisterVllm{"register_vllm", "BackendRegistry", kBackendParam};
// Takes the backend pointer out of the Python object now, while the interpreter lock is held, and
// hands only that to the work. The registry therefore never refers to the Python object, which may
// go away after registration.
template <typename Backend>
Ref register_backend(const BackendRegistry& self, InstanceOf<Backend> backend) {
  return Ref::steal(spawn_awaitable(registry_add(self.registry, value_of<Backend>(backend.obj).backend), none));
}
Ref names(const BackendRegistry& self) {
  return Ref::steal(
      spawn_awaitable(registry_names(self.registry), [](std::vector<std::string> n) { return to_python(n); }));
}
// Every call runs on a strand of its own, so nothing orders two registry calls that are in flight
// together. To be sure that a registration is counted, the caller awaits it before asking.
Ref count(const BackendRegistry& self) {
  return Ref::steal(spawn_awaitable(registry_size(self.registry), [](std::uint64_t n) { return to_python(n); }));
}

// `len` is an ordinary method and not __len__: Python's len() needs a number at once, while this
// gives an awaitable.
constexpr MethodDef kRegistryMethods[] = {
    method<&register_backend<OllamaBackend>, kRegisterOllama>("Register a `LocalOllamaBackend`."),
    method<&register_backend<VllmBackend>, kRegisterVllm>("Register a `LocalVllmBackend`."),
    method<&names>("names", "Backend names in registration order. Awaitable."),
    method<&count>("len", "Backend count. Awaitable."),
};

// Used as the module of every class defined below.
constexpr const char* kModule = "sorv_agent._sorv_agent.inference";

}  // namespace

// The doc text up to the `--` line is in the form from which CPython takes a class's text
// signature. It is written by hand, so it has to be kept in step with kMessageNew; this goes for
// the other classes with a constructor too.
ClassDef Class<inf::Message>::def() {
  return {.module = kModule,
          .doc = "Message(role, content)\n--\n\nOne chat message (role + content).",
          .new_slot = new_object<&create_message, kMessageNew>,
          .properties = kMessageProperties,
          .methods = kMessageMethods,
          .slots = {slot(Py_tp_repr, text_slot<&message_repr>)}};
}

ClassDef Class<inf::ChatRequest>::def() {
  return {.module = kModule,
          .doc = "ChatRequest()\n--\n\nA chat completion request: messages + optional `max_tokens`.",
          .new_slot = new_object<&create_request, kRequestNew>,
          .properties = kRequestProperties,
          .methods = kRequestMethods};
}

ClassDef Class<inf::ChatReply>::def() {
  return {.module = kModule,
          .doc = "ChatReply(content, model_id)\n--\n\nA chat completion reply (content + model id).",
          .new_slot = new_object<&create_reply, kReplyNew>,
          .properties = kReplyProperties,
          .methods = kReplyMethods,
          .slots = {slot(Py_tp_repr, text_slot<&reply_repr>)}};
}

// There is no new_slot and no signature in the doc: these objects come from list_models and are
// not meant to be built by hand.
ClassDef Class<inf::ModelInfo>::def() {
  return {.module = kModule,
          .doc = "One row from `LocalVllmBackend.list_models`.",
          .properties = kModelInfoProperties,
          .slots = {slot(Py_tp_repr, text_slot<&model_info_repr>)}};
}

ClassDef Class<OllamaBackend>::def() {
  return {.module = kModule,
          .doc = "LocalOllamaBackend(endpoint, model)\n--\n\nOllama-compatible HTTP backend.",
          .new_slot = new_object<&create_ollama, kOllamaNew>,
          .methods = kOllamaMethods};
}

ClassDef Class<VllmBackend>::def() {
  return {.module = kModule,
          .doc = "LocalVllmBackend(endpoint, model, api_key=None)\n--\n\nvLLM (OpenAI-compatible) HTTP backend.",
          .new_slot = new_object<&create_vllm, kVllmNew>,
          .methods = kVllmMethods};
}

ClassDef Class<BackendRegistry>::def() {
  return {.module = kModule,
          .doc = "BackendRegistry()\n--\n\nRegistry of inference backends; pick by tier.",
          .new_slot = new_object<&create_registry, kRegistryNew>,
          .methods = kRegistryMethods};
}

// Stops at the first step that fails and returns false, so the module may be left partly filled.
// The order of the classes in the list is the order in which they are handed over for adding.
bool fill_inference_module(PyObject* module) noexcept {
  if (!add_classes<inf::Message, inf::ChatRequest, inf::ChatReply, inf::ModelInfo, OllamaBackend, VllmBackend,
                   BackendRegistry>(module) ||
      !add_functions(module, kFunctions))
    return false;
  // The class is fetched, not defined here; null means it could not be had, and the module then
  // fails to fill.
  PyObject* error = sorv_error_class();
  return error && add_object(module, "SorvError", error);
}

}  // namespace sorv::py
