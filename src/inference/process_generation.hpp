// Which process this is, as the runtime sees it. A child made by fork() has
// the memory of every object the parent's threads were using, none of the
// threads, and whatever locks those threads held at that instant. What the
// runtime builds (its threads' context, the poll thread, the connections,
// the registry's lock) carries the generation it was built in; a child, whose
// generation differs, builds its own on first use and never touches the
// parent's, which it leaves as the fork found it.
#pragma once

#include <atomic>
#include <cstdint>

namespace sorv::inference {

// Starts at 0 and grows by one in every child a fork() makes (pthread_atfork),
// so it also tells a grandchild from a parent whose pid it was given again.
std::uint64_t process_generation();

// Built at most once per generation and never freed: the first caller in a
// process builds a T and calls its start(args...), before which other threads may
// already use it; a builder that loses the race destroys its T unstarted,
// so T frees in its destructor what its constructor took. A start the system
// refused in part (a thread) is made again by T's own users while the T is
// not closed: start() may be called again, and starts what is missing.
// T has `const std::uint64_t generation` and takes the generation in its
// constructor.
template <class T>
class PerProcess {
 public:
  template <class... Args>
  T& get(Args... args) {
    const std::uint64_t generation = process_generation();
    T* current = current_.load(std::memory_order_acquire);
    while (!current || current->generation != generation) {
      auto* fresh = new T(generation);
      if (current_.compare_exchange_strong(current, fresh)) {
        if (closed_.load() != generation) (void)fresh->start(args...);
        return *fresh;
      }
      delete fresh;
    }
    return *current;
  }

  // This process's T, if it was built.
  T* built() const {
    T* current = current_.load(std::memory_order_acquire);
    return current && current->generation == process_generation() ? current : nullptr;
  }

  // From now on no T of this process is started (get() still gives one);
  // returns the one built, if any, for the caller to stop. A T whose builder
  // is just starting it is seen here, or sees this: T's start() and its stop
  // must take the same lock.
  T* close() {
    closed_.store(process_generation());
    return built();
  }

  // Whether close() was called in this process: nothing more may start.
  bool closed() const { return closed_.load() == process_generation(); }

 private:
  std::atomic<T*> current_{nullptr};
  std::atomic<std::uint64_t> closed_{~std::uint64_t{0}};
};

}  // namespace sorv::inference
