#include "inference/process_generation.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace sorv::inference {
namespace {

std::atomic<int> built{0};
std::atomic<int> destroyed{0};

struct Counted {
  explicit Counted(std::uint64_t g) : generation(g) { ++built; }
  ~Counted() { ++destroyed; }
  void start() { ++starts; }
  const std::uint64_t generation;
  std::atomic<int> starts{0};
};

TEST(PerProcess, OneStartedInstanceOutOfARace) {
  static PerProcess<Counted> one;  // reachable for the leak checker: what it builds is never freed
  EXPECT_EQ(one.built(), nullptr);
  std::vector<std::thread> threads;
  std::vector<Counted*> seen(16);
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &one.get(); });
  for (std::thread& t : threads) t.join();
  for (Counted* c : seen) EXPECT_EQ(c, seen.front());
  EXPECT_EQ(seen.front()->starts.load(), 1);
  EXPECT_EQ(built.load() - destroyed.load(), 1);  // every builder that lost was destroyed
  EXPECT_EQ(one.built(), seen.front());
}

TEST(PerProcess, NothingStartsOnceClosed) {
  static PerProcess<Counted> one;  // reachable for the leak checker: what it builds is never freed
  EXPECT_EQ(one.close(), nullptr);
  EXPECT_EQ(one.get().starts.load(), 0);
  EXPECT_EQ(one.close(), &one.get());
}

TEST(PerProcess, AForkedChildBuildsItsOwnAndLeavesTheParentsAlone) {
  static PerProcess<Counted> one;  // reachable for the leak checker: what it builds is never freed
  Counted& parents = one.get();
  const std::uint64_t generation = process_generation();
  const pid_t pid = fork();
  if (pid == 0) {
    // No gtest assertions here: the child reports through its exit status.
    const bool ok = process_generation() == generation + 1 && one.built() == nullptr && &one.get() != &parents &&
                    one.get().generation == generation + 1 && parents.starts.load() == 1 && one.built() != &parents;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(process_generation(), generation);
  EXPECT_EQ(&one.get(), &parents);
}

}  // namespace
}  // namespace sorv::inference
