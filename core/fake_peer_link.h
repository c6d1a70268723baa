#ifndef DVM_CORE_FAKE_PEER_LINK_H_
#define DVM_CORE_FAKE_PEER_LINK_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core/peer_link.h"
#include "core/test_clock.h"
#include "domain/mutex.h"

// An in-memory PeerLink for tests on a simulated clock, its own TestClock,
// which moves only while a round waits or the test moves it: each machine
// answers as scripted after its delay, every question is recorded, and a
// machine with no script refuses. Connections and segments can be lost as
// TCP loses them (sent again after kSynRetry or kSegmentRetry, doubling; a
// prepayment's segments after sendOnceResend()),
// and exchanges hedge as HedgeDelays says. A machine that searches through
// it reads the same clock (MachineLinks::clock = &link.clock()).
// Thread-safe.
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
    // The handshake of every connection takes `connectMs`. Whether a
    // handshake packet, or a request's or answer's segment, is lost, each
    // time one is sent (again): the next of `loseConnects` / `loseSegments`
    // while any is left, then at random with the given percentage (the
    // link's seeded generator).
    int connectMs = 0;
    std::deque<bool> loseConnects;
    int connectLossPercent = 0;
    std::deque<bool> loseSegments;
    int segmentLossPercent = 0;
  };

  // When TCP sends a lost handshake packet again, and a lost segment.
  static constexpr std::chrono::milliseconds kSynRetry{1000};
  static constexpr std::chrono::milliseconds kSegmentRetry{200};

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
    // Connections the exchange opened (more than 1: hedged), and how many
    // of them carried the question or request.
    int connections = 1;
    int sent = 1;
  };

  explicit FakePeerLink(std::uint32_t seed = 1);

  void script(int dvmId, Script script);
  std::vector<Asked> asked() const;
  // The simulated clock.
  TestClock& clock() { return clock_; }

  std::unique_ptr<StockRound> startStockRound(const CheckStockRequest& request,
                                              int ownDvmId) override;
  PrepaymentAnswer askPrepayment(const OtherDVM& peer,
                                 const askPrepaymentRequest& request,
                                 int ownDvmId, HedgeDelays hedge) override;

 private:
  class Round;
  class Simulation;
  struct Connection;
  struct Outcome;

  std::int64_t millisecondsNow() const;
  // How one exchange with `peer` goes, from its start: drawn once, when it
  // is asked. `prepayment`: the request is sent once, on the first
  // connection made.
  Outcome simulate(const OtherDVM& peer, HedgeDelays hedge, bool prepayment)
      REQUIRES(mutex_);
  static std::chrono::microseconds givenUpAt(
      const std::vector<Connection>& connections, HedgeDelays hedge,
      std::chrono::microseconds limit);
  static Outcome outcomeOf(const std::vector<Connection>& connections,
                           ExchangeStatus scripted,
                           std::chrono::microseconds limit, bool prepayment);

  mutable Mutex mutex_;
  std::map<int, Script> scripts_ GUARDED_BY(mutex_);
  std::vector<Asked> asked_ GUARDED_BY(mutex_);
  std::mt19937 random_ GUARDED_BY(mutex_);
  TestClock clock_;
  const Clock::Steady start_;
};

#endif  // DVM_CORE_FAKE_PEER_LINK_H_
