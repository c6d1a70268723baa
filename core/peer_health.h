#ifndef DVM_CORE_PEER_HEALTH_H_
#define DVM_CORE_PEER_HEALTH_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "core/other_dvm.h"
#include "core/peer_link.h"
#include "domain/mutex.h"

// The last exchange with one other machine.
struct PeerStatus {
  std::int64_t at = 0;  // seconds since the Unix epoch
  ExchangeStatus status = ExchangeStatus::kAnswered;
  std::chrono::microseconds elapsed{0};
};

// What this machine knows of the others: which are down and when each is
// due its next background probe, their recent outcomes, their smoothed
// connection and answer times, and the hedge delays that follow from those.
// The rules (docs/search.md): a failure marks a machine down unless it is
// established (its previous exchange succeeded and most of its recent ones
// did) and the failure is not a refusal; one that fails again before it is
// established after coming back resumes its previous back-off, doubled; each
// failed probe doubles it, up to a cap; any answer marks it up. Times are the
// steady time of the machine's Clock. Thread-safe.
class PeerHealth {
 public:
  struct Policy {
    std::chrono::milliseconds first{1000};
    std::chrono::milliseconds cap{60000};
    // Least hedge delay; 0: exchanges are never hedged.
    std::chrono::milliseconds hedgeFloor{10};
  };

  // Outcomes kept per machine, and how many of them must be successes for
  // a failure to leave it up.
  static constexpr int kHistory = 16;
  static constexpr int kEstablished = 12;

  // A smoothed time and its mean deviation, as TCP smooths round trips.
  struct Smoothed {
    std::chrono::microseconds mean{0};
    std::chrono::microseconds deviation{0};
  };

  // One machine as known here.
  struct State {
    bool up = true;
    int failures = 0;  // in a row, while down
    ExchangeStatus lastFailure = ExchangeStatus::kAnswered;
    Clock::Steady downSince{};
    Clock::Steady nextProbe{};             // when down
    std::chrono::milliseconds backOff{0};  // in force while down
    // Came back up, and not yet established again: the back-off it had.
    std::chrono::milliseconds resume{0};
    bool probing = false;
    std::optional<Clock::Steady> lastSuccess;
    // The last kHistory outcomes, newest in bit 0 (1: answered), of which
    // `known` are real: fewer count the rest as failures.
    std::uint32_t outcomes = 0;
    int known = 0;
    std::optional<Smoothed> connect;
    std::optional<Smoothed> answer;
  };

  // A machine that went down or came back up.
  struct Change {
    int dvmId;
    bool up;
    int failures;                       // when down: failures in a row
    std::chrono::milliseconds backOff;  // when down: until the next probe
    ExchangeStatus status;              // the exchange that changed it
  };

  // How a search treats one machine: skipped (down: failed at once as
  // `skippedAs`, until a probe finds it back), or asked with `hedge`;
  // `expected` is its smoothed connection plus answer time, each with its
  // mean deviation (0 until an answer was measured).
  struct Plan {
    bool skip = false;
    ExchangeStatus skippedAs = ExchangeStatus::kAnswered;
    HedgeDelays hedge;
    std::chrono::microseconds expected{0};
  };

  PeerHealth();
  PeerHealth(const PeerHealth&) = delete;
  PeerHealth& operator=(const PeerHealth&) = delete;

  // For each of `peers`, in order: skipped when `skipDown` and it is down,
  // and its hedge delays. A purchase is never a probe.
  std::vector<Plan> plan(const std::vector<OtherDVM>& peers,
                         bool skipDown) const;
  // The hedge delays of one exchange with `peer`.
  HedgeDelays hedgeFor(const OtherDVM& peer) const;
  // The end of an exchange with `dvmId`; the change it made, if any. A
  // local socket failure or a cancelled exchange says nothing about the
  // machine and changes nothing (a cancelled probe is due again). `times`
  // of an answer refine the hedge delays.
  std::optional<Change> record(int dvmId, ExchangeStatus status,
                               Clock::Steady now,
                               const ExchangeTimes& times = ExchangeTimes());
  // A claimed probe given up before its end: the machine is due again.
  void drop(int dvmId);
  // The machines down whose back-off is over and that nobody probes yet,
  // in ascending number; each is claimed for one probe, to be told with
  // record() or drop().
  std::vector<int> claimDue(Clock::Steady now);
  // When the next machine not being probed is due, if any is down.
  std::optional<Clock::Steady> nextDue() const;
  std::map<int, State> states() const;
  // The last exchange with `dvmId` (not a cancelled one), at `wallSeconds`.
  void noteLast(int dvmId, ExchangeStatus status, std::int64_t wallSeconds,
                std::chrono::microseconds elapsed);
  // The last exchange with each machine asked, also one that has left the
  // list since.
  std::map<int, PeerStatus> lastExchanges() const;
  // Forgets every machine not in `dvmIds` (after a reload).
  void keepOnly(const std::set<int>& dvmIds);
  // Back-offs from the next failure on, and hedges from now on, follow
  // `policy`.
  void setPolicy(Policy policy);

 private:
  HedgeDelays hedgeOf(const State* state, int timeoutMs) const REQUIRES(mutex_);

  mutable Mutex mutex_;
  Policy policy_ GUARDED_BY(mutex_);
  std::map<int, State> states_ GUARDED_BY(mutex_);
  std::map<int, PeerStatus> last_ GUARDED_BY(mutex_);
};

// True for the outcomes that mark a machine down.
bool isPeerFailure(ExchangeStatus status);

#endif  // DVM_CORE_PEER_HEALTH_H_
