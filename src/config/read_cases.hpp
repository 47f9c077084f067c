// Test helpers for the section types: tables of (TOML snippet, expected value)
// and (TOML snippet, expected error) rows, each row read on both paths (or on
// the one it names) from the value of the top-level key "v".
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "config/engine.hpp"
#include "config/test_support.hpp"

namespace sorv::config::testing {

enum class Paths { Both, Table, Text };

template <class T>
struct ValueRow {
  std::string_view doc;
  T want;
  Paths paths = Paths::Both;
};

struct ErrorRow {
  std::string_view doc;
  std::string message;
  std::vector<std::string> key_path = {};
  // Text path: the text the error points at.
  std::string at = {};
  Paths paths = Paths::Both;
};

template <Reader R>
void expect_values(const std::vector<ValueRow<typename R::value_type>>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.doc);
    if (row.paths != Paths::Text) {
      auto r = table_read_v<R>(row.doc);
      ASSERT_TRUE(r.has_value()) << "table path: " << r.error().display();
      EXPECT_TRUE(*r == row.want) << "table path";
    }
    if (row.paths != Paths::Table) {
      auto r = text_read_v<R>(row.doc);
      ASSERT_TRUE(r.has_value()) << "text path: " << r.error().display();
      EXPECT_TRUE(*r == row.want) << "text path";
    }
  }
}

template <Reader R>
void expect_errors(const std::vector<ErrorRow>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.doc);
    if (row.paths != Paths::Text) {
      auto r = table_read_v<R>(row.doc);
      ASSERT_FALSE(r.has_value()) << "table path read";
      EXPECT_EQ(r.error().message, row.message) << "table path";
      EXPECT_EQ(r.error().key_path, row.key_path) << "table path";
      EXPECT_FALSE(r.error().span.has_value()) << "table path";
    }
    if (row.paths != Paths::Table) {
      auto r = text_read_v<R>(row.doc);
      ASSERT_FALSE(r.has_value()) << "text path read";
      EXPECT_EQ(r.error().message, row.message) << "text path";
      EXPECT_EQ(r.error().key_path, row.key_path) << "text path";
      EXPECT_EQ(pointed(r.error(), row.doc), row.at) << "text path";
    }
  }
}

}  // namespace sorv::config::testing
