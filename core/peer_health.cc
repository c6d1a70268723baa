#include "core/peer_health.h"

#include <algorithm>
#include <bitset>

#include "domain/mutex.h"

namespace {

using std::chrono::microseconds;

constexpr std::uint32_t kHistoryMask = (1u << PeerHealth::kHistory) - 1;

void push(PeerHealth::State& state, bool answered) {
  state.outcomes =
      ((state.outcomes << 1) | (answered ? 1u : 0u)) & kHistoryMask;
  state.known = std::min(state.known + 1, PeerHealth::kHistory);
}

// Successes among the last kHistory outcomes; those not known yet count as
// failures.
int successes(const PeerHealth::State& state) {
  return static_cast<int>(std::bitset<32>(state.outcomes).count());
}

// Its last exchange succeeded and most of its recent ones did.
bool established(const PeerHealth::State& state) {
  return (state.outcomes & 1u) != 0 &&
         successes(state) >= PeerHealth::kEstablished;
}

// Smooths `sample` into `smoothed` with the gains TCP uses for round trips
// (1/8 for the mean, 1/4 for the deviation).
void smooth(std::optional<PeerHealth::Smoothed>& smoothed,
            microseconds sample) {
  if (!smoothed) {
    smoothed = PeerHealth::Smoothed{sample, sample / 2};
    return;
  }
  const microseconds error = sample - smoothed->mean;
  smoothed->mean += error / 8;
  smoothed->deviation += (std::chrono::abs(error) - smoothed->deviation) / 4;
}

// A few times the smoothed time (and more while it varies), at least
// `floor`, at most `most`; four times the floor before anything is known.
microseconds delayOf(const std::optional<PeerHealth::Smoothed>& smoothed,
                     microseconds floor, microseconds most) {
  const microseconds wanted =
      smoothed ? std::max(3 * smoothed->mean,
                          smoothed->mean + 4 * smoothed->deviation)
               : 4 * floor;
  return std::min(std::max(wanted, floor), most);
}

// The smoothed time and its mean deviation: after a step up (a delay
// that starts) it passes the new time within a few samples.
microseconds usual(const std::optional<PeerHealth::Smoothed>& smoothed) {
  return smoothed ? smoothed->mean + smoothed->deviation : microseconds(0);
}

}  // namespace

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

HedgeDelays PeerHealth::hedgeOf(const State* state, int timeoutMs) const {
  if (policy_.hedgeFloor.count() <= 0) return HedgeDelays{};
  // Never more than a quarter of the limit, so that a hedge has time left.
  const microseconds most = std::chrono::milliseconds(timeoutMs) / 4;
  const microseconds floor = policy_.hedgeFloor;
  if (most <= microseconds(0)) return HedgeDelays{};
  const std::optional<Smoothed> none;
  return HedgeDelays{delayOf(state ? state->connect : none, floor, most),
                     delayOf(state ? state->answer : none, floor, most), true};
}

std::vector<PeerHealth::Plan> PeerHealth::plan(
    const std::vector<OtherDVM>& peers, bool skipDown) const {
  std::vector<Plan> plans(peers.size());
  MutexLock lock(mutex_);
  for (std::size_t i = 0; i < peers.size(); ++i) {
    const auto found = states_.find(peers[i].getDvmId());
    const State* state = found == states_.end() ? nullptr : &found->second;
    if (skipDown && state != nullptr && !state->up) {
      plans[i].skip = true;
      plans[i].skippedAs = state->lastFailure;
      continue;
    }
    plans[i].hedge = hedgeOf(state, peers[i].getTimeoutMs());
    if (state != nullptr && state->answer) {
      plans[i].expected = usual(state->answer) + usual(state->connect);
    }
  }
  return plans;
}

HedgeDelays PeerHealth::hedgeFor(const OtherDVM& peer) const {
  MutexLock lock(mutex_);
  const auto found = states_.find(peer.getDvmId());
  return hedgeOf(found == states_.end() ? nullptr : &found->second,
                 peer.getTimeoutMs());
}

std::optional<PeerHealth::Change> PeerHealth::record(
    int dvmId, ExchangeStatus status, Clock::Steady now,
    const ExchangeTimes& times) {
  if (status == ExchangeStatus::kCancelled) {
    drop(dvmId);
    return std::nullopt;
  }
  MutexLock lock(mutex_);
  State& state = states_[dvmId];
  if (status == ExchangeStatus::kSocketFailed) {
    state.probing = false;
    return std::nullopt;
  }
  if (!isPeerFailure(status)) {
    push(state, true);
    if (times.connect) smooth(state.connect, *times.connect);
    if (times.answer) smooth(state.answer, *times.answer);
    const bool wasDown = !state.up;
    state.up = true;
    state.failures = 0;
    state.probing = false;
    state.lastSuccess = now;
    if (wasDown) state.resume = state.backOff;
    if (established(state)) state.resume = std::chrono::milliseconds(0);
    if (!wasDown) return std::nullopt;
    return Change{dvmId, true, 0, std::chrono::milliseconds(0), status};
  }
  // Answers of exchanges that began before the machine was marked down
  // count once: the back-off grows only with the probes that fail.
  if (!state.up && !state.probing) return std::nullopt;
  const bool answeredLast = (state.outcomes & 1u) != 0;
  push(state, false);
  state.lastFailure = status;
  state.probing = false;
  if (state.up) {
    // A stumble of a machine that mostly answers (its previous exchange
    // did, and most of its recent ones, this one counted): it stays up. A
    // refusal is no lost packet: nothing listens there now.
    if (answeredLast && status != ExchangeStatus::kRefused &&
        successes(state) >= kEstablished) {
      return std::nullopt;
    }
    state.up = false;
    state.downSince = now;
    state.failures = 1;
    state.backOff = state.resume.count() > 0
                        ? std::min(2 * state.resume, policy_.cap)
                        : std::min(policy_.first, policy_.cap);
    state.resume = std::chrono::milliseconds(0);
    state.nextProbe = now + state.backOff;
    return Change{dvmId, false, state.failures, state.backOff, status};
  }
  ++state.failures;
  state.backOff = std::min(2 * state.backOff, policy_.cap);
  state.nextProbe = now + state.backOff;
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

void PeerHealth::noteLast(int dvmId, ExchangeStatus status,
                          std::int64_t wallSeconds,
                          std::chrono::microseconds elapsed) {
  MutexLock lock(mutex_);
  last_[dvmId] = PeerStatus{wallSeconds, status, elapsed};
}

std::map<int, PeerStatus> PeerHealth::lastExchanges() const {
  MutexLock lock(mutex_);
  return last_;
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
