// The classes of the `core` submodule and the exception it raises.
#pragma once

#include "python/boundary/bind.hpp"
#include "python/boundary/results.hpp"
#include "python/boundary/value_class.hpp"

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

// A model identifier, as given.
struct ModelId {
  std::string id;
  friend bool operator==(const ModelId&, const ModelId&) = default;
};

// Each class is built on first use. A tier is always one of the four shared
// variant objects, made with the class; the other classes' instances own
// their values and never change, so their methods need no borrow.
template <>
struct Class<core::Tier> {
  static constexpr std::string_view kName = "Tier";
  static ClassDef def();
};
template <>
struct Class<core::Classification> {
  static constexpr std::string_view kName = "Classification";
  static ClassDef def();
};
template <>
struct Class<core::Router> {
  static constexpr std::string_view kName = "Router";
  static ClassDef def();
};
template <>
struct Class<ModelId> {
  static constexpr std::string_view kName = "ModelId";
  static ClassDef def();
};
template <>
struct Class<core::SessionId> {
  static constexpr std::string_view kName = "SessionId";
  static ClassDef def();
};
template <>
struct Class<config::BackendConfig> {
  static constexpr std::string_view kName = "BackendConfig";
  static ClassDef def();
};
template <>
struct Class<config::ProviderConfig> {
  static constexpr std::string_view kName = "ProviderConfig";
  static ClassDef def();
};
template <>
struct Class<config::Config> {
  static constexpr std::string_view kName = "Config";
  static ClassDef def();
};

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

// The shared variant object of `tier`.
template <>
struct ToPython<core::Tier> {
  static Ref convert(core::Tier tier);
};

}  // namespace sorv::py
