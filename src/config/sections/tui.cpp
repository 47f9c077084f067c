/*
 * Holds the two checks that the permissions schema runs on default decisions, and the default
 * keep-alive text.
 */
#include "config/sections/tui.hpp"

namespace sorv::config {

Result<void> check_prompt_default(const PermissionDecision& decision) {
  if (decision == PermissionDecision::AllowOnce || decision == PermissionDecision::Deny) return {};
  return std::unexpected(make_config_error(kPromptDefaultMessage));
}

Result<void> check_mcp_net_prompt_default(const PermissionDecision& decision) {
  // Only back and exit are refused, so allow_session passes here though check_prompt_default
  // refuses it.
  if (decision != PermissionDecision::Back && decision != PermissionDecision::Exit) return {};
  return std::unexpected(make_config_error(kMcpNetPromptDefaultMessage));
}

std::string default_keep_alive() { return "5m"; }

}  // namespace sorv::config
