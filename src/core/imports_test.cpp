#include "core/imports.hpp"

#include <gtest/gtest.h>

namespace sorv::core {
namespace {

using R = ImportRecord;
constexpr std::nullopt_t none = std::nullopt;

TEST(ExtractImports, Table) {
  const std::pair<std::string_view, std::vector<ImportRecord>> cases[] = {
      {"import os, sys as system", {R{"os", none, 1}, R{"sys", none, 1}}},
      {"from os.path import join, exists as ex", {R{"os.path", "join", 1}, R{"os.path", "exists", 1}}},
      {"from x import (a, b)", {R{"x", "a", 1}, R{"x", "b", 1}}},
      {"from x import (\n    a,\n)", {R{"x", none, 1}}},
      // "( a" splits to "(" and "a": the first word strips to nothing.
      {"from x import ( a, b)", {R{"x", "b", 1}}},
      {"from . import a\nfrom .pkg import b\nfrom .. import c", {}},
      {"from m import *", {R{"m", none, 1}}},
      {"from m import *, a", {R{"m", "a", 1}}},
      {"def f():\n    import json\n", {R{"json", none, 2}}},
      {"x = 1; import os\n", {}},
      {"import os  # comment", {R{"os", none, 1}}},
      {"\n\nimport a\n\nimport b", {R{"a", none, 3}, R{"b", none, 5}}},
      {"import a\r\nfrom b import c\r\n", {R{"a", none, 1}, R{"b", "c", 2}}},
      {"from my-pkg.sub import x", {R{"my-pkg.sub", "x", 1}}},
      // Unicode word characters and white space.
      {"from \xc3\xa9t\xc3\xa9 import\xe2\x80\x83n", {R{"\xc3\xa9t\xc3\xa9", "n", 1}}},
      {"\xc2\xa0import\xc2\xa0"
       "a",
       {R{"a", none, 1}}},
      // The patterns need white space after the keywords and a name after it.
      {"importlib\nimport\nimport \nfrom x import\nfrom x importy\nfromx import y", {}},
      // Two blanks after "import": the lazy group takes one, which trims away.
      {"from x import  ", {R{"x", none, 1}}},
      {"import  ", {}},
      {"import a,, b ,", {R{"a", none, 1}, R{"b", none, 1}}},
      {"from x, y import z", {}},
      {"from x import a\r", {R{"x", "a", 1}}},
      {"", {}},
  };
  for (const auto& [source, want] : cases) EXPECT_EQ(extract_imports(source), want) << source;
}

}  // namespace
}  // namespace sorv::core
