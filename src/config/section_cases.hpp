// Test helpers for section types: a snippet whose key "v" holds the value,
// read on both paths, checked against one expected value or one error row.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/engine.hpp"
#include "config/test_support.hpp"

namespace sorv::config::testing {

enum class Paths { Both, Table, Text };

struct ErrorRow {
  std::string doc;
  std::string message;
  std::vector<std::string> key_path = {};
  std::string pointed = "";  // text path: the text under the span
  Paths paths = Paths::Both;
};

// Every row fails with its message and key path on the paths it names; on
// the text path the error points at the row's text.
template <Reader R>
void expect_errors(std::span<const ErrorRow> rows) {
  for (const ErrorRow& row : rows) {
    SCOPED_TRACE(row.doc);
    if (row.paths != Paths::Text) {
      auto r = table_read_v<R>(row.doc);
      if (r) {
        ADD_FAILURE() << "the table path read it";
      } else {
        EXPECT_EQ(r.error().message, row.message);
        EXPECT_EQ(r.error().key_path, row.key_path);
      }
    }
    if (row.paths != Paths::Table) {
      auto r = text_read_v<R>(row.doc);
      if (r) {
        ADD_FAILURE() << "the text path read it";
      } else {
        EXPECT_EQ(r.error().message, row.message);
        EXPECT_EQ(r.error().key_path, row.key_path);
        EXPECT_EQ(pointed(r.error(), row.doc), row.pointed);
      }
    }
  }
}

// `doc` reads as `want` on the paths named.
template <Reader R>
void expect_reads(std::string_view doc, const typename R::value_type& want, Paths paths = Paths::Both) {
  SCOPED_TRACE(doc);
  if (paths != Paths::Text) {
    auto r = table_read_v<R>(doc);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_TRUE(*r == want) << "table path";
  }
  if (paths != Paths::Table) {
    auto r = text_read_v<R>(doc);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_TRUE(*r == want) << "text path";
  }
}

}  // namespace sorv::config::testing
