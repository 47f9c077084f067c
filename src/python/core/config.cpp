// Config, BackendConfig and ProviderConfig: each object owns its own copy of
// the configuration it shows, and every attribute read builds new values, so
// nothing Python does to them reaches back into the object.
#include "classes.hpp"

#include "python/boundary/diagnostics.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/thread_local.hpp"
#include "config/files/locate.hpp"
#include "config/load/dropins.hpp"
#include "config/load/resolve.hpp"
#include "config/sections/config.hpp"

#include <vector>

namespace sorv::py {
namespace {

constexpr const char* kModule = "sorv_agent._sorv_agent.core";

std::vector<config::Tier> tiers_of(const std::vector<InstanceOf<core::Tier>>& tiers) {
  std::vector<config::Tier> out;
  out.reserve(tiers.size());
  for (const auto& tier : tiers) out.push_back(value_of<core::Tier>(tier.obj));
  return out;
}

// ---------------------------------------------------------------------------
// BackendConfig

constexpr Param kBackendParams[] = {{"name"}, {"endpoint"}, {"model"}, {"tiers"}};
constexpr Signature kBackendNew{"__new__", "BackendConfig", kBackendParams};

config::BackendConfig create_backend_config(std::string_view name, std::string_view endpoint, std::string_view model,
                                            const std::vector<InstanceOf<core::Tier>>& tiers) {
  config::BackendConfig entry;
  entry.name = name;
  entry.endpoint = endpoint;
  entry.model = std::string(model);
  entry.tiers = tiers_of(tiers);
  return entry;
}

// A model of nothing but white space names no model, the same as none.
std::string_view backend_model(const config::BackendConfig& entry) {
  const auto& model = entry.model;
  return model && !base::is_blank(*model) ? std::string_view(*model) : std::string_view();
}

constexpr PyGetSetDef kBackendProperties[] = {
    property<&config::BackendConfig::name>("name"),
    property<&config::BackendConfig::endpoint>("endpoint"),
    property<&backend_model>("model"),
    property<&config::BackendConfig::tiers>("tiers"),
};

// ---------------------------------------------------------------------------
// ProviderConfig

constexpr Param kProviderParams[] = {{"name"}, {"command"}, {"tiers"}, {"env_pass", "None"}, {"model", "None"}};
constexpr Signature kProviderNew{"__new__", "ProviderConfig", kProviderParams};

config::ProviderConfig create_provider_config(std::string_view name, std::string_view command,
                                              const std::vector<InstanceOf<core::Tier>>& tiers,
                                              const Nullable<std::vector<std::string_view>>& env_pass,
                                              const Nullable<std::string_view>& model) {
  config::ProviderConfig entry;
  entry.name = name;
  entry.command = command;
  entry.tiers = tiers_of(tiers);
  if (env_pass.value) entry.env_pass.assign(env_pass.value->begin(), env_pass.value->end());
  if (model.value) entry.model = std::string(*model.value);
  return entry;
}

constexpr PyGetSetDef kProviderProperties[] = {
    property<&config::ProviderConfig::name>("name"),   property<&config::ProviderConfig::command>("command"),
    property<&config::ProviderConfig::model>("model"), property<&config::ProviderConfig::env_pass>("env_pass"),
    property<&config::ProviderConfig::tiers>("tiers"),
};

// ---------------------------------------------------------------------------
// Config

constexpr Signature kConfigNew{"__new__", "Config", {}};

config::Config create_config() { return config::default_config(); }

constexpr PyGetSetDef kConfigProperties[] = {
    property<&config::Config::backends>("backends"),
    property<&config::Config::providers>("providers"),
    property<&config::Config::default_tier_order>("default_tier_order"),
};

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
SORV_STATIC_TLS thread_local std::vector<base::LogRecord>* collected_events = nullptr;

void deliver_events(const std::vector<base::LogRecord>& events) noexcept {
  for (const base::LogRecord& event : events) {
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
    config::set_log_sink([](const base::LogRecord& event) {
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
  std::vector<base::LogRecord> events;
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

}  // namespace

ClassDef Class<config::BackendConfig>::def() {
  return {.module = kModule,
          .doc = "BackendConfig(name, endpoint, model, tiers)\n--\n\nOne inference backend entry.",
          .new_slot = new_object<&create_backend_config, kBackendNew>,
          .properties = kBackendProperties};
}

ClassDef Class<config::ProviderConfig>::def() {
  return {.module = kModule,
          .doc =
              "ProviderConfig(name, command, tiers, env_pass=None, model=None)\n--\n\nOne subprocess provider-plugin "
              "entry.",
          .new_slot = new_object<&create_provider_config, kProviderNew>,
          .properties = kProviderProperties};
}

ClassDef Class<config::Config>::def() {
  return {.module = kModule,
          .doc = "Config()\n--\n\nTop-level sorv-agent configuration.",
          .new_slot = new_object<&create_config, kConfigNew>,
          .properties = kConfigProperties,
          .methods = kConfigMethods};
}

}  // namespace sorv::py
