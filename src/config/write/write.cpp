#include "config/write/write.hpp"

#include "base/enum_names.hpp"
#include "config/sections/config.hpp"

namespace sorv::config {

std::string_view write_error_text(WriteError error) { return base::name_of(error); }

// The whole-Config writer is instantiated here once, not in every caller.
WriteResult<toml::Table> config_to_toml_table(const Config& config) { return to_toml_table(config); }

// A variant that carries nothing always has a form.
toml::Value format_initiative_level(InitiativeLevel level) { return *Enum<InitiativeLevel>::write(level); }
toml::Value format_permission_decision(PermissionDecision decision) {
  return *Enum<PermissionDecision>::write(decision);
}

}  // namespace sorv::config
