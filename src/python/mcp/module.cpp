// The `mcp` submodule: a registry mapping JSON-RPC method names to Python
// callables, and the fixed definitions of the built-in tools.
//
// The table's mutex guards only the map itself. It is never held while
// Python code runs (a handler, json.dumps, a handler's deallocation) or while
// Python objects are made, so a handler may call back into its own registry,
// and the interpreter lock and the table's mutex are never waited for in
// opposite orders.
#include "python/boundary/module.hpp"
#include "python/boundary/bind.hpp"
#include "python/boundary/value_class.hpp"
#include "python/registration.hpp"

#include "platform/sys_error.hpp"

#include <sys/random.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sorv::py {

namespace {

// A hash keyed per table, so the iteration order differs between tables and
// processes and nothing may come to rely on it.
struct KeyedHash {
  using is_transparent = void;
  std::uint64_t key = 0;
  std::size_t operator()(std::string_view s) const noexcept {
    std::uint64_t h = key ^ 0xcbf29ce484222325ULL;
    for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ULL;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return static_cast<std::size_t>(h);
  }
};

std::uint64_t fresh_key() {
  std::uint64_t key = 0;
  if (::getrandom(&key, sizeof key, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof key))
    key = static_cast<std::uint64_t>(std::time(nullptr)) ^ reinterpret_cast<std::uintptr_t>(&key);
  return key;
}

void release_all(std::vector<PyObject*> refs) {
  for (PyObject* ref : refs) Py_DECREF(ref);
}

constexpr std::string_view kPoisoned = "lock poisoned: poisoned lock: another task failed inside";

struct HandlerTable {
  std::mutex mutex;
  bool poisoned = false;  // an operation failed while holding the mutex
  std::unordered_map<std::string, PyObject*, KeyedHash, std::equal_to<>> handlers;  // strong references

  HandlerTable() : handlers(0, KeyedHash{fresh_key()}) {}
  HandlerTable(const HandlerTable&) = delete;
  HandlerTable& operator=(const HandlerTable&) = delete;
  // With the interpreter lock held (the server's deallocation).
  ~HandlerTable() { release_all(take_all()); }

  // The handlers' references, taken out of the map; released by the caller
  // once no lock is held.
  std::vector<PyObject*> take_all() {
    std::vector<PyObject*> out;
    std::lock_guard lock(mutex);
    out.reserve(handlers.size());
    for (auto& [name, handler] : handlers) out.push_back(handler);
    handlers.clear();
    return out;
  }
};

// Runs `body` on the map under the mutex. A fault escaping `body` poisons the
// table for every later operation.
template <typename Body>
auto locked(HandlerTable& table, Body&& body) -> Result<decltype(body(table.handlers))> {
  std::lock_guard lock(table.mutex);
  if (table.poisoned) return std::unexpected(Error{&runtime_error_type, std::string(kPoisoned)});
  try {
    if constexpr (std::is_void_v<decltype(body(table.handlers))>) {
      body(table.handlers);
      return {};
    } else {
      return body(table.handlers);
    }
  } catch (...) {
    table.poisoned = true;
    throw;
  }
}

struct McpServer {
  std::shared_ptr<HandlerTable> table;
};

}  // namespace

// Holds Python callables, so the collector sees it.
template <>
struct Class<McpServer> {
  static constexpr std::string_view kName = "McpServer";
  static ClassDef def();
};

namespace {

constexpr Signature kNew{"__new__", "McpServer", {}};

McpServer create_server() { return {std::make_shared<HandlerTable>()}; }

int server_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  // The collector runs with the interpreter lock held, and the mutex is never
  // held by a thread that could let go of that lock: the map is at rest.
  if (const auto& table = value_of<McpServer>(self).table)
    for (auto& [name, handler] : table->handlers) Py_VISIT(handler);
  return 0;
}

int server_clear(PyObject* self) {
  if (const auto& table = value_of<McpServer>(self).table) release_all(table->take_all());
  return 0;
}

constexpr Param kRegisterParams[] = {{"method"}, {"callback"}};
constexpr Signature kRegister{"register", "McpServer", kRegisterParams};

Result<Ref> register_handler(const McpServer& self, std::string_view method, PyObject* callback) {
  Py_INCREF(callback);
  auto replaced = locked(*self.table, [&](auto& handlers) -> PyObject* {
    auto found = handlers.find(method);
    if (found == handlers.end()) {
      handlers.emplace(std::string(method), callback);
      return nullptr;
    }
    return std::exchange(found->second, callback);
  });
  if (!replaced) {
    Py_DECREF(callback);
    return std::unexpected(std::move(replaced.error()));
  }
  // Only now, unlocked: releasing the old handler may run Python code.
  Py_XDECREF(*replaced);
  return Ref::borrow(Py_None);
}

constexpr Param kHandleParams[] = {{"method"}, {"params_json"}};
constexpr Signature kHandle{"handle", "McpServer", kHandleParams};

Result<Ref> handle(const McpServer& self, std::string_view method, std::string_view params_json) {
  auto found = locked(*self.table, [&](auto& handlers) -> PyObject* {
    auto entry = handlers.find(method);
    if (entry == handlers.end()) return nullptr;
    Py_INCREF(entry->second);
    return entry->second;
  });
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return Ref::borrow(Py_None);
  // The table may change or go while the handler runs; this reference keeps
  // the handler alive until it returns.
  Ref handler = Ref::steal(*found);
  Ref result;
  {
    Ref params = to_python(params_json);
    if (!params) return Ref{};
    result = Ref::steal(PyObject_CallOneArg(handler.get(), params.get()));
  }
  if (!result) return Ref{};
  Ref json = Ref::steal(PyImport_ImportModule("json"));
  if (!json) return Ref{};
  Ref dumps = Ref::steal(PyObject_GetAttrString(json.get(), "dumps"));
  if (!dumps) return Ref{};
  Ref text = Ref::steal(PyObject_CallOneArg(dumps.get(), result.get()));
  if (!text) return Ref{};
  if (!PyUnicode_Check(text.get())) {
    raise_type_error(not_an_instance(text.get(), "str"));
    return Ref{};
  }
  return text;
}

Result<std::vector<std::string>> registered_methods(const McpServer& self) {
  return locked(*self.table, [](auto& handlers) {
    std::vector<std::string> names;
    names.reserve(handlers.size());
    for (const auto& [name, handler] : handlers) names.push_back(name);
    return names;
  });
}

Result<std::string> server_repr(const McpServer& self) {
  auto count = locked(*self.table, [](auto& handlers) { return handlers.size(); });
  if (!count) return std::unexpected(std::move(count.error()));
  return "McpServer(methods=" + std::to_string(*count) + ")";
}

constexpr MethodDef kServerMethods[] = {
    method<&register_handler, kRegister>("Register a Python callable for `method`. The callable receives\n"
                                         "`(params: str)` (JSON-encoded) and must return a value that\n"
                                         "`json.dumps` accepts."),
    method<&handle, kHandle>("Lookup-and-call: synchronously dispatch one request through a\n"
                             "registered Python callback and return its JSON-encoded result.\n"
                             "Returns `None` if no handler is registered."),
    method<&registered_methods>("registered_methods", "Names of registered methods."),
};

constexpr std::string_view kToolDefinitions =
    "[\n"
    "        {\"name\":\"code_read\",\"description\":\"Read a file's contents\"},\n"
    "        {\"name\":\"code_edit\",\"description\":\"Apply a unified diff patch to a file\"},\n"
    "        {\"name\":\"code_search\",\"description\":\"Search files for a regex pattern\"},\n"
    "        {\"name\":\"goal_run\",\"description\":\"Run a tier-routed inference turn\"}\n"
    "    ]";

constexpr Signature kDefaultTools{"default_tool_definitions", "", {}};

std::string_view default_tool_definitions() { return kToolDefinitions; }

constexpr FunctionDef kFunctions[] = {
    function<&default_tool_definitions, kDefaultTools>("Static definitions of the built-in tools, as a JSON array."),
};

}  // namespace

ClassDef Class<McpServer>::def() {
  return {.module = "sorv_agent._sorv_agent.mcp",
          .bare_name = true,
          .doc =
              "McpServer()\n--\n\n"
              "Python-friendly handler registry: maps JSON-RPC method names to\n"
              "sync Python callables. Each callable receives the `params` value\n"
              "as a JSON string and must return a JSON-serializable Python value\n"
              "(we round-trip via `json.dumps` to keep the bridge minimal).\n\n"
              "This type describes a handler set, for tests and for shims that\n"
              "proxy to a Python implementation.",
          .new_slot = new_object<&create_server, kNew>,
          .methods = kServerMethods,
          .slots = {slot(Py_tp_traverse, server_traverse), slot(Py_tp_clear, server_clear),
                    slot(Py_tp_repr, text_slot<&server_repr>)},
          .flags = Py_TPFLAGS_HAVE_GC};
}

bool fill_mcp_module(PyObject* mcp) noexcept { return add_classes<McpServer>(mcp) && add_functions(mcp, kFunctions); }

}  // namespace sorv::py
