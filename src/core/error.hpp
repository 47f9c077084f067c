// The core error: what backend selection returns, and what a configuration's
// load error becomes on its way to Python; one value of six kinds, each with
// its display text. Python sees it as the exception class SorvError.
#pragma once

#include "config/load/load_error.hpp"
#include "core/tier.hpp"

#include <cstdint>
#include <string>
#include <utility>

namespace sorv::core {

enum class CoreErrorKind : std::uint8_t {
  NoBackendForTier,  // "no backend supports tier {}", by variant name (fmt_tier)
  Backend,           // "backend error: {}"
  Config,            // "config error: {}"
  DgxSelection,      // the DGX selection error's own text
  Io,                // "io error: {}", the system's text
  Json,              // "json error: {}", the reader's text
};

class CoreError {
 public:
  static CoreError no_backend_for_tier(Tier tier) { return {CoreErrorKind::NoBackendForTier, {}, tier}; }
  static CoreError backend(std::string detail) { return {CoreErrorKind::Backend, std::move(detail)}; }
  static CoreError config(std::string detail) { return {CoreErrorKind::Config, std::move(detail)}; }
  static CoreError dgx_selection(std::string text) { return {CoreErrorKind::DgxSelection, std::move(text)}; }
  static CoreError io(std::string system_text) { return {CoreErrorKind::Io, std::move(system_text)}; }
  static CoreError json(std::string reader_text) { return {CoreErrorKind::Json, std::move(reader_text)}; }
  // The same kind and text.
  static CoreError from_load(const config::LoadError& error) {
    switch (error.kind()) {
      case config::LoadErrorKind::Config: return config(error.detail());
      case config::LoadErrorKind::Io: return io(error.detail());
    }
    return config(error.detail());
  }

  CoreErrorKind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  Tier tier() const { return tier_; }

  std::string display() const {
    switch (kind_) {
      case CoreErrorKind::NoBackendForTier: return "no backend supports tier " + std::string(config::fmt_tier(tier_));
      case CoreErrorKind::Backend: return "backend error: " + detail_;
      case CoreErrorKind::Config: return "config error: " + detail_;
      case CoreErrorKind::DgxSelection: return detail_;
      case CoreErrorKind::Io: return "io error: " + detail_;
      case CoreErrorKind::Json: return "json error: " + detail_;
    }
    return detail_;
  }

  friend bool operator==(const CoreError&, const CoreError&) = default;

 private:
  CoreError(CoreErrorKind kind, std::string detail, Tier tier = Tier::Fast)
      : kind_(kind), detail_(std::move(detail)), tier_(tier) {}

  CoreErrorKind kind_;
  std::string detail_;
  Tier tier_;
};

// The name the configuration loader and the Python class know it by.
using SorvError = CoreError;

}  // namespace sorv::core
