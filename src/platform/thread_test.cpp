#include "platform/thread.hpp"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/other_user.hpp"

// While set, every allocation of the thread that set it fails, as where
// memory has run out.
thread_local bool every_new_fails = false;

void* operator new(std::size_t size) {
  if (every_new_fails) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace sorv::platform {
namespace {

TEST(StartThread, RunsTheBodyOnAThreadOfItsOwn) {
  std::thread::id ran_on;
  auto started = start_thread([&ran_on] { ran_on = std::this_thread::get_id(); }, "count");
  ASSERT_TRUE(started) << started.error().display();
  const std::thread::id plain = started->get_id();
  started->join();
  EXPECT_EQ(ran_on, plain);
  EXPECT_NE(ran_on, std::this_thread::get_id());
  auto jthread = start_thread<std::jthread>([&ran_on] { ran_on = std::this_thread::get_id(); }, "count");
  ASSERT_TRUE(jthread) << jthread.error().display();
  const std::thread::id joined = jthread->get_id();
  jthread->join();
  EXPECT_EQ(ran_on, joined);
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

// A machine out of processes or threads: the refusal is a value naming what
// the thread was for, with the system's errno and text; the body never ran,
// and what it owned is freed on the caller's thread.
TEST(StartThread, ARefusalNamesTheThreadAndRunsNothing) {
  const testing::Starved starved = testing::check_starved([]() -> std::string {
    bool ran = false;
    auto owned = std::make_shared<int>(0);
    std::weak_ptr<int> seen = owned;
    auto started = start_thread<std::jthread>([&ran, owned = std::move(owned)] { ran = true; }, "read its output");
    if (started) return "a thread started";
    const SysError want{kind_of_errno(EAGAIN), EAGAIN,
                        "could not start a thread to read its output: " + errno_text(EAGAIN)};
    if (started.error() != want) return "refused as: " + started.error().display();
    if (ran || !seen.expired()) return "the body ran, or what it owned was kept";
    return "";
  });
  if (!starved.cannot.empty()) GTEST_SKIP() << starved.cannot;
  EXPECT_EQ(starved.found, "");
}

// No memory for the thread's state (its copy of the body here; a jthread's
// stop state, the state std::thread allocates) is a refusal as the system's
// is, of ENOMEM: the body never ran.
TEST(StartThread, NoMemoryForItsStateIsARefusal) {
  struct Body {
    bool* ran;
    explicit Body(bool* r) : ran(r) {}
    Body(const Body&) { throw std::bad_alloc(); }
    Body(Body&&) noexcept = default;
    void operator()() { *ran = true; }
  };
  bool ran = false;
  const Body body(&ran);
  auto started = start_thread<std::jthread>(body, "read its output");
  ASSERT_FALSE(started);
  const SysError want{kind_of_errno(ENOMEM), ENOMEM,
                      "could not start a thread to read its output: " + errno_text(ENOMEM)};
  EXPECT_EQ(started.error(), want);
  EXPECT_FALSE(ran);
}

// Out of memory even for the refusal's text: still a refusal, as a value,
// its text what the string holds without allocating.
TEST(StartThread, NoMemoryEvenForTheTextIsARefusal) {
  bool ran = false;
  std::optional<std::expected<std::thread, SysError>> started;
  every_new_fails = true;
  try {
    started.emplace(start_thread([&ran] { ran = true; }, "read its output"));
  } catch (const std::bad_alloc&) {
  }
  every_new_fails = false;
  ASSERT_TRUE(started) << "the refusal threw";
  ASSERT_FALSE(*started);
  EXPECT_EQ(started->error(), (SysError{kind_of_errno(ENOMEM), ENOMEM, "could not start"}));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace sorv::platform
