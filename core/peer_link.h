#ifndef DVM_CORE_PEER_LINK_H_
#define DVM_CORE_PEER_LINK_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/events.h"
#include "core/other_dvm.h"

// How one exchange with another machine ended.
enum class ExchangeStatus {
  kAnswered,      // a complete, readable reply came
  kSocketFailed,  // no socket could be made ("Socket creation failed")
  kRefused,       // the connection was refused ("Connection failed")
  kUnreachable,   // no connection within the time limit ("Connection failed")
  kSilent,        // connected, but no complete reply in time, or closed
                  // without one ("Failed to receive response")
  kUnreadable,    // a reply came whose values do not convert
  kCancelled,     // given up by this machine (stopping) before its end;
                  // says nothing about the other machine
};

// The word for a status in events, metrics and `peers`: "answered",
// "socket_failed", "refused", "unreachable", "silent", "unreadable",
// "cancelled".
const char* exchangeStatusName(ExchangeStatus status);
// The status that `name` is the word for, read back from a report; none for
// any other text.
std::optional<ExchangeStatus> exchangeStatusNamed(std::string_view name);

// The standard-error line of a failed exchange ("Connection failed\n", ...);
// for kUnreadable it names the machine. Empty for kAnswered and kCancelled.
std::string exchangeFailureLine(ExchangeStatus status, int peerDvmId);

// When an exchange opens a further connection to the same machine (a
// hedge): when its newest connection is not made `connect` after it was
// begun, or, for a stock question, no answer has come `answer` after the
// question went out on it; each further hedge waits twice as long as the
// one before. Zero: never (answer hedges need connect hedges). At most
// kMaxExchangeConnections in all; the first answer counts and the others
// are reset. A prepayment request
// is sent once, on the first connection made; the others are closed
// before any byte goes out on them. With `giveUp`, an exchange none of
// whose kMaxExchangeConnections connections is made when one more would be
// due ends then as kUnreachable, not at the time limit.
struct HedgeDelays {
  std::chrono::microseconds connect{0};
  std::chrono::microseconds answer{0};
  bool giveUp = false;
};
constexpr int kMaxExchangeConnections = 4;

// How soon TCP is to send a lost segment of a request sent once (which is
// not hedged once sent) again, doubling each time: the connect hedge delay
// (a few round trips), within 10 to 200 ms; without hedging, TCP's own
// least, 200 ms.
std::chrono::microseconds sendOnceResend(HedgeDelays hedge);

// How long the connection that answered took to be made, and its answer to
// come once the question was sent: samples for the hedge delays. None when
// nothing was answered.
struct ExchangeTimes {
  std::optional<std::chrono::microseconds> connect;
  std::optional<std::chrono::microseconds> answer;
};

// How one exchange with another machine ended, and what it answered: a
// CheckStockResponse or an askPrepaymentResponse (core/other_dvm.h), the
// records the wire codec reads and writes. The response is all-empty, and
// read only, when answered.
template <typename Response>
struct PeerAnswer {
  ExchangeStatus status = ExchangeStatus::kSilent;
  Response response{};
  std::chrono::microseconds elapsed{0};
  HedgeResult hedge = HedgeResult::kNone;
  ExchangeTimes times;
};
using StockAnswer = PeerAnswer<CheckStockResponse>;
using PrepaymentAnswer = PeerAnswer<askPrepaymentResponse>;

// Which connection an exchange's answer came on (0: the first; none: no
// answer), given how many it opened.
HedgeResult hedgeResultOf(int connections, std::optional<int> answeredOn);

// Stock questions put one machine at a time, their answers taken as they
// arrive. Made by PeerLink::startStockRound for one thread's use;
// destroying it gives up every exchange still pending (over TCP with a
// reset).
class StockRound {
 public:
  virtual ~StockRound();

  // Starts the question to `peer` (copied), hedged after `hedge`; its
  // answer comes from next() with `tag`, at the latest at the peer's time
  // limit from now.
  virtual void ask(const OtherDVM& peer, std::size_t tag,
                   HedgeDelays hedge) = 0;

  // The next answer to arrive, with its tag, waiting until `until` at most
  // (steady time of the machine's Clock: the TCP link waits on the
  // system's, the in-memory link moves its TestClock); nullopt when none
  // arrives by then or none is pending.
  virtual std::optional<std::pair<std::size_t, StockAnswer>> next(
      Clock::Steady until) = 0;

  // From any thread, while the round lives: every exchange still pending
  // ends at once as kCancelled (over TCP with a reset), waking a next() in
  // progress, and every question asked after it too.
  virtual void cancel() = 0;
};

// This machine's way of reaching the others. Implemented over TCP in net/
// and in memory for tests. Writes nothing itself; callers report failures.
// Safe to call from several threads at once.
class PeerLink {
 public:
  virtual ~PeerLink();

  // A round of stock questions for `request`, asked as machine `ownDvmId`.
  virtual std::unique_ptr<StockRound> startStockRound(
      const CheckStockRequest& request, int ownDvmId) = 0;

  // Puts the stock question to every machine of `peers` at once; one answer
  // per machine, in the order of `peers`. The whole round ends within the
  // largest time limit among them.
  std::vector<StockAnswer> askStock(const std::vector<OtherDVM>& peers,
                                    const CheckStockRequest& request,
                                    int ownDvmId);

  // A connected socket to `peer`, made within its time limit, for the
  // caller to own and close; -1 with `*failure` set (kSocketFailed,
  // kRefused, kUnreachable) when none is made. A link that has no sockets
  // (in memory) makes none: kSocketFailed.
  virtual int openConnection(const OtherDVM& peer, ExchangeStatus* failure);

  // One prepayment request to `peer`, within its time limit; only its
  // connection is hedged (`hedge.connect`), the request is sent once.
  virtual PrepaymentAnswer askPrepayment(const OtherDVM& peer,
                                         const askPrepaymentRequest& request,
                                         int ownDvmId, HedgeDelays hedge) = 0;
};

#endif  // DVM_CORE_PEER_LINK_H_
