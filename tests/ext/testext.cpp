// Test-only extension over the boundary layer.
#include "python/boundary/args.hpp"
#include "python/boundary/bind.hpp"
#include "python/boundary/borrow.hpp"
#include "python/boundary/errors.hpp"
#include "python/boundary/json_args.hpp"
#include "python/boundary/module.hpp"
#include "python/boundary/types.hpp"
#include "python/boundary/value_class.hpp"

#include "base/expected.hpp"
#include "inference/reply_decoder.hpp"
#include "ipld/cbor.hpp"
#include "ipld/cid.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace sorv::py {

// A counter whose methods hold it shared or exclusively while they call back
// into Python, so the tests can re-enter it.
struct Counter {
  std::uint64_t value = 0;
};

template <>
struct Class<Counter> {
  static constexpr std::string_view kName = "Counter";
  static constexpr bool kBorrowed = true;
  static ClassDef def();
};

// Counts the destructions of the values it is part of, so the tests can see
// that an instance released its value exactly once.
std::uint64_t released_values = 0;

struct Probe {
  ~Probe() { ++released_values; }
};

// A value only the module makes, with attributes of each kind of row.
struct Tracked {
  std::string label;
  std::unique_ptr<Probe> probe = std::make_unique<Probe>();
};

template <>
struct Class<Tracked> {
  static constexpr std::string_view kName = "Tracked";
  static ClassDef def();
};

namespace {

constexpr Param kEchoParams[] = {{"text"}, {"data"}, {"number"}, {"extra", "7"}};
constexpr Signature kEcho{"echo", "", kEchoParams};

Ref echo(std::string_view text, Bytes data, std::uint64_t number, Optional<std::uint64_t> extra) {
  return Ref::steal(Py_BuildValue("(s#y#KK)", text.data(), static_cast<Py_ssize_t>(text.size()), data.data(),
                                  static_cast<Py_ssize_t>(data.size()), static_cast<unsigned long long>(number),
                                  static_cast<unsigned long long>(extra.value.value_or(7))));
}

constexpr Param kJoinParams[] = {{"items"}};
constexpr Signature kJoin{"join", "", kJoinParams};

std::string join(std::vector<std::string_view> items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += '|';
    out += items[i];
  }
  return out;
}

constexpr Param kMaybeParams[] = {{"value", "None"}};
constexpr Signature kMaybe{"maybe", "", kMaybeParams};

std::optional<std::uint64_t> maybe(Nullable<std::uint64_t> value) { return value.value; }

constexpr Param kKwOnlyParams[] = {{"a"}, {"b", nullptr, true}};
constexpr Signature kKwOnly{"kwonly", "", kKwOnlyParams};

std::uint64_t kwonly(std::uint64_t a, std::uint64_t b) { return a * 10 + b; }

constexpr Signature kPanic{"panic", "", {}};

void panic() { throw std::runtime_error("boom"); }

constexpr Param kTextParams[] = {{"text"}};
constexpr Signature kJsonRoundtrip{"json_roundtrip", "", kTextParams};
constexpr Signature kJsonElements{"json_elements", "", kTextParams};

// Through the boundary's JSON readers and writers, which raise themselves.
Ref json_roundtrip(std::string_view text) {
  auto value = json_value_from_text(text);
  if (!value) return {};
  return json_value_text(*value);
}

Ref json_elements(std::string_view text) {
  auto values = json_values_from_json(text);
  if (!values) return {};
  return json_array_text(*values);
}

constexpr Param kDataParams[] = {{"data"}};
constexpr Signature kUtf8Text{"utf8_text", "", kDataParams};

Ref utf8_text(Bytes data) {
  return checked_text_result(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

// The generic DAG-CBOR codec: decode one item strictly, encode it canonically.
constexpr Signature kDagCborReencode{"dag_cbor_reencode", "", kDataParams};

Result<ipld::Bytes> dag_cbor_reencode(Bytes data) {
  return SORV_TRY(ipld::encode_value(SORV_TRY(ipld::decode_value(data))));
}

// Any CID text, read by the CID string rules and printed in its text form;
// reading failures raise ValueError with the reader's reason.
constexpr Signature kCidText{"cid_text", "", kTextParams};

// A path argument comes back as the text the system calls would see.
constexpr Param kPathParams[] = {{"path"}};
constexpr Signature kPathText{"path_text", "", kPathParams};

std::string path_text(Path path) { return path.str(); }

// An error of the extension's own, which reaches Python as ValueError.
struct LabelError {
  std::string text;
  std::string display() const { return text; }
};

// A path argument next to a str one, from an operation whose result names
// its own error.
constexpr Param kFsPathParams[] = {{"path"}, {"label"}};
constexpr Signature kFsPathText{"fs_path_text", "", kFsPathParams};

std::expected<std::string, LabelError> fs_path_text(FsPath path, std::string_view label) {
  if (label.empty()) return std::unexpected(LabelError{"empty label"});
  return std::string(label) + ":" + path.text;
}

// A body in gzip or deflate through the reply decoder, handed to it in
// pieces of `piece` bytes and decoded `room` bytes at a time at most, as a
// transfer does; a body that does not decode raises ValueError with the
// reason.
constexpr Param kInflateParams[] = {{"data"}, {"coding"}, {"piece"}, {"room"}};
constexpr Signature kInflate{"inflate", "", kInflateParams};

std::expected<ipld::Bytes, LabelError> inflate(Bytes data, std::string_view coding, std::uint64_t piece,
                                               std::uint64_t room) {
  using inference::ReplyDecoder;
  if (piece == 0 || room == 0) return std::unexpected(LabelError{"piece and room must be positive"});
  ReplyDecoder decoder(coding == "deflate" ? ReplyDecoder::Format::kDeflate : ReplyDecoder::Format::kGzip, room);
  const std::string_view wire(reinterpret_cast<const char*>(data.data()), data.size());
  std::string out;
  for (std::size_t at = 0; at < wire.size(); at += piece) {
    decoder.take(wire.substr(at, piece));
    for (;;) {
      auto decoded = decoder.next();
      if (!decoded) return std::unexpected(LabelError{decoded.error()});
      if (decoded->empty()) break;
      if (decoded->size() > room) return std::unexpected(LabelError{"a piece past its room"});
      out += *decoded;
    }
  }
  if (auto r = decoder.finish(); !r) return std::unexpected(LabelError{r.error()});
  return ipld::Bytes(out.begin(), out.end());
}

constexpr FunctionDef kFunctions[] = {
    function<&dag_cbor_reencode, kDagCborReencode>("Decode one DAG-CBOR item and encode it canonically."),
    function<&ipld::Cid::from_text, kCidText>("Read a CID text and print its text form."),
    function<&json_roundtrip, kJsonRoundtrip>("Read one JSON document and write it back compactly."),
    function<&json_elements, kJsonElements>("Read a JSON array and write its elements back as an array."),
    function<&utf8_text, kUtf8Text>("Decode bytes that must be UTF-8."),
    function<&echo, kEcho>("Echo the converted arguments."),
    function<&join, kJoin>("Join a sequence of strings with '|'."),
    function<&maybe, kMaybe>("Return the value, or None."),
    function<&kwonly, kKwOnly>("A keyword-only parameter."),
    function<&panic, kPanic>("Raise an internal fault."),
    function<&path_text, kPathText>("Return a path as a C string."),
    function<&fs_path_text, kFsPathText>("Return a label and a path object's text."),
    function<&inflate, kInflate>("Decode a gzip or deflate body in pieces."),
};

constexpr Signature kCounterNew{"Counter", "", {}};

Counter new_counter() { return Counter{}; }

// The callback gets the instance itself; the borrow, not C++ constness, is
// what guards it while the callback runs.
constexpr Param kCallbackParams[] = {{"callback"}};
constexpr Signature kWithExclusive{"with_exclusive", "Counter", kCallbackParams};
constexpr Signature kWithShared{"with_shared", "Counter", kCallbackParams};

Ref with_exclusive(Object<Counter>& counter, PyObject* callback) {
  ++counter.value.value;
  return Ref::steal(PyObject_CallOneArg(callback, counter.ref().get()));
}

Ref with_shared(const Object<Counter>& counter, PyObject* callback) {
  return Ref::steal(PyObject_CallOneArg(callback, counter.ref().get()));
}

std::uint64_t counter_value(const Counter& counter) { return counter.value; }

constexpr MethodDef kCounterMethods[] = {
    method<&with_exclusive, kWithExclusive>("Hold exclusively and call back."),
    method<&with_shared, kWithShared>("Hold shared and call back."),
    method<&counter_value>("value", "The count."),
};

constexpr PyGetSetDef kCounterProperties[] = {
    property<&Counter::value>("count", "The count, as an attribute."),
};

}  // namespace

ClassDef Class<Counter>::def() {
  return {.module = "_sorv_testext",
          .doc = "Counter()\n--\n\nA re-entrant counter.",
          .new_slot = new_object<&new_counter, kCounterNew>,
          .properties = kCounterProperties,
          .methods = kCounterMethods};
}

namespace {

constexpr Param kLabelParams[] = {{"label"}};
constexpr Signature kTracked{"tracked", "", kLabelParams};

Tracked tracked(std::string_view label) { return Tracked{std::string(label)}; }

constexpr Signature kReleased{"released", "", {}};

std::uint64_t released() { return released_values; }

std::string tracked_repr(const Tracked& t) { return "Tracked(" + t.label + ")"; }

constexpr PyGetSetDef kTrackedProperties[] = {
    property<&Tracked::label>("label", "The label, as given."),
    property<[](const Tracked& t) { return t.label.size(); }>("length"),
};

}  // namespace

ClassDef Class<Tracked>::def() {
  return {.module = "_sorv_testext",
          .doc = "A value that only `tracked` makes.",
          .properties = kTrackedProperties,
          .slots = {slot(Py_tp_repr, text_slot<&tracked_repr>)}};
}

namespace {

constexpr FunctionDef kClassFunctions[] = {
    function<&tracked, kTracked>("A new Tracked instance."),
    function<&released, kReleased>("How many Tracked values were released."),
};

int exec_testext(PyObject* module) {
  if (!add_functions(module, kFunctions) || !add_functions(module, kClassFunctions)) return -1;
  for (auto [name, type] : {std::pair{"Counter", class_type<Counter>()}, std::pair{"Tracked", class_type<Tracked>()}})
    if (!type || !add_object(module, name, reinterpret_cast<PyObject*>(type))) return -1;
  if (!add_object(module, "PanicException", panic_exception_type())) return -1;
  return 0;
}

PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_testext)}, {0, nullptr}};
PyModuleDef kDef = {PyModuleDef_HEAD_INIT, "_sorv_testext", "", 0, nullptr, kSlots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace sorv::py

PyMODINIT_FUNC PyInit__sorv_testext() { return PyModuleDef_Init(&sorv::py::kDef); }
