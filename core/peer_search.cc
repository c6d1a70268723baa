#include "core/peer_search.h"

#include <algorithm>
#include <numeric>

namespace {

bool offers(const StockAnswer& answer) {
  return answer.status == ExchangeStatus::kAnswered &&
         answer.response.itemNum > 0;
}

// The search's state: who is asked, who answered, the best offer so far.
class Search {
 public:
  Search(StockRound& round, const std::vector<SearchEntry>& entries)
      : round_(round), entries_(entries), pending_(entries.size(), false) {
    result_.answers.resize(entries.size());
  }

  // True when machine `i` is nearer than the best offer, or as near and
  // earlier in the list.
  bool couldBeatBest(std::size_t i) const {
    if (!result_.chosen) return true;
    const std::size_t best = *result_.chosen;
    return entries_[i].distance < entries_[best].distance ||
           (entries_[i].distance == entries_[best].distance && i < best);
  }

  void ask(std::size_t i) {
    const SearchEntry& entry = entries_[i];
    if (entry.skipped) {
      StockAnswer failed;
      failed.status = entry.skippedAs;
      take(i, failed);
      return;
    }
    pending_[i] = true;
    ++pendingCount_;
    round_.ask(entry.peer, i, entry.hedge);
  }

  // Takes the next answer by `until`; false when none came.
  bool await(Clock::Steady until) {
    const auto answer = round_.next(until);
    if (!answer) return false;
    const std::size_t i = answer->first;
    // An answer for a machine that is not pending is dropped, so a repeat cannot lower
    // pendingCount_ twice; true still tells the caller to go on.
    if (i < pending_.size() && pending_[i]) {
      pending_[i] = false;
      --pendingCount_;
      take(i, answer->second);
    }
    return true;
  }

  bool anyPendingCouldBeatBest() const {
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      if (pending_[i] && couldBeatBest(i)) return true;
    }
    return false;
  }

  int pendingCount() const { return pendingCount_; }
  bool pending(std::size_t i) const { return pending_[i]; }
  bool hasOffer() const { return result_.chosen.has_value(); }

  SearchResult finish() {
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      if (pending_[i]) result_.givenUp.push_back(i);
    }
    return std::move(result_);
  }

 private:
  void take(std::size_t i, const StockAnswer& answer) {
    result_.answers[i] = answer;
    if (offers(answer) && couldBeatBest(i)) result_.chosen = i;
  }

  StockRound& round_;
  const std::vector<SearchEntry>& entries_;
  std::vector<bool> pending_;
  int pendingCount_ = 0;
  SearchResult result_;
};

}  // namespace

const char* searchModeName(SearchMode mode) {
  return mode == SearchMode::kNearest ? "nearest" : "all";
}

std::optional<SearchMode> searchModeNamed(const std::string& name) {
  if (name == "all") return SearchMode::kAll;
  if (name == "nearest") return SearchMode::kNearest;
  return std::nullopt;
}

SearchResult searchSuppliers(StockRound& round, const Clock& clock,
                             const std::vector<SearchEntry>& entries,
                             const SearchSettings& settings) {
  Search search(round, entries);
  if (settings.mode == SearchMode::kAll) {
    for (std::size_t i = 0; i < entries.size(); ++i) search.ask(i);
    while (search.pendingCount() > 0 && search.await(Clock::Steady::max())) {
    }
    return search.finish();
  }

  // Rings: runs of equal distance in `order`, nearest first.
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&entries](std::size_t a, std::size_t b) {
                     return entries[a].distance < entries[b].distance;
                   });
  int largestLimitMs = 0;
  for (const SearchEntry& entry : entries) {
    largestLimitMs = std::max(largestLimitMs, entry.peer.getTimeoutMs());
  }
  const Clock::Steady allBy =
      clock.steady() + std::chrono::milliseconds(largestLimitMs / 2);
  std::size_t unasked = 0;     // position in `order` of the first unasked
  std::size_t newestRing = 0;  // position in `order` of the newest ring
  Clock::Steady ringStarted;
  const auto askRing = [&] {
    newestRing = unasked;
    const std::int64_t distance = entries[order[unasked]].distance;
    while (unasked < order.size() &&
           entries[order[unasked]].distance == distance) {
      search.ask(order[unasked++]);
    }
    ringStarted = clock.steady();
  };
  // Only the newest ring holds the next back: an older one still pending
  // has had its stagger. Nor does a machine known to answer slower than
  // the stagger: the stagger would end before its answer came.
  const auto newestRingPending = [&] {
    for (std::size_t k = newestRing; k < unasked; ++k) {
      const std::size_t i = order[k];
      if (search.pending(i) && entries[i].expected <= settings.stagger) {
        return true;
      }
    }
    return false;
  };

  while (true) {
    const bool widening = !search.hasOffer() && unasked < order.size();
    if (!widening && !search.anyPendingCouldBeatBest()) break;
    if (widening) {
      const Clock::Steady now = clock.steady();
      if (now >= allBy) {
        while (unasked < order.size()) askRing();
        continue;
      }
      if (!newestRingPending() || now >= ringStarted + settings.stagger) {
        askRing();
        continue;
      }
      search.await(std::min(allBy, ringStarted + settings.stagger));
      continue;
    }
    if (!search.await(Clock::Steady::max())) break;
  }
  return search.finish();
}
