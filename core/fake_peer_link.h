#ifndef DVM_CORE_FAKE_PEER_LINK_H_
#define DVM_CORE_FAKE_PEER_LINK_H_

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/peer_link.h"
#include "core/test_clock.h"
#include "domain/mutex.h"

// An in-memory PeerLink for tests on a simulated clock, its own TestClock,
// which moves only while a round waits or the test moves it: each machine
// answers as scripted after its delay, every question is recorded, and a
// machine with no script refuses. A machine that searches through it reads
// the same clock (MachineLinks::clock = &link.clock()). Thread-safe.
class FakePeerLink : public PeerLink {
 public:
  struct Script {
    // How it answers a stock question: the status, and when answered, the
    // units it offers, after `delayMs` on the simulated clock. A silent or
    // unreachable machine, or one slower than the asker's time limit, ends
    // at the time limit as kSilent (kUnreachable for unreachable).
    ExchangeStatus stockStatus = ExchangeStatus::kAnswered;
    int offered = 0;
    int delayMs = 0;
    // How it answers a prepayment request: the status, and when answered,
    // availability; the item code and count are echoed unless `echo` is
    // false, in which case `answeredCode`/`answeredCount` are sent.
    ExchangeStatus prepayStatus = ExchangeStatus::kAnswered;
    bool accepts = true;
    bool echo = true;
    std::string answeredCode;
    int answeredCount = 0;
  };

  // One question as asked: the machine's number and what was asked, and
  // when (milliseconds on the simulated clock since the link was made).
  struct Asked {
    int dvmId;
    bool prepayment;
    std::string itemCode;
    int itemNum;
    std::string certCode;
    int ownDvmId;
    std::int64_t atMs = 0;
  };

  FakePeerLink();

  void script(int dvmId, Script script);
  std::vector<Asked> asked() const;
  // The simulated clock.
  TestClock& clock() { return clock_; }

  std::unique_ptr<StockRound> startStockRound(const CheckStockRequest& request,
                                              int ownDvmId) override;
  PrepaymentAnswer askPrepayment(const OtherDVM& peer,
                                 const askPrepaymentRequest& request,
                                 int ownDvmId) override;

 private:
  class Round;

  std::int64_t millisecondsNow() const;

  mutable Mutex mutex_;
  std::map<int, Script> scripts_ GUARDED_BY(mutex_);
  std::vector<Asked> asked_ GUARDED_BY(mutex_);
  TestClock clock_;
  const Clock::Steady start_;
};

#endif  // DVM_CORE_FAKE_PEER_LINK_H_
