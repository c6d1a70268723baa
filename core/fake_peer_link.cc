/*
 * Simulates exchanges with other machines from scripts, without a network or real waiting. Asking
 * for stock works out the answer and its due time at once; next() then moves the simulated clock
 * to the earliest due time and hands that answer out. Prepayments are answered immediately.
 * Requests are logged for tests to inspect, and the link's mutex guards scripts, log and the state
 * of each round.
 */
#include "core/fake_peer_link.h"

#include <algorithm>
#include <utility>

#include "domain/mutex.h"

// The answers of one round, each due at its time on the simulated clock;
// equal times come out in the order asked.
class FakePeerLink::Round : public StockRound {
 public:
  // Keeps a reference to the link, which must outlive the round, but its own copy of the request.
  Round(FakePeerLink& link, CheckStockRequest request, int ownDvmId)
      : link_(link), request_(std::move(request)), ownDvmId_(ownDvmId) {}

  void ask(const OtherDVM& peer, std::size_t tag) override {
    MutexLock lock(link_.mutex_);
    const Clock::Steady now = link_.clock_.steady();
    // After a cancel a new question is still queued, due at once, so the caller gets one answer
    // per tag. It is not logged, as nothing is sent.
    if (cancelled_) {
      Pending pending;
      pending.tag = tag;
      pending.order = asked_++;
      pending.askedAt = pending.dueAt = now;
      pending.answer.status = ExchangeStatus::kCancelled;
      pending_.push_back(pending);
      return;
    }
    link_.asked_.push_back({peer.getDvmId(), false, request_.itemCode,
                            request_.itemNum, "", ownDvmId_,
                            link_.millisecondsNow()});
    const auto limit = std::chrono::milliseconds(peer.getTimeoutMs());
    Pending pending;
    pending.tag = tag;
    pending.order = asked_++;
    pending.askedAt = now;
    const auto found = link_.scripts_.find(peer.getDvmId());
    StockAnswer& answer = pending.answer;
    // A machine without a script refuses at once, with a delay of 0.
    answer.status = found == link_.scripts_.end() ? ExchangeStatus::kRefused
                                                  : found->second.stockStatus;
    const auto delay = std::chrono::milliseconds(
        found == link_.scripts_.end() ? 0 : found->second.delayMs);
    // These outcomes are known only once the time limit has run out. A delay that reaches the
    // limit ends the same way: with a limit of 1000 ms, 999 is answered in time and 1000 is
    // silent.
    if (answer.status == ExchangeStatus::kSilent ||
        answer.status == ExchangeStatus::kUnreachable) {
      pending.dueAt = now + limit;
    } else if (delay >= limit) {
      answer.status = ExchangeStatus::kSilent;
      pending.dueAt = now + limit;
    } else {
      pending.dueAt = now + delay;
    }
    // The iterator is valid here, since a machine without a script has status kRefused.
    if (answer.status == ExchangeStatus::kAnswered) {
      answer.response = CheckStockResponse{ownDvmId_, request_.itemCode,
                                           found->second.offered, 0, 0};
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
    // Nothing is due by then, so the wait is simulated by moving the clock to until. The maximum
    // value means no deadline, and moving there would leave the clock at the end of its range.
    if (first == pending_.end() || first->dueAt > until) {
      if (until != Clock::Steady::max()) link_.clock_.advanceTo(until);
      return std::nullopt;
    }
    link_.clock_.advanceTo(first->dueAt);
    // Copied before the erase, which invalidates the iterator.
    Pending due = *first;
    pending_.erase(first);
    // Measured between asking and falling due, so a late call to next() does not lengthen it.
    due.answer.elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
        due.dueAt - due.askedAt);
    return std::make_pair(due.tag, due.answer);
  }

  // Waiting answers become due now and are still delivered by next(), in the order asked; their
  // elapsed time ends at the cancel.
  void cancel() override {
    MutexLock lock(link_.mutex_);
    cancelled_ = true;
    const Clock::Steady now = link_.clock_.steady();
    for (Pending& pending : pending_) {
      pending.dueAt = now;
      pending.answer.status = ExchangeStatus::kCancelled;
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

// Reads clock_, which therefore has to be initialized before start_.
FakePeerLink::FakePeerLink() : start_(clock_.steady()) {}

// Replaces an earlier script for the machine. Stock questions already asked keep the answers
// worked out when they were asked.
void FakePeerLink::script(int dvmId, Script script) {
  MutexLock lock(mutex_);
  scripts_[dvmId] = std::move(script);
}

std::vector<FakePeerLink::Asked> FakePeerLink::asked() const {
  MutexLock lock(mutex_);
  return asked_;
}

std::int64_t FakePeerLink::millisecondsNow() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.steady() -
                                                               start_)
      .count();
}

std::unique_ptr<StockRound> FakePeerLink::startStockRound(
    const CheckStockRequest& request, int ownDvmId) {
  return std::make_unique<Round>(*this, request, ownDvmId);
}

// The scripted delay is not applied and the clock does not move, so an answer comes back at once
// whatever its status.
PrepaymentAnswer FakePeerLink::askPrepayment(
    const OtherDVM& peer, const askPrepaymentRequest& request, int ownDvmId) {
  MutexLock lock(mutex_);
  asked_.push_back({peer.getDvmId(), true, request.itemCode, request.itemNum,
                    request.certCode, ownDvmId, millisecondsNow()});
  PrepaymentAnswer answer;
  const auto found = scripts_.find(peer.getDvmId());
  answer.status = found == scripts_.end() ? ExchangeStatus::kRefused
                                          : found->second.prepayStatus;
  if (answer.status == ExchangeStatus::kAnswered) {
    // With echo the answer repeats the item and count asked; without it the scripted values are
    // sent, which lets a test return an answer that does not match the request.
    const Script& script = found->second;
    answer.response = askPrepaymentResponse{
        script.echo ? request.itemCode : script.answeredCode,
        script.echo ? request.itemNum : script.answeredCount, script.accepts};
  }
  return answer;
}
