/*
 * Supplies the server discovery defaults straight from Discovery's own member initialisers.
 */
#include "config/sections/sections.hpp"

namespace sorv::config {

Discovery default_discovery() { return Discovery{}; }

}  // namespace sorv::config
