// The `inference` submodule: chat records, the two local backends, the
// registry, duration_millis and SorvError, in their fixed order. The
// awaitable methods check and copy their arguments, then hand the work to
// the runtime (bridge.hpp).
#include "python/boundary/bind.hpp"
#include "python/boundary/results.hpp"
#include "python/core/objects.hpp"
#include "python/inference/bridge.hpp"
#include "python/registration.hpp"

#include "base/text.hpp"
#include "inference/backend.hpp"
#include "inference/records.hpp"

#include <new>

namespace sorv::py {
namespace {

namespace inf = sorv::inference;

struct MessageObject {
  PyObject_HEAD
  inf::Message value;
};
struct ChatRequestObject {
  PyObject_HEAD
  inf::ChatRequest value;
  BorrowFlag borrow;
};
struct ChatReplyObject {
  PyObject_HEAD
  inf::ChatReply value;
};
struct ModelInfoObject {
  PyObject_HEAD
  inf::ModelInfo value;
};
struct BackendObject {
  PyObject_HEAD
  inf::BackendPtr backend;
};
struct RegistryObject {
  PyObject_HEAD
  std::shared_ptr<inf::Registry> registry;
};

PyTypeObject* message_class = nullptr;
PyTypeObject* request_class = nullptr;
PyTypeObject* reply_class = nullptr;
PyTypeObject* model_info_class = nullptr;
PyTypeObject* ollama_class = nullptr;
PyTypeObject* vllm_class = nullptr;
PyTypeObject* registry_class = nullptr;

template <typename Object, PyTypeObject** Class>
Ref new_instance(auto&& init) {
  auto* self = alloc_instance<Object>(*Class);
  if (!self) return {};
  init(self);
  return Ref::steal(reinterpret_cast<PyObject*>(self));
}

Ref message_object(inf::Message m) {
  return new_instance<MessageObject, &message_class>([&](MessageObject* o) { new (&o->value) inf::Message(std::move(m)); });
}
Ref reply_object(inf::ChatReply r) {
  return new_instance<ChatReplyObject, &reply_class>([&](ChatReplyObject* o) { new (&o->value) inf::ChatReply(std::move(r)); });
}
Ref model_info_object(inf::ModelInfo m) {
  return new_instance<ModelInfoObject, &model_info_class>(
      [&](ModelInfoObject* o) { new (&o->value) inf::ModelInfo(std::move(m)); });
}
Ref backend_object(PyTypeObject** cls, inf::BackendPtr backend) {
  auto* self = alloc_instance<BackendObject>(*cls);
  if (!self) return {};
  new (&self->backend) inf::BackendPtr(std::move(backend));
  return Ref::steal(reinterpret_cast<PyObject*>(self));
}

Ref text(std::string_view s) { return to_python(std::string(s)); }

}  // namespace

// Receivers and argument classes.
template <>
struct Receiver<MessageObject> {
  [[maybe_unused]] static constexpr std::string_view kName = "Message";
  static PyTypeObject* type() noexcept { return message_class; }
  static MessageObject& of(PyObject* self) noexcept { return *reinterpret_cast<MessageObject*>(self); }
};
template <>
struct Receiver<ChatRequestObject> {
  [[maybe_unused]] static constexpr std::string_view kName = "ChatRequest";
  static PyTypeObject* type() noexcept { return request_class; }
  static ChatRequestObject& of(PyObject* self) noexcept { return *reinterpret_cast<ChatRequestObject*>(self); }
  static BorrowFlag& borrow(PyObject* self) noexcept { return of(self).borrow; }
};
template <>
struct Receiver<ChatReplyObject> {
  [[maybe_unused]] static constexpr std::string_view kName = "ChatReply";
  static PyTypeObject* type() noexcept { return reply_class; }
  static ChatReplyObject& of(PyObject* self) noexcept { return *reinterpret_cast<ChatReplyObject*>(self); }
};
struct OllamaObject : BackendObject {};
struct VllmObject : BackendObject {};
template <>
struct Receiver<OllamaObject> {
  static constexpr std::string_view kName = "LocalOllamaBackend";
  static PyTypeObject* type() noexcept { return ollama_class; }
  static OllamaObject& of(PyObject* self) noexcept { return *reinterpret_cast<OllamaObject*>(self); }
};
template <>
struct Receiver<VllmObject> {
  static constexpr std::string_view kName = "LocalVllmBackend";
  static PyTypeObject* type() noexcept { return vllm_class; }
  static VllmObject& of(PyObject* self) noexcept { return *reinterpret_cast<VllmObject*>(self); }
};
template <>
struct Receiver<RegistryObject> {
  static constexpr std::string_view kName = "BackendRegistry";
  static PyTypeObject* type() noexcept { return registry_class; }
  static RegistryObject& of(PyObject* self) noexcept { return *reinterpret_cast<RegistryObject*>(self); }
};

namespace {

struct ChatRequestClass {
  static constexpr const char* kName = "ChatRequest";
  static PyTypeObject* type() { return request_class; }
};
struct OllamaClass {
  static constexpr const char* kName = "LocalOllamaBackend";
  static PyTypeObject* type() { return ollama_class; }
};
struct VllmClass {
  static constexpr const char* kName = "LocalVllmBackend";
  static PyTypeObject* type() { return vllm_class; }
};

// ---------------------------------------------------------------------------
// duration_millis

constexpr Param kMsParams[] = {{"ms"}};
constexpr Signature kDurationMillis{"duration_millis", "", kMsParams};
std::uint64_t duration_millis(std::uint64_t ms) { return ms; }

constexpr FunctionDef kFunctions[] = {
    function<&duration_millis, kDurationMillis>("`Duration` builder exported for tests that want to tweak timeouts."),
};

// ---------------------------------------------------------------------------
// Message

constexpr Param kRoleContent[] = {{"role"}, {"content"}};
constexpr Signature kMessageNew{"__new__", "Message", kRoleContent};
Ref create_message(std::string_view role, std::string_view content) {
  return message_object(inf::Message{std::string(role), std::string(content)});
}

constexpr Param kContent[] = {{"content"}};
constexpr Signature kMessageSystem{"system", "Message", kContent};
constexpr Signature kMessageUser{"user", "Message", kContent};
constexpr Signature kMessageAssistant{"assistant", "Message", kContent};
Ref message_system(std::string_view c) { return message_object({"system", std::string(c)}); }
Ref message_user(std::string_view c) { return message_object({"user", std::string(c)}); }
Ref message_assistant(std::string_view c) { return message_object({"assistant", std::string(c)}); }

constexpr MethodDef kMessageMethods[] = {
    class_method<&message_system, kMessageSystem>(""),
    class_method<&message_user, kMessageUser>(""),
    class_method<&message_assistant, kMessageAssistant>(""),
};

PyObject* message_role(PyObject* self, void*) {
  return guard([&] { return text(Receiver<MessageObject>::of(self).value.role).release(); }, nullptr);
}
PyObject* message_content(PyObject* self, void*) {
  return guard([&] { return text(Receiver<MessageObject>::of(self).value.content).release(); }, nullptr);
}
PyGetSetDef kMessageGetSet[] = {
    {"role", message_role, nullptr, nullptr, nullptr},
    {"content", message_content, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyObject* message_repr(PyObject* self) {
  return guard(
      [&] {
        const inf::Message& m = Receiver<MessageObject>::of(self).value;
        return text("Message(role='" + m.role + "', content='" + base::repr_escaped(m.content) + "')").release();
      },
      nullptr);
}
void message_dealloc(PyObject* obj) { destroy_instance(obj, &MessageObject::value); }

// ---------------------------------------------------------------------------
// ChatRequest

constexpr Signature kRequestNew{"__new__", "ChatRequest", {}};
Ref create_request() {
  return new_instance<ChatRequestObject, &request_class>([](ChatRequestObject* o) {
    new (&o->value) inf::ChatRequest();
    new (&o->borrow) BorrowFlag();
  });
}

Ref self_of(ChatRequestObject& self) { return Ref::borrow(reinterpret_cast<PyObject*>(&self)); }

constexpr Signature kRequestSystem{"system", "ChatRequest", kContent};
constexpr Signature kRequestUser{"user", "ChatRequest", kContent};
constexpr Signature kRequestAssistant{"assistant", "ChatRequest", kContent};
Ref request_system(ChatRequestObject& self, std::string_view c) {
  self.value.messages.push_back({"system", std::string(c)});
  return self_of(self);
}
Ref request_user(ChatRequestObject& self, std::string_view c) {
  self.value.messages.push_back({"user", std::string(c)});
  return self_of(self);
}
Ref request_assistant(ChatRequestObject& self, std::string_view c) {
  self.value.messages.push_back({"assistant", std::string(c)});
  return self_of(self);
}

// `n` as an unsigned 32-bit number, with the overflow texts of an integer
// conversion.
std::optional<std::uint32_t> to_u32(PyObject* n) {
  Ref index = Ref::steal(PyNumber_Index(n));
  if (!index) return std::nullopt;
  const long long v = PyLong_AsLongLong(index.get());
  if (v == -1 && PyErr_Occurred()) return std::nullopt;
  if (v < 0) {
    PyErr_SetString(PyExc_OverflowError, "number too small to fit in target type");
    return std::nullopt;
  }
  if (v > 0xFFFFFFFFLL) {
    PyErr_SetString(PyExc_OverflowError, "number too large to fit in target type");
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

constexpr Param kN[] = {{"n"}};
constexpr Signature kWithMaxTokens{"with_max_tokens", "ChatRequest", kN};
Ref with_max_tokens(ChatRequestObject& self, PyObject* n) {
  auto value = to_u32(n);
  if (!value) return {};
  self.value.max_tokens = *value;
  return self_of(self);
}

constexpr MethodDef kRequestMethods[] = {
    method<&request_system, kRequestSystem>("Append a system message and return `self` for chaining."),
    method<&request_user, kRequestUser>("Append a user message and return `self` for chaining."),
    method<&request_assistant, kRequestAssistant>("Append an assistant message and return `self` for chaining."),
    method<&with_max_tokens, kWithMaxTokens>("Set `max_tokens` and return `self` for chaining."),
};

// Reads hold the request shared, like its builders hold it exclusively.
template <typename Read>
PyObject* read_request(PyObject* self, Read&& read) {
  ChatRequestObject& object = Receiver<ChatRequestObject>::of(self);
  SharedBorrow hold(object.borrow);
  if (!hold) return nullptr;
  return guard([&] { return read(object.value).release(); }, nullptr);
}
PyObject* request_messages(PyObject* self, void*) {
  return read_request(self, [](const inf::ChatRequest& r) {
    Ref list = Ref::steal(PyList_New(0));
    for (const inf::Message& m : r.messages) {
      Ref item = message_object(m);
      if (!list || !item || PyList_Append(list.get(), item.get()) < 0) return Ref();
    }
    return list;
  });
}
PyObject* request_max_tokens(PyObject* self, void*) {
  return read_request(self, [](const inf::ChatRequest& r) { return to_python(r.max_tokens); });
}
PyGetSetDef kRequestGetSet[] = {
    {"messages", request_messages, nullptr, nullptr, nullptr},
    {"max_tokens", request_max_tokens, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
void request_dealloc(PyObject* obj) { destroy_instance(obj, &ChatRequestObject::value); }

// A copy of the request for the work, taken under a shared hold.
std::optional<inf::ChatRequest> copy_request(Instance<ChatRequestClass> request) {
  ChatRequestObject& object = Receiver<ChatRequestObject>::of(request.obj);
  SharedBorrow hold(object.borrow);
  if (!hold) return std::nullopt;
  return object.value;
}

// ---------------------------------------------------------------------------
// ChatReply and ModelInfo

constexpr Param kContentModel[] = {{"content"}, {"model_id"}};
constexpr Signature kReplyNew{"__new__", "ChatReply", kContentModel};
Ref create_reply(std::string_view content, std::string_view model_id) {
  return reply_object(inf::ChatReply{std::string(content), std::string(model_id), std::nullopt});
}

constexpr Param kBackendName[] = {{"backend_name"}};
constexpr Signature kAudit{"audit_string", "ChatReply", kBackendName};
std::string audit(const ChatReplyObject& self, std::string_view name) { return inf::audit_string(self.value, name); }

constexpr MethodDef kReplyMethods[] = {
    method<&audit, kAudit>("\"backend=<name> model_id=<id>\" \xE2\x80\x94 audit-trail line."),
};

PyObject* reply_content(PyObject* self, void*) {
  return guard([&] { return text(Receiver<ChatReplyObject>::of(self).value.content).release(); }, nullptr);
}
PyObject* reply_model_id(PyObject* self, void*) {
  return guard([&] { return text(Receiver<ChatReplyObject>::of(self).value.model_id).release(); }, nullptr);
}
PyGetSetDef kReplyGetSet[] = {
    {"content", reply_content, nullptr, nullptr, nullptr},
    {"model_id", reply_model_id, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyObject* reply_repr(PyObject* self) {
  return guard(
      [&] {
        const inf::ChatReply& r = Receiver<ChatReplyObject>::of(self).value;
        return text("ChatReply(model_id='" + r.model_id + "', content='" + base::repr_escaped(r.content) + "')")
            .release();
      },
      nullptr);
}
void reply_dealloc(PyObject* obj) { destroy_instance(obj, &ChatReplyObject::value); }

PyObject* model_info_id(PyObject* self, void*) {
  return guard([&] { return text(reinterpret_cast<ModelInfoObject*>(self)->value.id).release(); }, nullptr);
}
PyGetSetDef kModelInfoGetSet[] = {
    {"id", model_info_id, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyObject* model_info_repr(PyObject* self) {
  return guard(
      [&] { return text("ModelInfo(id='" + reinterpret_cast<ModelInfoObject*>(self)->value.id + "')").release(); },
      nullptr);
}
void model_info_dealloc(PyObject* obj) { destroy_instance(obj, &ModelInfoObject::value); }

// ---------------------------------------------------------------------------
// Backends

// Failures of the work surface as RuntimeError("{method}: {display}").
Ref runtime_error(std::string_view method, std::string_view display) {
  raise_runtime_error(std::string(method) + ": " + std::string(display));
  return {};
}

Ref construct_backend(PyTypeObject** cls, inf::BackendKind kind, std::string_view endpoint, std::string_view model,
                      std::optional<std::string> key) {
  auto backend = inf::build_local_backend(kind, std::string(endpoint), std::string(model), std::move(key));
  if (!backend) {
    raise_panic(backend.error());
    return {};
  }
  return backend_object(cls, std::move(*backend));
}

constexpr Param kEndpointModel[] = {{"endpoint"}, {"model"}};
constexpr Signature kOllamaNew{"__new__", "LocalOllamaBackend", kEndpointModel};
Ref create_ollama(std::string_view endpoint, std::string_view model) {
  return construct_backend(&ollama_class, inf::BackendKind::Ollama, endpoint, model, std::nullopt);
}

constexpr Param kVllmParams[] = {{"endpoint"}, {"model"}, {"api_key", "None"}};
constexpr Signature kVllmNew{"__new__", "LocalVllmBackend", kVllmParams};
Ref create_vllm(std::string_view endpoint, std::string_view model, Optional<Nullable<std::string_view>> api_key) {
  std::optional<std::string> key;
  if (api_key.value && api_key.value->value) key = std::string(*api_key.value->value);
  return construct_backend(&vllm_class, inf::BackendKind::Vllm, endpoint, model, std::move(key));
}

std::string backend_endpoint(const BackendObject& self) { return self.backend->endpoint; }
std::string backend_name(const BackendObject& self) { return std::string(self.backend->name()); }
std::string backend_model(const BackendObject& self) { return self.backend->model; }
bool supports_tier(const BackendObject&, Instance<TierClass>) { return true; }

std::string ollama_endpoint(const OllamaObject& self) { return backend_endpoint(self); }
std::string ollama_name(const OllamaObject& self) { return backend_name(self); }
std::string ollama_model(const OllamaObject& self) { return backend_model(self); }
std::string vllm_endpoint(const VllmObject& self) { return backend_endpoint(self); }
std::string vllm_name(const VllmObject& self) { return backend_name(self); }
std::string vllm_model(const VllmObject& self) { return backend_model(self); }

constexpr Param kTierParam[] = {{"tier"}};
constexpr Signature kOllamaSupports{"supports_tier", "LocalOllamaBackend", kTierParam};
constexpr Signature kVllmSupports{"supports_tier", "LocalVllmBackend", kTierParam};
bool ollama_supports(const OllamaObject& self, Instance<TierClass> t) { return supports_tier(self, t); }
bool vllm_supports(const VllmObject& self, Instance<TierClass> t) { return supports_tier(self, t); }

Ref complete_future(inf::BackendPtr backend, Instance<ChatRequestClass> request) {
  auto copy = copy_request(request);
  if (!copy) return {};
  const bool ollama = backend->kind == inf::BackendKind::Ollama;
  auto work = ollama ? inf::ollama_chat(backend, std::move(*copy)) : inf::vllm_chat(backend, std::move(*copy));
  return Ref::steal(spawn_awaitable(std::move(work), [](std::expected<inf::ChatReply, core::ChainedError> r) {
    if (!r) return runtime_error("complete", r.error().display());
    return reply_object(std::move(*r));
  }));
}

constexpr Param kRequestParam[] = {{"request"}};
constexpr Signature kOllamaComplete{"complete", "LocalOllamaBackend", kRequestParam};
constexpr Signature kVllmComplete{"complete", "LocalVllmBackend", kRequestParam};
Ref ollama_complete(const OllamaObject& self, Instance<ChatRequestClass> request) {
  return complete_future(self.backend, request);
}
Ref vllm_complete(const VllmObject& self, Instance<ChatRequestClass> request) {
  return complete_future(self.backend, request);
}

Ref list_models(const VllmObject& self) {
  return Ref::steal(
      spawn_awaitable(inf::vllm_list_models(self.backend), [](std::expected<std::vector<inf::ModelInfo>, std::string> r) {
        if (!r) return runtime_error("list_models", r.error());
        Ref list = Ref::steal(PyList_New(0));
        for (inf::ModelInfo& m : *r) {
          Ref item = model_info_object(std::move(m));
          if (!list || !item || PyList_Append(list.get(), item.get()) < 0) return Ref();
        }
        return list;
      }));
}

constexpr Signature kDefaultEndpoints{"default_endpoints", "LocalOllamaBackend", {}};
std::vector<std::string> default_endpoints() { return inf::default_ollama_endpoints(); }

constexpr Param kModelParam[] = {{"model"}};
constexpr Signature kDiscover{"discover", "LocalOllamaBackend", kModelParam};
constexpr Signature kDiscoverStrict{"discover_strict", "LocalOllamaBackend", kModelParam};

auto discovered(std::string_view method) {
  return [method](std::expected<inf::BackendPtr, std::string> r) {
    if (!r) return runtime_error(method, r.error());
    return backend_object(&ollama_class, std::move(*r));
  };
}
Ref discover(std::string_view model) {
  return Ref::steal(spawn_awaitable(inf::discover_ollama(std::string(model)), discovered("discover")));
}
// The strict search's own message already names it; the method's prefix is
// not doubled.
Ref discover_strict(std::string_view model) {
  return Ref::steal(spawn_awaitable(inf::discover_ollama_strict(std::string(model)),
                                    [](std::expected<inf::BackendPtr, std::string> r) {
                                      if (!r) {
                                        std::string_view e = r.error();
                                        if (e.starts_with("discover_strict: ")) e.remove_prefix(17);
                                        return runtime_error("discover_strict", e);
                                      }
                                      return backend_object(&ollama_class, std::move(*r));
                                    }));
}

constexpr MethodDef kOllamaMethods[] = {
    method<&ollama_endpoint>("endpoint", "Endpoint URL the backend is bound to."),
    class_method<&default_endpoints, kDefaultEndpoints>(
        "Built-in fallback endpoint list (in-cluster proxy + private\nnames + localhost). Use this as the candidate "
        "list for\n`discover_with_candidates`."),
    class_method<&discover, kDiscover>(
        "Probe endpoints (env first, then defaults) and return a\nbackend bound to the first reachable one. Awaitable."),
    class_method<&discover_strict, kDiscoverStrict>(
        "Strict probe: every candidate (including any env override)\nmust respond to `/api/tags` for selection. "
        "Awaitable."),
    method<&ollama_complete, kOllamaComplete>(
        "Issue one chat completion. Returns an awaitable yielding a\n`ChatReply`. Retries 5xx/connection errors "
        "transparently."),
    method<&ollama_supports, kOllamaSupports>(""),
    method<&ollama_name>("name", ""),
    method<&ollama_model>("model_id", ""),
};

constexpr MethodDef kVllmMethods[] = {
    method<&vllm_endpoint>("endpoint", ""),
    method<&vllm_complete, kVllmComplete>(""),
    method<&list_models>("list_models", "`GET /v1/models`. Returns an awaitable yielding `list[ModelInfo]`."),
    method<&vllm_supports, kVllmSupports>(""),
    method<&vllm_name>("name", ""),
    method<&vllm_model>("model_id", ""),
};

void backend_dealloc(PyObject* obj) { destroy_instance(obj, &BackendObject::backend); }

// ---------------------------------------------------------------------------
// BackendRegistry

constexpr Signature kRegistryNew{"__new__", "BackendRegistry", {}};
Ref create_registry() {
  auto* self = alloc_instance<RegistryObject>(registry_class);
  if (!self) return {};
  new (&self->registry) std::shared_ptr<inf::Registry>(std::make_shared<inf::Registry>());
  return Ref::steal(reinterpret_cast<PyObject*>(self));
}

// Each operation holds the registry for as long as it runs.
asio::awaitable<void> registry_add(std::shared_ptr<inf::Registry> r, inf::BackendPtr b) {
  co_await r->add(std::move(b));
}
asio::awaitable<std::vector<std::string>> registry_names(std::shared_ptr<inf::Registry> r) {
  co_return co_await r->names();
}
asio::awaitable<std::uint64_t> registry_size(std::shared_ptr<inf::Registry> r) { co_return co_await r->size(); }

Ref none() { return Ref::borrow(Py_None); }

constexpr Param kBackendParam[] = {{"backend"}};
constexpr Signature kRegisterOllama{"register_ollama", "BackendRegistry", kBackendParam};
constexpr Signature kRegisterVllm{"register_vllm", "BackendRegistry", kBackendParam};
Ref register_ollama(const RegistryObject& self, Instance<OllamaClass> backend) {
  return Ref::steal(spawn_awaitable(
      registry_add(self.registry, reinterpret_cast<BackendObject*>(backend.obj)->backend), none));
}
Ref register_vllm(const RegistryObject& self, Instance<VllmClass> backend) {
  return Ref::steal(spawn_awaitable(
      registry_add(self.registry, reinterpret_cast<BackendObject*>(backend.obj)->backend), none));
}
Ref names(const RegistryObject& self) {
  return Ref::steal(spawn_awaitable(registry_names(self.registry),
                                    [](std::vector<std::string> n) { return to_python(n); }));
}
Ref count(const RegistryObject& self) {
  return Ref::steal(spawn_awaitable(registry_size(self.registry), [](std::uint64_t n) { return to_python(n); }));
}

constexpr MethodDef kRegistryMethods[] = {
    method<&register_ollama, kRegisterOllama>("Register a `LocalOllamaBackend`."),
    method<&register_vllm, kRegisterVllm>("Register a `LocalVllmBackend`."),
    method<&names>("names", "Backend names in registration order. Awaitable."),
    method<&count>("len", "Backend count. Awaitable."),
};

void registry_dealloc(PyObject* obj) { destroy_instance(obj, &RegistryObject::registry); }

// ---------------------------------------------------------------------------

constexpr const char* kModule = "sorv_agent._sorv_agent.inference.";

std::string qualified(const char* name) { return std::string(kModule) + name; }

bool build_classes() {
  message_class =
      TypeBuilder(qualified("Message").c_str(), sizeof(MessageObject),
                  "Message(role, content)\n--\n\nOne chat message (role + content).")
          .slot(Py_tp_new, reinterpret_cast<void*>(new_object<&create_message, kMessageNew>))
          .slot(Py_tp_getset, kMessageGetSet)
          .slot(Py_tp_repr, reinterpret_cast<void*>(message_repr))
          .slot(Py_tp_dealloc, reinterpret_cast<void*>(message_dealloc))
          .methods(kMessageMethods)
          .build();
  if (!message_class) return false;
  request_class = TypeBuilder(qualified("ChatRequest").c_str(), sizeof(ChatRequestObject),
                              "ChatRequest()\n--\n\nA chat completion request: messages + optional `max_tokens`.")
                      .slot(Py_tp_new, reinterpret_cast<void*>(new_object<&create_request, kRequestNew>))
                      .slot(Py_tp_getset, kRequestGetSet)
                      .slot(Py_tp_dealloc, reinterpret_cast<void*>(request_dealloc))
                      .methods(kRequestMethods)
                      .build();
  if (!request_class) return false;
  reply_class = TypeBuilder(qualified("ChatReply").c_str(), sizeof(ChatReplyObject),
                            "ChatReply(content, model_id)\n--\n\nA chat completion reply (content + model id).")
                    .slot(Py_tp_new, reinterpret_cast<void*>(new_object<&create_reply, kReplyNew>))
                    .slot(Py_tp_getset, kReplyGetSet)
                    .slot(Py_tp_repr, reinterpret_cast<void*>(reply_repr))
                    .slot(Py_tp_dealloc, reinterpret_cast<void*>(reply_dealloc))
                    .methods(kReplyMethods)
                    .build();
  if (!reply_class) return false;
  model_info_class = TypeBuilder(qualified("ModelInfo").c_str(), sizeof(ModelInfoObject),
                                 "One row from `LocalVllmBackend.list_models`.")
                         .flags(Py_TPFLAGS_DISALLOW_INSTANTIATION)
                         .slot(Py_tp_getset, kModelInfoGetSet)
                         .slot(Py_tp_repr, reinterpret_cast<void*>(model_info_repr))
                         .slot(Py_tp_dealloc, reinterpret_cast<void*>(model_info_dealloc))
                         .build();
  if (!model_info_class) return false;
  ollama_class = TypeBuilder(qualified("LocalOllamaBackend").c_str(), sizeof(BackendObject),
                             "LocalOllamaBackend(endpoint, model)\n--\n\nOllama-compatible HTTP backend.")
                     .slot(Py_tp_new, reinterpret_cast<void*>(new_object<&create_ollama, kOllamaNew>))
                     .slot(Py_tp_dealloc, reinterpret_cast<void*>(backend_dealloc))
                     .methods(kOllamaMethods)
                     .build();
  if (!ollama_class) return false;
  vllm_class = TypeBuilder(qualified("LocalVllmBackend").c_str(), sizeof(BackendObject),
                           "LocalVllmBackend(endpoint, model, api_key=None)\n--\n\nvLLM (OpenAI-compatible) HTTP backend.")
                   .slot(Py_tp_new, reinterpret_cast<void*>(new_object<&create_vllm, kVllmNew>))
                   .slot(Py_tp_dealloc, reinterpret_cast<void*>(backend_dealloc))
                   .methods(kVllmMethods)
                   .build();
  if (!vllm_class) return false;
  registry_class = TypeBuilder(qualified("BackendRegistry").c_str(), sizeof(RegistryObject),
                               "BackendRegistry()\n--\n\nRegistry of inference backends; pick by tier.")
                       .slot(Py_tp_new, reinterpret_cast<void*>(new_object<&create_registry, kRegistryNew>))
                       .slot(Py_tp_dealloc, reinterpret_cast<void*>(registry_dealloc))
                       .methods(kRegistryMethods)
                       .build();
  return registry_class != nullptr;
}

bool fill_inference_module(PyObject* module) {
  if (!message_class && !build_classes()) return false;
  const std::pair<const char*, PyTypeObject*> classes[] = {
      {"Message", message_class},          {"ChatRequest", request_class},   {"ChatReply", reply_class},
      {"ModelInfo", model_info_class},     {"LocalOllamaBackend", ollama_class}, {"LocalVllmBackend", vllm_class},
      {"BackendRegistry", registry_class},
  };
  for (const auto& [name, type] : classes)
    if (!add_object(module, name, reinterpret_cast<PyObject*>(type))) return false;
  if (!add_functions(module, kFunctions)) return false;
  PyObject* error = sorv_error_class();
  return error && add_object(module, "SorvError", error);
}

}  // namespace

bool register_inference_module(PyObject* parent) noexcept {
  Ref module = new_submodule("inference");
  return module && guard([&] { return fill_inference_module(module.get()); }, false) &&
         attach_submodule(parent, module.get());
}

}  // namespace sorv::py
