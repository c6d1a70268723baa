#ifndef DVM_CORE_TEST_CLOCK_H_
#define DVM_CORE_TEST_CLOCK_H_

#include <chrono>
#include <cstdint>
#include <mutex>

#include "core/clock.h"

// A clock that tests move by hand: advance() moves both clocks as time
// passing would, stepWall() moves the wall clock alone as a clock step
// would. Thread-safe.
class TestClock : public Clock {
 public:
  explicit TestClock(std::int64_t wallSeconds = 1'800'000'000);

  std::int64_t wallSeconds() const override;
  Steady steady() const override;

  void advance(std::chrono::seconds by);
  void stepWall(std::chrono::seconds by);

 private:
  mutable std::mutex mutex_;
  std::int64_t wall_;                // guarded by mutex_
  std::chrono::nanoseconds steady_;  // guarded by mutex_
};

#endif  // DVM_CORE_TEST_CLOCK_H_
