#ifndef DVM_CORE_DVM_H_
#define DVM_CORE_DVM_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/activity.h"
#include "core/clock.h"
#include "core/commit_queue.h"
#include "core/events.h"
#include "core/held_codes.h"
#include "core/offer.h"
#include "core/other_dvm.h"
#include "core/peer_health.h"
#include "core/peer_link.h"
#include "core/peer_search.h"
#include "core/result.h"
#include "core/state_store.h"
#include "domain/item.h"
#include "domain/mutex.h"
#include "domain/sale.h"

// Thrown by the throwing order operations for a machine number that is not
// in this machine's list.
class DVMNotFoundException : public std::runtime_error {
 public:
  explicit DVMNotFoundException(int dvmId);
  ~DVMNotFoundException() override;
};

// How one other machine answered during a stock query, in list order.
struct PeerReport {
  int dvmId;
  ExchangeStatus status;
};

// What a machine works with besides its own data; none of it is owned and
// all of it outlives the machine. Any of them may be null: no state file
// (the machine keeps the same tables in memory), no other machine
// reachable, no one listening for events or write times, the system clock.
struct MachineLinks {
  StateStore* store = nullptr;
  PeerLink* peers = nullptr;
  EventListener* events = nullptr;
  std::function<void(double seconds)> onStateWrite;
  const Clock* clock = nullptr;
};

// One other machine as the search sees it; times in seconds since the
// Unix epoch.
struct PeerState {
  bool up = true;
  int failures = 0;              // in a row, while down
  std::int64_t downSince = 0;    // while down
  std::int64_t nextProbe = 0;    // while down and skipped; 0 otherwise
  std::int64_t lastSuccess = 0;  // 0: never reached
};

// One catalogue item with its units on hand and the units held here for
// other machines' customers.
struct StockLine {
  Item item;
  int units;
  int held;
};

// The codes held here in all, kept as they change.
struct HeldSummary {
  int codes = 0;
  std::int64_t oldestAgeSeconds = 0;  // 0 when none is held
};

// This vending machine: its number, position, catalogue, stock, the codes
// it holds for other machines' customers and the other machines it knows.
// The history (sales, events, audit counters) lives in the state store.
// Shared by the console, the request server and the control channel: one
// mutex guards the state in memory, never held while another machine is
// asked or a write is waited for. A change is made in memory and queued
// under the lock, acknowledged only once written (group commit), and
// undone if the write fails. Owns its collections; not copyable.
class DVM {
 public:
  DVM(int dvmId, Location location, std::map<Item, int> stocks,
      std::list<Item> items, std::list<Sale> sales,
      std::list<OtherDVM> otherDvms, MachineLinks links = MachineLinks());
  ~DVM();
  DVM(const DVM&) = delete;
  DVM& operator=(const DVM&) = delete;

  // Where `count` units of `itemCode` can be had: here when stocked with at
  // least `count`, else the nearest other machine that offers them (ties to
  // the earlier in the list), else nowhere; with the item as listed here.
  // Searches the other machines as setSearch() says; `asked`, when given,
  // receives in list order how each machine asked (or skipped as down)
  // answered.
  Offer queryStock(const std::string& itemCode, int count,
                   std::vector<PeerReport>* asked = nullptr);

  // A customer's purchase of what `offer` found: sold here (orderHere) or
  // prepaid at its machine (orderForOther); kUnknownItem for an item not
  // listed here, kShort for an offer of nowhere. Every front end buys
  // through this; `source` is the front end its events name.
  OrderResult order(const Offer& offer, EventSource source);

  // Sells here: takes the units and records an ordinary sale, in one step.
  // kUnknownItem, kShort or kStoreFailed change nothing.
  OrderResult orderHere(const SaleRequest& request,
                        EventSource source = EventSource::kConsole);

  // A prepaid order collected at machine `dvmId`: asks it to accept, and
  // records the sale only once it has. Once it has, the result holds its
  // location and the code, also when the record then fails (kStoreFailed,
  // told as a prepayment_asked event with result unrecorded).
  OrderResult orderForOther(int dvmId, const SaleRequest& request,
                            EventSource source = EventSource::kConsole);

  // Another machine's prepaid order for drinks handed out here: takes the
  // units and records a sale holding `certCode`, in one step. kRefused when
  // the code is already held here. `stillWanted`, when given, is asked
  // before the booking is made and again right before it is written, with
  // no lock held: false (the asker has gone) books nothing and gives
  // kAskerGone.
  OrderResult acceptFromOther(const std::string& itemCode, int itemNum,
                              const std::string& certCode, int fromDvmId,
                              std::function<bool()> stillWanted = nullptr);
  // The same without waiting: `done` is told the result once, on this
  // thread when nothing is booked, otherwise on the state writer's thread
  // once the booking is durable (or undone). `done` must not block.
  using Accepted = std::function<void(const OrderResult&)>;
  void acceptFromOther(const std::string& itemCode, int itemNum,
                       const std::string& certCode, int fromDvmId,
                       std::function<bool()> stillWanted, Accepted done);

  // Hands out the oldest held code `code`, at the front end `source`.
  // kNoSuchCode or kStoreFailed change nothing.
  OrderResult redeem(const std::string& code,
                     EventSource source = EventSource::kConsole);

  // Holds `codes` as well, read from a state file: each aged from its
  // stored time.
  void restoreHeldCodes(const std::vector<HeldCode>& codes);
  // At start-up: holds exactly the codes that the state store holds, each
  // aged from its stored time. False, with the reason, when they cannot be
  // read.
  bool loadHeldCodes(std::string* error);

  // Operator actions, each stored (with its event) before it returns.
  // restock: adds `units` (or with `set`, makes them `units`); kUnknownItem,
  // or kRefused when the result is out of range.
  OrderResult restock(const std::string& itemCode, int units, bool set);
  // takeUnits: takes `count` units out of stock without a sale (kShort
  // when fewer are on hand), as a restock event with detail "take".
  OrderResult takeUnits(const std::string& itemCode, int count);
  // release: returns a held code's units to stock and marks its sale
  // released, for `reason`.
  OrderResult release(const std::string& code, ReleaseReason reason);
  // Releases every code held longer than `maxAgeSeconds` on the monotonic
  // clock; how many.
  int releaseExpired(std::int64_t maxAgeSeconds);
  // Replaces the catalogue (with prices and names), the other machines and
  // their time limits. Items new to the catalogue start with the units the
  // file holds, else `newUnits`; items that leave keep theirs in the file.
  // Returns what changed in the catalogue, one line each; the caller
  // records the reload.
  std::vector<std::string> reload(std::list<Item> items,
                                  const std::map<std::string, int>& newUnits,
                                  std::list<OtherDVM> otherDvms);
  // The units that the codes of one other machine may hold here at once;
  // a prepayment past it is refused (kOverLimit). 0: no limit. Any thread.
  void setHoldLimit(int unitsPerMachine);
  // Resets the since-reset audit counters, as an event.
  bool resetAudit();
  // Writes an event that no change of state goes with (start, stop) and
  // tells the listeners; returns once it is written.
  bool recordEvent(const Event& event);
  // The same without waiting for the write, for a thread that must not
  // wait (the request server's).
  void noteEvent(const Event& event);
  // Asks every other machine a stock question now, to refresh their status.
  void probePeers();
  // Asks the machines that are down and due their probe; none once
  // stopAsking() has been called.
  void probeDuePeers();
  // How long until the next machine that is down is due its probe, at most
  // `most` (also when none is down); zero when one is due now.
  std::chrono::milliseconds untilProbeDue(std::chrono::milliseconds most);
  // For a stop, from any thread: every stock question in flight (a
  // purchase's search, a probe) and every one asked from now on ends at
  // once as cancelled, changing no machine's state. Prepayment requests
  // are not affected. Not undone.
  void stopAsking();
  // How queryStock searches, and the back-off of machines that are down.
  void setSearch(const SearchSettings& settings);
  SearchSettings searchSettings() const;
  // Each other machine that has been asked: up or down, since when, when
  // it is probed again.
  std::map<int, PeerState> peerHealth() const;

  // Console work in progress, which a graceful stop lets finish.
  Activities& activities() { return activities_; }

  // Reading the state: stock with held units, held codes (a copy of each,
  // oldest first, with its age and heldSince counted back by that age),
  // their count and oldest age, the last exchange with each other machine,
  // the store behind it. stockLines(), heldCode() and heldSummary() take
  // time that does not grow with the held codes.
  std::vector<StockLine> stockLines() const;
  std::vector<HeldCode> heldCodes() const;
  // The held code `code` (the oldest, if held twice) with its age.
  std::optional<HeldCode> heldCode(const std::string& code) const;
  HeldSummary heldSummary() const;
  // True from a failed state write until one succeeds.
  bool stateWritesFailing() const;
  const Clock& clock() const { return clock_; }
  std::map<int, PeerStatus> peerStatuses() const;
  StateStore& store() const { return *store_; }

  // The stocked item with `code` (with its name and price), if any.
  std::optional<Item> itemFor(const std::string& code) const;

  // The catalogue: each item's printItem() and "\n", in list order.
  std::string queryItems() const;

  // True when `code` is stocked here with at least `count` units.
  bool isAvailableHere(const std::string& code, int count) const;

  // True when `srcId` is "M<n>" for a listed machine n whose address is
  // `ip`.
  bool isKnownPeer(const std::string& srcId, const std::string& ip) const;
  // True when `ip` is the address of a machine in this machine's list.
  bool isListedAddress(const std::string& ip) const;

  int getDvmId() const;
  const Location& getLocation() const;
  // The name of where this machine stands (empty: none given), as the
  // settings give it at start and at a reload. Any thread.
  std::string getPlace() const;
  void setPlace(std::string place);
  std::list<OtherDVM> getOtherDvms() const;
  // Units on hand of `code`; none when it is not stocked.
  std::optional<int> unitsOf(const std::string& code) const;
  // A copy of the stock map, and the sales as stored.
  std::map<Item, int> stockSnapshot() const;
  std::list<Sale> salesSnapshot() const;

  // The throwing form, for callers that want exceptions: thin wrappers over
  // the result-returning operations above, throwing std::runtime_error ("Item
  // not found", "Insufficient stock", "Prepayment not available", "State
  // write failed") or DVMNotFoundException. The program does not use them.

  // The stocked item with `code`, with its name and price.
  Item findItem(const std::string& code) const;
  // Takes `count` units of `code` out of stock, stored; "Insufficient
  // stock" when absent or short.
  void decreaseStock(const std::string& code, int count);
  // The stock report text of queryStock.
  std::string queryStocks(std::string itemCode, int count);
  // Sells here.
  void requestOrder(SaleRequest request);
  // A prepaid order at machine `dvmId`: its location and the code. Once the
  // other machine has accepted, the pair is returned even if this machine
  // could not write its record (the failure is told as an event).
  std::pair<Location, std::string> requestOrder(int dvmId, SaleRequest request);
  // Another machine's prepaid order for drinks handed out here.
  void saveSaleFromOther(std::string itemCode, int itemNum,
                         std::string certCode);
  // Hands out the code once: true when a sale here held it unredeemed.
  bool processPrepaidItem(std::string code);

 private:
  std::map<Item, int>::iterator findStock(const std::string& code)
      REQUIRES(mutex_);
  std::map<Item, int>::const_iterator findStock(const std::string& code) const
      REQUIRES(mutex_);
  // Hands out (redeem, no `reason`) or releases the oldest held `code`;
  // `source` is who asked.
  OrderResult takeHeldCode(const std::string& code,
                           std::optional<ReleaseReason> reason,
                           EventSource source);
  // Adds `delta` units to `code` when it is in the catalogue.
  void addUnits(const std::string& code, int delta) REQUIRES(mutex_);
  // The end of one exchange with `peerId`: its status, its event, and the
  // machine's state when that changes. `what` is "stock", "prepay" or
  // "probe".
  // How an exchange ended, as the link told it.
  struct Exchanged {
    ExchangeStatus status;
    std::chrono::microseconds elapsed;
    HedgeResult hedge;
    ExchangeTimes times;
  };
  template <typename Answer>
  static Exchanged exchangedOf(const Answer& answer);
  void noteExchange(int peerId, const Exchanged& exchanged, const char* what);
  void probe(const std::vector<OtherDVM>& others);
  // A stock round that stopAsking() can cancel while it lives.
  class TrackedRound;
  // Waits for a queued change; on failure tells the listeners.
  WriteOutcome written(const CommitQueue::Ticket& ticket);
  // Keeps the write health and tells the listeners of a failed write.
  void noteWrite(WriteOutcome outcome);
  // Another machine's booking: why it cannot be held here (kDone when it
  // can); once written (or not), its event and `done`; a refusal's event
  // and `tell`.
  OrderStatus bookingRefusal(const std::string& itemCode, int itemNum,
                             const std::string& certCode, int fromDvmId) const
      REQUIRES(mutex_);
  void bookingWritten(const Event& event, WriteOutcome outcome,
                      const Accepted& done);
  void refuseBooking(Event refusal, const OrderResult& result,
                     const Accepted& tell);
  // Writes an event that no change of state goes with, without waiting.
  void record(Event event);
  void emit(const Event& event) const;

  const int dvmId;
  const Location location;
  std::map<Item, int> stocks GUARDED_BY(mutex_);
  std::list<Item> items GUARDED_BY(mutex_);
  const Clock& clock_;
  HeldCodes held_ GUARDED_BY(mutex_);
  // The units one asking machine's codes may hold (0: no limit).
  int holdLimit_ GUARDED_BY(mutex_) = 0;
  std::list<OtherDVM> otherDvms GUARDED_BY(mutex_);
  SearchSettings search_ GUARDED_BY(mutex_);
  std::string place_ GUARDED_BY(mutex_);
  PeerHealth health_;
  Mutex roundsMutex_;
  std::set<StockRound*> rounds_ GUARDED_BY(roundsMutex_);
  bool stopAsking_ GUARDED_BY(roundsMutex_) = false;
  const MachineLinks links;
  const std::unique_ptr<StateStore> ownStore_;
  StateStore* const store_;
  std::unique_ptr<CommitQueue> queue_;
  mutable Mutex mutex_;
  Activities activities_;
  std::atomic<bool> writesFailing_{false};
};

#endif  // DVM_CORE_DVM_H_
