#include "platform/durable_replace.hpp"

#include "platform/file_util.hpp"
#include "platform/power_loss_env.hpp"
#include "platform/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

namespace sorv::config {
namespace {

using platform::read_file;
using platform::TempDir;

platform::Env& env() { return platform::default_env(); }

// A configuration file rewritten by the label migration: a power cut after
// any number of file operations leaves the old or the new contents under the
// name, never an empty or torn file.
TEST(DurableReplace, PowerLossAtEveryStepLeavesOldOrNew) {
  const std::string old_text = "[tenacity]\ndefault = \"relaxed\"\n";
  const std::string new_text = "[initiative]\ndefault = \"patient\"\n";
  bool finished = false;
  for (std::uint64_t budget = 0; !finished && budget < 64; ++budget) {
    SCOPED_TRACE(budget);
    TempDir root;
    platform::PowerLossEnv disk(env(), root.path());
    const std::string path = root / "config.toml";
    {
      auto file = disk.open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
      ASSERT_TRUE(file.has_value());
      ASSERT_TRUE(
          platform::write_all(disk, *file, {reinterpret_cast<const std::uint8_t*>(old_text.data()), old_text.size()}));
      ASSERT_TRUE(disk.sync(*file));
      ASSERT_TRUE(disk.sync_dir(root.path()));
    }
    disk.cut_after(budget);
    finished = platform::replace_file_durably(disk, path, new_text).has_value();
    disk.cut();
    TempDir image;
    disk.materialize(image.path());
    const std::string survived = read_file(image / "config.toml");
    if (finished) {
      EXPECT_EQ(survived, new_text);
    } else {
      EXPECT_TRUE(survived == old_text || survived == new_text) << survived;
    }
  }
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace sorv::config
