#include "platform/sys_error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace sorv::platform {
namespace {

// The one place the " (os error N)" texts are made: a failure the system did
// not number shows its text alone, a text the caller holds keeps whatever
// number it came with.
TEST(OsErrorText, TheSystemTextAndItsNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(SysError::from_errno(ENOTDIR)), "Not a directory (os error 20)");
  EXPECT_EQ(os_error_text(SysError::invalid_data("bad")), "bad");
  EXPECT_EQ(os_error_text("Is a directory", EISDIR), "Is a directory (os error 21)");
  EXPECT_EQ(os_error_text("Success", 0), "Success (os error 0)");
}

}  // namespace
}  // namespace sorv::platform
