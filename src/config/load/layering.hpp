// Laying a project layer over the operator's configuration, on value trees:
// choosing how arrays merge, removing what a project may not set, merging.
#pragma once

#include <string>
#include <vector>

#include "toml/value.hpp"

namespace sorv::config {

enum class ArrayMode { Replace, Append };

// The overlay's `merge.arrays` ("append" or "replace") decides; failing that,
// a base `merge.arrays` of "append" gives append; otherwise replace.
ArrayMode decide_array_mode(const toml::Value& overlay, const toml::Value& base);

// A project layer is a file any cloned repository can carry, so it may not
// set anything that runs a command, sends data to an endpoint or names a
// credential: the operator-level sections go whole, and so do the few keys
// below other sections that name a backend, an endpoint, a file whose text
// is sent to a model or the journal's directory. Gives the dotted
// path of every key removed, in removal order, for the caller's warnings.
std::vector<std::string> strip_operator_keys(toml::Value& root);

// Merges `overlay` into `base`: tables key by key, arrays joined in append
// mode, anything else replaced whole by the overlay's value.
void merge_toml_tables(toml::Value& base, toml::Value overlay, ArrayMode mode);

}  // namespace sorv::config
