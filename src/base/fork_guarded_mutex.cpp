#include "base/fork_guarded_mutex.hpp"

#include <pthread.h>

#include <vector>

namespace sorv::base {

namespace {

// Every guarded mutex, in the order they were made. fork() takes them last
// made first, as it runs handlers registered one by one, and gives them back
// in the order they were made. The list's own lock is held across the fork,
// so no mutex is added to it half way.
struct Guarded {
  std::mutex mutex;
  std::vector<ForkGuardedMutex*> all;
};

Guarded& guarded();

void give_back() {
  Guarded& g = guarded();
  for (ForkGuardedMutex* m : g.all) m->unlock();
  g.mutex.unlock();
}

Guarded& guarded() {
  static Guarded* list = [] {
    auto* made = new Guarded();  // never destroyed: a fork may come late
    ::pthread_atfork(
        [] {
          Guarded& g = guarded();
          g.mutex.lock();
          for (auto it = g.all.rbegin(); it != g.all.rend(); ++it) (*it)->lock();
        },
        give_back, give_back);
    return made;
  }();
  return *list;
}

}  // namespace

ForkGuardedMutex::ForkGuardedMutex() {
  Guarded& g = guarded();
  std::lock_guard lock(g.mutex);
  g.all.push_back(this);
}

}  // namespace sorv::base
