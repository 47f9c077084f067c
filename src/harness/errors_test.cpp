/*
 * Pins the exact strings that harness errors render and the conversions that bring lower-layer
 * errors into HarnessError. Tables pair an error with its expected text, so a change of prefix,
 * escaping or kind mapping shows up as a failed comparison. Frame errors enter through from_frame,
 * run store and content store errors through base::pass_error. The last test stands apart and
 * checks which pairs of format names request_format_mismatch reports as differing.
 */
#include "errors.hpp"

#include "base/expected.hpp"
#include "frame/errors.hpp"
#include "run_store/errors.hpp"

#include <gtest/gtest.h>

namespace sorv::harness {
namespace {

TEST(HarnessError, DisplayPrefixesPerKind) {
  struct Case {
    HarnessError error;
    const char* display;
  } cases[] = {
      {HarnessError::storage("x"), "frame storage: x"},
      {HarnessError::conflict("x"), "run writer conflict: x"},
      {HarnessError::integrity("x"), "frame integrity: x"},
      {HarnessError::proposal("x"), "invalid proposal: x"},
      {HarnessError::budget("x"), "harness budget exhausted: x"},
      {HarnessError::access("x"), "frame access denied: x"},
      {selection_size_overflow(), "harness budget exhausted: selection size overflow"},
      {catalog_head_changed(), "invalid proposal: catalog head changed"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.display);
  // The display text is checked above; this checks the kind as a value of its own, since code can
  // branch on the kind without parsing the prefix.
  EXPECT_EQ(catalog_head_changed().kind, HarnessErrorKind::Proposal);
}

TEST(HarnessError, DebugForms) {
  const auto e = HarnessError::integrity("nested run record");
  EXPECT_EQ(e.debug(), "Integrity(\"nested run record\")");
  // With true, the argument moves to a line of its own, indented by four spaces and followed by a
  // comma.
  EXPECT_EQ(e.debug(true), "Integrity(\n    \"nested run record\",\n)");
  // A quote, a backslash and a newline in the text each come out as a two-character escape, so the
  // result stays on one line.
  EXPECT_EQ(HarnessError::storage("a\"b\\c\n").debug(), "Storage(\"a\\\"b\\\\c\\n\")");
  // Other controls and unprintable characters as \u{hex}; printable non-ASCII as is.
  EXPECT_EQ(HarnessError::storage("\x01\x7f\u00e9\u0301").debug(), "Storage(\"\\u{1}\\u{7f}\u00e9\\u{301}\")");
}

TEST(HarnessError, FromFrameErrorKeepsItsText) {
  // Fake offers display() and nothing else, so this test stops compiling if from_frame starts to
  // need more of its argument.
  struct Fake {
    std::string display() const { return "invalid CID: Input too short"; }
  };
  EXPECT_EQ(HarnessError::from_frame(Fake{}).display(), "frame integrity: invalid CID: Input too short");
}

// A run store failure reaches the caller as the harness error of the same
// kind, with the very text the run store gives it.
TEST(HarnessError, RunStoreErrorsPassOnWithTheirKindAndText) {
  using run_store::RunStoreError;
  struct Case {
    RunStoreError error;
    HarnessError passed;
    const char* display;
  } cases[] = {
      {RunStoreError::storage("source absent: x"), HarnessError::storage("source absent: x"),
       "frame storage: source absent: x"},
      {RunStoreError::conflict("run x already has a writer"), HarnessError::conflict("run x already has a writer"),
       "run writer conflict: run x already has a writer"},
      {RunStoreError::integrity("source substituted: x"), HarnessError::integrity("source substituted: x"),
       "frame integrity: source substituted: x"},
      {RunStoreError::budget("record bytes exceed limit 8"), HarnessError::budget("record bytes exceed limit 8"),
       "harness budget exhausted: record bytes exceed limit 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    // The run store error already renders with the harness prefix, so the text must be the same
    // before and after passing on.
    EXPECT_EQ(c.error.display(), c.display);
    const HarnessError passed = base::pass_error<HarnessError>(c.error);
    EXPECT_EQ(passed, c.passed);
    EXPECT_EQ(passed.display(), c.display);
  }
  // A content-store failure passes through the run store's wrapping.
  const frame::StoreError backend = frame::StoreError::backend(frame::StoreOp::Get, "disk gone");
  // The operation's name is joined to the detail, giving "Get: disk gone" under kind Storage.
  EXPECT_EQ(base::pass_error<HarnessError>(backend), HarnessError::storage("Get: disk gone"));
}

TEST(RequestFormat, CompositionContextAlwaysFits) {
  EXPECT_FALSE(request_format_mismatch("composition-context-v1", "anthropic"));
  EXPECT_FALSE(request_format_mismatch("openai", "openai"));
  EXPECT_TRUE(request_format_mismatch("openai", "anthropic"));
  // The exemption belongs to the exact v1 name: with v2 the two names are compared like others,
  // and they differ.
  EXPECT_TRUE(request_format_mismatch("composition-context-v2", "openai"));
}

}  // namespace
}  // namespace sorv::harness
