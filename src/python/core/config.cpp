// Config, BackendConfig and ProviderConfig: each object owns its own copy of
// the configuration it shows, and every attribute read builds new values, so
// nothing Python does to them reaches back into the object.
#include "objects.hpp"

#include "python/boundary/diagnostics.hpp"
#include "python/boundary/types.hpp"

#include "base/events.hpp"
#include "base/text.hpp"
#include "config/files/locate.hpp"
#include "config/load/dropins.hpp"
#include "config/load/resolve.hpp"
#include "config/sections/config.hpp"

#include <new>
#include <vector>

namespace sorv::py {
namespace {

PyTypeObject* config_class = nullptr;
PyTypeObject* backend_config_class = nullptr;
PyTypeObject* provider_config_class = nullptr;

struct ConfigObject {
  PyObject_HEAD
  config::Config config;
};

struct BackendConfigObject {
  PyObject_HEAD
  config::BackendConfig entry;
};

struct ProviderConfigObject {
  PyObject_HEAD
  config::ProviderConfig entry;
};

std::vector<config::Tier> tiers_of(const std::vector<Instance<TierClass>>& tiers) {
  std::vector<config::Tier> out;
  out.reserve(tiers.size());
  for (const auto& tier : tiers) out.push_back(reinterpret_cast<TierObject*>(tier.obj)->tier);
  return out;
}

template <typename Object, typename Value>
Ref adopt(PyTypeObject* type, Value Object::*member, Value&& value) {
  if (!type) return {};
  auto* self = alloc_instance<Object>(type);
  if (!self) return {};
  new (&(self->*member)) Value(std::move(value));
  return Ref::steal(reinterpret_cast<PyObject*>(self));
}

// A read-only attribute: `Read` maps the object's C++ value to what
// `to_python` converts.
template <typename Object, auto Read>
PyObject* getter(PyObject* self, void*) {
  return guard([&] { return to_python(Read(*reinterpret_cast<Object*>(self))).release(); }, nullptr);
}

// ---------------------------------------------------------------------------
// BackendConfig

constexpr Param kBackendParams[] = {{"name"}, {"endpoint"}, {"model"}, {"tiers"}};
constexpr Signature kBackendNew{"__new__", "BackendConfig", kBackendParams};

Ref create_backend_config(std::string_view name, std::string_view endpoint, std::string_view model,
                          const std::vector<Instance<TierClass>>& tiers) {
  config::BackendConfig entry;
  entry.name = name;
  entry.endpoint = endpoint;
  entry.model = std::string(model);
  entry.tiers = tiers_of(tiers);
  return to_python(std::move(entry));
}

// A model of nothing but white space names no model, the same as none.
std::string_view backend_model(const BackendConfigObject& self) {
  const auto& model = self.entry.model;
  return model && !base::is_blank(*model) ? std::string_view(*model) : std::string_view();
}

PyGetSetDef kBackendGetSet[] = {
    {"name", getter<BackendConfigObject, [](const BackendConfigObject& s) -> const auto& { return s.entry.name; }>,
     nullptr, nullptr, nullptr},
    {"endpoint",
     getter<BackendConfigObject, [](const BackendConfigObject& s) -> const auto& { return s.entry.endpoint; }>,
     nullptr, nullptr, nullptr},
    {"model", getter<BackendConfigObject, backend_model>, nullptr, nullptr, nullptr},
    {"tiers", getter<BackendConfigObject, [](const BackendConfigObject& s) -> const auto& { return s.entry.tiers; }>,
     nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

void backend_config_dealloc(PyObject* obj) { destroy_instance(obj, &BackendConfigObject::entry); }

// ---------------------------------------------------------------------------
// ProviderConfig

constexpr Param kProviderParams[] = {{"name"}, {"command"}, {"tiers"}, {"env_pass", "None"}, {"model", "None"}};
constexpr Signature kProviderNew{"__new__", "ProviderConfig", kProviderParams};

Ref create_provider_config(std::string_view name, std::string_view command,
                           const std::vector<Instance<TierClass>>& tiers,
                           const Nullable<std::vector<std::string_view>>& env_pass,
                           const Nullable<std::string_view>& model) {
  config::ProviderConfig entry;
  entry.name = name;
  entry.command = command;
  entry.tiers = tiers_of(tiers);
  if (env_pass.value) entry.env_pass.assign(env_pass.value->begin(), env_pass.value->end());
  if (model.value) entry.model = std::string(*model.value);
  return to_python(std::move(entry));
}

PyGetSetDef kProviderGetSet[] = {
    {"name", getter<ProviderConfigObject, [](const ProviderConfigObject& s) -> const auto& { return s.entry.name; }>,
     nullptr, nullptr, nullptr},
    {"command",
     getter<ProviderConfigObject, [](const ProviderConfigObject& s) -> const auto& { return s.entry.command; }>,
     nullptr, nullptr, nullptr},
    {"model", getter<ProviderConfigObject, [](const ProviderConfigObject& s) -> const auto& { return s.entry.model; }>,
     nullptr, nullptr, nullptr},
    {"env_pass",
     getter<ProviderConfigObject, [](const ProviderConfigObject& s) -> const auto& { return s.entry.env_pass; }>,
     nullptr, nullptr, nullptr},
    {"tiers",
     getter<ProviderConfigObject, [](const ProviderConfigObject& s) -> const auto& { return s.entry.tiers; }>,
     nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

void provider_config_dealloc(PyObject* obj) { destroy_instance(obj, &ProviderConfigObject::entry); }

// ---------------------------------------------------------------------------
// Config

constexpr Signature kConfigNew{"__new__", "Config", {}};

config::Config create_config() { return config::default_config(); }

PyGetSetDef kConfigGetSet[] = {
    {"backends", getter<ConfigObject, [](const ConfigObject& s) -> const auto& { return s.config.backends; }>,
     nullptr, nullptr, nullptr},
    {"providers", getter<ConfigObject, [](const ConfigObject& s) -> const auto& { return s.config.providers; }>,
     nullptr, nullptr, nullptr},
    {"default_tier_order",
     getter<ConfigObject, [](const ConfigObject& s) -> const auto& { return s.config.default_tier_order; }>, nullptr,
     nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

void config_dealloc(PyObject* obj) { destroy_instance(obj, &ConfigObject::config); }

// The loader's warnings go to whatever sys.stderr is at the time, one line
// each. Printing them must never cost the caller the configuration or hide
// the loader's error, so a stream that is missing or whose write fails is
// passed over.
void print_warnings(const std::vector<config::ConfigWarning>& warnings) noexcept {
  if (warnings.empty()) return;
  Ref sys = Ref::steal(PyImport_ImportModule("sys"));
  Ref stream = sys ? Ref::steal(PyObject_GetAttrString(sys.get(), "stderr")) : Ref();
  if (!stream) {
    PyErr_Clear();
    return;
  }
  for (const config::ConfigWarning& warning : warnings) {
    const bool written = guard(
        [&] {
          const std::string line = config::format_warning(warning) + "\n";
          // A path inside a warning may not be UTF-8.
          Ref text = Ref::steal(PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), "replace"));
          return text && Ref::steal(PyObject_CallMethod(stream.get(), "write", "O", text.get()));
        },
        false);
    if (!written) PyErr_Clear();
  }
}

// The configuration library's structured events arrive on the thread that
// runs the loader, while it holds no interpreter lock; each call collects its
// own here and hands them to `logging` once the lock is back.
thread_local std::vector<base::Event>* collected_events = nullptr;

void deliver_events(const std::vector<base::Event>& events) noexcept {
  for (const base::Event& event : events) {
    guard(
        [&] {
          std::vector<LogField> fields;
          fields.reserve(event.fields.size());
          for (const auto& [key, value] : event.fields) fields.emplace_back(key, std::string_view(value));
          log_warning(event.target, event.message, fields);
          return true;
        },
        false);
    // Only a fault building the fields gets here with an exception set; one
    // event lost must not fail the load.
    if (PyErr_Occurred()) PyErr_Clear();
  }
}

// Events outside a loader call of this module have no caller to go to.
void install_event_sink() {
  static const bool installed = [] {
    config::set_event_sink([](const base::Event& event) {
      if (collected_events) collected_events->push_back(event);
    });
    return true;
  }();
  (void)installed;
}

// Runs one loader call without the interpreter lock, then, with it back,
// prints its warnings and logs its events, in that order, before the result
// (a configuration or the error to raise) reaches Python.
template <typename Loader>
std::expected<config::Config, core::CoreError> run_loader(Loader&& loader) {
  install_event_sink();
  std::vector<config::ConfigWarning> warnings;
  std::vector<base::Event> events;
  const config::WarningSink sink = [&](config::ConfigWarning warning) { warnings.push_back(std::move(warning)); };
  auto result = without_interpreter_lock([&] {
    collected_events = &events;
    struct Stop {
      ~Stop() { collected_events = nullptr; }
    } stop;
    return loader(sink);
  });
  print_warnings(warnings);
  deliver_events(events);
  if (!result) return std::unexpected(core::CoreError::from_load(result.error()));
  return std::move(*result);
}

constexpr Param kLoadParams[] = {{"path"}};
constexpr Signature kLoad{"load", "Config", kLoadParams};
constexpr Signature kResolve{"resolve", "Config", {}};

// A NUL inside the path is refused before the loader sees it: the system call
// would open the file named by the text before it.
std::expected<config::Config, core::CoreError> config_load(const StrictFsPath& path) {
  return run_loader([&](const config::WarningSink& sink) { return config::load(path.text, sink); });
}

std::expected<config::Config, core::CoreError> config_resolve() {
  return run_loader([](const config::WarningSink& sink) { return config::resolve(sink); });
}

constexpr MethodDef kConfigMethods[] = {
    class_method<&config_load, kLoad>("Load configuration from an explicit TOML file."),
    class_method<&config_resolve, kResolve>(
        "Resolve configuration via the usual search order:\n`$SORV_CONFIG`, `./sorv.toml`, `~/.sorv/config.toml`,\n"
        "`/etc/sorv/config.toml`. Falls back to defaults if none exist."),
};

// Builds a class once; nullptr with an exception set when it cannot be made.
template <typename Build>
PyTypeObject* once(PyTypeObject*& slot, Build&& build) noexcept {
  if (!slot) slot = guard([&] { return build(); }, static_cast<PyTypeObject*>(nullptr));
  return slot;
}

}  // namespace

PyTypeObject* backend_config_type() noexcept {
  return once(backend_config_class, [] {
    return TypeBuilder("sorv_agent._sorv_agent.core.BackendConfig", sizeof(BackendConfigObject),
                       "BackendConfig(name, endpoint, model, tiers)\n--\n\nOne inference backend entry.")
        .slot(Py_tp_new, reinterpret_cast<void*>(new_object<&create_backend_config, kBackendNew>))
        .slot(Py_tp_dealloc, reinterpret_cast<void*>(backend_config_dealloc))
        .slot(Py_tp_getset, kBackendGetSet)
        .build();
  });
}

PyTypeObject* provider_config_type() noexcept {
  return once(provider_config_class, [] {
    return TypeBuilder(
               "sorv_agent._sorv_agent.core.ProviderConfig", sizeof(ProviderConfigObject),
               "ProviderConfig(name, command, tiers, env_pass=None, model=None)\n--\n\nOne subprocess provider-plugin "
               "entry.")
        .slot(Py_tp_new, reinterpret_cast<void*>(new_object<&create_provider_config, kProviderNew>))
        .slot(Py_tp_dealloc, reinterpret_cast<void*>(provider_config_dealloc))
        .slot(Py_tp_getset, kProviderGetSet)
        .build();
  });
}

PyTypeObject* config_type() noexcept {
  return once(config_class, [] {
    return TypeBuilder("sorv_agent._sorv_agent.core.Config", sizeof(ConfigObject),
                       "Config()\n--\n\nTop-level sorv-agent configuration.")
        .slot(Py_tp_new, reinterpret_cast<void*>(new_object<&create_config, kConfigNew>))
        .slot(Py_tp_dealloc, reinterpret_cast<void*>(config_dealloc))
        .slot(Py_tp_getset, kConfigGetSet)
        .methods(kConfigMethods)
        .build();
  });
}

Ref ToPython<config::BackendConfig>::convert(config::BackendConfig entry) {
  return adopt(backend_config_type(), &BackendConfigObject::entry, std::move(entry));
}

Ref ToPython<config::ProviderConfig>::convert(config::ProviderConfig entry) {
  return adopt(provider_config_type(), &ProviderConfigObject::entry, std::move(entry));
}

Ref ToPython<config::Config>::convert(config::Config value) {
  return adopt(config_type(), &ConfigObject::config, std::move(value));
}

}  // namespace sorv::py
