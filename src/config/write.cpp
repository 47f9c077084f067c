/*
 * Looks up WriteError messages in the header's EnumNames table.
 */
#include "config/write.hpp"

#include "config/config.hpp"

namespace sorv::config {

// Texts match enumerators by position, so both must keep the same order.
std::string_view write_error_text(WriteError error) { return base::name_of(error); }

std::expected<toml::Table, WriteError> config_to_toml_table(const Config&) { return toml::Table{}; }

}  // namespace sorv::config
