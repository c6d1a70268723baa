/*
 * Simulates exchanges with other machines on a clock that moves only when told to, with no sockets
 * or waiting. For each exchange it first lays out the connections that would be opened, with their
 * handshake, loss and answer times, then reads off which one wins, when the exchange ends and with
 * what status. Stock rounds queue these outcomes and move the clock as answers are collected, so
 * several questions overlap in simulated time; a prepayment moves the clock at once. Scripts,
 * random numbers, the clock and the record of requests are shared under the link's one mutex.
 */
#include "core/fake_peer_link.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "domain/mutex.h"

namespace {

using std::chrono::microseconds;

// The next scripted loss while any is left, else one drawn at `percent`.
bool lost(std::deque<bool>& scripted, int percent, std::mt19937& random) {
  // Scripted losses are used up one by one and take no random number; neither does a percentage of
  // 0. Adding either therefore changes which draws later sends get from the same seed. At 30
  // percent, draws 0 to 29 are losses and 30 to 99 arrive.
  if (!scripted.empty()) {
    const bool loss = scripted.front();
    scripted.pop_front();
    return loss;
  }
  return percent > 0 &&
         std::uniform_int_distribution<int>(0, 99)(random) < percent;
}

}  // namespace

// One connection of a simulated exchange; times from the exchange's start.
struct FakePeerLink::Connection {
  microseconds start{0};
  // Empty when the handshake never completes within the limit.
  std::optional<microseconds> connectedAt;
  std::optional<microseconds> endedAt;  // answered, or failed
  // True only when both times above are set, which is what lets the code below dereference them
  // after testing this alone. With endedAt set and this false, the connection was refused.
  bool answers = false;
};

struct FakePeerLink::Outcome {
  ExchangeStatus status = ExchangeStatus::kSilent;
  microseconds endsAt{0};
  int connections = 1;
  int sent = 0;
  HedgeResult hedge = HedgeResult::kNone;
  ExchangeTimes times;
};

// The answers of one round, each due at its time on the simulated clock;
// equal times come out in the order asked.
class FakePeerLink::Round : public StockRound {
 public:
  Round(FakePeerLink& link, CheckStockRequest request, int ownDvmId)
      : link_(link), request_(std::move(request)), ownDvmId_(ownDvmId) {}

  // Works out the whole outcome at once but leaves the clock alone, so questions asked in a row
  // all start at the same simulated time, as if in parallel.
  void ask(const OtherDVM& peer, std::size_t tag, HedgeDelays hedge) override {
    MutexLock lock(link_.mutex_);
    const Clock::Steady now = link_.clock_.steady();
    Pending pending;
    pending.tag = tag;
    pending.order = asked_++;
    pending.askedAt = pending.dueAt = now;
    // After a cancel the question still gets its one answer, due at once, but nothing is simulated
    // or recorded and no scripted loss is used up.
    if (cancelled_) {
      pending.answer.status = ExchangeStatus::kCancelled;
      pending_.push_back(pending);
      return;
    }
    const Outcome outcome = link_.simulate(peer, hedge, false);
    link_.asked_.push_back({peer.getDvmId(), false, request_.itemCode,
                            request_.itemNum, "", ownDvmId_,
                            link_.millisecondsNow(), outcome.connections,
                            outcome.sent});
    pending.dueAt = now + outcome.endsAt;
    StockAnswer& answer = pending.answer;
    answer.status = outcome.status;
    answer.hedge = outcome.hedge;
    answer.times = outcome.times;
    if (answer.status == ExchangeStatus::kAnswered) {
      // The lookup cannot fail here: a machine without a script is refused in simulate and never
      // reaches kAnswered.
      answer.response =
          CheckStockResponse{ownDvmId_, request_.itemCode,
                             link_.scripts_.at(peer.getDvmId()).offered, 0, 0};
    }
    pending_.push_back(pending);
  }

  std::optional<std::pair<std::size_t, StockAnswer>> next(
      Clock::Steady until) override {
    MutexLock lock(link_.mutex_);
    const auto first = std::min_element(
        pending_.begin(), pending_.end(),
        [](const Pending& a, const Pending& b) {
          return a.dueAt != b.dueAt ? a.dueAt < b.dueAt : a.order < b.order;
        });
    if (first == pending_.end() || first->dueAt > until) {
      // With no time limit and nothing pending there is no moment to move to, so the clock stays
      // put instead of jumping to the end of time.
      if (until != Clock::Steady::max()) link_.clock_.advanceTo(until);
      return std::nullopt;
    }
    link_.clock_.advanceTo(first->dueAt);
    // Copied out first, since the erase invalidates the iterator.
    Pending due = *first;
    pending_.erase(first);
    // Measured from this question's own start to its due time, not to the clock's present time, so
    // an answer collected late does not look slower.
    due.answer.elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
        due.dueAt - due.askedAt);
    return std::make_pair(due.tag, due.answer);
  }

  void cancel() override {
    MutexLock lock(link_.mutex_);
    cancelled_ = true;
    const Clock::Steady now = link_.clock_.steady();
    // Answers not yet collected are lost even if already due. One asked at 0 ms and due at 50 ms,
    // cancelled at 20 ms, comes out as cancelled with 20 ms elapsed. Ties at the new time still
    // come out in the order asked.
    for (Pending& pending : pending_) {
      pending.dueAt = now;
      pending.answer.status = ExchangeStatus::kCancelled;
      pending.answer.hedge = HedgeResult::kNone;
    }
  }

 private:
  struct Pending {
    std::size_t tag = 0;
    std::size_t order = 0;
    Clock::Steady askedAt;
    Clock::Steady dueAt;
    StockAnswer answer;
  };

  FakePeerLink& link_;
  const CheckStockRequest request_;
  const int ownDvmId_;
  std::size_t asked_ GUARDED_BY(link_.mutex_) = 0;
  std::vector<Pending> pending_ GUARDED_BY(link_.mutex_);
  bool cancelled_ GUARDED_BY(link_.mutex_) = false;
};

// The start time is read from the clock, so the class must declare clock_ before start_. The same
// seed with the same scripts and order of calls repeats the same losses.
FakePeerLink::FakePeerLink(std::uint32_t seed)
    : random_(seed), start_(clock_.steady()) {}

void FakePeerLink::script(int dvmId, Script script) {
  MutexLock lock(mutex_);
  // Replaces the earlier script whole, including scripted losses not yet used up.
  scripts_[dvmId] = std::move(script);
}

std::vector<FakePeerLink::Asked> FakePeerLink::asked() const {
  MutexLock lock(mutex_);
  return asked_;
}

// Takes no lock itself; the callers here already hold the mutex. Fractions of a millisecond are
// cut off.
std::int64_t FakePeerLink::millisecondsNow() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.steady() -
                                                               start_)
      .count();
}

// One exchange's connections as TCP would make them for a script: each
// handshake and segment lost or not as the script draws, the hedges opened
// as the TCP link opens them.
class FakePeerLink::Simulation {
 public:
  // The script may be null only when the scripted status is kRefused, because open then returns
  // before it reads the script. Losses are taken from the script itself, so later exchanges find
  // only what is left.
  Simulation(Script* script, ExchangeStatus scripted, microseconds limit,
             microseconds delay, microseconds segmentRetry,
             std::mt19937& random)
      : script_(script),
        scripted_(scripted),
        limit_(limit),
        delay_(delay),
        segmentRetry_(segmentRetry),
        random_(random) {}

  // The connections of an exchange hedged after `hedge`.
  std::vector<Connection> connections(HedgeDelays hedge, bool prepayment) {
    std::vector<Connection> made{open(microseconds(0))};
    while (hedge.connect.count() > 0 &&
           made.size() < static_cast<std::size_t>(kMaxExchangeConnections)) {
      const Connection newest = made.back();
      // The wait doubles with each connection: 1, 2, 4 times the hedge delay. With a connect delay
      // of 100 ms and no handshake completing, connections open at 0, 100, 300 and so on, as far
      // as the maximum and the limit allow.
      const int later = 1 << (made.size() - 1);
      const microseconds connectBy = newest.start + later * hedge.connect;
      microseconds at = connectBy;
      if (connectedBy(newest, connectBy)) {
        // A prepayment stops here because the connection just made carries the request, and a
        // further one could not help it.
        if (prepayment || hedge.answer.count() <= 0) break;
        // The newest connection is made, so the wait is now for its answer. With delays of 100 ms
        // to connect and 300 ms to answer, a first connection made at 40 ms gives max(100, 340), a
        // hedge at 340 ms.
        at = std::max(connectBy, *newest.connectedAt + later * hedge.answer);
      }
      // A refusal that comes before the next hedge is due ends the hedging: refused after 10 ms
      // with a 20 ms delay, only one connection is made. Refused after 50 ms, a second is opened
      // at 20 ms.
      if (at >= limit_ || (newest.endedAt && *newest.endedAt <= at)) break;
      // The checks above look at the newest connection only; an older, slower one may have
      // answered or, for a prepayment, connected in the meantime.
      const bool settled =
          std::any_of(made.begin(), made.end(), [&](const Connection& c) {
            return (c.answers && *c.endedAt <= at) ||
                   (prepayment && connectedBy(c, at));
          });
      if (settled) break;
      made.push_back(open(at));
    }
    return made;
  }

  static bool connectedBy(const Connection& c, microseconds t) {
    return c.connectedAt && *c.connectedAt <= t;
  }

 private:
  Connection open(microseconds start) {
    Connection connection;
    connection.start = start;
    if (scripted_ == ExchangeStatus::kRefused) {
      connection.endedAt = start + delay_;
      return connection;
    }
    // Neither time is set, so the exchange counts as unreachable once its time runs out.
    if (scripted_ == ExchangeStatus::kUnreachable) return connection;
    microseconds at = start + std::chrono::milliseconds(script_->connectMs);
    if (!resent(at, kSynRetry, script_->loseConnects,
                script_->connectLossPercent)) {
      return connection;
    }
    connection.connectedAt = at;
    // Connected but never ended, which outcomeOf reads as silent.
    if (scripted_ == ExchangeStatus::kSilent) return connection;
    microseconds answer = at + delay_;
    if (resent(answer, segmentRetry_, script_->loseSegments,
               script_->segmentLossPercent)) {
      connection.endedAt = answer;
      connection.answers = true;
    }
    return connection;
  }

  // Moves `at` past every loss of what is sent then, each sent again after
  // `retry`, doubling; false when it does not arrive within the limit.
  bool resent(microseconds& at, microseconds retry, std::deque<bool>& lose,
              int percent) {
    // Two losses with a first retry of r move the time by r + 2r = 3r. The loss that pushes it
    // past the limit is used up as well.
    while (at < limit_ && lost(lose, percent, random_)) {
      at += retry;
      retry *= 2;
    }
    return at < limit_;
  }

  Script* const script_;
  const ExchangeStatus scripted_;
  const microseconds limit_;
  const microseconds delay_;
  const microseconds segmentRetry_;
  std::mt19937& random_;
};

// When the exchange ends unless something came before: its limit, or,
// when it gives up, once a connection after every one it may open would be
// due with none of them made by then.
microseconds FakePeerLink::givenUpAt(const std::vector<Connection>& connections,
                                     HedgeDelays hedge, microseconds limit) {
  // Giving up early applies only once the last permitted connection is open; until then another
  // could still be made.
  if (!hedge.giveUp || hedge.connect.count() <= 0 ||
      connections.size() != static_cast<std::size_t>(kMaxExchangeConnections)) {
    return limit;
  }
  // Continues the doubling used to open connections. If three were the maximum, opened at 0, 100
  // and 300 ms with a 100 ms delay, the factor is 4 and the exchange gives up at 700 ms, or at the
  // limit if that is sooner.
  const int later = 1 << (connections.size() - 1);
  const microseconds at = connections.back().start + later * hedge.connect;
  const bool made = std::any_of(
      connections.begin(), connections.end(),
      [&](const Connection& c) { return Simulation::connectedBy(c, at); });
  return made ? limit : std::min(at, limit);
}

// Needs the mutex held, since it uses up scripted losses and random numbers. It does not move the
// clock; the caller decides when the time passes.
FakePeerLink::Outcome FakePeerLink::simulate(const OtherDVM& peer,
                                             HedgeDelays hedge,
                                             bool prepayment) {
  const microseconds limit = std::chrono::milliseconds(peer.getTimeoutMs());
  const auto found = scripts_.find(peer.getDvmId());
  Script* const script = found == scripts_.end() ? nullptr : &found->second;
  const ExchangeStatus scripted =
      script == nullptr
          ? ExchangeStatus::kRefused
          : (prepayment ? script->prepayStatus : script->stockStatus);
  // Ends at once, with no time passed and nothing sent, before any loss is drawn.
  if (scripted == ExchangeStatus::kSocketFailed) {
    Outcome failed;
    failed.status = scripted;
    return failed;
  }
  const microseconds delay = std::chrono::milliseconds(
      script == nullptr || prepayment ? 0 : script->delayMs);
  // A prepayment's socket sends its lost request again sooner than TCP's
  // least, as the TCP link asks of it.
  const microseconds segmentRetry =
      prepayment ? sendOnceResend(hedge) : microseconds(kSegmentRetry);
  Simulation simulation(script, scripted, limit, delay, segmentRetry, random_);
  const std::vector<Connection> connections =
      simulation.connections(hedge, prepayment);
  return outcomeOf(connections, scripted, givenUpAt(connections, hedge, limit),
                   prepayment);
}

FakePeerLink::Outcome FakePeerLink::outcomeOf(
    const std::vector<Connection>& connections, ExchangeStatus scripted,
    microseconds limit, bool prepayment) {
  // The first answer counts; a prepayment's only on the connection made
  // first, which carried it.
  std::optional<std::size_t> winner;
  std::optional<std::size_t> carrier;
  // `limit` is when the exchange gives up: nothing after it counts.
  for (std::size_t i = 0; i < connections.size(); ++i) {
    const Connection& c = connections[i];
    // The strict comparison leaves a tie with the connection opened earlier.
    if (c.connectedAt && *c.connectedAt < limit &&
        (!carrier || *c.connectedAt < *connections[*carrier].connectedAt)) {
      carrier = i;
    }
    if (!prepayment && c.answers && *c.endedAt < limit &&
        (!winner || *c.endedAt < *connections[*winner].endedAt)) {
      winner = i;
    }
  }
  // If the carrier gets no answer in time, the prepayment fails even when another connection's
  // simulated answer would have arrived, because the request went out on the carrier alone.
  if (prepayment && carrier && connections[*carrier].answers &&
      *connections[*carrier].endedAt < limit) {
    winner = carrier;
  }

  Outcome outcome;
  outcome.connections = static_cast<int>(connections.size());
  if (winner) {
    const Connection& c = connections[*winner];
    // An unreadable answer takes the same path and the same losses as a good one and is told apart
    // only here, so heavy loss can still make it silent or unreachable.
    outcome.status = scripted == ExchangeStatus::kUnreadable
                         ? ExchangeStatus::kUnreadable
                         : ExchangeStatus::kAnswered;
    outcome.endsAt = *c.endedAt;
    // Counted from this connection's own start. A hedge opened at 100 ms, connected at 120 and
    // answered at 150 gives 20 ms and 30 ms, while the exchange ends at 150.
    outcome.times.connect = *c.connectedAt - c.start;
    outcome.times.answer = *c.endedAt - *c.connectedAt;
  } else {
    const bool allFailed =
        std::all_of(connections.begin(), connections.end(),
                    [&](const Connection& c) { return c.endedAt.has_value(); });
    microseconds lastFailure{0};
    for (const Connection& c : connections) {
      if (c.endedAt) lastFailure = std::max(lastFailure, *c.endedAt);
    }
    // Refused only when every connection has failed, and so at the last failure: one still open
    // might yet have answered.
    if (allFailed && lastFailure < limit) {
      outcome.status = ExchangeStatus::kRefused;
      outcome.endsAt = lastFailure;
    } else {
      outcome.endsAt = limit;
      outcome.status = carrier && *connections[*carrier].connectedAt < limit
                           ? ExchangeStatus::kSilent
                           : ExchangeStatus::kUnreachable;
    }
  }
  // Every stock connection made by the end sends the question, so several may count; a prepayment
  // is capped at one so that it cannot be booked twice.
  outcome.sent = static_cast<int>(std::count_if(
      connections.begin(), connections.end(), [&](const Connection& c) {
        return Simulation::connectedBy(c, outcome.endsAt);
      }));
  if (prepayment) outcome.sent = std::min(outcome.sent, 1);
  outcome.hedge = hedgeResultOf(
      outcome.connections,
      winner ? std::optional<int>(static_cast<int>(*winner)) : std::nullopt);
  return outcome;
}

std::unique_ptr<StockRound> FakePeerLink::startStockRound(
    const CheckStockRequest& request, int ownDvmId) {
  // The round copies the request but keeps a reference to this link, which must outlive it.
  return std::make_unique<Round>(*this, request, ownDvmId);
}

PrepaymentAnswer FakePeerLink::askPrepayment(
    const OtherDVM& peer, const askPrepaymentRequest& request, int ownDvmId,
    HedgeDelays hedge) {
  MutexLock lock(mutex_);
  const Outcome outcome = simulate(peer, hedge, true);
  // Recorded before the clock moves, so the entry bears the time of asking, and recorded whatever
  // the outcome.
  asked_.push_back({peer.getDvmId(), true, request.itemCode, request.itemNum,
                    request.certCode, ownDvmId, millisecondsNow(),
                    outcome.connections, outcome.sent});
  clock_.advance(outcome.endsAt);
  PrepaymentAnswer answer;
  answer.status = outcome.status;
  answer.elapsed = outcome.endsAt;
  answer.hedge = outcome.hedge;
  answer.times = outcome.times;
  if (answer.status == ExchangeStatus::kAnswered) {
    const Script& script = scripts_.at(peer.getDvmId());
    // Without echo the answer names the scripted item and count, yet the status stays kAnswered;
    // comparing them with the request is left to the caller.
    answer.response = askPrepaymentResponse{
        script.echo ? request.itemCode : script.answeredCode,
        script.echo ? request.itemNum : script.answeredCount, script.accepts};
  }
  return answer;
}
