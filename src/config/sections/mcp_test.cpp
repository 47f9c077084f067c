/*
 * Checks how server entries and their secret maps are read from TOML. Good documents are compared
 * with hand-built structs, bad ones with the exact message, key path and source text, on the text
 * path, the table path or both. The last test searches rendered errors for secret text, for
 * backend references as well, because a quoted value would carry the secret to wherever the error
 * is printed.
 */
#include "config/sections/mcp.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "config/engine/config_test_support.hpp"
#include "config/sections/backend.hpp"

namespace sorv::config {
namespace {

using testing::ErrorRow;
using testing::expect_errors;
using testing::expect_reads;
using testing::Paths;
using Servers = List<Struct<McpServerEntry>>;

// The message for a value that fits neither form of a secret. It names the enum and not the value,
// so rows with quite different faults share it.
const std::string kNoSecret = "data did not match any variant of untagged enum SecretValue";

McpServerEntry named(std::string name) {
  McpServerEntry e;
  e.name = std::move(name);
  return e;
}

TEST(McpServerEntries, Defaults) {
  McpServerEntry want;
  // These defaults are spelled out so that the test fails when an initializer in the struct
  // changes.
  want.enabled = true;
  want.type = McpTransport::Stdio;
  want.from_project = false;
  EXPECT_TRUE(want == McpServerEntry{});
  expect_reads<Servers>("v = []", {});
  // An empty table, an empty array and a table of unknown keys all give the defaults. A missing
  // name is no error; it leaves an empty text.
  expect_reads<Servers>("v = [{}, [], {Name = 'x', other = {a = [1, true]}}]", {want, want, want});
  expect_reads<Servers>("v = [['fs']]", {named("fs")});
}

TEST(McpServerEntries, Values) {
  // The fields are not checked against each other or for form: an http entry keeps its command,
  // and url takes a text that is no URL.
  McpServerEntry fs = named("fs");
  fs.enabled = false;
  fs.type = McpTransport::Http;
  fs.command = "mcp-fs";
  fs.args = {"--root", "."};
  fs.login_argv = {"login"};
  fs.env = {{"A", std::string("plain")}, {"B", SecretRef{"B_VAR", {}, {}}}};
  fs.url = "not a url";
  fs.headers = {{"Authorization", SecretRef{{}, "/run/token", {}}}};
  fs.request_timeout_secs = 30;
  // The keyed form uses the alias requestTimeoutSecs and writes B before A; neither may change the
  // result.
  const std::string table =
      "[[v]]\nname = 'fs'\nenabled = false\ntype = 'http'\ncommand = 'mcp-fs'\nargs = ['--root', '.']\n"
      "login_argv = ['login']\nurl = 'not a url'\nrequestTimeoutSecs = 30\n"
      "[v.env]\nB = {env = 'B_VAR'}\nA = 'plain'\n[v.headers]\nAuthorization = {file = '/run/token'}\n";
  expect_reads<Servers>(table, {fs});
  // The array form follows the ten schema fields in order. from_project is not in the schema and
  // so takes no place. ['B_VAR'] is a reference by position, whose first place is env.
  expect_reads<Servers>(
      "v = [['fs', false, 'http', 'mcp-fs', ['--root', '.'], ['login'], {A = 'plain', B = ['B_VAR']}, 'not a url', "
      "{Authorization = {file = '/run/token'}}, 30]]",
      {fs});
  // Past the ten keys: ignored on the text path only.
  expect_reads<Servers>(
      "v = [['fs', false, 'http', 'mcp-fs', ['--root', '.'], ['login'], {A = 'plain', B = ['B_VAR']}, 'not a url', "
      "{Authorization = {file = '/run/token'}}, 30, 'extra']]",
      {fs}, Paths::Text);

  McpServerEntry timed;
  // Zero is kept as a present timeout, which differs from an absent one.
  timed.request_timeout_secs = 0;
  expect_reads<Servers>("v = [{request_timeout_secs = 0}]", {timed});
  McpServerEntry sse;
  // A variant may also be written as a table whose single key is its spelling, here with an empty
  // table as content.
  sse.type = McpTransport::Sse;
  expect_reads<Servers>("v = [{type = {sse = {}}}]", {sse});
}

TEST(McpServerEntries, Errors) {
  // A key and its alias are the same field, so giving both is a duplicate even when the values
  // agree, and the message uses the main name. Any other fault under the alias is reported with
  // the key as written.
  const ErrorRow rows[] = {
      {"v = {name = 'fs'}", "invalid type: map, expected a sequence", {}, "{name = 'fs'}"},
      {"v = ['fs']", "invalid type: string \"fs\", expected struct McpServerEntry", {}, "'fs'"},
      {"v = [{request_timeout_secs = 30, requestTimeoutSecs = 30}]",
       "duplicate field `request_timeout_secs`",
       {},
       "{request_timeout_secs = 30, requestTimeoutSecs = 30}"},
      {"v = [{requestTimeoutSecs = -1}]", "invalid value: integer `-1`, expected u64", {"requestTimeoutSecs"}, "-1"},
      {"v = [{type = 'STDIO'}]",
       "unknown variant `STDIO`, expected one of `stdio`, `sse`, `http`",
       {"type"},
       "'STDIO'"},
      {"v = [{type = 'Sse'}]", "unknown variant `Sse`, expected one of `stdio`, `sse`, `http`", {"type"}, "'Sse'"},
      {"v = [{enabled = 'false'}]", "invalid type: string \"false\", expected a boolean", {"enabled"}, "'false'"},
      {"v = [{args = ['a', 1]}]", "invalid type: integer `1`, expected a string", {"args"}, "1"},
      {"v = [{login_argv = 'login'}]",
       "invalid type: string \"login\", expected a sequence",
       {"login_argv"},
       "'login'"},
      {"v = [{url = 80}]", "invalid type: integer `80`, expected a string", {"url"}, "80"},
      {"v = [[ 'a', true, 'stdio', 'c', [], [], {}, 'u', {}, 1, 'extra']]",
       "invalid length 11, expected fewer elements in array",
       {},
       "",
       Paths::Table},
      // The maps: the entry key and the map key are named, the value never.
      {"v = [{env = 'TOKEN=hunter2'}]", "invalid type: string, expected a map", {"env"}, "'TOKEN=hunter2'"},
      {"v = [{headers = ['hunter2']}]", "invalid type: sequence, expected a map", {"headers"}, "['hunter2']"},
      {"v = [{env = {TOKEN = 12345}}]", kNoSecret, {"env", "TOKEN"}, "12345"},
      {"v = [{headers = {X = {cmd = ['pass', 'show']}}}]", kNoSecret, {"headers", "X"}, "{cmd = ['pass', 'show']}"},
  };
  expect_errors<Servers>(rows);
}

TEST(SecretValues, Forms) {
  using Secrets = SecretMapReader;
  // The places in an array are env, file, cmd, so ['E'] sets env alone. Both {} and [] give a
  // reference with nothing set, not a fault.
  SecretMap want = {
      {"", std::string("")},
      {"a", SecretRef{"A", {}, {}}},
      {"b", SecretRef{"A", "/f", {}}},
      {"c", SecretRef{}},
      {"d", SecretRef{}},
      {"e", SecretRef{"E", {}, {}}},
      {"f", SecretRef{"E", "/f", "pass show x"}},
  };
  expect_reads<Secrets>(
      "v = {'' = '', a = {env = 'A'}, b = {file = '/f', env = 'A'}, c = {}, d = [], e = ['E'], "
      "f = ['E', '/f', 'pass show x']}",
      want);
  // The map keeps ascending byte order whatever the written order.
  auto read = testing::table_read_v<Secrets>("v = {b = 'x', B = 'y', a = 'z'}");
  ASSERT_TRUE(read.has_value());
  std::vector<std::string> keys;
  for (const auto& [k, v] : *read) keys.push_back(k);
  // In bytes B is 0x42 and a is 0x61, so the capital comes first.
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b"}));
  // A date-time is plain text on the table path and no secret form on the text path.
  expect_reads<Secrets>("v = {t = 1979-05-27T07:32:00Z}", {{"t", std::string("1979-05-27T07:32:00Z")}}, Paths::Table);

  // An unknown key such as ENV or other spoils the reference form, and a table is no plain text,
  // so no form is left. Four elements against three keys fail on the text path too, where a server
  // entry would drop the surplus. The integer in the last row does not fit in 64 bits and has a
  // message of its own.
  const ErrorRow rows[] = {
      {"v = {x = ['E', '/f', 'c', 'd']}", kNoSecret, {"x"}, "['E', '/f', 'c', 'd']"},
      {"v = {x = {ENV = 'A'}}", kNoSecret, {"x"}, "{ENV = 'A'}"},
      {"v = {x = {env = 'A', other = 'B'}}", kNoSecret, {"x"}, "{env = 'A', other = 'B'}"},
      {"v = {x = 1}", kNoSecret, {"x"}, "1"},
      {"v = {x = 1.5}", kNoSecret, {"x"}, "1.5"},
      {"v = {x = true}", kNoSecret, {"x"}, "true"},
      {"v = {x = {env = 1}}", kNoSecret, {"x"}, "{env = 1}"},
      {"v = {x = [1]}", kNoSecret, {"x"}, "[1]"},
      {"v = {t = 1979-05-27T07:32:00Z}", kNoSecret, {"t"}, "1979-05-27T07:32:00Z", Paths::Text},
      {"v = 'hunter2'", "invalid type: string, expected a map", {}, "'hunter2'"},
      {"v = 5", "invalid type: integer, expected a map", {}, "5"},
      {"v = {x = 340282366920938463463374607431768211455}",
       "invalid type: integer, expected any value",
       {"x"},
       "340282366920938463463374607431768211455",
       Paths::Text},
  };
  expect_errors<Secrets>(rows);
}

// Whatever fails inside a secret-bearing value, neither the message nor the
// text-path display carries the secret text.
TEST(SecretValues, NeverShown) {
  // In some documents the secret text is the failing value, in others it stands beside it: in the
  // second, A is good and B = 7 fails, so quoting the whole map would show it too.
  const char* const docs[] = {
      "[[v]]\nname = 'fs'\nenv = 'hunter2'\n",
      "[[v]]\nname = 'fs'\nenv = {A = 'hunter2', B = 7}\n",
      "[[v]]\nname = 'fs'\n[v.headers]\nA = 'hunter2'\nB = ['hunter2', 'x', 'y', 'z']\n",
      "v = [['fs', true, 'stdio', 'c', [], [], {A = 'hunter2', B = false}]]\n",
  };
  for (const char* doc : docs) {
    SCOPED_TRACE(doc);
    auto table = testing::table_read_v<Servers>(doc);
    // error() may be read only after a failed read, so this has to come first.
    ASSERT_FALSE(table.has_value());
    EXPECT_EQ(table.error().display().find("hunter2"), std::string::npos) << table.error().display();
    auto text = testing::text_read_v<Servers>(doc);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().display().find("hunter2"), std::string::npos) << text.error().display();
  }
  // The api_key_* keys of a backend reference are secrets too; other keys are quoted.
  for (const char* doc : {"v = {api_key_env = 1979-05-27}", "v = {api_key_file = ['hunter2']}"}) {
    auto text = testing::text_read_v<Struct<BackendRef>>(doc);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().display().find("1979"), std::string::npos) << text.error().display();
    EXPECT_EQ(text.error().display().find("hunter2"), std::string::npos) << text.error().display();
  }
  auto key = testing::table_read_v<Struct<BackendRef>>("v = {api_key_env = 12345}");
  ASSERT_FALSE(key.has_value());
  // The kind is named without the value. The read of model below is the counterpart: hiding goes
  // by key and not by struct, so 12345 is quoted there.
  EXPECT_EQ(key.error().message, "invalid type: integer, expected a string");
  auto model = testing::table_read_v<Struct<BackendRef>>("v = {model = 12345}");
  ASSERT_FALSE(model.has_value());
  EXPECT_EQ(model.error().message, "invalid type: integer `12345`, expected a string");
}

}  // namespace
}  // namespace sorv::config
