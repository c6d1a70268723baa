#ifndef DVM_CORE_PEER_HEALTH_H_
#define DVM_CORE_PEER_HEALTH_H_

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "core/peer_link.h"
#include "domain/mutex.h"

// Which other machines are down, and when each is due its next background
// probe: a failed exchange (refused, unreachable, silent) marks it down for
// a back-off doubling per failed probe up to a cap; any answer marks it up.
// Times are the steady time of the machine's Clock. Thread-safe.
class PeerHealth {
 public:
  struct Policy {
    std::chrono::milliseconds first{1000};
    std::chrono::milliseconds cap{60000};
  };

  enum class Admission {
    kAsk,   // up: ask it
    kSkip,  // down: counts as failed at once, as its last failure, until a
            // probe (claimDue) finds it back, however long ago it failed
  };

  // One machine as known here.
  struct State {
    bool up = true;
    int failures = 0;  // in a row
    ExchangeStatus lastFailure = ExchangeStatus::kAnswered;
    Clock::Steady downSince{};
    Clock::Steady nextProbe{};  // when down
    bool probing = false;
    std::optional<Clock::Steady> lastSuccess;
  };

  // A machine that went down or came back up.
  struct Change {
    int dvmId;
    bool up;
    int failures;                       // when down: failures in a row
    std::chrono::milliseconds backOff;  // when down: until the next probe
    ExchangeStatus status;              // the exchange that changed it
  };

  PeerHealth();
  PeerHealth(const PeerHealth&) = delete;
  PeerHealth& operator=(const PeerHealth&) = delete;

  // Whether a purchase asks `dvmId`; for kSkip, `lastFailure` receives how
  // it failed last. A purchase is never a probe.
  Admission admit(int dvmId, ExchangeStatus* lastFailure);
  // The end of an exchange with `dvmId`; the change it made, if any. A
  // local socket failure or a cancelled exchange says nothing about the
  // machine and changes nothing (a cancelled probe is due again).
  std::optional<Change> record(int dvmId, ExchangeStatus status,
                               Clock::Steady now);
  // A claimed probe given up before its end: the machine is due again.
  void drop(int dvmId);
  // The machines down whose back-off is over and that nobody probes yet,
  // in ascending number; each is claimed for one probe, to be told with
  // record() or drop().
  std::vector<int> claimDue(Clock::Steady now);
  // When the next machine not being probed is due, if any is down.
  std::optional<Clock::Steady> nextDue() const;
  std::map<int, State> states() const;
  // Forgets every machine not in `dvmIds` (after a reload).
  void keepOnly(const std::set<int>& dvmIds);
  // Back-offs from the next failure on follow `policy`.
  void setPolicy(Policy policy);

 private:
  std::chrono::milliseconds backOffAfter(int failures) const REQUIRES(mutex_);

  mutable Mutex mutex_;
  Policy policy_ GUARDED_BY(mutex_);
  std::map<int, State> states_ GUARDED_BY(mutex_);
};

// True for the outcomes that mark a machine down.
bool isPeerFailure(ExchangeStatus status);

#endif  // DVM_CORE_PEER_HEALTH_H_
