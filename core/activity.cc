/*
 * Keeps a count of live activities under a mutex and wakes waiters whenever one ends.
 */
#include "core/activity.h"

Activity::Activity(Activities& of) : of_(of) {
  MutexLock lock(of_.mutex_);
  ++of_.alive_;
}

Activity::~Activity() {
  {
    MutexLock lock(of_.mutex_);
    --of_.alive_;
  }
  of_.idle_.notifyAll();
}

bool Activities::waitIdle(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  MutexLock lock(mutex_);
  while (alive_ != 0) {
    // At the deadline the count decides, not the timeout.
    if (!idle_.waitUntil(mutex_, deadline)) return alive_ == 0;
  }
  return true;
}
