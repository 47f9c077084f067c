// The lists of the [dgx] section: DGX nodes (also the content of a DGX
// drop-in file) and formations, each formation a named pairing of a model
// with an endpoint kind (DgxEndpoint, variants.hpp). Endpoints and hosts are
// kept as the texts given.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "config/engine/engine.hpp"
#include "config/engine/variants.hpp"

namespace sorv::config {

// No key is required, not even the name. The four endpoint keys are spelled
// like the DgxEndpoint values.
struct DgxNode {
  std::string name;
  std::optional<std::string> ollama;
  std::optional<std::string> ollama_lb;
  std::optional<std::string> in_cluster;
  std::optional<std::string> vllm;
  std::optional<std::string> ssh_host;
  std::optional<std::string> ssh_user;

  friend bool operator==(const DgxNode&, const DgxNode&) = default;
};

template <>
struct Schema<DgxNode> {
  using T = DgxNode;
  static constexpr std::string_view name = "DgxNode";
  static constexpr std::array fields = {
      field<&T::name, Text>("name"),           field<&T::ollama, Text>("ollama"),
      field<&T::ollama_lb, Text>("ollama_lb"), field<&T::in_cluster, Text>("in_cluster"),
      field<&T::vllm, Text>("vllm"),           field<&T::ssh_host, Text>("ssh_host"),
      field<&T::ssh_user, Text>("ssh_user"),
  };
};

struct DgxFormation {
  std::string name;
  std::string model;
  DgxEndpoint endpoint = DgxEndpoint::Ollama;

  friend bool operator==(const DgxFormation&, const DgxFormation&) = default;
};

template <>
struct Schema<DgxFormation> {
  using T = DgxFormation;
  static constexpr std::string_view name = "DgxFormation";
  static constexpr std::array fields = {
      field<&T::name, Text>("name").required(),
      field<&T::model, Text>("model").required(),
      field<&T::endpoint, Enum<DgxEndpoint>>("endpoint"),
  };
};

}  // namespace sorv::config
