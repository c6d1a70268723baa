/*
 * Slows down a source that keeps trying wrong codes. redeem() checks the wait and counts the code
 * as being judged under the mutex, asks the DVM with the mutex released, and lets judged() turn
 * the verdict into a longer wait, a fresh start or no change. No timer runs: waits are worked out
 * from the stored times whenever they are asked for.
 */
#include "core/guess_limit.h"

#include <algorithm>
#include <utility>

#include "core/events.h"

namespace {

// Past this many sources, those gone quiet are forgotten.
constexpr std::size_t kManySources = 1024;

}  // namespace

GuessLimiter::GuessLimiter(EventSource frontEnd, DVM* dvm,
                           WrongCodeCounter counter)
    : frontEnd_(frontEnd), dvm_(dvm), counter_(std::move(counter)) {}

std::chrono::milliseconds GuessLimiter::waitOf(Run* run,
                                               Clock::Steady now) const {
  // A run with codes still being judged is not reset, as judged() has yet to count them down.
  if (run->judging == 0 && run->wrong > 0 &&
      now - run->lastWrong >= kQuietSpell) {
    *run = Run();
  }
  if (run->wrong + run->judging < kFreeWrongCodes) {
    return std::chrono::milliseconds(0);
  }
  // Over the limit, one code at a time: a code still being judged may be
  // the next wrong one, whose wait is at least the first.
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(run->next - now);
  if (run->judging > 0) return std::max(kFirstWait, left);
  // `left` was rounded up, so a wait of a fraction of a millisecond does not pass as zero.
  return std::max(std::chrono::milliseconds(0), left);
}

std::chrono::milliseconds GuessLimiter::waitFor(const std::string& source) {
  const Clock::Steady now = dvm_->clock().steady();
  MutexLock lock(mutex_);
  const auto found = runs_.find(source);
  if (found == runs_.end()) return std::chrono::milliseconds(0);
  return waitOf(&found->second, now);
}

std::optional<OrderResult> GuessLimiter::redeem(const std::string& source,
                                                const std::string& code) {
  {
    const Clock::Steady now = dvm_->clock().steady();
    MutexLock lock(mutex_);
    if (runs_.size() >= kManySources && runs_.count(source) == 0) prune(now);
    Run& run = runs_[source];
    // The check and the increment share one lock, so two threads cannot both pass as the fifth
    // code.
    if (waitOf(&run, now).count() > 0) return std::nullopt;
    ++run.judging;
  }
  const OrderResult result = dvm_->redeem(code, frontEnd_);
  // A code that could not be looked up for a fault of this machine says
  // nothing either way.
  const bool wrong = result.status == OrderStatus::kNoSuchCode;
  const bool known = wrong || result.ok();
  if (judged(source, known ? std::optional<bool>(wrong) : std::nullopt)) {
    Event event(EventKind::kGuessing);
    event.value = kFreeWrongCodes;
    event.detail = std::string(eventSourceName(frontEnd_)) + " " + source;
    event.source = frontEnd_;
    dvm_->recordEvent(event);
  }
  if (wrong && counter_) counter_(eventSourceName(frontEnd_));
  return result;
}

bool GuessLimiter::judged(const std::string& source,
                          std::optional<bool> wrong) {
  const Clock::Steady now = dvm_->clock().steady();
  MutexLock lock(mutex_);
  Run& run = runs_[source];
  if (run.judging > 0) --run.judging;
  if (!wrong) return false;
  if (!*wrong) {
    if (run.judging == 0) {
      runs_.erase(source);
    } else {
      // The other codes being judged stay counted; each takes itself off when its verdict comes.
      run = Run{0, run.judging, {}, {}};
    }
    return false;
  }
  ++run.wrong;
  run.lastWrong = now;
  if (run.wrong < kFreeWrongCodes) return false;
  // The seventh wrong code gives 2 doublings, so 4 s. The cap of 16 keeps the shift within an int
  // and is already far past kLongestWait.
  const int doublings = std::min(run.wrong - kFreeWrongCodes, 16);
  run.next = now + std::min(kLongestWait, kFirstWait * (1 << doublings));
  // Equality, not >=, gives one event for each run.
  return run.wrong == kFreeWrongCodes;
}

void GuessLimiter::prune(Clock::Steady now) {
  for (auto it = runs_.begin(); it != runs_.end();) {
    if (it->second.judging == 0 && now - it->second.lastWrong >= kQuietSpell) {
      it = runs_.erase(it);
    } else {
      ++it;
    }
  }
}
