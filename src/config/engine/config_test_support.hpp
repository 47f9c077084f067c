// Test helpers: one TOML text read on both paths, and the text under an
// error's span.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/engine/engine.hpp"
#include "toml/toml.hpp"

namespace sorv::config::testing {

// A realistic configuration with every section, kept as a seed of the
// loader's fuzz target too; the tests that read it name the file
// (SORV_FULL_CONFIG_TOML).
#ifdef SORV_FULL_CONFIG_TOML
inline std::string full_config_text() {
  const std::filesystem::path path = SORV_FULL_CONFIG_TOML;
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}
#endif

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

// --- tables of cases, each row run on both paths ---------------------------------

enum class Paths { Both, Table, Text };

// An expected failure: the message, the key path and the text the text-path
// error points at.
struct Fails {
  std::string message;
  std::vector<std::string> key_path = {};
  std::string at = {};
};

// A document whose key "v" (or, for a root reader, whose whole root) is read.
template <class T>
struct Case {
  std::string doc;
  std::variant<T, Fails> want;
  Paths paths = Paths::Both;
};

template <class T>
void expect_outcome(const Result<T>& got, const Case<T>& c, bool text_path) {
  SCOPED_TRACE(text_path ? "text path" : "table path");
  if (const T* want = std::get_if<T>(&c.want)) {
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_TRUE(*got == *want);
    return;
  }
  const Fails& want = std::get<Fails>(c.want);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, want.message);
  EXPECT_EQ(got.error().key_path, want.key_path);
  if (text_path) {
    EXPECT_EQ(pointed(got.error(), c.doc), want.at);
  } else {
    EXPECT_FALSE(got.error().span.has_value());
  }
}

// Each row: the value of "v" read by R on the paths the row names.
template <Reader R>
void run_cases(const std::vector<Case<typename R::value_type>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    if (c.paths != Paths::Text) expect_outcome(table_read_v<R>(c.doc), c, false);
    if (c.paths != Paths::Table) expect_outcome(text_read_v<R>(c.doc), c, true);
  }
}

// --- rows of one kind: values, or errors -------------------------------------------

template <class T>
struct ValueRow {
  std::string_view doc;
  T want;
  Paths paths = Paths::Both;
};

struct ErrorRow {
  std::string doc;
  std::string message;
  std::vector<std::string> key_path = {};
  std::string at = {};  // text path: the text the error points at
  Paths paths = Paths::Both;
};

// Every row reads as its value on the paths it names.
template <Reader R>
void expect_values(const std::vector<ValueRow<typename R::value_type>>& rows) {
  for (const auto& row : rows) {
    run_cases<R>({Case<typename R::value_type>{std::string(row.doc), row.want, row.paths}});
  }
}

// `doc` reads as `want` on the paths named.
template <Reader R>
void expect_reads(std::string_view doc, const typename R::value_type& want, Paths paths = Paths::Both) {
  run_cases<R>({Case<typename R::value_type>{std::string(doc), want, paths}});
}

// Every row fails with its message and key path on the paths it names; on
// the text path the error points at the row's text.
template <Reader R>
void expect_errors(std::span<const ErrorRow> rows) {
  for (const ErrorRow& row : rows) {
    run_cases<R>({Case<typename R::value_type>{row.doc, Fails{row.message, row.key_path, row.at}, row.paths}});
  }
}
template <Reader R>
void expect_errors(const std::vector<ErrorRow>& rows) {
  expect_errors<R>(std::span<const ErrorRow>(rows));
}

}  // namespace sorv::config::testing
