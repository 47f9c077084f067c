// Fuzzes the head-file reader on the file's bytes. A head it reads is a
// dag-cbor profile Cid that reads back from the text the writer would put in
// the file; white space around the text never changes what is read; a
// refusal is an integrity failure with a text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "run_store/writer_lock.hpp"

namespace {

using namespace sorv;

void require(bool ok) {
  if (!ok) std::abort();
}

using base::bytes_of;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  auto head = run_store::parse_head_file(input);

  // Line breaks, tabs, a no-break space and an ideographic space around it.
  const std::string padded = " \t\r\n\u00a0" + std::string(reinterpret_cast<const char*>(data), size) + "\u3000\n";
  auto padded_head = run_store::parse_head_file(bytes_of(padded));
  require(head.has_value() == padded_head.has_value());
  if (!head) {
    require(head.error().kind == run_store::RunStoreErrorKind::Integrity && !head.error().message.empty());
    return 0;
  }
  require(*padded_head == *head);
  require(ipld::check_dag_cbor_cid(*head).has_value());
  // What advance_head writes.
  auto written = run_store::parse_head_file(bytes_of(head->to_string() + "\n"));
  require(written && *written == *head);
  return 0;
}
