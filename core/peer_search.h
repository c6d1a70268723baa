#ifndef DVM_CORE_PEER_SEARCH_H_
#define DVM_CORE_PEER_SEARCH_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/other_dvm.h"
#include "core/peer_link.h"

// How a machine that falls short looks for a supplier among the others.
enum class SearchMode {
  kAll,      // every machine at once
  kNearest,  // nearest first, a ring of equal distance at a time
};

// "all" or "nearest".
const char* searchModeName(SearchMode mode);
std::optional<SearchMode> searchModeNamed(const std::string& name);

struct SearchSettings {
  SearchMode mode = SearchMode::kAll;
  // Machines that fail are skipped while down; always so in kNearest.
  bool markDown = false;
  // A ring still waiting on a machine holds the next ring back this long.
  std::chrono::milliseconds stagger{100};
  // A machine down is probed again after `firstBackOff`, doubled with each
  // failed probe up to `backOffCap`.
  std::chrono::milliseconds firstBackOff{1000};
  std::chrono::milliseconds backOffCap{60000};
  // The least hedge delay (PeerHealth::Policy); 0: never hedge.
  std::chrono::milliseconds hedgeFloor{10};

  bool marksDown() const { return markDown || mode == SearchMode::kNearest; }
};

// One machine of a search, in list order.
struct SearchEntry {
  OtherDVM peer;
  std::int64_t distance;  // exact, from this machine
  // Down: failed at once as `skippedAs`, without a connection.
  bool skipped = false;
  ExchangeStatus skippedAs = ExchangeStatus::kAnswered;
  // When it is asked: when its exchange hedges.
  HedgeDelays hedge{};
  // Its usual time to answer, as measured here (0: not known). One slower
  // than the stagger does not hold the next ring back.
  std::chrono::microseconds expected{0};
};

struct SearchResult {
  // Index of the chosen machine: the nearest that offers (more than 0
  // units), at equal distance the earlier in the list.
  std::optional<std::size_t> chosen;
  // Per machine in list order: its answer (a skipped one's failure with no
  // time taken), or none when it was never asked or the search ended
  // before its answer came.
  std::vector<std::optional<StockAnswer>> answers;
  // Asked, but given up once no answer of theirs could change the choice.
  std::vector<std::size_t> givenUp;
};

// Searches `entries` through `round`, timed on `clock` (the one the round's
// link runs on): kAll asks all at
// once; kNearest a ring of equal distance at a time while nothing offers
// (next ring after `stagger`, all left at half the largest limit), ending
// once no other could beat the best offer: the same choice as kAll.
SearchResult searchSuppliers(StockRound& round, const Clock& clock,
                             const std::vector<SearchEntry>& entries,
                             const SearchSettings& settings);

#endif  // DVM_CORE_PEER_SEARCH_H_
