// Durable appends and restore-and-replay of the harness session on one disk.
//
//   session_bench DIR [appends, default 400] [replayed records, default 10000]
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
#include "harness/restore.hpp"
#include "harness/session_test_support.hpp"
#include "journal/journal_read.hpp"
#include "platform/fault_env.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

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

template <typename T>
T check(std::expected<T, harness::HarnessError> value, const char* what) {
  if (!value) die(std::string(what) + ": " + value.error().display());
  return std::move(*value);
}

Session create(const std::string& dir, platform::Env& env) {
  auto store = check(harness::open_run_store(dir, 1 << 20, env), "open");
  return check(harness::create_session(std::move(store), {}), "create");
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int syncs(const platform::FaultEnv& env) { return env.count(platform::Op::Sync) + env.count(platform::Op::SyncDir); }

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
  if (argc < 2) die("usage: session_bench DIR [appends] [replayed records] | --restore DIR HEAD ROUNDS");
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
  }

  // A journal of prompts, notes on them and transcripts, written without
  // syncs (only the restore is measured), then restored durably.
  NoSyncEnv fast{platform::default_env()};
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
  return 0;
}
