// Why a configuration could not be loaded: its text, its values or its checks
// (the config kind), or reading one of its files (the io kind). One value of
// two kinds, each with its display text; Python sees it as SorvError.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace sorv::config {

enum class LoadErrorKind : std::uint8_t {
  Config,  // "config error: {}"
  Io,      // "io error: {}", the system's text
};

class LoadError {
 public:
  static LoadError config(std::string detail) { return {LoadErrorKind::Config, std::move(detail)}; }
  static LoadError io(std::string system_text) { return {LoadErrorKind::Io, std::move(system_text)}; }

  LoadErrorKind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }

  std::string display() const {
    switch (kind_) {
      case LoadErrorKind::Config: return "config error: " + detail_;
      case LoadErrorKind::Io: return "io error: " + detail_;
    }
    return detail_;
  }

  friend bool operator==(const LoadError&, const LoadError&) = default;

 private:
  LoadError(LoadErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  LoadErrorKind kind_;
  std::string detail_;
};

}  // namespace sorv::config
