#include "config/write.hpp"

#include "base/enum_names.hpp"
#include "config/config.hpp"

namespace sorv::config {

std::string_view write_error_text(WriteError error) { return base::name_of(error); }

// The whole-Config writer is instantiated here once, not in every caller.
WriteResult<toml::Table> config_to_toml_table(const Config& config) { return to_toml_table(config); }

}  // namespace sorv::config
