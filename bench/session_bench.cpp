// Durable appends and restore-and-replay of the harness session on one disk.
//
//   session_bench DIR [appends, default 400] [replayed records, default 10000]
//   session_bench --requests DIR   only the model requests (the lines from
//                                  fsyncs_per_request on)
//
// DIR must exist; the runs go into fresh subdirectories of it. Prints
// tab-separated lines "name<TAB>value" for bench/session_bench.py:
//   record_bytes              canonical bytes of one small journal node
//   transcript_appends_per_s  durable appends of a record that names no event
//   prompt_appends_per_s      an operator prompt: material, root, event, record
//   fsyncs_per_transcript     file and directory syncs of one such append
//   fsyncs_per_prompt
//   replayed_records          the journal restored (genesis excluded)
//   replay_records_per_s      restore: walk, verify, admit again, resume
//   replay_head               the head that restore left (for --restore)
//   replay_nodes              the journal's nodes after the restore, genesis
//                             and the resume record included: a walk of the
//                             chain from replay_head visits as many
//   fsyncs_per_synced_message file and directory syncs of a transcript sync
//                             that records one new message
//   sync_us_n{N}              the N-th sync of a growing transcript (N-1
//                             messages matched, one recorded), N = 10, 100,
//                             1000, without syncs to disk
//   matched_sync_us_n{N}      a sync of the same N messages, all matched
//   fsyncs_per_request        file and directory syncs of a new request whose
//                             messages are all recorded already
//   request_bytes_n{N}        the bytes of a request of N messages (OpenAI
//                             chat), N = 10, 100, 1000
//   request_us_n{N}           the request of N messages after the one of N-1
//                             (one new message), without syncs to disk
//   repeat_request_us_n{N}    the same request again (every message matched)
//   render_hash_us_n{N}       rendering its projection from the store and
//                             hashing the bytes, as each admission does
//   disk_request_us_n{N}      the repeated request on the disk, every sync made
#include "harness/render.hpp"
#include "harness/request.hpp"
#include "harness/restore.hpp"
#include "harness/session_test_support.hpp"
#include "harness/transcript.hpp"
#include "journal/journal_read.hpp"
#include "journal/projection.hpp"
#include "platform/fault_env.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace sorv;
using harness::Session;
using harness::testing::record_intervention;
using harness::testing::record_prompt;
using harness::testing::record_transcript;
using Clock = std::chrono::steady_clock;
using platform::NoSyncEnv;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "session_bench: %s\n", what.c_str());
  std::exit(1);
}

template <typename T, typename E>
T check(std::expected<T, E> value, const char* what) {
  if (!value) die(std::string(what) + ": " + value.error().display());
  return std::move(*value);
}

Session create(const std::string& dir, platform::Env& env) {
  auto store = check(run_store::open_run_store(dir, 1 << 20, env), "open");
  return check(harness::create_session(std::move(store), {}), "create");
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int syncs(const platform::FaultEnv& env) { return env.count(platform::Op::Sync) + env.count(platform::Op::SyncDir); }

// The i-th message of a conversation that alternates user and assistant, with
// some 200 bytes of content.
json::Value conversation_message(std::size_t i) {
  json::Value::Object message;
  message.emplace("content", "message " + std::to_string(i) + ": " + std::string(180, 'a' + static_cast<char>(i % 26)));
  message.emplace("role", i % 2 ? "assistant" : "user");
  return json::Value(std::move(message));
}

template <typename F>
double microseconds(int rounds, F&& f) {
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) f();
  return seconds_since(start) * 1e6 / rounds;
}

// The n-th request of a growing conversation: it renders and commits the
// whole request, so its cost follows the request's size; what must not
// grow is the work per message.
void requests(const std::string& base, platform::FaultEnv& counted) {
  NoSyncEnv fast{platform::default_env()};
  const json::Value body = json::parse(R"({"model":"m","temperature":0.2})").value();
  auto request = [&body](Session& s, const std::vector<json::Value>& messages) {
    return check(harness::record_rendered_request(s, body, "openai", messages), "request");
  };
  {
    Session s = create(base + "/request_syncs", counted);
    const std::vector<json::Value> messages{conversation_message(0), conversation_message(1)};
    request(s, messages);
    // The same messages under another body: a new template, projection,
    // request bytes and record, and the two appends.
    const json::Value other = json::parse(R"({"model":"m","temperature":0.3})").value();
    const int before = syncs(counted);
    check(harness::record_rendered_request(s, other, "openai", messages), "request");
    std::printf("fsyncs_per_request\t%d\n", syncs(counted) - before);
  }
  Session s = create(base + "/requests", fast);
  Session disk = create(base + "/disk_requests", platform::default_env());
  std::vector<json::Value> messages;
  for (std::size_t n : {10u, 100u, 1000u}) {
    while (messages.size() + 1 < n) messages.push_back(conversation_message(messages.size()));
    request(s, messages);
    request(disk, messages);
    messages.push_back(conversation_message(messages.size()));
    auto start = Clock::now();
    const harness::RecordedRequest recorded = request(s, messages);
    std::printf("request_us_n%zu\t%.1f\n", n, seconds_since(start) * 1e6);
    std::printf("request_bytes_n%zu\t%zu\n", n, recorded.bytes.size());
    const int rounds = n < 1000 ? 100 : 10;
    std::printf("repeat_request_us_n%zu\t%.1f\n", n, microseconds(rounds, [&] { request(s, messages); }));
    auto read = journal::read_projection(s.store(), recorded.projection);
    if (!read) die("projection: " + read.error().display());
    const journal::Projection projection = std::move(*read);
    // A rendering of 10 messages takes some tens of microseconds: enough of
    // them to fill about 50 ms, so that one figure is not one scheduling
    // quantum of this process.
    const int renders = static_cast<int>(15000 / n);
    std::printf("render_hash_us_n%zu\t%.1f\n", n, microseconds(renders, [&] {
                  const std::string bytes = check(harness::render_projection(projection, s.store()), "render");
                  if (ipld::cid_of_bytes(ipld::Codec::Raw, bytes).digest.empty()) die("hash");
                }));
    request(disk, messages);
    std::printf("disk_request_us_n%zu\t%.1f\n", n, microseconds(5, [&] { request(disk, messages); }));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--restore") {
    // Restores the run at DIR from HEAD ROUNDS times, each from the head the
    // one before left, and prints the last head: for profiling a restore
    // apart from the writes that build the run.
    auto parsed = ipld::parse_dag_cbor_cid(argv[3]);
    if (!parsed) die("head: " + parsed.error().display());
    ipld::Cid head = *parsed;
    for (int i = 0; i < std::atoi(argv[4]); ++i) {
      head = check(harness::restore(argv[2], head, "local-session"), "restore").head();
    }
    std::printf("replay_head\t%s\n", head.to_string().c_str());
    return 0;
  }
  if (argc == 3 && std::string(argv[1]) == "--requests") {
    // Only the model requests, for measuring or profiling them apart.
    platform::FaultEnv counted{platform::default_env()};
    requests(argv[2], counted);
    return 0;
  }
  if (argc < 2) {
    die("usage: session_bench DIR [appends] [replayed records] | --requests DIR | --restore DIR HEAD ROUNDS");
  }
  const std::string base = argv[1];
  const int appends = argc > 2 ? std::atoi(argv[2]) : 400;
  const int replayed = argc > 3 ? std::atoi(argv[3]) : 10000;

  platform::FaultEnv counted{platform::default_env()};
  {
    Session s = create(base + "/appends", counted);
    check(record_transcript(s, {}), "append");
    auto node = journal::encode_journal_node(
        frame::node_with_parent(journal::JournalRecord(journal::records::Transcript{}), s.head()));
    if (!node) die(node.error().display());
    std::printf("record_bytes\t%zu\n", node->size());

    int before = syncs(counted);
    check(record_transcript(s, {}), "append");
    std::printf("fsyncs_per_transcript\t%d\n", syncs(counted) - before);
    before = syncs(counted);
    check(record_prompt(s, "a prompt"), "prompt");
    std::printf("fsyncs_per_prompt\t%d\n", syncs(counted) - before);

    auto start = Clock::now();
    for (int i = 0; i < appends; ++i) check(record_transcript(s, {}), "append");
    std::printf("transcript_appends_per_s\t%.1f\n", appends / seconds_since(start));
    start = Clock::now();
    for (int i = 0; i < appends / 2; ++i) check(record_prompt(s, "prompt " + std::to_string(i)), "prompt");
    std::printf("prompt_appends_per_s\t%.1f\n", (appends / 2) / seconds_since(start));

    const std::vector<json::Value> one{conversation_message(0)};
    before = syncs(counted);
    check(harness::sync_transcript(s, one), "sync");
    std::printf("fsyncs_per_synced_message\t%d\n", syncs(counted) - before);
  }

  // The n-th sync of a growing transcript: its cost must follow n, not the
  // syncs before it.
  NoSyncEnv fast{platform::default_env()};
  {
    Session s = create(base + "/sync", fast);
    std::vector<json::Value> messages;
    for (std::size_t n : {10u, 100u, 1000u}) {
      while (messages.size() + 1 < n) messages.push_back(conversation_message(messages.size()));
      check(harness::sync_transcript(s, messages), "sync");
      messages.push_back(conversation_message(messages.size()));
      const auto start = Clock::now();
      check(harness::sync_transcript(s, messages), "sync");
      std::printf("sync_us_n%zu\t%.1f\n", n, seconds_since(start) * 1e6);
      const double matched =
          microseconds(n < 1000 ? 200 : 20, [&] { check(harness::sync_transcript(s, messages), "sync"); });
      std::printf("matched_sync_us_n%zu\t%.1f\n", n, matched);
    }
  }

  requests(base, counted);

  // A journal of prompts, notes on them and transcripts, written without
  // syncs (only the restore is measured), then restored durably.
  ipld::Cid head;
  {
    Session s = create(base + "/replay", fast);
    ipld::Cid prompt;
    for (int i = 0; s.journal_length() <= static_cast<std::uint64_t>(replayed); ++i) {
      switch (i % 3) {
        case 0: prompt = check(record_prompt(s, "prompt " + std::to_string(i)), "prompt"); break;
        case 1: check(record_intervention(s, "note " + std::to_string(i), prompt), "note"); break;
        default: check(record_transcript(s, {prompt}), "transcript"); break;
      }
    }
    head = s.head();
  }
  ::sync();
  auto start = Clock::now();
  Session restored = check(harness::restore(base + "/replay", head, "local-session"), "restore");
  const double took = seconds_since(start);
  std::printf("replayed_records\t%d\n", replayed);
  std::printf("replay_records_per_s\t%.1f\n", replayed / took);
  std::printf("replay_head\t%s\n", restored.head().to_string().c_str());
  std::printf("replay_nodes\t%llu\n", static_cast<unsigned long long>(restored.journal_length()));
  return 0;
}
