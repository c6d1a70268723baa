/*
 * Reads the system's wall and monotonic clocks behind the Clock interface, and finds steps of the
 * wall clock by comparing the two. ClockStepWatch takes the difference, wall minus monotonic, when
 * it is built, and check() takes it again: passing time moves both clocks alike, so a step shows
 * as a change of that difference.
 */
#include "core/clock.h"

#include <cstdlib>

namespace {

class SystemClock : public Clock {
 public:
  std::int64_t wallSeconds() const override {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  std::int64_t wallMillis() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  Steady steady() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

Clock::~Clock() = default;

const Clock& systemClock() {
  static const SystemClock* const clock = new SystemClock;
  return *clock;
}

ClockStepWatch::ClockStepWatch(const Clock& clock,
                               std::chrono::seconds threshold)
    : clock_(clock), threshold_(threshold), offset_(offset()) {}

std::int64_t ClockStepWatch::offset() const {
  return clock_.wallSeconds() -
         std::chrono::duration_cast<std::chrono::seconds>(
             clock_.steady().time_since_epoch())
             .count();
}

std::optional<std::int64_t> ClockStepWatch::check() {
  const std::int64_t now = offset();
  const std::int64_t step = now - offset_;
  if (std::llabs(step) < threshold_.count()) return std::nullopt;
  // The baseline moves only when a step is reported, so small corrections add up: 4 s is held
  // back, and 25 h after it is reported as 90004 s.
  offset_ = now;
  return step;
}
