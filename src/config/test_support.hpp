// Test helpers: one TOML text read on both paths, and the text under an
// error's span.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "config/engine.hpp"
#include "toml/toml.hpp"

namespace sorv::config::testing {

// The text a text-path error points at ("" without a span).
inline std::string pointed(const ReadError& e, std::string_view text) {
  if (!e.span) return "";
  return std::string(text.substr(e.span->start, e.span->end - e.span->start));
}

// The root of `text` read as R on the table path.
template <Reader R>
Result<typename R::value_type> table_read(std::string_view text) {
  auto tree = toml::parse_value_tree(text);
  EXPECT_TRUE(tree.has_value()) << text;
  if (!tree) return std::unexpected(make_config_error("unparsable test document"));
  return read_from_table<R>(*tree);
}

// The root of `text` read as R on the text path, the error carrying the text.
template <Reader R>
Result<typename R::value_type> text_read(std::string_view text) {
  auto doc = toml::parse(text);
  EXPECT_TRUE(doc.has_value()) << text;
  if (!doc) return std::unexpected(make_config_error("unparsable test document"));
  return deserialize<R>(doc->root, text);
}

// The value of the top-level key "v" of `text`, read as R on each path.
template <Reader R>
Result<typename R::value_type> table_read_v(std::string_view text) {
  auto tree = toml::parse_value_tree(text);
  EXPECT_TRUE(tree.has_value()) << text;
  const toml::Value* v = tree ? tree->find("v") : nullptr;
  EXPECT_NE(v, nullptr) << text;
  if (!v) return std::unexpected(make_config_error("no key v in test document"));
  return read_from_table<R>(*v);
}

template <Reader R>
Result<typename R::value_type> text_read_v(std::string_view text) {
  auto doc = toml::parse(text);
  EXPECT_TRUE(doc.has_value()) << text;
  const toml::DocEntry* v = doc ? doc->root.find("v") : nullptr;
  EXPECT_NE(v, nullptr) << text;
  if (!v) return std::unexpected(make_config_error("no key v in test document"));
  return deserialize<R>(v->value, text);
}

}  // namespace sorv::config::testing
