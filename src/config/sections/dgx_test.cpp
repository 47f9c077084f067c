/*
 * Checks how lists of DGX nodes and formations are read from the key `v`, in table and in array
 * form, and which errors bad entries give. Nodes have no required key, whereas a formation needs a
 * name and a model, so short entries succeed for one and fail for the other. Rows and calls that
 * name a path cover the arrays with a surplus element, which the text path accepts and the table
 * path refuses.
 */
#include "config/sections/dgx.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "config/engine/config_test_support.hpp"

namespace sorv::config {
namespace {

using testing::ErrorRow;
using testing::expect_errors;
using testing::expect_reads;
using testing::Paths;
using Nodes = List<Struct<DgxNode>>;
using Formations = List<Struct<DgxFormation>>;

TEST(DgxNodes, Values) {
  expect_reads<Nodes>("v = []", {});
  // An empty table and an empty array are both complete nodes with an empty name. Keys are
  // case-sensitive, so `Name` is skipped as unknown and does not overwrite 'x'.
  expect_reads<Nodes>("v = [{}, [], {name = 'x', Name = 'y', other = [1, {a = true}]}]",
                      {DgxNode{}, DgxNode{}, DgxNode{"x", {}, {}, {}, {}, {}, {}}});
  // Aggregate order equals the array order of the documents below: name, the four endpoints,
  // ssh_host, ssh_user. 'svc.cluster' has no scheme and is still kept as given.
  const DgxNode full{"spark-1", "http://a:11434", "http://lb", "svc.cluster", "http://a:8000", "a.lan", "ops"};
  expect_reads<Nodes>(
      "[[v]]\nname = 'spark-1'\nollama = 'http://a:11434'\nollama_lb = 'http://lb'\nin_cluster = 'svc.cluster'\n"
      "vllm = 'http://a:8000'\nssh_host = 'a.lan'\nssh_user = 'ops'\n",
      {full});
  expect_reads<Nodes>(
      "v = [['spark-1', 'http://a:11434', 'http://lb', 'svc.cluster', 'http://a:8000', 'a.lan', 'ops']]", {full});
  // The eighth element is one past the seven fields, and its being a number does not matter here.
  expect_reads<Nodes>(
      "v = [['spark-1', 'http://a:11434', 'http://lb', 'svc.cluster', 'http://a:8000', 'a.lan', 'ops', 8]]", {full},
      Paths::Text);
}

TEST(DgxFormations, Values) {
  // The endpoint is spelled out although the first documents omit it, which pins Ollama as the
  // default.
  const DgxFormation pair{"duo", "llama3", DgxEndpoint::Ollama};
  expect_reads<Formations>("v = [{name = 'duo', model = 'llama3'}]", {pair});
  // Two elements are enough in array form, because only the trailing endpoint has a default.
  expect_reads<Formations>("v = [['duo', 'llama3']]", {pair});
  expect_reads<Formations>("v = [['duo', 'llama3', 'vllm']]", {{"duo", "llama3", DgxEndpoint::Vllm}});
  // A variant without data may also be written as a one-entry table with empty content, so this
  // equals endpoint = 'in_cluster'.
  expect_reads<Formations>("v = [{name = 'duo', model = 'llama3', endpoint = {in_cluster = {}}, x = 1}]",
                           {{"duo", "llama3", DgxEndpoint::InCluster}});
  expect_reads<Formations>("v = [['duo', 'llama3', 'ollama', 4]]", {pair}, Paths::Text);
  // Formations are a list and not a map by name, so two equal entries both stay.
  expect_reads<Formations>("[[v]]\nname = 'a'\nmodel = 'm'\n[[v]]\nname = 'a'\nmodel = 'm'\n",
                           {{"a", "m", DgxEndpoint::Ollama}, {"a", "m", DgxEndpoint::Ollama}});
  expect_reads<Enum<DgxEndpoint>>("v = 'ollama_lb'", DgxEndpoint::OllamaLb);
}

// The expected paths leave out the position in the list: a bad endpoint in the first entry is
// reported at `endpoint` alone, and a fault of the entry itself has an empty path.
TEST(DgxLists, Errors) {
  const std::string endpoints = "one of `ollama`, `ollama_lb`, `in_cluster`, `vllm`";
  // With both required keys absent, `name` is reported first, as in the schema. A one-element
  // array is too short, yet its message counts all 3 fields and not the 2 that would suffice.
  // Variant names must match exactly, in case and in underscores.
  const ErrorRow formations[] = {
      {"v = {name = 'duo'}", "invalid type: map, expected a sequence", {}, "{name = 'duo'}"},
      {"v = [{model = 'm'}]", "missing field `name`", {}, "{model = 'm'}"},
      {"v = [{}]", "missing field `name`", {}, "{}"},
      {"v = [{name = 'n'}]", "missing field `model`", {}, "{name = 'n'}"},
      {"v = [[]]", "invalid length 0, expected struct DgxFormation with 3 elements", {}, "[]"},
      {"v = [['duo']]", "invalid length 1, expected struct DgxFormation with 3 elements", {}, "['duo']"},
      {"v = [['duo', 'llama3', 'ollama', 4]]",
       "invalid length 4, expected fewer elements in array",
       {},
       "",
       Paths::Table},
      {"v = ['duo']", "invalid type: string \"duo\", expected struct DgxFormation", {}, "'duo'"},
      {"v = [{name = 'n', model = 'm', endpoint = 'In_cluster'}]",
       "unknown variant `In_cluster`, expected " + endpoints,
       {"endpoint"},
       "'In_cluster'"},
      {"v = [{name = 'n', model = 'm', endpoint = 'ollama-lb'}]",
       "unknown variant `ollama-lb`, expected " + endpoints,
       {"endpoint"},
       "'ollama-lb'"},
      {"v = [{name = 'n', model = 7}]", "invalid type: integer `7`, expected a string", {"model"}, "7"},
  };
  expect_errors<Formations>(formations);
  // There is no row for a missing field, since {} is a valid node; what fails is a wrong type or
  // too many elements.
  const ErrorRow nodes[] = {
      {"v = 'spark'", "invalid type: string \"spark\", expected a sequence", {}, "'spark'"},
      {"v = [true]", "invalid type: boolean `true`, expected struct DgxNode", {}, "true"},
      {"v = [{ssh_user = 1}]", "invalid type: integer `1`, expected a string", {"ssh_user"}, "1"},
      {"v = [['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h']]",
       "invalid length 8, expected fewer elements in array",
       {},
       "",
       Paths::Table},
  };
  expect_errors<Nodes>(nodes);
}

}  // namespace
}  // namespace sorv::config
