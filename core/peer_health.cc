/*
 * Keeps one state per machine and moves it between up and down as exchange outcomes are recorded.
 * The first failure takes a machine down and sets its next probe; from then on purchases skip it,
 * and only a claimed probe can lengthen the back-off. A claimed machine is left out of further
 * claims and of the next due time, so each claim has to end in a record or a drop.
 */
#include "core/peer_health.h"

#include <algorithm>

#include "domain/mutex.h"

// An unreadable reply is no failure, since the machine did reply. Socket failures and
// cancellations also give false, so record() must sort them out before it takes false for an
// answer.
bool isPeerFailure(ExchangeStatus status) {
  return status == ExchangeStatus::kRefused ||
         status == ExchangeStatus::kUnreachable ||
         status == ExchangeStatus::kSilent;
}

PeerHealth::PeerHealth() = default;

void PeerHealth::setPolicy(Policy policy) {
  MutexLock lock(mutex_);
  policy_ = policy;
}

// With the default policy, 1 failure gives 1000 ms, 2 give 2000 ms and 7 give 64000 ms, cut to
// 60000. Stopping at the cap also keeps a long run of failures from overflowing.
std::chrono::milliseconds PeerHealth::backOffAfter(int failures) const {
  std::chrono::milliseconds backOff = policy_.first;
  for (int i = 1; i < failures && backOff < policy_.cap; ++i) backOff *= 2;
  return std::min(backOff, policy_.cap);
}

PeerHealth::Admission PeerHealth::admit(int dvmId,
                                        ExchangeStatus* lastFailure) {
  MutexLock lock(mutex_);
  const auto found = states_.find(dvmId);
  // A machine never recorded counts as up. `lastFailure` is left untouched on this path.
  if (found == states_.end() || found->second.up) return Admission::kAsk;
  *lastFailure = found->second.lastFailure;
  return Admission::kSkip;
}

std::optional<PeerHealth::Change> PeerHealth::record(int dvmId,
                                                     ExchangeStatus status,
                                                     Clock::Steady now) {
  if (status == ExchangeStatus::kCancelled) {
    // drop() takes the mutex itself, so it is called before the lock below.
    drop(dvmId);
    return std::nullopt;
  }
  MutexLock lock(mutex_);
  // Creates the entry as up on first contact, so a first failure is reported as going down.
  State& state = states_[dvmId];
  if (status == ExchangeStatus::kSocketFailed) {
    state.probing = false;
    return std::nullopt;
  }
  if (!isPeerFailure(status)) {
    const bool wasDown = !state.up;
    state.up = true;
    state.failures = 0;
    state.probing = false;
    state.lastSuccess = now;
    if (!wasDown) return std::nullopt;
    return Change{dvmId, true, 0, std::chrono::milliseconds(0), status};
  }
  const bool wasUp = state.up;
  // Answers of exchanges that began before the machine was marked down
  // count once: the back-off grows only with the probes that fail.
  if (!wasUp && !state.probing) return std::nullopt;
  ++state.failures;
  state.lastFailure = status;
  state.probing = false;
  const std::chrono::milliseconds backOff = backOffAfter(state.failures);
  state.nextProbe = now + backOff;
  if (wasUp) {
    state.up = false;
    state.downSince = now;
    return Change{dvmId, false, state.failures, backOff, status};
  }
  // A failed probe has moved the next one further off, but the machine was down already, so there
  // is no change to report.
  return std::nullopt;
}

void PeerHealth::drop(int dvmId) {
  MutexLock lock(mutex_);
  const auto found = states_.find(dvmId);
  // The probe time stays as it was, already past when the probe was claimed, so the next
  // claimDue() can take the machine at once.
  if (found != states_.end()) found->second.probing = false;
}

std::vector<int> PeerHealth::claimDue(Clock::Steady now) {
  MutexLock lock(mutex_);
  std::vector<int> due;
  for (auto& [dvmId, state] : states_) {
    if (state.up || state.probing || now < state.nextProbe) continue;
    state.probing = true;
    due.push_back(dvmId);
  }
  return due;
}

std::optional<Clock::Steady> PeerHealth::nextDue() const {
  MutexLock lock(mutex_);
  std::optional<Clock::Steady> next;
  for (const auto& [dvmId, state] : states_) {
    if (state.up || state.probing) continue;
    if (!next || state.nextProbe < *next) next = state.nextProbe;
  }
  return next;
}

std::map<int, PeerHealth::State> PeerHealth::states() const {
  MutexLock lock(mutex_);
  return states_;
}

void PeerHealth::keepOnly(const std::set<int>& dvmIds) {
  MutexLock lock(mutex_);
  for (auto it = states_.begin(); it != states_.end();) {
    // erase() returns the following iterator, which keeps the loop valid. An exchange recorded
    // later for a forgotten machine enters it afresh.
    it = dvmIds.count(it->first) > 0 ? std::next(it) : states_.erase(it);
  }
}
