#include "coder/task_reply.hpp"

#include "base/expected.hpp"
#include "json/record.hpp"

#include <utility>

namespace sorv::coder {

namespace {

using json::Error;
using json::Reader;
using json::RecordShape;

constexpr std::uint64_t bits(std::initializer_list<int> fields) {
  std::uint64_t out = 0;
  for (int f : fields) out |= std::uint64_t{1} << f;
  return out;
}

constexpr std::string_view kReplyFields[] = {"model_id",     "content",        "diff",         "empty_diff",
                                             "diff_applied", "emission_shape", "raw_emission", "metrics"};
constexpr RecordShape kReplyShape{"struct TaskReply", "struct TaskReply with 8 elements", kReplyFields, true, false,
                                  bits({5, 6, 7})};

constexpr std::string_view kMetricsFields[] = {"elapsed_ms", "usage",    "attempts",       "cost_usd",
                                               "model_id",   "endpoint", "hallucinations", "end_reason"};
constexpr RecordShape kMetricsShape{"struct TurnMetrics", "struct TurnMetrics with 8 elements", kMetricsFields, true,
                                    false, bits({1, 2, 3, 6, 7})};

constexpr std::string_view kUsageFields[] = {"input_tokens", "output_tokens"};
constexpr RecordShape kUsageShape{"struct TokenUsage", "struct TokenUsage with 2 elements", kUsageFields, true};

constexpr std::string_view kTotalsFields[] = {"attempts", "usage_missing", "in_tokens", "out_tokens",
                                              "usage_complete"};
constexpr RecordShape kTotalsShape{"struct UsageTotals", "struct UsageTotals with 5 elements", kTotalsFields, true};

// ---------------------------------------------------------------------------
// Writing

void key(std::string& out, std::string_view name) {
  json::append_string(out, name);
  out += ':';
}

void member(std::string& out, std::string_view name, std::string_view text) {
  key(out, name);
  json::append_string(out, text);
  out += ',';
}

void member(std::string& out, std::string_view name, std::uint64_t n) {
  key(out, name);
  json::append_u64(out, n);
  out += ',';
}

void member(std::string& out, std::string_view name, bool b) {
  key(out, name);
  out += b ? "true" : "false";
  out += ',';
}

// Members are written with a trailing comma, which closing replaces.
void close(std::string& out) {
  if (out.ends_with(',')) out.back() = '}';
  else out += '}';
}

void append_metrics(std::string& out, const TurnMetrics& m) {
  out += '{';
  member(out, "elapsed_ms", m.elapsed_ms);
  if (m.usage) {
    key(out, "usage");
    out += '{';
    member(out, "input_tokens", std::uint64_t{m.usage->input_tokens});
    member(out, "output_tokens", std::uint64_t{m.usage->output_tokens});
    close(out);
    out += ',';
  }
  if (m.attempts) {
    key(out, "attempts");
    out += '{';
    member(out, "attempts", std::uint64_t{m.attempts->attempts});
    member(out, "usage_missing", std::uint64_t{m.attempts->usage_missing});
    member(out, "in_tokens", m.attempts->in_tokens);
    member(out, "out_tokens", m.attempts->out_tokens);
    member(out, "usage_complete", m.attempts->usage_complete);
    close(out);
    out += ',';
  }
  if (m.cost_usd) {
    key(out, "cost_usd");
    json::append_f64(out, *m.cost_usd);
    out += ',';
  }
  member(out, "model_id", m.model_id);
  member(out, "endpoint", m.endpoint);
  if (m.hallucinations != 0) member(out, "hallucinations", std::uint64_t{m.hallucinations});
  if (m.end_reason) member(out, "end_reason", kEndReasonNames[static_cast<std::size_t>(*m.end_reason)]);
  close(out);
}

// ---------------------------------------------------------------------------
// Reading

std::expected<bool, Error> take_null(Reader& reader) {
  auto kind = reader.peek_kind();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != Reader::Kind::kNull) return false;
  if (auto null = reader.read_null(); !null) return std::unexpected(std::move(null.error()));
  return true;
}

std::expected<void, Error> read_text(Reader& reader, std::string& out) {
  out = SORV_TRY(reader.read_string());
  return {};
}

std::expected<void, Error> read_optional_text(Reader& reader, std::optional<std::string>& out) {
  if (SORV_TRY(take_null(reader))) {
    out.reset();
    return {};
  }
  out = std::string(SORV_TRY(reader.read_string()));
  return {};
}

std::expected<void, Error> read_u32(Reader& reader, std::uint32_t& out) {
  out = SORV_TRY(reader.read_u32());
  return {};
}

std::expected<void, Error> read_usage(Reader& reader, std::optional<TokenUsage>& out) {
  if (SORV_TRY(take_null(reader))) {
    out.reset();
    return {};
  }
  TokenUsage usage;
  SORV_TRY(json::read_record(reader, kUsageShape, [&](std::size_t field) {
    return read_u32(reader, field == 0 ? usage.input_tokens : usage.output_tokens);
  }));
  out = usage;
  return {};
}

std::expected<void, Error> read_totals(Reader& reader, std::optional<UsageTotals>& out) {
  if (SORV_TRY(take_null(reader))) {
    out.reset();
    return {};
  }
  UsageTotals totals;
  SORV_TRY(json::read_record(reader, kTotalsShape, [&](std::size_t field) -> std::expected<void, Error> {
    switch (field) {
      case 0: return read_u32(reader, totals.attempts);
      case 1: return read_u32(reader, totals.usage_missing);
      case 2: totals.in_tokens = SORV_TRY(reader.read_u64()); return {};
      case 3: totals.out_tokens = SORV_TRY(reader.read_u64()); return {};
      default: totals.usage_complete = SORV_TRY(reader.read_bool()); return {};
    }
  }));
  out = totals;
  return {};
}

std::expected<void, Error> read_metrics(Reader& reader, std::optional<TurnMetrics>& out) {
  if (SORV_TRY(take_null(reader))) {
    out.reset();
    return {};
  }
  TurnMetrics m;
  SORV_TRY(json::read_record(reader, kMetricsShape, [&](std::size_t field) -> std::expected<void, Error> {
    switch (field) {
      case 0: m.elapsed_ms = SORV_TRY(reader.read_u64()); return {};
      case 1: return read_usage(reader, m.usage);
      case 2: return read_totals(reader, m.attempts);
      case 3:
        if (SORV_TRY(take_null(reader))) m.cost_usd.reset();
        else m.cost_usd = SORV_TRY(reader.read_f64());
        return {};
      case 4: return read_text(reader, m.model_id);
      case 5: return read_text(reader, m.endpoint);
      case 6: return read_u32(reader, m.hallucinations);
      default:
        if (SORV_TRY(take_null(reader))) m.end_reason.reset();
        else m.end_reason = static_cast<EndReason>(SORV_TRY(reader.read_variant(kEndReasonNames)));
        return {};
    }
  }));
  out = std::move(m);
  return {};
}

std::expected<TaskReply, Error> read_reply(Reader& reader) {
  TaskReply r;
  SORV_TRY(json::read_record(reader, kReplyShape, [&](std::size_t field) -> std::expected<void, Error> {
    switch (field) {
      case 0: return read_text(reader, r.model_id);
      case 1: return read_text(reader, r.content);
      case 2: return read_text(reader, r.diff);
      case 3: r.empty_diff = SORV_TRY(reader.read_bool()); return {};
      case 4: r.diff_applied = SORV_TRY(reader.read_bool()); return {};
      case 5: return read_optional_text(reader, r.emission_shape);
      case 6: return read_optional_text(reader, r.raw_emission);
      default: return read_metrics(reader, r.metrics);
    }
  }));
  return r;
}

}  // namespace

std::string encode_task_reply(const TaskReply& r) {
  std::string out = "{";
  member(out, "model_id", r.model_id);
  member(out, "content", r.content);
  member(out, "diff", r.diff);
  member(out, "empty_diff", r.empty_diff);
  member(out, "diff_applied", r.diff_applied);
  if (r.emission_shape) member(out, "emission_shape", *r.emission_shape);
  if (r.raw_emission) member(out, "raw_emission", *r.raw_emission);
  if (r.metrics) {
    key(out, "metrics");
    append_metrics(out, *r.metrics);
    out += ',';
  }
  close(out);
  return out;
}

std::expected<TaskReply, Error> decode_task_reply(std::string_view text) {
  return json::read_document(text, read_reply);
}

}  // namespace sorv::coder
