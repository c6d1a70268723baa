#ifndef DVM_CORE_GUESS_LIMIT_H_
#define DVM_CORE_GUESS_LIMIT_H_

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/dvm.h"
#include "domain/mutex.h"

// Told of every wrong certification code a front end judged (a well-formed
// code that nothing here holds), for the metrics. Thread-safe and quick.
using WrongCodeCounter = std::function<void(const std::string& frontEnd)>;

// The guessing limit of one front end. After kFreeWrongCodes wrong codes
// in a row from one source (the console, one kiosk client), each further
// code is judged only after a wait: 1 s after the fifth, doubling with each
// wrong code to 60 s. A right code, or kQuietSpell without a wrong code,
// starts the source afresh. The run that reaches the limit is recorded as
// a guessing event. Steady time of the machine's Clock. Any thread; does
// not own `dvm`.
class GuessLimiter {
 public:
  static constexpr int kFreeWrongCodes = 5;
  static constexpr std::chrono::milliseconds kFirstWait{1000};
  static constexpr std::chrono::milliseconds kLongestWait{60000};
  static constexpr std::chrono::minutes kQuietSpell{10};

  // `frontEnd` (kConsole, kKiosk) is the source of the redemptions and
  // names the limit in events and metrics.
  GuessLimiter(EventSource frontEnd, DVM* dvm,
               WrongCodeCounter counter = nullptr);
  GuessLimiter(const GuessLimiter&) = delete;
  GuessLimiter& operator=(const GuessLimiter&) = delete;

  // How long `source` must wait before its next code is judged; zero when
  // it may be judged now.
  std::chrono::milliseconds waitFor(const std::string& source) EXCLUDES(mutex_);
  // Hands out `code` (well formed) for `source` once its wait is over, as
  // DVM::redeem does; nullopt, asking nothing, while `source` must still
  // wait (a code of the same source being judged meanwhile counts as a
  // wrong one until it is known).
  std::optional<OrderResult> redeem(const std::string& source,
                                    const std::string& code) EXCLUDES(mutex_);

 private:
  struct Run {
    int wrong = 0;    // wrong codes in a row
    int judging = 0;  // codes being judged now
    Clock::Steady lastWrong{};
    Clock::Steady next{};  // when a code is judged again, once limited
  };

  // The wait of `run` at `now`, starting it afresh after its quiet spell.
  std::chrono::milliseconds waitOf(Run* run, Clock::Steady now) const;
  // Drops the runs of sources gone quiet, once there are many.
  void prune(Clock::Steady now) REQUIRES(mutex_);
  // Counts the verdict on a code of `source` (wrong or right; none when it
  // could not be looked up); true when its run of wrong codes has just
  // reached the limit.
  bool judged(const std::string& source, std::optional<bool> wrong)
      EXCLUDES(mutex_);

  const EventSource frontEnd_;
  DVM* const dvm_;
  const WrongCodeCounter counter_;
  Mutex mutex_;
  std::map<std::string, Run> runs_ GUARDED_BY(mutex_);
};

#endif  // DVM_CORE_GUESS_LIMIT_H_
