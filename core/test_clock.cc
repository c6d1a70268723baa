#include "core/test_clock.h"

#include "domain/mutex.h"

TestClock::TestClock(std::int64_t wallSeconds)
    : wall_(wallSeconds), steady_(std::chrono::hours(1000)) {}

std::int64_t TestClock::wallSeconds() const {
  MutexLock lock(mutex_);
  return wall_;
}

Clock::Steady TestClock::steady() const {
  MutexLock lock(mutex_);
  return Steady(std::chrono::duration_cast<Steady::duration>(steady_));
}

void TestClock::advance(std::chrono::seconds by) {
  MutexLock lock(mutex_);
  wall_ += by.count();
  steady_ += by;
}

void TestClock::stepWall(std::chrono::seconds by) {
  MutexLock lock(mutex_);
  wall_ += by.count();
}
