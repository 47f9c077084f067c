// Shared by the journal record tests: the fixture table of testdata, generic
// edits of fixture values (to build refused blocks without our writers), and
// the error texts of reads.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/record_test_support.hpp"
#include "ipld/cbor.hpp"
#include "ipld/test_support.hpp"

namespace sorv::journal::testing {

using frame::testing::D;
using frame::testing::MemoryStore;
using frame::testing::R;
using ipld::Bytes;
using ipld::Cid;
using ipld::Value;
using ipld::testing::hex;
using ipld::testing::unhex;

struct Fixture {
  std::string cid;  // text form
  Bytes bytes;
};

// testdata/session_records.tsv by name.
inline const std::map<std::string, Fixture>& fixtures() {
  static const std::map<std::string, Fixture> table = [] {
    std::map<std::string, Fixture> out;
    for (const auto& row : ipld::testing::read_tsv(SORV_TESTDATA "/session_records.tsv"))
      out[row.at(0)] = {row.at(1), unhex(row.at(2))};
    return out;
  }();
  return table;
}

inline const Bytes& fixture(const std::string& name) { return fixtures().at(name).bytes; }

// A fixture as a generic value.
inline Value generic(const std::string& name) { return *ipld::decode_value(fixture(name)); }

// A step into a value: a map key or an array index.
struct Step {
  Step(const char* key) : key(key) {}  // NOLINT: implicit, for paths like {"entries", 0, "span"}
  Step(int index) : index(static_cast<std::size_t>(index)), is_index(true) {}  // NOLINT
  std::string key;
  std::size_t index = 0;
  bool is_index = false;
};

// `v` with the value at `path` replaced by `f(old)`; at a map key that is
// absent, `old` is null. `f` returning nullopt removes the key.
template <class F>
Value edit(const Value& v, const std::vector<Step>& path, F&& f, std::size_t depth = 0) {
  if (depth == path.size()) return *f(v);
  if (!path[depth].is_index) {
    const std::string* key = &path[depth].key;
    std::vector<ipld::MapEntry> entries = *v.as_map();
    bool found = false;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->key != *key) continue;
      found = true;
      if (depth + 1 == path.size()) {
        auto next = f(it->value);
        if (!next) {
          entries.erase(it);
          break;
        }
        it->value = std::move(*next);
      } else {
        it->value = edit(it->value, path, f, depth + 1);
      }
      break;
    }
    if (!found && depth + 1 == path.size())
      if (auto next = f(Value::null())) entries.push_back({*key, std::move(*next)});
    return Value::map(std::move(entries));
  }
  ipld::List items = *v.as_list();
  auto& item = items.at(path[depth].index);
  item = edit(item, path, f, depth + 1);
  return Value::list(std::move(items));
}

inline Value with(const Value& v, const std::vector<Step>& path, Value value) {
  return edit(v, path, [&](const Value&) { return std::optional<Value>(value); });
}

inline Value without(const Value& v, const std::vector<Step>& path) {
  return edit(v, path, [](const Value&) { return std::optional<Value>(); });
}

inline Bytes encode(const Value& v) { return *ipld::encode_value(v); }

// The text a caller sees for a result: its error's display, or "ok".
template <class T, class E>
std::string outcome_text(const std::expected<T, E>& result) {
  if (result) return "ok";
  return result.error().display();
}

// Expected texts, built the way the decoder renders a record's refusal.
inline std::string decode_text(std::string_view detail) {
  return "failed to decode value from canonical dag-cbor: " + std::string(detail);
}
inline std::string refusal(std::string_view message) { return decode_text("Msg(\"" + std::string(message) + "\")"); }
inline std::string mismatch(const Cid& cid) {
  return "typed read did not preserve the identity named by " + cid.to_string();
}
inline std::string raw_profile_refusal() {
  return refusal("CID is not the content-addressable profile: expected dag-cbor codec 0x71, got 0x55");
}
inline std::string dag_profile_refusal() {
  return refusal("CID is not the content-addressable profile: expected raw codec 0x55, got 0x71");
}

// Reads `bytes` filed under their own Cid with `read(store, cid)`; the result's text.
template <class Read>
std::string read_text(const Bytes& bytes, Read&& read, Cid* cid_out = nullptr) {
  MemoryStore store;
  const Cid cid = store.file(bytes);
  if (cid_out) *cid_out = cid;
  return outcome_text(read(store, cid));
}

}  // namespace sorv::journal::testing
