#ifndef DVM_CORE_CLOCK_H_
#define DVM_CORE_CLOCK_H_

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

// Where the machine reads the time: the wall clock for what is stored and
// shown (seconds since the Unix epoch), and a monotonic clock for ages and
// time limits while the process runs, which no clock step moves.
// Implementations are thread-safe.
class Clock {
 public:
  using Steady = std::chrono::steady_clock::time_point;

  virtual ~Clock();
  virtual std::int64_t wallSeconds() const = 0;
  // The wall clock in milliseconds since the Unix epoch, read once; its
  // seconds are wallSeconds() read at the same instant.
  virtual std::int64_t wallMillis() const = 0;
  virtual Steady steady() const = 0;
};

// The system's clocks; one instance for the process, never destroyed.
const Clock& systemClock();

// Notices a step of the wall clock: the difference between the wall clock
// and the monotonic clock that moves by `threshold` or more between two
// checks. Used from one thread at a time; the clock is not owned.
class ClockStepWatch {
 public:
  explicit ClockStepWatch(const Clock& clock, std::chrono::seconds threshold =
                                                  std::chrono::seconds(5));
  // The step since the last check, in seconds (forward positive), or none.
  std::optional<std::int64_t> check();

 private:
  std::int64_t offset() const;

  const Clock& clock_;
  const std::chrono::seconds threshold_;
  std::int64_t offset_;
};

#endif  // DVM_CORE_CLOCK_H_
