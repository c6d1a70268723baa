#ifndef DVM_CORE_TEST_CLOCK_H_
#define DVM_CORE_TEST_CLOCK_H_

#include <chrono>
#include <cstdint>

#include "core/clock.h"
#include "domain/mutex.h"

// A clock that tests move by hand: advance() and advanceTo() move both
// clocks as time passing would, stepWall() moves the wall clock alone as a
// clock step would. Thread-safe.
class TestClock : public Clock {
 public:
  explicit TestClock(std::int64_t wallSeconds = 1'800'000'000);

  std::int64_t wallSeconds() const override;
  std::int64_t wallMillis() const override;
  Steady steady() const override;

  void advance(std::chrono::nanoseconds by);
  // Moves on to steady time `at`; nothing when that is not later.
  void advanceTo(Steady at);
  void stepWall(std::chrono::seconds by);

 private:
  mutable Mutex mutex_;
  std::chrono::nanoseconds wall_ GUARDED_BY(mutex_);
  std::chrono::nanoseconds steady_ GUARDED_BY(mutex_);
};

#endif  // DVM_CORE_TEST_CLOCK_H_
