/*
 * Turns a TaskReply into JSON text and back by walking each record's `kFields` with two visitors.
 * AppendValue writes one value per call and ReadValue reads one; both pass themselves on for
 * nested records, so the metrics and the usage inside them take the same path as the top record.
 * Encoding appends to a single string and has no error path, while decoding moves one shared
 * Reader forward and hands a failure up to the caller.
 */
#include "coder/task_reply.hpp"

#include "base/expected.hpp"
#include "json/record.hpp"

#include <utility>

namespace sorv::coder {

namespace {

using json::Error;
using json::Reader;
using Done = std::expected<void, Error>;

// Every record of the turn skips keys it does not know: newer workers may add
// some.
constexpr json::ShapeRules kSkipUnknown{.skip_unknown_keys = true};
template <class R>
extern const json::RecordShape kShape;  // a record without a shape below does not link
// The quoted name shows up in refusals, as in `invalid length 4, expected struct TaskReply with 8
// elements`.
template <>
constexpr json::RecordShape kShape<TaskReply> = json::shape_of<TaskReply>("struct TaskReply", kSkipUnknown);
template <>
constexpr json::RecordShape kShape<TurnMetrics> = json::shape_of<TurnMetrics>("struct TurnMetrics", kSkipUnknown);
template <>
constexpr json::RecordShape kShape<TokenUsage> = json::shape_of<TokenUsage>("struct TokenUsage", kSkipUnknown);
template <>
constexpr json::RecordShape kShape<UsageTotals> = json::shape_of<UsageTotals>("struct UsageTotals", kSkipUnknown);

// The values of the turn's fields, by member type; a field its form leaves
// out never comes here.
struct AppendValue {
  void operator()(std::string& out, const std::string& text, const auto&) const { json::append_string(out, text); }
  // Members must match an overload's type exactly: a plain `int` would be ambiguous among the
  // integer, bool and double overloads and would not compile.
  void operator()(std::string& out, std::uint64_t n, const auto&) const { json::append_u64(out, n); }
  void operator()(std::string& out, std::uint32_t n, const auto&) const { json::append_u64(out, n); }
  void operator()(std::string& out, bool b, const auto&) const { out += b ? "true" : "false"; }
  void operator()(std::string& out, double d, const auto&) const { json::append_f64(out, d); }
  void operator()(std::string& out, EndReason reason, const auto&) const {
    // The enumerator's value is the index, so VerificationIncomplete (11) picks the twelfth name;
    // a value outside the enum would read past the table.
    json::append_string(out, kEndReasonNames[static_cast<std::size_t>(reason)]);
  }
  template <base::Declared R>
  void operator()(std::string& out, const R& record, const auto&) const {
    json::append_declared(out, record, *this);
  }
  // Dereferences without a check, so it relies on empty optionals being left out before this call.
  template <class T>
  void operator()(std::string& out, const std::optional<T>& value, const auto& field) const {
    (*this)(out, *value, field);
  }
};

struct ReadValue {
  Reader& reader;

  Done operator()(std::string& text, const auto&) const {
    text = SORV_TRY(reader.read_string());
    return {};
  }
  Done operator()(std::uint64_t& n, const auto&) const {
    n = SORV_TRY(reader.read_u64());
    return {};
  }
  Done operator()(std::uint32_t& n, const auto&) const {
    // 4294967296 is refused here rather than wrapped to 0.
    n = SORV_TRY(reader.read_u32());
    return {};
  }
  Done operator()(bool& b, const auto&) const {
    b = SORV_TRY(reader.read_bool());
    return {};
  }
  Done operator()(double& d, const auto&) const {
    d = SORV_TRY(reader.read_f64());
    return {};
  }
  Done operator()(EndReason& reason, const auto&) const {
    // The position of the matched name becomes the enumerator, the reverse of the lookup in
    // AppendValue.
    reason = static_cast<EndReason>(SORV_TRY(reader.read_variant(kEndReasonNames)));
    return {};
  }
  template <base::Declared R>
  Done operator()(R& record, const auto&) const {
    return json::read_declared(reader, kShape<R>, record, *this);
  }
  // null or the value: both forms of an absent optional.
  template <class T>
  Done operator()(std::optional<T>& value, const auto& field) const {
    if (SORV_TRY(reader.peek_kind()) == Reader::Kind::kNull) {
      SORV_TRY(reader.read_null());
      value.reset();
      return {};
    }
    // The value is created first and filled in place; if the read fails, the half-filled record is
    // dropped with the error.
    return (*this)(value.emplace(), field);
  }
};

}  // namespace

std::string encode_task_reply(const TaskReply& reply) {
  std::string out;
  // The 0 fills the field parameter, which the record overload ignores, as the top record is no
  // field of another.
  AppendValue{}(out, reply, 0);
  return out;
}

std::expected<TaskReply, Error> decode_task_reply(std::string_view text) {
  return json::read_document(text, [](Reader& reader) -> std::expected<TaskReply, Error> {
    TaskReply reply;
    SORV_TRY(ReadValue{reader}(reply, 0));
    return reply;
  });
}

}  // namespace sorv::coder
