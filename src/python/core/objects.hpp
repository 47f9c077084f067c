// The classes of the `core` submodule and the exception it raises.
#pragma once

#include "python/boundary/bind.hpp"
#include "python/boundary/results.hpp"

#include "core/error.hpp"
#include "core/identifiers.hpp"
#include "core/tier.hpp"

#include <cstdint>
#include <string>

namespace sorv::config {
struct BackendConfig;
struct ProviderConfig;
struct Config;
}  // namespace sorv::config

namespace sorv::py {

struct TierObject {
  PyObject_HEAD
  core::Tier tier;
};

struct ClassificationObject {
  PyObject_HEAD
  core::Classification value;
};

struct RouterObject {
  PyObject_HEAD
  core::Router router;
};

struct ModelIdObject {
  PyObject_HEAD
  std::string id;
};

struct SessionIdObject {
  PyObject_HEAD
  core::SessionId id;
};

// Each class, built on first use; nullptr with an exception set on failure.
PyTypeObject* tier_type() noexcept;
PyTypeObject* classification_type() noexcept;
PyTypeObject* router_type() noexcept;
PyTypeObject* model_id_type() noexcept;
PyTypeObject* session_id_type() noexcept;
PyTypeObject* backend_config_type() noexcept;
PyTypeObject* provider_config_type() noexcept;
PyTypeObject* config_type() noexcept;

// "_sorv_agent.PySorvError", one class object for every submodule that
// exposes it; borrowed, or nullptr with an exception set.
PyObject* sorv_error_class() noexcept;

// A failure the core submodule raises as SorvError with exactly this text.
struct SorvErrorText {
  std::string text;
};

template <>
struct ErrorException<SorvErrorText> {
  static PyObject* type() noexcept;
  static std::string text(const SorvErrorText& error) { return error.text; }
};

template <>
struct ErrorException<core::CoreError> {
  static PyObject* type() noexcept { return ErrorException<SorvErrorText>::type(); }
  static std::string text(const core::CoreError& error) { return error.display(); }
};

// A tier is always one of the four shared variant objects.
template <>
struct ToPython<core::Tier> {
  static Ref convert(core::Tier tier);
};

template <>
struct ToPython<core::Classification> {
  static Ref convert(core::Classification&& value);
};

// Each a new object owning the value.
template <>
struct ToPython<config::BackendConfig> {
  static Ref convert(config::BackendConfig entry);
};

template <>
struct ToPython<config::ProviderConfig> {
  static Ref convert(config::ProviderConfig entry);
};

template <>
struct ToPython<config::Config> {
  static Ref convert(config::Config value);
};

// Instances never change, so their methods need no borrow.
template <>
struct Receiver<RouterObject> {
  static constexpr std::string_view kName = "Router";
  static PyTypeObject* type() noexcept { return router_type(); }
  static RouterObject& of(PyObject* self) noexcept { return *reinterpret_cast<RouterObject*>(self); }
};

template <>
struct Receiver<ModelIdObject> {
  static constexpr std::string_view kName = "ModelId";
  static PyTypeObject* type() noexcept { return model_id_type(); }
  static ModelIdObject& of(PyObject* self) noexcept { return *reinterpret_cast<ModelIdObject*>(self); }
};

// For arguments that must be a Tier.
struct TierClass {
  static constexpr const char* kName = "Tier";
  static PyTypeObject* type() { return tier_type(); }
};

// Destroys the C++ part of an instance and frees it.
template <typename Object, typename Member>
void destroy_instance(PyObject* obj, Member Object::*member) {
  PyTypeObject* type = Py_TYPE(obj);
  std::destroy_at(&(reinterpret_cast<Object*>(obj)->*member));
  type->tp_free(obj);
  Py_DECREF(type);
}

}  // namespace sorv::py
