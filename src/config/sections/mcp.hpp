// MCP server entries (the top-level `mcp_servers` list) and the secret values
// of their `env` and `headers` maps. A reference is recorded as written: no
// variable, file or command is looked at here.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/engine/engine.hpp"

namespace sorv::config {

enum class McpTransport : std::uint8_t { Stdio, Sse, Http };
template <>
struct EnumSpellings<McpTransport> {
  static constexpr std::string_view names[] = {"stdio", "sse", "http"};
};

// Where a secret is found instead of being given. Any number of the three may
// be set, none included; other keys are refused.
struct SecretRef {
  std::optional<std::string> env;
  std::optional<std::string> file;
  std::optional<std::string> cmd;

  friend bool operator==(const SecretRef&, const SecretRef&) = default;
};

template <>
struct Schema<SecretRef> {
  static constexpr std::string_view name = "SecretRef";
  static constexpr UnknownKeys unknown = UnknownKeys::Refuse;
  static constexpr std::array fields = {
      field<&SecretRef::env, Text>("env"),
      field<&SecretRef::file, Text>("file"),
      field<&SecretRef::cmd, Text>("cmd"),
  };
};

// A plain text given inline, or a reference.
using SecretValue = std::variant<std::string, SecretRef>;

template <>
struct UntaggedSchema<SecretValue> {
  static constexpr std::string_view name = "SecretValue";
  using forms = UntaggedForms<Text, Struct<SecretRef>>;
};

// Names to secrets, in ascending byte order of the names. An error inside one
// names the key but never quotes a value (Secret).
using SecretMap = std::map<std::string, SecretValue>;
using SecretMapReader = Secret<Map<Untagged<SecretValue>>>;

struct McpServerEntry {
  std::string name;
  bool enabled = true;
  McpTransport type = McpTransport::Stdio;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::vector<std::string> login_argv;
  SecretMap env;
  std::optional<std::string> url;
  SecretMap headers;
  std::optional<std::uint64_t> request_timeout_secs;
  // Not a key: the resolution sets it on the entries a project-level file gave.
  bool from_project = false;

  friend bool operator==(const McpServerEntry&, const McpServerEntry&) = default;
};

template <>
struct Schema<McpServerEntry> {
  using T = McpServerEntry;
  static constexpr std::string_view name = "McpServerEntry";
  static constexpr std::array fields = {
      field<&T::name, Text>("name"),
      field<&T::enabled, Boolean>("enabled"),
      field<&T::type, Enum<McpTransport>>("type"),
      field<&T::command, Text>("command"),
      field<&T::args, List<Text>>("args").omit_default(),
      field<&T::login_argv, List<Text>>("login_argv").omit_default(),
      field<&T::env, SecretMapReader>("env").omit_default(),
      field<&T::url, Text>("url"),
      field<&T::headers, SecretMapReader>("headers").omit_default(),
      field<&T::request_timeout_secs, U64>("request_timeout_secs").alias("requestTimeoutSecs"),
  };
};

}  // namespace sorv::config
