#include "core/test_clock.h"

#include "domain/mutex.h"

TestClock::TestClock(std::int64_t wallSeconds)
    : wall_(std::chrono::seconds(wallSeconds)),
      steady_(std::chrono::hours(1000)) {}

std::int64_t TestClock::wallSeconds() const {
  MutexLock lock(mutex_);
  // Floor rounds down even below zero: 1.9 s reads as 1 and -0.5 s as -1.
  return std::chrono::floor<std::chrono::seconds>(wall_).count();
}

std::int64_t TestClock::wallMillis() const {
  MutexLock lock(mutex_);
  return std::chrono::floor<std::chrono::milliseconds>(wall_).count();
}

Clock::Steady TestClock::steady() const {
  MutexLock lock(mutex_);
  return Steady(std::chrono::duration_cast<Steady::duration>(steady_));
}

void TestClock::advance(std::chrono::nanoseconds by) {
  MutexLock lock(mutex_);
  wall_ += by;
  steady_ += by;
}

void TestClock::advanceTo(Steady at) {
  MutexLock lock(mutex_);
  // The distance is computed under the same lock that applies it, so a concurrent advance cannot
  // make it stale.
  const std::chrono::nanoseconds by = at.time_since_epoch() - steady_;
  if (by <= std::chrono::nanoseconds(0)) return;
  wall_ += by;
  steady_ += by;
}

void TestClock::stepWall(std::chrono::seconds by) {
  MutexLock lock(mutex_);
  wall_ += by;
}
